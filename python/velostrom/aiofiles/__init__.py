"""aiofiles' public API on velostrom: ``import velostrom.aiofiles as aiofiles`` switches a
program written for aiofiles.

open() takes aiofiles.open()'s arguments (the built-in open()'s, plus loop and executor, which
velostrom does not need and ignores) and returns what aiofiles' does: an object to await or to
use with ``async with``, which opens the file when awaited (errors are raised there, not at the
call) and gives a velostrom file; the open(2) itself is made on velostrom's worker threads, so
that a file created, truncated or on a slow mount never holds up the loop. os, ospath (also
os.path) and tempfile are aiofiles' modules of the same names. stdin, stdout, stderr and their
_bytes twins look up sys.stdin etc. each time they are used and run each call on the loop's
default executor, as aiofiles' do: a terminal or a pipe is no regular file. Module state: none
beyond the six stdio objects, which keep nothing; any thread may use everything here.
"""

from __future__ import annotations

import asyncio
import functools
import sys
from collections.abc import Awaitable, Callable, Generator
from types import TracebackType
from typing import Any, Generic, TypeVar

from .._pathlib import _open_awaited
from . import os, ospath, tempfile

__all__ = [
    "open",
    "os",
    "ospath",
    "tempfile",
    "stdin",
    "stdout",
    "stderr",
    "stdin_bytes",
    "stdout_bytes",
    "stderr_bytes",
]

_T = TypeVar("_T")


class ContextManager(Generic[_T]):
    """What open() (and tempfile's functions) return: awaited, it gives the file; with
    ``async with``, the file is closed at the block's end."""

    __slots__ = ("_coro", "_obj")

    def __init__(self, coro: Awaitable[_T]) -> None:
        self._coro = coro
        self._obj: _T | None = None

    def __await__(self) -> Generator[Any, None, _T]:
        if self._obj is None:
            self._obj = yield from self._coro.__await__()
        return self._obj

    async def __aenter__(self) -> _T:
        return await self

    async def __aexit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                        tb: TracebackType | None) -> None:
        obj, self._obj = self._obj, None
        if obj is not None:
            await obj.close()  # type: ignore[attr-defined]


async def _open_now(*args: Any) -> Any:
    return await _open_awaited(*args)


def open(file: Any, mode: str = "r", buffering: int = -1, encoding: str | None = None,
         errors: str | None = None, newline: str | None = None, closefd: bool = True,
         opener: Callable[[str, int], int] | None = None, *, loop: Any = None,
         executor: Any = None) -> ContextManager[Any]:
    """aiofiles.open(): the built-in open()'s arguments; await the result, or use it with
    ``async with``, for a velostrom.File (binary modes) or velostrom.TextFile (text modes).
    loop and executor are accepted for aiofiles' callers and not used."""
    return ContextManager(_open_now(file, mode, buffering, encoding, errors, newline, closefd,
                                    opener))


class _Stdio:
    """One of sys's standard streams, looked up at each use, its calls run on the executor."""

    def __init__(self, name: str, lookup: Callable[[], Any]) -> None:
        self._name = name
        self._lookup = lookup

    @property
    def _file(self) -> Any:
        return self._lookup()

    def __repr__(self) -> str:
        return f"<velostrom.aiofiles {self._name}>"

    async def _call(self, name: str, *args: Any, **kwargs: Any) -> Any:
        method = getattr(self._file, name)
        return await asyncio.get_running_loop().run_in_executor(
            None, functools.partial(method, *args, **kwargs))

    def __aiter__(self) -> _Stdio:
        return self

    async def __anext__(self) -> Any:
        line = await self.readline()
        if line:
            return line
        raise StopAsyncIteration

    async def close(self) -> None:
        """close() of the stream."""
        await self._call("close")

    async def flush(self) -> None:
        """flush() of the stream."""
        await self._call("flush")

    async def isatty(self) -> bool:
        """isatty() of the stream."""
        return await self._call("isatty")  # type: ignore[no-any-return]

    async def read(self, size: int = -1) -> Any:
        """read() of the stream."""
        return await self._call("read", size)

    async def readline(self, size: int = -1) -> Any:
        """readline() of the stream."""
        return await self._call("readline", size)

    async def readlines(self, hint: int = -1) -> list[Any]:
        """readlines() of the stream."""
        return await self._call("readlines", hint)  # type: ignore[no-any-return]

    async def seek(self, offset: int, whence: int = 0) -> int:
        """seek() of the stream."""
        return await self._call("seek", offset, whence)  # type: ignore[no-any-return]

    async def tell(self) -> int:
        """tell() of the stream."""
        return await self._call("tell")  # type: ignore[no-any-return]

    async def truncate(self, size: int | None = None) -> int:
        """truncate() of the stream."""
        return await self._call("truncate", size)  # type: ignore[no-any-return]

    async def seekable(self) -> bool:
        """seekable() of the stream."""
        return await self._call("seekable")  # type: ignore[no-any-return]

    async def writable(self) -> bool:
        """writable() of the stream."""
        return await self._call("writable")  # type: ignore[no-any-return]

    async def write(self, data: Any) -> int:
        """write() of the stream."""
        return await self._call("write", data)  # type: ignore[no-any-return]

    async def writelines(self, lines: Any) -> None:
        """writelines() of the stream."""
        await self._call("writelines", lines)

    def readable(self) -> bool:
        """readable() of the stream, at the call (as aiofiles has it)."""
        return self._file.readable()  # type: ignore[no-any-return]

    def fileno(self) -> int:
        """fileno() of the stream, at the call."""
        return self._file.fileno()  # type: ignore[no-any-return]

    def detach(self) -> Any:
        """detach() of the stream, at the call."""
        return self._file.detach()

    @property
    def closed(self) -> bool:
        """Whether the stream is closed."""
        return self._file.closed  # type: ignore[no-any-return]

    @property
    def name(self) -> Any:
        """The stream's name."""
        return self._file.name

    @property
    def mode(self) -> str:
        """The stream's mode."""
        return self._file.mode  # type: ignore[no-any-return]


class _TextStdio(_Stdio):
    """A text stream: also its encoding, errors, buffer, newlines and line_buffering."""

    @property
    def buffer(self) -> Any:
        """The stream's binary buffer."""
        return self._file.buffer

    @property
    def encoding(self) -> str:
        """The stream's encoding."""
        return self._file.encoding  # type: ignore[no-any-return]

    @property
    def errors(self) -> str | None:
        """The stream's error handler."""
        return self._file.errors  # type: ignore[no-any-return]

    @property
    def line_buffering(self) -> bool:
        """Whether the stream flushes at each newline."""
        return self._file.line_buffering  # type: ignore[no-any-return]

    @property
    def newlines(self) -> Any:
        """The newlines the stream has read."""
        return self._file.newlines


class _BinaryStdio(_Stdio):
    """A binary stream: also read1, readinto, peek and raw."""

    async def read1(self, size: int = -1) -> bytes:
        """read1() of the stream."""
        return await self._call("read1", size)  # type: ignore[no-any-return]

    async def readinto(self, buffer: Any) -> int:
        """readinto() of the stream."""
        return await self._call("readinto", buffer)  # type: ignore[no-any-return]

    async def peek(self, size: int = 0) -> bytes:
        """peek() of the stream."""
        return await self._call("peek", size)  # type: ignore[no-any-return]

    @property
    def raw(self) -> Any:
        """The stream's raw file."""
        return self._file.raw


stdin = _TextStdio("sys.stdin", lambda: sys.stdin)
stdout = _TextStdio("sys.stdout", lambda: sys.stdout)
stderr = _TextStdio("sys.stderr", lambda: sys.stderr)
stdin_bytes = _BinaryStdio("sys.stdin.buffer", lambda: sys.stdin.buffer)
stdout_bytes = _BinaryStdio("sys.stdout.buffer", lambda: sys.stdout.buffer)
stderr_bytes = _BinaryStdio("sys.stderr.buffer", lambda: sys.stderr.buffer)
