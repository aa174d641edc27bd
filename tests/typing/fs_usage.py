"""Typed use of the filesystem modules, checked by `mypy --strict` (scripts/test.sh): a line
that stops type-checking here breaks users' typed code. Never run, only checked."""

from __future__ import annotations

import os
import shutil

import velostrom.aiofiles as aiofiles
import velostrom.os as vos
import velostrom.shutil as vshutil
from velostrom.os import path as vpath


async def os_usage(root: str) -> None:
    st: os.stat_result = await vos.stat(root)
    lst: os.stat_result = await vos.lstat(root, dir_fd=None)
    size: int = st.st_size + lst.st_size
    await vos.mkdir(root + "/d", 0o755)
    await vos.makedirs(root + "/a/b", exist_ok=True)
    await vos.rename(root + "/a", root + "/c")
    await vos.replace(root + "/c", root + "/e")
    await vos.renames(root + "/e/b", root + "/g/b")
    await vos.symlink("d", root + "/l", target_is_directory=True)
    await vos.link(root + "/f", root + "/h", follow_symlinks=False)
    target: str | bytes = await vos.readlink(root + "/l")
    names: list[str] = await vos.listdir(root)
    with await vos.scandir(root) as entries:
        for entry in entries:
            is_dir: bool = entry.is_dir(follow_symlinks=False)
            print(entry.name, entry.path, is_dir, entry.stat().st_size)
    async for dirpath, dirnames, filenames in vos.walk(root, topdown=False, onerror=print):
        dirnames[:] = []
        print(dirpath, filenames)
    allowed: bool = await vos.access(root, os.R_OK, effective_ids=False)
    fs: os.statvfs_result = await vos.statvfs(root)
    await vos.chmod(root + "/f", 0o644)
    await vos.utime(root + "/f", (1.0, 2.0))
    await vos.utime(root + "/f", ns=(1, 2), follow_symlinks=False)
    await vos.truncate(root + "/f", 10)
    sent: int = await vos.sendfile(1, 0, None, 10)
    cwd: str = await vos.getcwd()
    await vos.unlink(root + "/h")
    await vos.remove(root + "/l")
    await vos.rmdir(root + "/d")
    await vos.removedirs(root + "/g/b")
    print(size, target, names, allowed, fs.f_bsize, sent, cwd)


async def path_usage(root: str) -> None:
    flags: list[bool] = [
        await vpath.exists(root), await vpath.lexists(root), await vpath.isfile(root),
        await vpath.isdir(root), await vpath.islink(root), await vpath.ismount(root),
        await vpath.samefile(root, root), await vos.path.exists(root),
    ]
    size: int = await vpath.getsize(root)
    times: list[float] = [await vpath.getmtime(root), await vpath.getatime(root),
                          await vpath.getctime(root)]
    absolute: str = await vpath.abspath(root)
    print(flags, size, times, absolute)


async def aiofiles_usage(root: str) -> None:
    async with aiofiles.open(root + "/f", "rb") as f:
        print(await f.read())
    st: os.stat_result = await aiofiles.os.stat(root)
    exists: bool = await aiofiles.os.path.exists(root)
    size: int = await aiofiles.ospath.getsize(root)
    await aiofiles.stdout.write("done\n")
    await aiofiles.stdout_bytes.write(b"done\n")
    print(st, exists, size)


async def shutil_usage(root: str) -> None:
    copied: str = await vshutil.copyfile(root + "/f", root + "/g", follow_symlinks=False)
    await vshutil.copy(root + "/f", root + "/d")
    await vshutil.copy2(root.encode() + b"/f", root.encode() + b"/d")
    await vshutil.copymode(root + "/f", root + "/g")
    await vshutil.copystat(root + "/f", root + "/g", follow_symlinks=False)
    await vshutil.copytree(root + "/d", root + "/e", symlinks=True,
                           ignore=vshutil.ignore_patterns("*.tmp"), copy_function=shutil.copy2,
                           ignore_dangling_symlinks=True, dirs_exist_ok=True)
    await vshutil.copytree(root + "/d", root + "/e2", copy_function=vshutil.copy)
    await vshutil.move(root + "/e", root + "/m", copy_function=vshutil.copy2)
    await vshutil.rmtree(root + "/m", ignore_errors=True)
    await vshutil.rmtree(root + "/e2", onerror=lambda func, path, info: None, dir_fd=None)
    usage = await vshutil.disk_usage(root)
    free: int = usage.free
    try:
        await vshutil.copyfile(root + "/f", root + "/f")
    except vshutil.SameFileError as error:
        print(error.args)
    except vshutil.Error as error:
        print(error.args)
    print(copied, free, usage.total, usage.used)
