"""The filesystem calls' native half: one system call (or one directory listing, one copy in
the kernel) per call, run off the loop thread, its result awaited.

Every function returns an awaitable and takes paths already checked by the public modules
(velostrom.os and the ones built on it): a path is the os.fspath() of what the caller passed,
str or bytes (an int descriptor where the os function takes one), without an embedded NUL;
dir_fd is an int or None. Each awaitable gives what the os function of the same name returns
for the same arguments and raises what it raises (the class, errno, message, filename and
filename2 included), except where a function below says otherwise.

This version runs each call on the event loop's default executor; it is the interface the
public modules are written against, and is replaced by velostrom's native worker threads.
"""

from __future__ import annotations

import asyncio
import errno as _errno
import os
from typing import Any, Awaitable, Callable, TypeVar

_T = TypeVar("_T")

Path = str | bytes
PathOrFd = str | bytes | int


def _run(function: Callable[..., _T], *args: Any, **kwargs: Any) -> Awaitable[_T]:
    loop = asyncio.get_running_loop()
    return loop.run_in_executor(None, lambda: function(*args, **kwargs))


def stat(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[os.stat_result]:
    return _run(os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def _mode(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> int:
    try:
        return os.stat(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks).st_mode
    except OSError as error:
        return -(error.errno or _errno.EIO)


def stat_mode(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[int]:
    """The st_mode of stat(), or -errno where stat() would raise OSError (never raises it)."""
    return _run(_mode, path, dir_fd, follow_symlinks)


def unlink(path: Path, dir_fd: int | None) -> Awaitable[None]:
    return _run(os.unlink, path, dir_fd=dir_fd)


def rmdir(path: Path, dir_fd: int | None) -> Awaitable[None]:
    return _run(os.rmdir, path, dir_fd=dir_fd)


def mkdir(path: Path, mode: int, dir_fd: int | None) -> Awaitable[None]:
    return _run(os.mkdir, path, mode, dir_fd=dir_fd)


def rename(src: Path, dst: Path, src_dir_fd: int | None, dst_dir_fd: int | None) -> Awaitable[None]:
    """os.rename (os.replace is the same call on Linux)."""
    return _run(os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


def link(src: Path, dst: Path, src_dir_fd: int | None, dst_dir_fd: int | None,
         follow_symlinks: bool) -> Awaitable[None]:
    return _run(os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd,
                follow_symlinks=follow_symlinks)


def symlink(src: Path, dst: Path, dir_fd: int | None) -> Awaitable[None]:
    return _run(os.symlink, src, dst, dir_fd=dir_fd)


def readlink(path: Path, dir_fd: int | None) -> Awaitable[Path]:
    return _run(os.readlink, path, dir_fd=dir_fd)


def access(path: PathOrFd, mode: int, dir_fd: int | None, effective_ids: bool,
           follow_symlinks: bool) -> Awaitable[bool]:
    return _run(os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids,
                follow_symlinks=follow_symlinks)


def chmod(path: PathOrFd, mode: int, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[None]:
    return _run(os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def utime(path: PathOrFd, ns: tuple[int, int] | None, dir_fd: int | None,
          follow_symlinks: bool) -> Awaitable[None]:
    """os.utime with ns= (None: now for both times)."""
    if ns is None:
        return _run(os.utime, path, None, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    return _run(os.utime, path, ns=ns, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def truncate(path: PathOrFd, length: int) -> Awaitable[None]:
    return _run(os.truncate, path, length)


def statvfs(path: PathOrFd) -> Awaitable[os.statvfs_result]:
    return _run(os.statvfs, path)


def listdir(path: PathOrFd) -> Awaitable[list[Any]]:
    """os.listdir(path): str names for a str path or a descriptor, bytes for bytes."""
    return _run(os.listdir, path)


def _scan(path: PathOrFd) -> list[Any]:
    with os.scandir(path) as entries:
        return list(entries)


def scandir(path: PathOrFd) -> Awaitable[list[Any]]:
    """list(os.scandir(path)): entries that answer name, path, inode(), is_dir(), is_file(),
    is_symlink(), is_junction() and stat() as os.DirEntry's do, in the same order."""
    return _run(_scan, path)


def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> Awaitable[int]:
    return _run(os.sendfile, out_fd, in_fd, offset, count)


def _copy(src_fd: int, dst_fd: int) -> int:
    total = 0
    while True:
        try:
            n = os.copy_file_range(src_fd, dst_fd, 1 << 30)
        except OSError as error:
            if error.errno not in (_errno.EXDEV, _errno.ENOSYS, _errno.EINVAL, _errno.EOPNOTSUPP) or total:
                raise
            break
        if n == 0:
            return total
        total += n
    while True:
        chunk = os.read(src_fd, 1 << 20)
        if not chunk:
            return total
        view = memoryview(chunk)
        while view:
            view = view[os.write(dst_fd, view):]
        total += len(chunk)


def copy_file(src_fd: int, dst_fd: int) -> Awaitable[int]:
    """Copies src_fd from its position to its end onto dst_fd at its position, in the kernel
    where it can (copy_file_range, which reflinks where the file system can), and returns
    the bytes copied. An OSError carries no filename: the caller adds them."""
    return _run(_copy, src_fd, dst_fd)


def _copy_xattrs(src: Path, dst: Path, follow_symlinks: bool) -> None:
    try:
        names = os.listxattr(src, follow_symlinks=follow_symlinks)
    except OSError as error:
        if error.errno not in (_errno.ENOTSUP, _errno.ENODATA, _errno.EINVAL):
            raise
        return
    for name in names:
        try:
            value = os.getxattr(src, name, follow_symlinks=follow_symlinks)
            os.setxattr(dst, name, value, follow_symlinks=follow_symlinks)
        except OSError as error:
            if error.errno not in (_errno.EPERM, _errno.ENOTSUP, _errno.ENODATA, _errno.EINVAL, _errno.EACCES):
                raise


def copy_xattrs(src: Path, dst: Path, follow_symlinks: bool) -> Awaitable[None]:
    """What shutil.copystat does with extended attributes (shutil._copyxattr)."""
    return _run(_copy_xattrs, src, dst, follow_symlinks)


def open_fd(path: Path, flags: int, mode: int, dir_fd: int | None) -> Awaitable[int]:
    return _run(os.open, path, flags, mode, dir_fd=dir_fd)


def close_fd(fd: int) -> Awaitable[None]:
    return _run(os.close, fd)


def getcwd(as_bytes: bool) -> str | bytes:
    """os.getcwd() / os.getcwdb(), at the call: it reads only the kernel's caches."""
    return os.getcwdb() if as_bytes else os.getcwd()
