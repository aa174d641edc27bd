"""Argument checks of the asynchronous filesystem API, shared by velostrom.os and the modules
built on it (os.path, Path, shutil, tempfile, the aiofiles facade).

Each check turns what a caller passed into what velostrom._fsnative takes (a str or bytes path,
an int descriptor, plain ints) or raises the TypeError, ValueError, OverflowError or warning
that the os function of the same name raises for that argument, with its exact message, before
any system call. The messages differ between interpreter versions where the standard
library's do (guarded by sys.version_info). Pure functions: any thread may call them.
"""

from __future__ import annotations

import math
import operator
import os
import sys
import warnings
from typing import Any, NoReturn

# Bytes-like objects other than bytes stopped being paths in 3.12; before, they were taken
# with a DeprecationWarning.
_BUFFERS_REJECTED = sys.version_info >= (3, 12)
# A bool passed where a descriptor may go warns since 3.12.
_BOOL_FD_WARNS = sys.version_info >= (3, 12)
# 3.11 names neither the function nor the argument for an embedded NUL in a str path (its
# encoder refuses it first); a bytes path gets the named message on every version.
_NUL_NAMED = sys.version_info >= (3, 12)

_INT_MIN = -(1 << 31)
_INT_MAX = (1 << 31) - 1
_LONG_MIN = -(1 << 63)
_LONG_MAX = (1 << 63) - 1

# utime's ns when not passed (ns=None is an error, not the default).
UNSET: Any = object()


def _allowed(allow_fd: bool, nullable: bool) -> str:
    if allow_fd and nullable:
        return "string, bytes, os.PathLike, integer or None"
    if allow_fd:
        return "string, bytes, os.PathLike or integer"
    if nullable:
        return "string, bytes, os.PathLike or None"
    return "string, bytes or os.PathLike"


def _type_error(func: str, argname: str, value: object, allow_fd: bool, nullable: bool) -> NoReturn:
    raise TypeError(f"{func}: {argname} should be {_allowed(allow_fd, nullable)}, "
                    f"not {type(value).__name__}")


def _check_nul(func: str, argname: str, path: str | bytes) -> None:
    if (b"\0" if isinstance(path, bytes) else "\0") in path:  # type: ignore[operator]
        if _NUL_NAMED or isinstance(path, bytes):
            raise ValueError(f"{func}: embedded null character in {argname}")
        raise ValueError("embedded null byte")


def _fd_value(value: Any) -> int:
    """A descriptor from an int-like object, as the C converter takes it (a C int)."""
    if _BOOL_FD_WARNS and isinstance(value, bool):
        warnings.warn("bool is used as a file descriptor", RuntimeWarning, stacklevel=4)
    fd = operator.index(value)
    if fd > _INT_MAX:
        raise OverflowError("fd is greater than maximum")
    if fd < _INT_MIN:
        raise OverflowError("fd is less than minimum")
    return fd


def path(func: str, value: Any, argname: str = "path", *, allow_fd: bool = False,
         nullable: bool = False) -> str | bytes | int:
    """The path (or, with allow_fd, the descriptor) that ``func`` takes for ``value``.

    nullable: None means "." (listdir and scandir)."""
    if isinstance(value, (str, bytes)):
        result: str | bytes = value
    elif value is None and nullable:
        return "."
    elif hasattr(type(value), "__fspath__"):
        result = os.fspath(value)  # raises the standard library's own TypeError for a bad one
    elif isinstance(value, (bytearray, memoryview)) or _is_buffer(value):
        if _BUFFERS_REJECTED:
            _type_error(func, argname, value, allow_fd, nullable)
        warnings.warn(f"{func}: {argname} should be {_allowed(allow_fd, nullable)}, "
                      f"not {type(value).__name__}", DeprecationWarning, stacklevel=3)
        result = bytes(value)
    elif allow_fd and hasattr(type(value), "__index__"):
        return _fd_value(value)
    else:
        _type_error(func, argname, value, allow_fd, nullable)
    _check_nul(func, argname, result)
    return result


def _is_buffer(value: object) -> bool:
    try:
        memoryview(value)  # type: ignore[arg-type]
    except TypeError:
        return False
    return True


def name_path(func: str, value: Any, argname: str = "path") -> str | bytes:
    """A path that may not be a descriptor."""
    result = path(func, value, argname)
    assert not isinstance(result, int)
    return result


def dir_fd(value: Any) -> int | None:
    """A dir_fd argument: None or a descriptor."""
    if value is None:
        return None
    if not hasattr(type(value), "__index__"):
        raise TypeError(f"argument should be integer or None, not {type(value).__name__}")
    return _fd_value(value)


def fd(value: Any) -> int:
    """An argument that is only a descriptor (sendfile's out_fd and in_fd)."""
    return _c_int(value)


def fd_checks(func: str, checked: str | bytes | int, dir_fd: int | None,
              follow_symlinks: bool | None = None) -> None:
    """What the standard library refuses about a descriptor given as the path."""
    if isinstance(checked, int):
        if dir_fd is not None:
            raise ValueError(f"{func}: can't specify dir_fd without matching path")
        if follow_symlinks is not None and not follow_symlinks and checked > 0:
            raise ValueError(f"{func}: cannot use fd and follow_symlinks together")


def flag(value: Any) -> bool:
    """A bool argument (follow_symlinks, effective_ids): anything's truth value."""
    return bool(value)


def _c_int(value: Any) -> int:
    number = operator.index(value)
    if not _INT_MIN <= number <= _INT_MAX:
        raise OverflowError("Python int too large to convert to C int")
    return number


def mode(value: Any) -> int:
    """A mode argument (mkdir, chmod, access, makedirs): a C int."""
    return _c_int(value)


def offset(value: Any) -> int:
    """A file length or offset (truncate, sendfile): a C off_t."""
    number = operator.index(value)
    if not _LONG_MIN <= number <= _LONG_MAX:
        raise OverflowError("Python int too large to convert to C long")
    return number


def count(value: Any) -> int:
    """A byte count (sendfile): a C ssize_t."""
    number = operator.index(value)
    if not _LONG_MIN <= number <= _LONG_MAX:
        raise OverflowError("Python int too large to convert to C ssize_t")
    return number


def _seconds_in_range(seconds: int | float) -> None:
    if not _LONG_MIN <= seconds <= _LONG_MAX:
        raise OverflowError("timestamp out of range for platform time_t")


def _timestamp_ns(value: Any) -> int:
    """One of utime's times, in nanoseconds, rounded as the standard library rounds it (down)."""
    if isinstance(value, float):
        if math.isnan(value):
            raise ValueError("Invalid value NaN (not a number)")
        fraction, whole = math.modf(value)
        fraction = math.floor(fraction * 1e9)
        if fraction >= 1e9:
            fraction -= 1e9
            whole += 1.0
        elif fraction < 0:
            fraction += 1e9
            whole -= 1.0
        _seconds_in_range(whole)
        return int(whole) * 1_000_000_000 + int(fraction)
    seconds = operator.index(value)
    _seconds_in_range(seconds)
    return seconds * 1_000_000_000


def _ns_value(value: Any) -> int:
    number = operator.index(value)
    _seconds_in_range(number // 1_000_000_000)
    return number


def utime_ns(times: Any, ns: Any) -> tuple[int, int] | None:
    """utime's times and ns (UNSET when not passed) as the ns pair _fsnative takes (None: now)."""
    if times is not None and ns is not UNSET:
        raise ValueError("utime: you may specify either 'times' or 'ns' but not both")
    if times is not None:
        if not isinstance(times, tuple) or len(times) != 2:
            raise TypeError("utime: 'times' must be either a tuple of two ints or None")
        return _timestamp_ns(times[0]), _timestamp_ns(times[1])
    if ns is not UNSET:
        if not isinstance(ns, tuple) or len(ns) != 2:
            raise TypeError("utime: 'ns' must be a tuple of two ints")
        return _ns_value(ns[0]), _ns_value(ns[1])
    return None
