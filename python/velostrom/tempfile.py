"""velostrom.tempfile: the standard library's temporary files and directories, awaited, with
velostrom files (aiofiles.tempfile's interface).

TemporaryFile, NamedTemporaryFile, SpooledTemporaryFile and TemporaryDirectory return an
object that is both awaitable (giving the file, or the TemporaryDirectory) and an async context
manager (giving the file, or the directory's name, and closing or removing it on the way out):

    async with velostrom.tempfile.NamedTemporaryFile("w+", suffix=".txt") as f:
        await f.write("draft")
        print(f.name)
    async with velostrom.tempfile.TemporaryDirectory() as path:
        ...

mkstemp, mkdtemp, gettempdir and gettempdirb are coroutines. Names come from the standard
library's own sequence, templates and argument handling (tempfile._sanitize_params,
tempfile._get_candidate_names), files are created with its flags and modes (0o600 files, 0o700
directories, descriptors not inherited), and its deletion rules hold (delete, delete_on_close
on 3.12+; a TemporaryFile has no directory entry: O_TMPFILE where the file system can, else
created and unlinked). The creations go through velostrom._fsnative, on velostrom's worker
threads; TemporaryDirectory's removal of a tree is velostrom.shutil.rmtree with the standard
library's handling of read-only entries (permissions reset, symbolic links never followed),
awaited; only the standard library's first look for a temporary directory (gettempdir, once per
process) runs in a worker thread of the loop's executor. Objects here belong to the loop (and
thread) that made them, as velostrom files do; a file or directory dropped without being closed
or cleaned up is removed by its finaliser, synchronously, as the standard library's is.
"""

from __future__ import annotations

import asyncio
import errno as _errno
import io
import os
import sys
import tempfile as _tempfile
import warnings
import weakref
from stat import S_ISDIR, S_ISLNK
from typing import (Any, AsyncIterator, Awaitable, Callable, Generator, Generic, List,
                    Optional, Tuple, TypeVar, Union, cast)

from . import _fsnative
from . import shutil as _vshutil
from ._pathlib import _open_fd
from ._open import open as _velostrom_open
from ._open import write_bytes as _write_bytes

__all__ = ["NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory", "TemporaryFile",
           "gettempdir", "gettempdirb", "mkdtemp", "mkstemp"]

_T = TypeVar("_T")
_AnyStr = Union[str, bytes]

# The standard library's module, for its private helpers (which its stubs leave out).
_std: Any = _tempfile

# The standard library's creation flags, close-on-exec spelt out: the descriptor is never
# inherited, whoever opens it.
_BIN_FLAGS = _std._bin_openflags | os.O_CLOEXEC
_TEXT_FLAGS = _std._text_openflags | os.O_CLOEXEC

# Cleared once the kernel shows it does not know O_TMPFILE (it then opens the directory).
_o_tmpfile_works = hasattr(os, "O_TMPFILE")


def _close_soon(file: Any) -> Awaitable[None]:
    """An awaitable of the velostrom file's close (File.close() gives None for a file never
    used on a loop)."""
    closing = file.close()
    if closing is None:
        closing = asyncio.get_running_loop().create_future()
        closing.set_result(None)
    return closing  # type: ignore[no-any-return]


class _Making(Generic[_T]):
    """What the public constructors return: await it for the object, or use it as an async
    context manager for what the object's own ``async with`` gives."""

    __slots__ = ("_coro", "_obj")

    def __init__(self, coro: Awaitable[_T]) -> None:
        self._coro = coro
        self._obj: Optional[_T] = None

    def __await__(self) -> Generator[Any, None, _T]:
        if self._obj is None:
            self._obj = yield from self._coro.__await__()
        return self._obj

    async def __aenter__(self) -> Any:
        return await (await self).__aenter__()  # type: ignore[attr-defined]

    async def __aexit__(self, *exc_info: Any) -> Any:
        return await self._obj.__aexit__(*exc_info)  # type: ignore[union-attr]


# ---- directories and names ------------------------------------------------------------------

async def gettempdir() -> str:
    """tempfile.gettempdir(): the directory for temporary files. The first call may try
    several candidate directories (writing a file in each): it runs off the loop."""
    if _tempfile.tempdir is None:
        return await asyncio.get_running_loop().run_in_executor(None, _tempfile.gettempdir)
    return _tempfile.gettempdir()


async def gettempdirb() -> bytes:
    """tempfile.gettempdirb(): gettempdir() as bytes."""
    if _tempfile.tempdir is None:
        return await asyncio.get_running_loop().run_in_executor(None, _tempfile.gettempdirb)
    return _tempfile.gettempdirb()


async def _sanitize_params(prefix: Any, suffix: Any, dir: Any) -> Tuple[Any, Any, Any, type]:
    # The standard library's own handling; its only call that may wait (the first
    # gettempdir()) is made off the loop first.
    if dir is None and _tempfile.tempdir is None:
        _std._infer_return_type(prefix, suffix, dir)  # its TypeError comes first
        await gettempdir()
    return _std._sanitize_params(prefix, suffix, dir)  # type: ignore[no-any-return]


async def _mkstemp_inner(dir: Any, pre: Any, suf: Any, flags: int,
                         output_type: type) -> Tuple[int, Any]:
    """tempfile._mkstemp_inner, its opens awaited: a new file of the next free candidate name,
    mode 0o600."""
    dir = os.path.abspath(dir)
    names: Any = _std._get_candidate_names()
    if output_type is bytes:
        names = map(os.fsencode, names)
    for _ in range(_tempfile.TMP_MAX):
        name = next(names)
        file = os.path.join(dir, pre + name + suf)
        sys.audit("tempfile.mkstemp", file)
        try:
            fd = await _open_fd(file, flags, 0o600)
        except FileExistsError:
            continue  # someone has that name: the next one
        return fd, file
    raise FileExistsError(_errno.EEXIST, "No usable temporary file name found")


async def mkstemp(suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                  dir: Any = None, text: bool = False) -> Tuple[int, Any]:
    """tempfile.mkstemp(): creates a file only its owner may use (0o600) and returns its
    descriptor (not inherited by child processes) and absolute name (bytes for bytes
    arguments). The caller removes it."""
    prefix, suffix, dir, output_type = await _sanitize_params(prefix, suffix, dir)
    return await _mkstemp_inner(dir, prefix, suffix, _TEXT_FLAGS if text else _BIN_FLAGS,
                                output_type)


async def mkdtemp(suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                  dir: Any = None) -> Any:
    """tempfile.mkdtemp(): creates a directory only its owner may use (0o700) and returns its
    absolute name (bytes for bytes arguments). The caller removes it."""
    prefix, suffix, dir, output_type = await _sanitize_params(prefix, suffix, dir)
    names: Any = _std._get_candidate_names()
    if output_type is bytes:
        names = map(os.fsencode, names)
    for _ in range(_tempfile.TMP_MAX):
        name = next(names)
        file = os.path.join(dir, prefix + name + suffix)
        sys.audit("tempfile.mkdtemp", file)
        try:
            await _fsnative.mkdir(file, 0o700, None)
        except FileExistsError:
            continue
        return os.path.abspath(file)
    raise FileExistsError(_errno.EEXIST, "No usable temporary directory name found")


# ---- files -----------------------------------------------------------------------------------

class _ArgumentsChecked(Exception):
    """Stops velostrom.open() once it has checked its arguments, before anything is made."""


def _check_open_arguments(mode: Any, buffering: Any, encoding: Any, errors: Any,
                          newline: Any) -> Any:
    """The errors the built-in open() raises for these arguments, before the standard library
    creates a file; returns the encoding it opens with."""
    if "b" not in mode:
        encoding = io.text_encoding(encoding, 3)

    def stop(path: Any, flags: int) -> int:
        raise _ArgumentsChecked

    try:
        _velostrom_open(".", mode, buffering, encoding, errors, newline, opener=stop)
    except _ArgumentsChecked:
        pass
    return encoding


async def _temporary_fd(prefix: Any, suffix: Any, dir: Any, output_type: type) -> int:
    """A descriptor of a new file with no name: O_TMPFILE where the file system has it, else a
    mkstemp file unlinked at once (the standard library's TemporaryFile)."""
    global _o_tmpfile_works
    flags = _BIN_FLAGS
    if _o_tmpfile_works:
        try:
            return await _open_fd(dir, (flags | os.O_TMPFILE) & ~os.O_CREAT, 0o600)
        except IsADirectoryError:
            # A kernel without O_TMPFILE reads it as O_DIRECTORY.
            _o_tmpfile_works = False
        except OSError:
            pass  # this file system has none: a name, unlinked
    fd, name = await _mkstemp_inner(dir, prefix, suffix, flags, output_type)
    try:
        await _fsnative.unlink(name, None)
    except BaseException:
        await _fsnative.close_fd(fd)
        raise
    return fd


async def _temporary_file(mode: str, buffering: int, encoding: Optional[str],
                          newline: Optional[str], suffix: Any, prefix: Any, dir: Any,
                          errors: Optional[str], content: Optional[bytes] = None) -> Any:
    encoding = _check_open_arguments(mode, buffering, encoding, errors, newline)
    prefix, suffix, dir, output_type = await _sanitize_params(prefix, suffix, dir)
    fd = await _temporary_fd(prefix, suffix, dir, output_type)
    try:
        if content:
            # Written before the file object exists, so a text file starts from these bytes.
            await _write_bytes(cast(Any, fd), content)  # a descriptor: used, not closed
    except BaseException:
        await _fsnative.close_fd(fd)
        raise
    # The file's name is its descriptor, as with the standard library's.
    return _velostrom_open(fd, mode, buffering, encoding, errors, newline)


def TemporaryFile(mode: str = "w+b", buffering: int = -1, encoding: Optional[str] = None,
                  newline: Optional[str] = None, suffix: Optional[_AnyStr] = None,
                  prefix: Optional[_AnyStr] = None, dir: Any = None, *,
                  errors: Optional[str] = None) -> _Making[Any]:
    """tempfile.TemporaryFile(): a velostrom file (File or TextFile, by ``mode``) with no
    name in any directory, gone once closed. Await it, or ``async with`` it to have it closed
    on the way out."""
    return _Making(_temporary_file(mode, buffering, encoding, newline, suffix, prefix, dir,
                                   errors))


class _TemporaryFileWrapper:
    """A NamedTemporaryFile: the velostrom file (``file``) with its ``name`` (a plain
    attribute: the path, bytes for bytes arguments) and ``delete``; every other attribute is
    the file's. close() closes the file, and deletes it if delete (and, from 3.12,
    delete_on_close); leaving ``async with`` closes it and deletes it if delete."""

    def __init__(self, file: Any, name: Any, delete: bool, delete_on_close: bool) -> None:
        self.file = file
        self.name = name
        self.delete = delete
        self._delete_on_close = delete_on_close
        self._closed = False
        self._cleaned = False
        # Left to the collector (the standard library's closer does the same): unlink at once.
        self._finalizer = weakref.finalize(self, _unlink_quietly, name) if delete else None

    def __getattr__(self, name: str) -> Any:
        return getattr(self.__dict__["file"], name)

    def __repr__(self) -> str:
        return f"<velostrom.tempfile._TemporaryFileWrapper name={self.name!r} file={self.file!r}>"

    async def close(self) -> None:
        """Closes the file; deletes it if delete and delete_on_close."""
        if not self._closed:
            self._closed = True
            try:
                await _close_soon(self.file)
            finally:
                if self.delete and self._delete_on_close:
                    await self._cleanup()

    async def _cleanup(self) -> None:
        if self._cleaned:
            return
        self._cleaned = True
        try:
            if not self._closed:
                self._closed = True
                await _close_soon(self.file)
        finally:
            if self._finalizer is not None:
                self._finalizer.detach()
            if self.delete:
                try:
                    await _fsnative.unlink(self.name, None)
                except FileNotFoundError:
                    pass

    async def __aenter__(self) -> "_TemporaryFileWrapper":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self._cleanup()

    def __aiter__(self) -> AsyncIterator[Any]:
        return self.file.__aiter__()  # type: ignore[no-any-return]


def _unlink_quietly(name: Any) -> None:
    try:
        os.unlink(name)
    except OSError:
        pass


async def _named_temporary_file(mode: str, buffering: int, encoding: Optional[str],
                                newline: Optional[str], suffix: Any, prefix: Any, dir: Any,
                                delete: bool, errors: Optional[str],
                                delete_on_close: bool) -> _TemporaryFileWrapper:
    encoding = _check_open_arguments(mode, buffering, encoding, errors, newline)
    prefix, suffix, dir, output_type = await _sanitize_params(prefix, suffix, dir)
    fd, name = await _mkstemp_inner(dir, prefix, suffix, _BIN_FLAGS, output_type)
    try:
        # Opened under its name, which the file then reports (as the standard library's);
        # from here velostrom.open owns the descriptor, closing it if it fails.
        file = _velostrom_open(name, mode, buffering, encoding, errors, newline,
                               opener=lambda path, flags: fd)
    except BaseException:
        await _fsnative.unlink(name, None)
        raise
    return _TemporaryFileWrapper(file, name, delete, delete_on_close)


if sys.version_info >= (3, 12):
    def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1,
                           encoding: Optional[str] = None, newline: Optional[str] = None,
                           suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                           dir: Any = None, delete: bool = True, *,
                           errors: Optional[str] = None,
                           delete_on_close: bool = True) -> _Making[_TemporaryFileWrapper]:
        """tempfile.NamedTemporaryFile(): a velostrom file with a name (``f.name``) in
        ``dir`` (default gettempdir()), made of prefix, a random part and suffix. Deleted on
        close() if delete and delete_on_close, on leaving ``async with`` if delete."""
        return _Making(_named_temporary_file(mode, buffering, encoding, newline, suffix, prefix,
                                             dir, delete, errors, delete_on_close))
else:
    def NamedTemporaryFile(mode: str = "w+b", buffering: int = -1,
                           encoding: Optional[str] = None, newline: Optional[str] = None,
                           suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                           dir: Any = None, delete: bool = True, *,
                           errors: Optional[str] = None) -> _Making[_TemporaryFileWrapper]:
        """tempfile.NamedTemporaryFile(): a velostrom file with a name (``f.name``) in
        ``dir`` (default gettempdir()), made of prefix, a random part and suffix. Deleted on
        close() or on leaving ``async with`` if delete."""
        return _Making(_named_temporary_file(mode, buffering, encoding, newline, suffix, prefix,
                                             dir, delete, errors, True))


class _SpooledTemporaryFile:
    """A SpooledTemporaryFile: in memory (io.BytesIO, or io.TextIOWrapper over one) until it
    rolls over into a TemporaryFile, exactly when the standard library's would: a write that
    leaves the position past max_size (when max_size is not 0), truncate() to more than
    max_size, fileno(), or rollover(). The velostrom file then has the same bytes and the
    same position. The transfers, tell(), fileno() and rollover() are awaited."""

    def __init__(self, max_size: int, mode: str, buffering: int, encoding: Optional[str],
                 newline: Optional[str], suffix: Any, prefix: Any, dir: Any,
                 errors: Optional[str]) -> None:
        if "b" in mode:
            self._file: Any = io.BytesIO()
        else:
            encoding = io.text_encoding(encoding, 3)
            self._file = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors=errors,
                                          newline=newline)
        self._max_size = max_size
        self._rolled = False
        self._args = {"mode": mode, "buffering": buffering, "suffix": suffix, "prefix": prefix,
                      "encoding": encoding, "newline": newline, "dir": dir, "errors": errors}

    async def rollover(self) -> None:
        """Moves the content into a velostrom TemporaryFile (once), at the same position."""
        if self._rolled:
            return
        memory = self._file
        position = memory.tell()  # a text file's tell() flushes what it holds encoded
        data = memory.getvalue() if isinstance(memory, io.BytesIO) else memory.buffer.getvalue()
        args = self._args
        newfile = await _temporary_file(args["mode"], args["buffering"], args["encoding"],
                                        args["newline"], args["suffix"], args["prefix"],
                                        args["dir"], args["errors"], content=data)
        try:
            await newfile.seek(position, 0)
        except BaseException:
            await _close_soon(newfile)
            raise
        if not isinstance(memory, io.BytesIO):
            memory.detach()
        self._file = newfile
        self._rolled = True

    async def _check(self) -> None:
        if not self._rolled and self._max_size and self._file.tell() > self._max_size:
            await self.rollover()

    # ---- what it tells -------------------------------------------------------------------

    @property
    def name(self) -> Any:
        """None in memory; the file's descriptor once rolled over."""
        return self._file.name if self._rolled else None

    @property
    def mode(self) -> str:
        """The mode given, in memory; the file's once rolled over."""
        return self._file.mode if self._rolled else self._args["mode"]  # type: ignore[no-any-return]

    @property
    def closed(self) -> bool:
        """Whether it is closed."""
        return self._file.closed  # type: ignore[no-any-return]

    @property
    def encoding(self) -> str:
        """The text encoding (AttributeError in binary mode, as the standard library's)."""
        return self._file.encoding  # type: ignore[no-any-return]

    @property
    def errors(self) -> Optional[str]:
        """The text error handler."""
        return self._file.errors  # type: ignore[no-any-return]

    @property
    def newlines(self) -> Any:
        """The newlines read so far (text mode)."""
        return self._file.newlines

    def readable(self) -> bool:
        """Whether it reads."""
        return self._file.readable()  # type: ignore[no-any-return]

    def writable(self) -> bool:
        """Whether it writes."""
        return self._file.writable()  # type: ignore[no-any-return]

    def seekable(self) -> bool:
        """Whether it seeks."""
        return self._file.seekable()  # type: ignore[no-any-return]

    def isatty(self) -> bool:
        """False: never a terminal."""
        return self._file.isatty()  # type: ignore[no-any-return]

    # ---- what it does ----------------------------------------------------------------------

    async def fileno(self) -> int:
        """Rolls over (a descriptor needs a file) and returns the file's descriptor."""
        await self.rollover()
        return self._file.fileno()  # type: ignore[no-any-return]

    async def _call(self, name: str, *args: Any) -> Any:
        result = getattr(self._file, name)(*args)
        if self._rolled:
            result = await result
        return result

    async def read(self, *args: Any) -> Any:
        """read(size=-1)."""
        return await self._call("read", *args)

    async def read1(self, *args: Any) -> Any:
        """read1(size=-1) (binary mode)."""
        return await self._call("read1", *args)

    async def readinto(self, b: Any) -> int:
        """readinto(buffer) (binary mode)."""
        return await self._call("readinto", b)  # type: ignore[no-any-return]

    async def readline(self, *args: Any) -> Any:
        """readline(size=-1)."""
        return await self._call("readline", *args)

    async def readlines(self, *args: Any) -> List[Any]:
        """readlines(hint=-1)."""
        return await self._call("readlines", *args)  # type: ignore[no-any-return]

    async def seek(self, *args: Any) -> int:
        """seek(offset, whence=0)."""
        return await self._call("seek", *args)  # type: ignore[no-any-return]

    async def tell(self) -> int:
        """The position."""
        return await self._call("tell")  # type: ignore[no-any-return]

    async def flush(self) -> None:
        """flush()."""
        await self._call("flush")

    async def truncate(self, size: Optional[int] = None) -> Any:
        """truncate(size=None); to more than max_size rolls over first."""
        if size is not None and size > self._max_size:
            await self.rollover()
        if self._rolled:
            return await self._truncate_rolled(size)
        result = self._file.truncate(size)
        return result

    async def _truncate_rolled(self, size: Optional[int]) -> int:
        # A velostrom.File's truncate() gives None and brings a position past the new end back
        # to it; io's files return the size and leave the position alone.
        file = self._file
        position: int = await file.tell()
        result = await file.truncate(size)
        if result is not None:  # a TextFile: as io's
            return result  # type: ignore[no-any-return]
        if position != await file.tell():
            await file.seek(position)
        return position if size is None else size

    async def write(self, s: Any) -> int:
        """Writes, then rolls over if the position has passed max_size."""
        rv = await self._call("write", s)
        await self._check()
        return rv  # type: ignore[no-any-return]

    async def writelines(self, iterable: Any) -> None:
        """Writes each item, rolling over as the interpreter's own does: as soon as an item
        takes the position past max_size in recent releases, once all are written before."""
        if not _rolls_over_per_line():
            await self._call("writelines", iterable)
            await self._check()
            return
        if self._max_size == 0 or self._rolled:
            await self._call("writelines", iterable)
            return
        it = iter(iterable)
        for line in it:
            await self.write(line)
            if self._rolled:
                await self._call("writelines", it)
                return

    async def close(self) -> None:
        """Closes it (a rolled-over file's content goes with it)."""
        if self._rolled:
            await _close_soon(self._file)
        else:
            self._file.close()

    async def __aenter__(self) -> "_SpooledTemporaryFile":
        if self._file.closed:
            raise ValueError("Cannot enter context with closed file")
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    def __aiter__(self) -> AsyncIterator[Any]:
        return self._lines()

    async def _lines(self) -> AsyncIterator[Any]:
        while True:
            line = await self.readline()
            if not line:
                return
            yield line

    def __del__(self, _warn: Callable[..., None] = warnings.warn) -> None:
        try:
            if not self.closed:
                _warn(f"Unclosed file {self!r}", ResourceWarning, 2, self)
                if not self._rolled:
                    self._file.close()
        except Exception:  # noqa: BLE001 - a finaliser: no one to report to
            pass


_per_line: Optional[bool] = None


def _rolls_over_per_line() -> bool:
    """Whether this interpreter's SpooledTemporaryFile.writelines() checks for rollover after
    each line (a change that came in patch releases): asked of the class itself, in memory."""
    global _per_line
    if _per_line is None:
        class Probe(_tempfile.SpooledTemporaryFile):  # type: ignore[type-arg]
            rolled_at = -1

            def rollover(self) -> None:  # noted, no file made
                self.rolled_at = self._file.tell()
                self._rolled = True

        probe = Probe(max_size=1)
        probe.writelines([b"ab", b"cd"])
        _per_line = probe.rolled_at == 2
        probe.close()
    return _per_line


async def _spooled(*args: Any) -> _SpooledTemporaryFile:
    return _SpooledTemporaryFile(*args)


def SpooledTemporaryFile(max_size: int = 0, mode: str = "w+b", buffering: int = -1,
                         encoding: Optional[str] = None, newline: Optional[str] = None,
                         suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                         dir: Any = None, *,
                         errors: Optional[str] = None) -> _Making[_SpooledTemporaryFile]:
    """tempfile.SpooledTemporaryFile(): kept in memory until it grows past ``max_size`` (or
    fileno() or rollover() is called), then a velostrom TemporaryFile with the same bytes and
    position. ``name`` is None until then."""
    return _Making(_spooled(max_size, mode, buffering, encoding, newline, suffix, prefix, dir,
                            errors))


# ---- directories -----------------------------------------------------------------------------

class _TemporaryDirectory:
    """A TemporaryDirectory: ``name`` (bytes for bytes arguments), cleanup() (awaited)
    removing it and everything in it, read-only entries included, never following a
    symbolic link out of it. Leaving ``async with`` cleans up unless delete=False."""

    def __init__(self, name: Any, ignore_cleanup_errors: bool, delete: bool) -> None:
        self.name = name
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete
        extra = {"delete": delete} if sys.version_info >= (3, 12) else {}
        # The standard library's own finaliser: warns and removes the tree if dropped.
        self._finalizer = weakref.finalize(
            self, _std.TemporaryDirectory._cleanup, name,
            warn_message=f"Implicitly cleaning up {self!r}",
            ignore_errors=ignore_cleanup_errors, **extra)

    def __repr__(self) -> str:
        return f"<TemporaryDirectory {self.name!r}>"

    async def cleanup(self) -> None:
        """Removes the directory and what it holds (errors ignored with
        ignore_cleanup_errors)."""
        if self._finalizer.detach() is None:
            # Cleaned up before, or never: only a directory still there is removed.
            mode = await _fsnative.stat_mode(self.name, None, True)
            if mode < 0:
                return
        await _rmtree(self.name, self._ignore_cleanup_errors)

    async def close(self) -> None:
        """cleanup() (aiofiles' name for it)."""
        await self.cleanup()

    async def __aenter__(self) -> Any:
        return self.name

    async def __aexit__(self, *exc_info: Any) -> None:
        if self._delete:
            await self.cleanup()


async def _reset_permissions(path: Any) -> None:
    # chmod 0o700 of the entry itself, never of what a symbolic link points to.
    mode = await _fsnative.stat_mode(path, None, False)
    if mode < 0 or not S_ISLNK(mode):
        await _fsnative.chmod(path, 0o700, None, True)


class _Refused(Exception):
    """Stops a TemporaryDirectory's rmtree at an entry refused for want of permission."""


async def _rmtree(name: Any, ignore_errors: bool = False, repeated: bool = False) -> None:
    """TemporaryDirectory's removal of its tree (the standard library's _rmtree, 3.13's
    rules), awaited: velostrom.shutil.rmtree; an entry it cannot remove for want of
    permission has its directory and itself made 0o700 (symbolic links left alone) and is
    removed again, or the error raised, as the standard library's handler does.

    rmtree's error handler is called on the loop thread, where those retries (system calls)
    cannot run: it stops the walk at such an entry, the entry is handled here, awaited, and
    the walk starts again on what is left (the entries given up on under ignore_errors are
    not tried twice)."""
    given_up: set[Any] = set()
    while True:
        refused: List[Any] = []

        def onexc(func: Any, path: Any, exc: BaseException) -> None:
            if isinstance(exc, PermissionError):
                if (repeated and path == name) or path in given_up:
                    if ignore_errors:
                        return
                    raise exc
                refused.append(path)
                raise _Refused
            if not isinstance(exc, FileNotFoundError) and not ignore_errors:
                raise exc

        try:
            if sys.version_info >= (3, 12):
                await _vshutil.rmtree(name, onexc=onexc)
            else:
                await _vshutil.rmtree(name,
                                      onerror=lambda func, path, info: onexc(func, path, info[1]))
            return
        except _Refused:
            pass
        path = refused[0]
        try:
            if path != name:
                await _reset_permissions(os.path.dirname(path))
            await _reset_permissions(path)
            try:
                await _fsnative.unlink(path, None)
            except IsADirectoryError:
                await _rmtree(path, ignore_errors)
            except PermissionError:
                mode = await _fsnative.stat_mode(path, None, True)
                if mode < 0 or not S_ISDIR(mode):
                    if not ignore_errors:
                        raise
                    given_up.add(path)
                    continue
                await _rmtree(path, ignore_errors, repeated=(path == name))
        except FileNotFoundError:
            pass


async def _temporary_directory(suffix: Any, prefix: Any, dir: Any, ignore_cleanup_errors: bool,
                               delete: bool) -> _TemporaryDirectory:
    return _TemporaryDirectory(await mkdtemp(suffix, prefix, dir), ignore_cleanup_errors, delete)


if sys.version_info >= (3, 12):
    def TemporaryDirectory(suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                           dir: Any = None, ignore_cleanup_errors: bool = False, *,
                           delete: bool = True) -> _Making[_TemporaryDirectory]:
        """tempfile.TemporaryDirectory(): a directory made as mkdtemp() makes one. ``async
        with`` gives its name and removes it on the way out (unless delete=False); awaited, it
        gives the object (name, cleanup())."""
        return _Making(_temporary_directory(suffix, prefix, dir, ignore_cleanup_errors, delete))
else:
    def TemporaryDirectory(suffix: Optional[_AnyStr] = None, prefix: Optional[_AnyStr] = None,
                           dir: Any = None,
                           ignore_cleanup_errors: bool = False) -> _Making[_TemporaryDirectory]:
        """tempfile.TemporaryDirectory(): a directory made as mkdtemp() makes one. ``async
        with`` gives its name and removes it on the way out; awaited, it gives the object
        (name, cleanup())."""
        return _Making(_temporary_directory(suffix, prefix, dir, ignore_cleanup_errors, True))
