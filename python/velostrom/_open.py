"""velostrom.open() and the one-shot helpers read_bytes, read_text, write_bytes, write_text.

open() takes the built-in open()'s parameters with its defaults, and checks them in the same
order with the same exceptions and messages; binary modes give a velostrom.File, text modes a
velostrom.TextFile. The helpers open, transfer and close in as few steps as the backend takes
(one open, one read or write, one close), and decode or encode exactly as a text file does.
Everything here runs on the calling thread.
"""

from __future__ import annotations

import asyncio
import errno
import io
import operator
import os
import stat
import sys
import warnings
from typing import TYPE_CHECKING, Any, Callable, Optional, Type, TypeVar, Union, cast, overload

from _velostrom import AsyncFile

from ._file import File, _UnsizedFile
from ._readahead import read_to_end, write_rest_at
from ._text import TextFile

if TYPE_CHECKING:
    from _typeshed import FileDescriptorOrPath, OpenBinaryMode, OpenTextMode, StrOrBytesPath

__all__ = ["open", "read_bytes", "read_text", "write_bytes", "write_text"]

_Opener = Callable[[str, int], int]


def _check_text_arguments(encoding: Any, errors: Any, newline: Any) -> None:
    for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
        if value is not None and not isinstance(value, str):
            raise TypeError(
                f"open() argument '{name}' must be str or None, not {type(value).__name__}")
        if value is not None and "\0" in value:
            raise ValueError("embedded null character")


def _open_flags(creating: bool, reading: bool, writing: bool, appending: bool,
                updating: bool) -> int:
    """The flags io.FileIO passes to an opener for this mode."""
    flags = os.O_CLOEXEC
    if creating:
        flags |= os.O_EXCL | os.O_CREAT
    if writing:
        flags |= os.O_CREAT | os.O_TRUNC
    if appending:
        flags |= os.O_APPEND | os.O_CREAT
    readable = reading or updating
    writable = creating or writing or appending or updating
    if readable and writable:
        return flags | os.O_RDWR
    return flags | (os.O_RDONLY if readable else os.O_WRONLY)


# Binary modes as commonly written, and the raw mode each opens with.
_PLAIN_BINARY = {"rb": "rb", "wb": "wb", "ab": "ab", "xb": "xb", "r+b": "rb+", "rb+": "rb+",
                 "w+b": "wb+", "wb+": "wb+", "a+b": "ab+", "ab+": "ab+", "x+b": "xb+",
                 "xb+": "xb+"}


# The overloads repeat the parameter list by nature: each pins the type returned for one kind
# of mode (text, binary, either), as the built-in open()'s stubs do.
@overload
def open(
    file: FileDescriptorOrPath,
    mode: OpenTextMode = "r",
    buffering: int = -1,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
    closefd: bool = True,
    opener: Optional[_Opener] = None,
) -> TextFile: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: OpenBinaryMode,
    buffering: int = -1,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    closefd: bool = True,
    opener: Optional[_Opener] = None,
) -> File: ...
@overload
def open(
    file: FileDescriptorOrPath,
    mode: str,
    buffering: int = -1,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
    closefd: bool = True,
    opener: Optional[_Opener] = None,
) -> Union[TextFile, File]: ...
def open(  # noqa: A001 - velostrom.open is the asynchronous counterpart of the built-in
    file: Any,
    mode: Any = "r",
    buffering: Any = -1,
    encoding: Any = None,
    errors: Any = None,
    newline: Any = None,
    closefd: Any = True,
    opener: Optional[_Opener] = None,
) -> Union[TextFile, File]:
    """Open a file for asynchronous I/O; the parameters are those of the built-in open().

    ``file`` is a path (str, bytes or os.PathLike) or an open descriptor. Binary modes ("rb",
    "wb", "ab", "r+b", "xb", ...) return a velostrom.File, text modes ("r", the default, "w",
    "a", "r+", ...) a velostrom.TextFile, which decodes and encodes with ``encoding`` (by
    default the locale's) and ``errors``, and translates newlines as ``newline`` says.
    ``buffering`` sets the read-ahead block size (a text file also uses it as open() does;
    0 is refused in text mode, 1 means line buffering). The file opens at once; use it
    directly, await it, or use it as an async context manager:

        async with velostrom.open(path, "w", encoding="utf-8") as f:
            await f.write("hello\\n")
    """
    # The common case, a path in a plain binary mode with every other argument left alone,
    # takes the short road: same checks, same result.
    if (type(file) is str or type(file) is bytes) and opener is None and buffering == -1 \
            and encoding is None and errors is None and newline is None and closefd is True:
        raw_mode = _PLAIN_BINARY.get(mode)
        if raw_mode is not None:
            f = _open_path(File, file, raw_mode)
            if raw_mode[0] == "r":
                st = os.fstat(f.fileno())
                if stat.S_ISDIR(st.st_mode):
                    f._close_impl()
                    raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
                if st.st_size == 0:
                    _read_unsized(f, st)
            f._name, f._mode = file, _FILEIO_MODES[raw_mode]
            return f

    # The argument types, checked as the built-in's argument parsing checks them.
    if not isinstance(mode, str):
        raise TypeError(f"open() argument 'mode' must be str, not {type(mode).__name__}")
    if "\0" in mode:  # the built-in's argument parsing refuses it before anything else
        raise ValueError("embedded null character")
    buffering = operator.index(buffering)
    _check_text_arguments(encoding, errors, newline)
    closefd = bool(closefd) if sys.version_info >= (3, 12) else bool(operator.index(closefd))
    if isinstance(file, bool):
        raise TypeError("open() expects a path or a file descriptor, not bool")
    if not isinstance(file, int):
        file = os.fspath(file)

    # The mode, then the arguments that depend on it.
    for i, c in enumerate(mode):
        if c not in "xrwab+t" or c in mode[i + 1:]:
            raise ValueError(f"invalid mode: '{mode}'")
    creating, reading, writing, appending = "x" in mode, "r" in mode, "w" in mode, "a" in mode
    updating, text, binary = "+" in mode, "t" in mode, "b" in mode
    if text and binary:
        raise ValueError("can't have text and binary mode at once")
    if creating + reading + writing + appending > 1:
        raise ValueError("must have exactly one of create/read/write/append mode")
    if binary and encoding is not None:
        raise ValueError("binary mode doesn't take an encoding argument")
    if binary and errors is not None:
        raise ValueError("binary mode doesn't take an errors argument")
    if binary and newline is not None:
        raise ValueError("binary mode doesn't take a newline argument")
    if binary and buffering == 1:
        warnings.warn("line buffering (buffering=1) isn't supported in binary mode, the "
                      "default buffer size will be used", RuntimeWarning, 2)
    if not binary:
        encoding = io.text_encoding(encoding, 2)

    # What the built-in's raw file checks, in its order.
    if isinstance(file, int) and file < 0:
        raise ValueError("negative file descriptor")
    if not (creating or reading or writing or appending):
        raise ValueError(
            "Must have exactly one of create/read/write/append mode and at most one plus")
    if not isinstance(file, int) and not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    raw_mode = ("x" if creating else "r" if reading else "w" if writing else "a") + "b"
    if updating:
        raw_mode += "+"

    # Open.
    adopted = isinstance(file, int) or opener is not None
    if isinstance(file, int):
        if stat.S_ISDIR(os.fstat(file).st_mode):
            # Refused before the file takes the descriptor: as with the built-in, it stays
            # open, the caller's still.
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
        f = File(file, raw_mode, closefd)
    elif opener is not None:
        fd = opener(file, _open_flags(creating, reading, writing, appending, updating))
        if not isinstance(fd, int):
            raise TypeError("expected integer from opener")
        if fd < 0:
            raise ValueError(f"opener returned {fd}")
        try:
            f = File(fd, raw_mode, True)
        except BaseException:
            os.close(fd)
            raise
        _set_not_inheritable(fd)
    else:
        f = _open_path(File, file, raw_mode)

    try:
        st = os.fstat(f.fileno())
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
        # A descriptor handed over starts where its own offset is, as the built-in's does.
        start = 0
        if adopted and not appending and stat.S_ISREG(st.st_mode):
            start = os.lseek(f.fileno(), 0, os.SEEK_CUR)
            if start:
                f._start_at(start)
        # Read-ahead blocks: ``buffering`` when given, else the setting in force at the open.
        f._block = buffering if buffering > 1 else int(f._buffer_size)
        offset_follows = isinstance(file, int) and not closefd and stat.S_ISREG(st.st_mode)
        # The name and mode the built-in's file reports: a path as os.fspath() gives it.
        name = file if isinstance(file, (int, str, bytes)) else os.fspath(file)
        f._name, f._mode = name, _FILEIO_MODES[raw_mode]
        if binary:
            f._offset_follows = offset_follows
            if raw_mode[0] == "r" and st.st_size == 0:
                _read_unsized(f, st)
            return f
        line_buffering = buffering == 1 or (
            buffering < 0 and stat.S_ISCHR(st.st_mode) and os.isatty(f.fileno()))
        if line_buffering:
            buffering = -1
        if buffering < 0:
            buffering = st.st_blksize if st.st_blksize > 1 else io.DEFAULT_BUFFER_SIZE
        if buffering == 0:
            raise ValueError("can't have unbuffered text I/O")
        return TextFile(
            f, name=name, mode=mode, rawmode=raw_mode, readable=reading or updating,
            writable=creating or writing or appending or updating, append=appending,
            buffer_size=buffering, block=f._block, position=st.st_size if appending else start,
            encoding=encoding, errors=errors, newline=newline, line_buffering=line_buffering,
            offset_follows=offset_follows)
    except BaseException:
        f._close_impl()
        raise


def _read_unsized(f: File, st: os.stat_result) -> None:
    """A file opened for reading whose fstat size is 0: a regular file of /proc, /sys or
    cgroups, or one empty for now, or a character device. Its reads go on until the file
    says it ends instead of stopping at that size."""
    if stat.S_ISREG(st.st_mode) or stat.S_ISCHR(st.st_mode):
        f.__class__ = _UnsizedFile


def _set_not_inheritable(fd: int) -> None:
    # As the built-in's: a descriptor an opener returns is not handed on to programs this
    # process executes. One handed over to velostrom.open() is left as it is.
    os.set_inheritable(fd, False)


# The mode the built-in's binary file reports for each raw mode.
_FILEIO_MODES = {"rb": "rb", "wb": "wb", "ab": "ab", "xb": "xb", "rb+": "rb+", "wb+": "rb+",
                 "ab+": "ab+", "xb+": "xb+"}

# The flags each raw mode opens a path with, close-on-exec included.
_RAW_MODE_FLAGS = {access + "b" + plus: _open_flags(access == "x", access == "r", access == "w",
                                                    access == "a", plus == "+")
                   for access in "xrwa" for plus in ("", "+")}

_F = TypeVar("_F", bound=AsyncFile)


def _open_path(cls: Type[_F], path: Any, raw_mode: str) -> _F:
    """Opens ``path`` (str, bytes or PathLike, taken as the built-in takes them) close-on-exec
    from the start, as the built-in does: a program that another thread starts meanwhile does
    not inherit it (the native open adds no such flag). New files get the built-in's
    permission bits, 0o666 less the umask."""
    if isinstance(path, int):  # a descriptor given to a one-shot helper: used, not owned
        return cls(path, raw_mode)
    fd = os.open(path, _RAW_MODE_FLAGS[raw_mode], 0o666)
    try:
        return cls(fd, raw_mode, True)
    except BaseException:
        os.close(fd)
        raise


# ---- one-shot helpers -----------------------------------------------------------------------


async def read_bytes(path: StrOrBytesPath) -> bytes:
    """The whole content of the file at ``path``."""
    f = _open_path(AsyncFile, path, "rb")
    try:
        data = await cast("asyncio.Future[bytes]", f.read())
        if not data:  # sized by fstat: a file of /proc, say, has content all the same
            data = await read_to_end(f, 0)
        return data
    finally:
        f._close_impl()


async def read_text(path: StrOrBytesPath, encoding: Optional[str] = None,
                    errors: Optional[str] = None) -> str:
    """The whole content of the file at ``path``, decoded as a text file opened with these
    arguments would read it."""
    _check_text_arguments(encoding, errors, None)
    encoding = io.text_encoding(encoding, 2)
    data = await read_bytes(path)
    return io.TextIOWrapper(io.BytesIO(data), encoding, errors).read()


async def write_bytes(path: StrOrBytesPath, data: Any) -> int:
    """Replaces the file at ``path`` (creating it) with ``data``; returns its length."""
    view = memoryview(data).cast("B")
    f = _open_path(AsyncFile, path, "wb")
    try:
        n = await cast("asyncio.Future[int]", f.write(view))
        if n < len(view):
            await write_rest_at(f, n, view[n:])
        return len(view)
    finally:
        f._close_impl()


async def write_text(path: StrOrBytesPath, text: str, encoding: Optional[str] = None,
                     errors: Optional[str] = None, newline: Optional[str] = None) -> int:
    """Replaces the file at ``path`` (creating it) with ``text``, encoded as a text file opened
    with these arguments would write it; returns the number of characters written."""
    if not isinstance(text, str):
        raise TypeError(f"data must be str, not {type(text).__name__}")
    _check_text_arguments(encoding, errors, newline)
    encoding = io.text_encoding(encoding, 2)
    encoded = io.BytesIO()
    wrapper = io.TextIOWrapper(encoded, encoding, errors, newline, write_through=True)
    n = wrapper.write(text)
    wrapper.flush()
    # bytes, not a view of the buffer: a failure's traceback would keep the view, and with it
    # the buffer, pinned.
    await write_bytes(path, encoded.getvalue())
    return n
