"""Asynchronous versions of the os module's filesystem functions.

Each function takes the arguments of the os function of the same name and gives its result
or raises its exception (class, errno, strerror, filename, filename2; the exact TypeError and
ValueError messages); the system call itself runs through velostrom._fsnative, off the loop
thread unless it completes at the call. Everything is awaited except walk(), an asynchronous
iterator used with ``async for`` directly:

    import velostrom.os as vos

    await vos.makedirs("out/logs", exist_ok=True)
    for entry in await vos.scandir("out"):
        print(entry.name, entry.is_dir())
    async for dirpath, dirnames, filenames in vos.walk("out"):
        ...

The compositions (makedirs, removedirs, renames, walk) follow the standard library's own
algorithm step by step, each step awaited. Module state: none; any thread and any loop may
call everything here at once.
"""

from __future__ import annotations

import asyncio
import os as _os
import posixpath as _posixpath
import sys as _sys
from collections.abc import AsyncGenerator, Callable, Iterator
from types import TracebackType
from typing import Any, AnyStr, Generic

from _velostrom import _fs_rename as _native_rename
from _velostrom import _fs_stat as _native_stat
from _velostrom import _fs_unlink as _native_unlink

from .. import _fsnative
from . import _args
from . import path as path

__all__ = [
    "ScandirIterator",
    "access",
    "chmod",
    "getcwd",
    "getcwdb",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "path",
    "readlink",
    "remove",
    "removedirs",
    "rename",
    "renames",
    "replace",
    "rmdir",
    "scandir",
    "sendfile",
    "stat",
    "stat_result",
    "statvfs",
    "statvfs_result",
    "symlink",
    "truncate",
    "unlink",
    "utime",
    "walk",
]

stat_result = _os.stat_result
statvfs_result = _os.statvfs_result

_PathArg = Any  # str, bytes or os.PathLike (and an int descriptor where the os function takes one)


async def stat(path: _PathArg, *, dir_fd: int | None = None,
               follow_symlinks: bool = True) -> _os.stat_result:
    """os.stat(): the path's (or descriptor's) status."""
    if type(path) is str and dir_fd is None and follow_symlinks is True and "\0" not in path:
        # The common call, its checks all made: straight to the native call (a stat answered
        # at the call costs a few microseconds, and each Python layer a few tenths of one).
        return await _native_stat(path, None, True)
    checked = _args.path("stat", path, allow_fd=True)
    fd = _args.dir_fd(dir_fd)
    follow = _args.flag(follow_symlinks)
    _args.fd_checks("stat", checked, fd, follow)
    return await _fsnative.stat(checked, fd, follow)


async def lstat(path: _PathArg, *, dir_fd: int | None = None) -> _os.stat_result:
    """os.lstat(): stat() without following a final symbolic link."""
    if type(path) is str and dir_fd is None and "\0" not in path:
        return await _native_stat(path, None, False)  # as stat()'s common call
    checked = _args.name_path("lstat", path)
    return await _fsnative.stat(checked, _args.dir_fd(dir_fd), False)


async def unlink(path: _PathArg, *, dir_fd: int | None = None) -> None:
    """os.unlink(): removes a file (not a directory)."""
    if type(path) is str and dir_fd is None and "\0" not in path:
        return await _native_unlink(path, None)  # as stat()'s common call
    checked = _args.name_path("unlink", path)
    await _fsnative.unlink(checked, _args.dir_fd(dir_fd))


async def remove(path: _PathArg, *, dir_fd: int | None = None) -> None:
    """os.remove(): the same as unlink()."""
    checked = _args.name_path("remove", path)
    await _fsnative.unlink(checked, _args.dir_fd(dir_fd))


async def rmdir(path: _PathArg, *, dir_fd: int | None = None) -> None:
    """os.rmdir(): removes an empty directory."""
    checked = _args.name_path("rmdir", path)
    await _fsnative.rmdir(checked, _args.dir_fd(dir_fd))


async def mkdir(path: _PathArg, mode: int = 0o777, *, dir_fd: int | None = None) -> None:
    """os.mkdir(): makes one directory (mode masked by the umask)."""
    checked = _args.name_path("mkdir", path)
    checked_mode = _args.mode(mode)
    await _fsnative.mkdir(checked, checked_mode, _args.dir_fd(dir_fd))


async def _rename(func: str, src: _PathArg, dst: _PathArg, src_dir_fd: int | None,
                  dst_dir_fd: int | None) -> None:
    if (type(src) is str and type(dst) is str and src_dir_fd is None and dst_dir_fd is None
            and "\0" not in src and "\0" not in dst):
        return await _native_rename(src, dst, None, None)  # as stat()'s common call
    checked_src = _args.name_path(func, src, "src")
    checked_dst = _args.name_path(func, dst, "dst")
    await _fsnative.rename(checked_src, checked_dst, _args.dir_fd(src_dir_fd),
                           _args.dir_fd(dst_dir_fd))


async def rename(src: _PathArg, dst: _PathArg, *, src_dir_fd: int | None = None,
                 dst_dir_fd: int | None = None) -> None:
    """os.rename(): renames src to dst (replacing a file there, as on POSIX)."""
    await _rename("rename", src, dst, src_dir_fd, dst_dir_fd)


async def replace(src: _PathArg, dst: _PathArg, *, src_dir_fd: int | None = None,
                  dst_dir_fd: int | None = None) -> None:
    """os.replace(): renames src to dst, replacing dst."""
    await _rename("replace", src, dst, src_dir_fd, dst_dir_fd)


async def link(src: _PathArg, dst: _PathArg, *, src_dir_fd: int | None = None,
               dst_dir_fd: int | None = None, follow_symlinks: bool = True) -> None:
    """os.link(): a hard link dst to src."""
    checked_src = _args.name_path("link", src, "src")
    checked_dst = _args.name_path("link", dst, "dst")
    await _fsnative.link(checked_src, checked_dst, _args.dir_fd(src_dir_fd),
                         _args.dir_fd(dst_dir_fd), _args.flag(follow_symlinks))


async def symlink(src: _PathArg, dst: _PathArg, target_is_directory: bool = False, *,
                  dir_fd: int | None = None) -> None:
    """os.symlink(): a symbolic link dst pointing to src (target_is_directory is ignored, as
    on every POSIX system)."""
    checked_src = _args.name_path("symlink", src, "src")
    checked_dst = _args.name_path("symlink", dst, "dst")
    await _fsnative.symlink(checked_src, checked_dst, _args.dir_fd(dir_fd))


async def readlink(path: _PathArg, *, dir_fd: int | None = None) -> Any:
    """os.readlink(): a symbolic link's target (bytes for a bytes path, else str)."""
    checked = _args.name_path("readlink", path)
    return await _fsnative.readlink(checked, _args.dir_fd(dir_fd))


async def access(path: _PathArg, mode: int, *, dir_fd: int | None = None,
                 effective_ids: bool = False, follow_symlinks: bool = True) -> bool:
    """os.access(): whether the real (or effective) ids may access the path in ``mode``."""
    checked = _args.name_path("access", path)
    checked_mode = _args.mode(mode)
    return await _fsnative.access(checked, checked_mode, _args.dir_fd(dir_fd),
                                  _args.flag(effective_ids), _args.flag(follow_symlinks))


async def chmod(path: _PathArg, mode: int, *, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """os.chmod(): changes the mode of a path or descriptor."""
    checked = _args.path("chmod", path, allow_fd=True)
    checked_mode = _args.mode(mode)
    await _fsnative.chmod(checked, checked_mode, _args.dir_fd(dir_fd), _args.flag(follow_symlinks))


async def utime(path: _PathArg, times: tuple[float, float] | None = None, *,
                ns: tuple[int, int] = _args.UNSET, dir_fd: int | None = None,
                follow_symlinks: bool = True) -> None:
    """os.utime(): sets the access and modification times (times in seconds, or ns in
    nanoseconds, not both; neither: now)."""
    checked = _args.path("utime", path, allow_fd=True)
    pair = _args.utime_ns(times, ns)
    fd = _args.dir_fd(dir_fd)
    follow = _args.flag(follow_symlinks)
    _args.fd_checks("utime", checked, fd, follow)
    await _fsnative.utime(checked, pair, fd, follow)


async def truncate(path: _PathArg, length: int) -> None:
    """os.truncate(): cuts or extends a file (path or descriptor) to ``length`` bytes."""
    checked = _args.path("truncate", path, allow_fd=True)
    await _fsnative.truncate(checked, _args.offset(length))


async def statvfs(path: _PathArg) -> _os.statvfs_result:
    """os.statvfs(): the file system's status for a path or descriptor."""
    checked = _args.path("statvfs", path, allow_fd=True)
    return await _fsnative.statvfs(checked)


async def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> int:
    """os.sendfile(): copies up to ``count`` bytes from in_fd (at ``offset``, or its position
    for None) to out_fd in the kernel; returns the bytes sent."""
    checked_out = _args.fd(out_fd)
    checked_in = _args.fd(in_fd)
    checked_offset = None if offset is None else _args.offset(offset)
    await_count = _args.count(count)
    return await _fsnative.sendfile(checked_out, checked_in, checked_offset, await_count)


async def getcwd() -> str:
    """os.getcwd(): the current directory."""
    result = _fsnative.getcwd(False)
    assert isinstance(result, str)
    return result


async def getcwdb() -> bytes:
    """os.getcwdb(): the current directory as bytes."""
    result = _fsnative.getcwd(True)
    assert isinstance(result, bytes)
    return result


async def listdir(path: _PathArg = None) -> list[Any]:
    """os.listdir(): the names in a directory (path or descriptor; default "."), in the
    directory's order; bytes names for a bytes path."""
    checked = _args.path("listdir", path, allow_fd=True, nullable=True)
    return await _fsnative.listdir(checked)


class ScandirIterator(Generic[AnyStr]):
    """What an awaited scandir() gives: a synchronous iterator of its entries (os.DirEntry's
    answers: name, path, inode(), is_dir(), is_file(), is_symlink(), stat()), also a context
    manager, as os.scandir()'s iterator. The listing is already read, so next() never waits;
    entries keep answering after close()."""

    def __init__(self, entries: list[Any]) -> None:
        self._entries: Iterator[Any] | None = iter(entries)

    def __iter__(self) -> ScandirIterator[AnyStr]:
        return self

    def __next__(self) -> _os.DirEntry[AnyStr]:
        if self._entries is None:
            raise StopIteration
        return next(self._entries)

    def close(self) -> None:
        """Ends the iteration: next() raises StopIteration from now on."""
        self._entries = None

    def __enter__(self) -> ScandirIterator[AnyStr]:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()


async def scandir(path: _PathArg = None) -> ScandirIterator[Any]:
    """os.scandir(), awaited: an iterator of the directory's entries (path or descriptor;
    default "."), in os.scandir()'s order; entry.path has the argument's type."""
    checked = _args.path("scandir", path, allow_fd=True, nullable=True)
    return ScandirIterator(await _fsnative.scandir(checked))


async def makedirs(name: _PathArg, mode: int = 0o777, exist_ok: bool = False) -> None:
    """os.makedirs(): mkdir() with every missing parent; an existing leaf directory is an
    error unless exist_ok."""
    head, tail = _posixpath.split(name)
    if not tail:
        head, tail = _posixpath.split(head)
    if head and tail and not await path.exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            # Another thread or process made it meanwhile.
            pass
        cdir: str | bytes = _posixpath.curdir
        if isinstance(tail, bytes):
            cdir = bytes(_posixpath.curdir, "ASCII")
        if tail == cdir:  # xxx/newdir/. exists if xxx/newdir exists
            return
    try:
        await mkdir(name, mode)
    except OSError:
        # The system may report another error (EACCES, EROFS) before EEXIST.
        if not exist_ok or not await path.isdir(name):
            raise


async def removedirs(name: _PathArg) -> None:
    """os.removedirs(): rmdir() of the leaf, then of each parent until one fails."""
    await rmdir(name)
    head, tail = _posixpath.split(name)
    if not tail:
        head, tail = _posixpath.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _posixpath.split(head)


async def renames(old: _PathArg, new: _PathArg) -> None:
    """os.renames(): rename() after making new's missing parents, then removedirs() of old's
    parents as far as they are empty."""
    head, tail = _posixpath.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _posixpath.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


# What walk() gives: (dirpath, dirnames, filenames) tuples.
_Walk = AsyncGenerator[tuple[Any, list[Any], list[Any]], None]

# How many directories walk() lists ahead of the one it yields.
_WALK_AHEAD = 8


async def _listing(top: Any) -> tuple[list[Any] | None, OSError | None]:
    try:
        return await _fsnative.scandir(top), None
    except OSError as error:
        return None, error


class _Pending:
    """A directory on walk()'s stack, with its listing once started."""

    __slots__ = ("path", "task")

    def __init__(self, path: Any) -> None:
        self.path = path
        self.task: asyncio.Task[tuple[list[Any] | None, OSError | None]] | None = None


def _start_ahead(stack: list[Any], loop: asyncio.AbstractEventLoop) -> None:
    """Starts the listings of the next directories walk() will pop (the stack's end)."""
    started = 0
    for item in reversed(stack):
        if started >= _WALK_AHEAD:
            break
        if isinstance(item, _Pending):
            if item.task is None:
                item.task = loop.create_task(_listing(item.path))
            started += 1


def _sort_entries(entries: list[Any], topdown: bool,
                  followlinks: bool) -> tuple[list[Any], list[Any], list[Any]]:
    """os.walk()'s split of a listing: subdirectory names, other names, and (bottom-up) the
    paths of the subdirectories to walk into."""
    dirs: list[Any] = []
    nondirs: list[Any] = []
    walk_dirs: list[Any] = []
    for entry in entries:
        try:
            is_dir = entry.is_dir()
        except OSError:
            is_dir = False
        if is_dir:
            dirs.append(entry.name)
        else:
            nondirs.append(entry.name)
        if not topdown and is_dir:
            if followlinks:
                walk_into = True
            else:
                try:
                    is_symlink = entry.is_symlink()
                except OSError:
                    is_symlink = False
                walk_into = not is_symlink
            if walk_into:
                walk_dirs.append(entry.path)
    return dirs, nondirs, walk_dirs


# Before 3.12, os.walk() top-down recursed into each name of dirnames as it came to it,
# reading the list (and checking islink) afresh before each child; later ones take the list
# once, when the walk resumes after yielding the directory.
_LIVE_DIRNAMES = _sys.version_info < (3, 12)


async def _walk_live(top: Any, listing: asyncio.Task[tuple[list[Any] | None, OSError | None]],
                     onerror: Callable[[OSError], object] | None, followlinks: bool,
                     loop: asyncio.AbstractEventLoop,
                     ) -> _Walk:
    """os.walk() top-down as 3.11 walks, each directory's listing started by the caller;
    the listings of the next subdirectories are started while their parent is handled."""
    entries, error = await listing
    if error is not None:
        if onerror is not None:
            onerror(error)
        return
    assert entries is not None
    dirs, nondirs, _ = _sort_entries(entries, True, followlinks)
    yield top, dirs, nondirs
    join = _posixpath.join
    ahead: dict[Any, asyncio.Task[tuple[list[Any] | None, OSError | None]]] = {}
    try:
        # As ``for dirname in dirs`` goes: by index, the list read afresh at each step.
        index = 0
        while index < len(dirs):
            dirname = dirs[index]
            # This child's listing and the next ones', in case they are still there when
            # reached.
            for name in dirs[index:index + _WALK_AHEAD]:
                candidate = join(top, name)
                if candidate not in ahead:
                    ahead[candidate] = loop.create_task(_listing(candidate))
            index += 1
            new_path = join(top, dirname)
            if followlinks or not await path.islink(new_path):
                task = ahead.pop(new_path, None) or loop.create_task(_listing(new_path))
                child = _walk_live(new_path, task, onerror, followlinks, loop)
                try:
                    async for item in child:
                        yield item
                finally:
                    await child.aclose()
    finally:
        for task in ahead.values():
            task.cancel()


async def walk(top: _PathArg, topdown: bool = True,
               onerror: Callable[[OSError], object] | None = None,
               followlinks: bool = False) -> _Walk:
    """os.walk(), as an asynchronous iterator (``async for``, not awaited): a (dirpath,
    dirnames, filenames) tuple per directory, in os.walk()'s order, top-down (pruned by
    changing dirnames in place) or bottom-up; errors listing a directory go to a plain
    ``onerror(error)`` or are skipped. Several directories are listed ahead of the one
    yielded, so a directory may be read a little before os.walk() would read it."""
    _sys.audit("os.walk", top, topdown, onerror, followlinks)
    loop = asyncio.get_running_loop()
    top = _os.fspath(top)
    if topdown and _LIVE_DIRNAMES:
        walker = _walk_live(top, loop.create_task(_listing(top)), onerror, followlinks, loop)
        try:
            async for item in walker:
                yield item
        finally:
            await walker.aclose()
        return
    stack: list[Any] = [_Pending(top)]
    join = _posixpath.join
    try:
        while stack:
            item = stack.pop()
            if isinstance(item, tuple):
                yield item
                continue
            if item.task is None:
                item.task = loop.create_task(_listing(item.path))
            _start_ahead(stack, loop)
            entries, error = await item.task
            item.task = None
            top = item.path
            if error is not None:
                if onerror is not None:
                    onerror(error)
                continue
            assert entries is not None
            dirs, nondirs, walk_dirs = _sort_entries(entries, topdown, followlinks)
            if topdown:
                yield top, dirs, nondirs
                new_paths = [join(top, dirname) for dirname in reversed(dirs)]
                if followlinks:
                    links = [False] * len(new_paths)
                else:
                    links = await asyncio.gather(*(path.islink(p) for p in new_paths))
                for new_path, is_link in zip(new_paths, links):
                    if not is_link:
                        stack.append(_Pending(new_path))
            else:
                stack.append((top, dirs, nondirs))
                for new_path in reversed(walk_dirs):
                    stack.append(_Pending(new_path))
            _start_ahead(stack, loop)
    finally:
        for item in stack:
            if isinstance(item, _Pending) and item.task is not None:
                item.task.cancel()
