"""Asynchronous versions of os.path's functions that ask the file system.

Every function is awaited and gives what the os.path function of the same name gives: the
predicates return a bool and never raise for what os.path answers False for (a missing path,
an OSError, an embedded NUL), but raise its TypeError for what is no path at all; getsize and
the times raise os.stat's errors. ismount, samefile and abspath follow posixpath's own steps,
each system call awaited. The pure functions (join, split, normpath...) need no await: use
os.path's. Module state: none; any thread may call everything here.
"""

from __future__ import annotations

import os as _os
import posixpath as _posixpath
import stat as _stat
import sys as _sys
from typing import Any

from _velostrom import _fs_stat_mode as _native_stat_mode

from .. import _fsnative
from . import _args

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "lexists",
    "samefile",
    "sameopenfile",
]

_PathArg = Any


async def _mode(func: str, path: _PathArg, follow_symlinks: bool, allow_fd: bool) -> int:
    """The st_mode, or -1 where os.path's predicates answer False (an OSError of stat, or the
    ValueError of an embedded NUL or of a descriptor out of range)."""
    try:
        checked = _args.path(func, path, allow_fd=allow_fd)
    except ValueError:
        return -1
    mode = await _fsnative.stat_mode(checked, None, follow_symlinks)
    return mode if mode >= 0 else -1


async def exists(path: _PathArg) -> bool:
    """os.path.exists(): whether the path (or descriptor) exists, following symbolic links."""
    if type(path) is str and "\0" not in path:
        # The common call, its checks all made: straight to the native call.
        return await _native_stat_mode(path, None, True) >= 0
    return await _mode("stat", path, True, True) >= 0


async def lexists(path: _PathArg) -> bool:
    """os.path.lexists(): whether the path exists, a dangling symbolic link included."""
    return await _mode("lstat", path, False, False) >= 0


async def isfile(path: _PathArg) -> bool:
    """os.path.isfile(): whether the path is a regular file, following symbolic links."""
    if type(path) is str and "\0" not in path:
        mode = await _native_stat_mode(path, None, True)  # as exists()
    else:
        mode = await _mode("stat", path, True, True)
    return mode >= 0 and _stat.S_ISREG(mode)


async def isdir(path: _PathArg) -> bool:
    """os.path.isdir(): whether the path is a directory, following symbolic links."""
    if type(path) is str and "\0" not in path:
        mode = await _native_stat_mode(path, None, True)  # as exists()
    else:
        mode = await _mode("stat", path, True, True)
    return mode >= 0 and _stat.S_ISDIR(mode)


async def islink(path: _PathArg) -> bool:
    """os.path.islink(): whether the path is a symbolic link."""
    mode = await _mode("lstat", path, False, False)
    return mode >= 0 and _stat.S_ISLNK(mode)


async def _stat_of(path: _PathArg) -> _os.stat_result:
    checked = _args.path("stat", path, allow_fd=True)
    return await _fsnative.stat(checked, None, True)


async def getsize(filename: _PathArg) -> int:
    """os.path.getsize(): st_size of os.stat()."""
    return (await _stat_of(filename)).st_size


async def getmtime(filename: _PathArg) -> float:
    """os.path.getmtime(): st_mtime of os.stat()."""
    return (await _stat_of(filename)).st_mtime


async def getatime(filename: _PathArg) -> float:
    """os.path.getatime(): st_atime of os.stat()."""
    return (await _stat_of(filename)).st_atime


async def getctime(filename: _PathArg) -> float:
    """os.path.getctime(): st_ctime of os.stat()."""
    return (await _stat_of(filename)).st_ctime


async def samefile(f1: _PathArg, f2: _PathArg) -> bool:
    """os.path.samefile(): whether both paths name the same file (os.stat's errors raised)."""
    s1 = await _stat_of(f1)
    s2 = await _stat_of(f2)
    return _posixpath.samestat(s1, s2)


async def sameopenfile(fp1: int, fp2: int) -> bool:
    """os.path.sameopenfile(): whether two descriptors refer to the same file."""
    s1 = await _fsnative.stat(_args.fd(fp1), None, True)
    s2 = await _fsnative.stat(_args.fd(fp2), None, True)
    return _posixpath.samestat(s1, s2)


async def abspath(path: _PathArg) -> Any:
    """os.path.abspath(): the path made absolute against the current directory, normalised."""
    path = _os.fspath(path)
    if isinstance(path, bytes):
        if not path.startswith(b"/"):
            cwd = _fsnative.getcwd(True)
            assert isinstance(cwd, bytes)
            path = _posixpath.join(cwd, path)
    else:
        if not path.startswith("/"):
            cwd = _fsnative.getcwd(False)
            assert isinstance(cwd, str)
            path = _posixpath.join(cwd, path)
    return _posixpath.normpath(path)


async def _lstat(path: Any) -> _os.stat_result:
    return await _fsnative.stat(_args.name_path("lstat", path), None, False)


async def _realpath(filename: Any) -> Any:
    """posixpath.realpath(filename) without strict: symbolic links resolved as far as they
    resolve, each lstat and readlink awaited."""
    filename = _os.fspath(filename)
    path, _ = await _joinrealpath(filename[:0], filename, False, {})
    return await abspath(path)


async def _joinrealpath(path: Any, rest: Any, strict: Any,
                        seen: dict[Any, Any]) -> tuple[Any, bool]:
    """3.11's posixpath._joinrealpath, each lstat, stat and readlink awaited (also
    velostrom.Path.resolve's on 3.11): `rest` resolved onto `path`, and whether it ended
    without meeting a loop (strict: a loop raises ELOOP as stat() does)."""
    sep: Any
    curdir: Any
    pardir: Any
    if isinstance(path, bytes):
        sep, curdir, pardir = b"/", b".", b".."
    else:
        sep, curdir, pardir = "/", ".", ".."
    if _posixpath.isabs(rest):
        rest = rest[1:]
        path = sep
    while rest:
        name, _, rest = rest.partition(sep)
        if not name or name == curdir:
            continue
        if name == pardir:
            if path:
                path, name = _posixpath.split(path)
                if name == pardir:
                    path = _posixpath.join(path, pardir, pardir)
            else:
                path = pardir
            continue
        newpath = _posixpath.join(path, name)
        try:
            st = await _lstat(newpath)
        except OSError:
            if strict:
                raise
            is_link = False
        else:
            is_link = _stat.S_ISLNK(st.st_mode)
        if not is_link:
            path = newpath
            continue
        if newpath in seen:
            known = seen[newpath]
            if known is not None:
                path = known
                continue
            if not strict:
                # A loop: the part resolved so far and the rest unchanged.
                return _posixpath.join(newpath, rest), False
            await _fsnative.stat(newpath, None, True)  # raises ELOOP
        seen[newpath] = None
        target = await _fsnative.readlink(newpath, None)
        path, ok = await _joinrealpath(path, target, strict, seen)
        if not ok:
            return _posixpath.join(path, rest), False
        seen[newpath] = path
    return path, True


async def ismount(path: _PathArg) -> bool:
    """os.path.ismount(): whether the path is a mount point (a symbolic link never is)."""
    try:
        s1 = await _lstat(path)
    except (OSError, ValueError):
        return False
    if _stat.S_ISLNK(s1.st_mode):
        return False
    path = _os.fspath(path)
    parent = _posixpath.join(path, b".." if isinstance(path, bytes) else "..")
    if _sys.version_info >= (3, 13):
        try:
            s2 = await _lstat(parent)
        except OSError:
            parent = await _realpath(parent)
            try:
                s2 = await _lstat(parent)
            except OSError:
                return False
    else:
        parent = await _realpath(parent)
        try:
            s2 = await _lstat(parent)
        except (OSError, ValueError):
            return False
    # path/.. on another device than path, or the same i-node as path
    return s1.st_dev != s2.st_dev or s1.st_ino == s2.st_ino
