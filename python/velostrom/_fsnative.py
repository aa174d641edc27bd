"""The filesystem calls' native half: one system call (or one directory listing, one copy in
the kernel) per call, run off the loop thread, its result awaited.

Every function returns an awaitable and takes paths already checked by the public modules
(velostrom.os and the ones built on it): a path is the os.fspath() of what the caller passed,
str or bytes (an int descriptor where the os function takes one), without an embedded NUL;
dir_fd is an int or None. Each awaitable gives what the os function of the same name returns
for the same arguments and raises what it raises (the class, errno, message, filename and
filename2 included), except where a function below says otherwise.

Each call's system call runs on velostrom's worker threads (the process-wide pool the files
use where io_uring is not), never on the loop thread, and its result or its OSError, built as
the os function builds it, comes back on the loop thread: nothing here takes a thread of the
loop's executor. An argument the native calls cannot take as given (a number beyond the C
types, an argument of a type the public modules let through for os to judge) goes to the os
function on the loop's default executor instead, which then answers as it always does. A stat
is first tried at the call, where the kernel's caches alone can answer it on a local file
system: then its awaitable is done at once. Like the files, a call with no running event loop
raises ValueError("No running event loop").
"""

from __future__ import annotations

import asyncio
import errno as _errno
import os
from typing import Any, Awaitable, Callable, TypeVar

import _velostrom

_T = TypeVar("_T")

Path = str | bytes
PathOrFd = str | bytes | int


def _run(function: Callable[..., _T], *args: Any, **kwargs: Any) -> Awaitable[_T]:
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError as error:
        raise ValueError("No running event loop") from error  # as the native calls say it
    return loop.run_in_executor(None, lambda: function(*args, **kwargs))


_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1
_I64_MIN, _I64_MAX = -(1 << 63), (1 << 63) - 1
_NS = 1_000_000_000


def _int(value: object) -> bool:
    """Whether value is an int the native calls take as a C int (not a bool, of which os
    warns when it stands for a descriptor)."""
    return isinstance(value, int) and not isinstance(value, bool) and _INT_MIN <= value <= _INT_MAX


def _fd(value: object) -> bool:
    """A directory descriptor argument the native calls take: None or a C int."""
    return value is None or _int(value)


def _i64(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and _I64_MIN <= value <= _I64_MAX


def _path(value: object) -> bool:
    return isinstance(value, (str, bytes))


def _path_or_fd(value: object) -> bool:
    """A str or bytes path, or a descriptor (os gives -1 a meaning of its own: left to it)."""
    return isinstance(value, (str, bytes)) or (_int(value) and value >= 0)  # type: ignore[operator]


def _target(path: object, dir_fd: object, follow_symlinks: object) -> bool:
    """A path (with None or a C int dir_fd), or a descriptor without dir_fd or
    follow_symlinks=False (which os refuses with messages of its own)."""
    if isinstance(path, (str, bytes)):
        return _fd(dir_fd)
    return _path_or_fd(path) and dir_fd is None and bool(follow_symlinks)


def stat(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[os.stat_result]:
    if _target(path, dir_fd, follow_symlinks):
        return _velostrom._fs_stat(path, dir_fd, bool(follow_symlinks))
    return _run(os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def _mode(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> int:
    try:
        return os.stat(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks).st_mode
    except OSError as error:
        return -(error.errno or _errno.EIO)


def stat_mode(path: PathOrFd, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[int]:
    """The st_mode of stat(), or -errno where stat() would raise OSError (never raises it)."""
    if _target(path, dir_fd, follow_symlinks):
        return _velostrom._fs_stat_mode(path, dir_fd, bool(follow_symlinks))
    return _run(_mode, path, dir_fd, follow_symlinks)


def unlink(path: Path, dir_fd: int | None) -> Awaitable[None]:
    if _path(path) and _fd(dir_fd):
        return _velostrom._fs_unlink(path, dir_fd)
    return _run(os.unlink, path, dir_fd=dir_fd)


def rmdir(path: Path, dir_fd: int | None) -> Awaitable[None]:
    if _path(path) and _fd(dir_fd):
        return _velostrom._fs_rmdir(path, dir_fd)
    return _run(os.rmdir, path, dir_fd=dir_fd)


def mkdir(path: Path, mode: int, dir_fd: int | None) -> Awaitable[None]:
    if _path(path) and _int(mode) and _fd(dir_fd):
        return _velostrom._fs_mkdir(path, mode, dir_fd)
    return _run(os.mkdir, path, mode, dir_fd=dir_fd)


def rename(src: Path, dst: Path, src_dir_fd: int | None, dst_dir_fd: int | None) -> Awaitable[None]:
    """os.rename (os.replace is the same call on Linux)."""
    if _path(src) and _path(dst) and _fd(src_dir_fd) and _fd(dst_dir_fd):
        return _velostrom._fs_rename(src, dst, src_dir_fd, dst_dir_fd)
    return _run(os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)


def link(src: Path, dst: Path, src_dir_fd: int | None, dst_dir_fd: int | None,
         follow_symlinks: bool) -> Awaitable[None]:
    if _path(src) and _path(dst) and _fd(src_dir_fd) and _fd(dst_dir_fd):
        return _velostrom._fs_link(src, dst, src_dir_fd, dst_dir_fd, bool(follow_symlinks))
    return _run(os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd,
                follow_symlinks=follow_symlinks)


def symlink(src: Path, dst: Path, dir_fd: int | None) -> Awaitable[None]:
    if _path(src) and _path(dst) and _fd(dir_fd):
        return _velostrom._fs_symlink(src, dst, dir_fd)
    return _run(os.symlink, src, dst, dir_fd=dir_fd)


def readlink(path: Path, dir_fd: int | None) -> Awaitable[Path]:
    if _path(path) and _fd(dir_fd):
        return _velostrom._fs_readlink(path, dir_fd)
    return _run(os.readlink, path, dir_fd=dir_fd)


def access(path: PathOrFd, mode: int, dir_fd: int | None, effective_ids: bool,
           follow_symlinks: bool) -> Awaitable[bool]:
    if _path(path) and _int(mode) and _fd(dir_fd):
        return _velostrom._fs_access(path, mode, dir_fd, bool(effective_ids), bool(follow_symlinks))
    return _run(os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids,
                follow_symlinks=follow_symlinks)


def chmod(path: PathOrFd, mode: int, dir_fd: int | None, follow_symlinks: bool) -> Awaitable[None]:
    if _target(path, dir_fd, follow_symlinks) and _int(mode):
        return _velostrom._fs_chmod(path, mode, dir_fd, bool(follow_symlinks))
    return _run(os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def _times(ns: tuple[int, int]) -> tuple[int, int, int, int] | None:
    """(atime s, ns, mtime s, ns) as os.utime splits them (floor division), or None when a
    time does not fit the native call (os.utime then judges it)."""
    if not (isinstance(ns, tuple) and len(ns) == 2 and all(type(t) is int for t in ns)):
        return None
    (atime_s, atime_ns), (mtime_s, mtime_ns) = divmod(ns[0], _NS), divmod(ns[1], _NS)
    if not (_i64(atime_s) and _i64(mtime_s)):
        return None
    return atime_s, atime_ns, mtime_s, mtime_ns


def utime(path: PathOrFd, ns: tuple[int, int] | None, dir_fd: int | None,
          follow_symlinks: bool) -> Awaitable[None]:
    """os.utime with ns= (None: now for both times)."""
    if _target(path, dir_fd, follow_symlinks):
        times = None if ns is None else _times(ns)
        if ns is None or times is not None:
            return _velostrom._fs_utime(path, times, dir_fd, bool(follow_symlinks))
    if ns is None:
        return _run(os.utime, path, None, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    return _run(os.utime, path, ns=ns, dir_fd=dir_fd, follow_symlinks=follow_symlinks)


def truncate(path: PathOrFd, length: int) -> Awaitable[None]:
    if _path_or_fd(path) and _i64(length):
        return _velostrom._fs_truncate(path, length)
    return _run(os.truncate, path, length)


def statvfs(path: PathOrFd) -> Awaitable[os.statvfs_result]:
    if _path_or_fd(path):
        return _velostrom._fs_statvfs(path)
    return _run(os.statvfs, path)


def listdir(path: PathOrFd) -> Awaitable[list[Any]]:
    """os.listdir(path): str names for a str path or a descriptor, bytes for bytes."""
    if _path_or_fd(path):
        return _velostrom._fs_listdir(path)
    return _run(os.listdir, path)


def _scan(path: PathOrFd) -> list[Any]:
    with os.scandir(path) as entries:
        return list(entries)


def scandir(path: PathOrFd) -> Awaitable[list[Any]]:
    """list(os.scandir(path)): entries that answer name, path, inode(), is_dir(), is_file(),
    is_symlink(), is_junction() and stat() as os.DirEntry's do, in the same order."""
    if _path_or_fd(path):
        return _velostrom._fs_scandir(path)
    return _run(_scan, path)


def sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> Awaitable[int]:
    if _int(out_fd) and _int(in_fd) and (offset is None or _i64(offset)) and _i64(count):
        return _velostrom._fs_sendfile(out_fd, in_fd, offset, count)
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
    if _int(src_fd) and _int(dst_fd):
        return _velostrom._fs_copy_file(src_fd, dst_fd)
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
    if _path(src) and _path(dst):
        return _velostrom._fs_copy_xattrs(src, dst, bool(follow_symlinks))
    return _run(_copy_xattrs, src, dst, follow_symlinks)


def open_fd(path: Path, flags: int, mode: int, dir_fd: int | None) -> Awaitable[int]:
    """os.open; a descriptor opened for a call whose awaiting was cancelled is closed."""
    if _path(path) and _int(flags) and _int(mode) and _fd(dir_fd):
        return _velostrom._fs_open(path, flags, mode, dir_fd)
    return _run(os.open, path, flags, mode, dir_fd=dir_fd)


def close_fd(fd: int) -> Awaitable[None]:
    if _int(fd):
        return _velostrom._fs_close(fd)
    return _run(os.close, fd)


def getcwd(as_bytes: bool) -> str | bytes:
    """os.getcwd() / os.getcwdb(), at the call: it reads only the kernel's caches."""
    return os.getcwdb() if as_bytes else os.getcwd()
