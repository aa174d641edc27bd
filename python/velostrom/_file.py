"""velostrom.File: the binary file velostrom.open() returns, an AsyncFile with more on top.

On top of the native methods (read, write, readinto, seek, tell, flush, truncate, close, each
returning a future) it is an async context manager and awaitable, and it reads lines and
blocks: readline(), readlines(), `async for line in f`, writelines() and chunks().

The native position stays the one position of the file: readline() starts at it and leaves it
right after the line, so read() continues there. Lines are served from a read-ahead window
(ReadAhead) kept between calls, refilled a block at a time, with more blocks in flight while a
reader goes through the file in order. write(), write_at() and truncate() drop the window,
since they may change what it holds. A File is used from the thread of the event loop it is bound to.

Once closed, a File fails as the built-in's binary file does: every method with ValueError
(the methods that return a future, through the future), fileno() included; a File dropped
unclosed gives a ResourceWarning. Arguments of the wrong kind raise at the call what the
built-in's raise. Its finaliser may run while the interpreter shuts down, when module globals
are already None: what it uses is bound to it (default arguments, the class).
"""

from __future__ import annotations

import asyncio
import fcntl
import operator
import os
import warnings
from collections import deque
from typing import (Any, AsyncIterator, Deque, Generator, Iterable, List, Optional,
                    cast)

from _velostrom import AsyncFile

from ._journal import WriteJournal
from ._readahead import (ReadAhead, check_writable_buffer, descriptor_seekable, discard,
                         leave_descriptor_at, read_at, read_to_end, size_argument)

__all__ = ["File"]

# What the built-in's files say once closed: its buffered layer (and what the native transfers
# say), and its raw file (fileno(), readable(), ...).
_CLOSED = "I/O operation on closed file."
_RAW_CLOSED = "I/O operation on closed file"


def _mode_of_flags(flags: int) -> str:
    """The built-in's mode string for a descriptor opened with these open(2) flags."""
    access = flags & os.O_ACCMODE
    if access == os.O_RDONLY:
        return "rb"
    mode = "ab" if flags & os.O_APPEND else "rb" if access == os.O_RDWR else "wb"
    return mode + "+" if access == os.O_RDWR else mode


_native_read = AsyncFile.read
_native_readinto = AsyncFile.readinto
_native_seek = AsyncFile.seek
_native_tell = AsyncFile.tell
_native_flush = AsyncFile.flush
_native_fileno = AsyncFile.fileno
_native_write = AsyncFile.write
_native_write_at = AsyncFile.write_at
_native_truncate = AsyncFile.truncate
_native_close = AsyncFile.close


class File(AsyncFile):
    """An AsyncFile that is also an async context manager and awaitable (returns itself), and
    reads lines and blocks.

    Leaving an ``async with`` block closes the file, whether the block ends normally, raises or
    is cancelled; closing waits (bounded by close_timeout_ms) for the file's operations still
    in flight.
    """

    # Read-ahead block size: the buffering argument of open(), else the buffer_size setting in
    # force when the file was opened.
    _block: Optional[int] = None
    _ahead: Optional[ReadAhead] = None
    _closed = False  # set by close(): a descriptor not owned stays valid after it
    # A descriptor adopted with closefd=False is left at the file's position when it closes,
    # as the built-in's reads and writes would have left it (set by velostrom.open).
    _offset_follows = False
    # What the built-in's file would report as its name and mode (set by velostrom.open()).
    _name: Any = None
    _mode: Optional[str] = None

    # Set while a TextFile stands on this file: the TextFile warns if dropped unclosed.
    _under_text = False

    def read(self, size: Optional[int] = -1) -> asyncio.Future[bytes]:
        """Reads ``size`` bytes from the position (to the end of the file when negative or None)
        and moves the position past them at the call; a future of the bytes, short only at the
        end of the file."""
        try:
            future = _native_read(self, size)  # type: ignore[arg-type]
        except TypeError:  # None, an index-like object, or what the built-in refuses
            future = _native_read(self, size_argument(size))
        return cast("asyncio.Future[bytes]", future)

    def readinto(self, buf: Any) -> asyncio.Future[int]:
        """Reads into the writable buffer ``buf`` from the position, moved at the call; a future
        of the number of bytes read."""
        if type(buf) is not bytearray:
            check_writable_buffer(buf)
        return cast("asyncio.Future[int]", _native_readinto(self, buf))

    # The native positioning methods go on working on the stored position once the file is
    # closed, and its flush fails with OSError: these fail as the built-in's do.
    def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]:
        """Moves the position (``whence`` as for os.lseek: 0, 1 or 2); a future of the new
        position."""
        if self._closed:
            return self._closed_failure()
        return cast("asyncio.Future[int]", _native_seek(self, offset, whence))

    def tell(self) -> asyncio.Future[int]:
        """A future of the position, done at the call."""
        if self._closed:
            return self._closed_failure()
        return cast("asyncio.Future[int]", _native_tell(self))

    def flush(self) -> asyncio.Future[None]:
        """A future done once every write issued before it, awaited or not, is over and the file
        is fsynced."""
        if self._closed:
            return self._closed_failure()
        return cast("asyncio.Future[None]", _native_flush(self))

    def fileno(self) -> int:
        """The file's descriptor."""
        if self._closed:
            raise ValueError(_RAW_CLOSED)
        return _native_fileno(self)

    def _closed_failure(self) -> asyncio.Future[Any]:
        # The native read of a closed file: a future of the file's loop, failed with the
        # ValueError every transfer of a closed file gives.
        return cast("asyncio.Future[Any]", _native_read(self, 0))

    def write(self, data: Any, /) -> asyncio.Future[int]:
        """Writes ``data`` (any bytes-like object) at the position, moved at the call (in append
        mode: at the end of the file, in order); a future of the number of bytes written."""
        if self._ahead is not None:
            self._drop_ahead()
        return cast("asyncio.Future[int]", _native_write(self, data))

    def write_at(self, offset: int, data: Any) -> asyncio.Future[int]:
        """Writes ``data`` at ``offset``, without using or moving the position; a future of the
        number of bytes written."""
        if self._ahead is not None:
            self._drop_ahead()
        return cast("asyncio.Future[int]", _native_write_at(self, offset, data))

    def truncate(self, size: Optional[int] = None) -> asyncio.Future[None]:
        """Cuts (or extends) the file to ``size`` bytes, by default to the position."""
        if self._closed:
            return self._closed_failure()
        if self._ahead is not None:
            self._drop_ahead()
        if size is None:
            told = self.tell()  # done at once
            if told.exception() is not None:  # closed, or no running loop
                return cast("asyncio.Future[None]", told)
            size = told.result()
        return cast("asyncio.Future[None]", _native_truncate(self, size))

    def close(self) -> Optional[asyncio.Future[None]]:
        """Closes the file once its operations in flight are over (waiting at most
        close_timeout_ms); a future, or None for a file never used on an event loop and closed
        outside one."""
        self._closing()
        return cast("Optional[asyncio.Future[None]]", _native_close(self))

    def _close_impl(self) -> None:
        # Also the close of a TextFile dropped unclosed, which may come while the interpreter
        # shuts down: nothing here may need a module global.
        self._closing()
        super()._close_impl()

    def _closing(self) -> None:
        if self._name is None and not self._closed:
            # A File made directly: its name and mode, taken from the descriptor while it is
            # still open.
            try:
                self._name, self._mode = super().fileno(), self.mode
            except OSError:  # a descriptor its owner has closed already
                pass
        self._closed = True
        if self._ahead is not None:
            self._drop_ahead()
        if self._offset_follows:
            self._offset_follows = False
            # Done at once; failed if the file never had a loop.
            position: Any = super().tell()
            if position.exception() is None:
                self._leave_descriptor_at(super().fileno(), position.result())

    _leave_descriptor_at = staticmethod(leave_descriptor_at)

    def __del__(self, _warn: Any = warnings.warn) -> None:
        # As the built-in's file dropped unclosed; the native part closes the descriptor.
        if not self._closed and not self._under_text:
            try:
                _warn(f"unclosed file {self!r}", ResourceWarning, 2, self)
            except Exception:  # noqa: BLE001 - a finaliser: no one to report to
                pass

    def _drop_ahead(self) -> None:
        ahead, self._ahead = self._ahead, None
        if ahead is not None:
            ahead.drop_reads()

    @property
    def buffer_size(self) -> int:
        """The block size of read-ahead and of chunks()."""
        if self._block is None:
            self._block = int(self._buffer_size)
        return self._block

    # ---- what the built-in's file tells about itself ---------------------------------------

    @property
    def name(self) -> Any:
        """The file velostrom.open() was given (a path, as os.fspath() gives it, or a
        descriptor); for a File made directly, its descriptor."""
        return _native_fileno(self) if self._name is None else self._name

    @property
    def mode(self) -> str:
        """The mode as the built-in's binary file reports it ("rb", "wb", "ab", "xb", "rb+",
        "ab+", "xb+")."""
        if self._mode is None:  # made directly: what its descriptor was opened for
            self._mode = _mode_of_flags(fcntl.fcntl(_native_fileno(self), fcntl.F_GETFL))
        return self._mode

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return self._closed

    # As the built-in's: a file that cannot read (write) says so even once closed; one that
    # can fails once closed.
    def readable(self) -> bool:
        """Whether the file was opened for reading (ValueError once closed, if it was)."""
        mode = self.mode
        if mode != "rb" and "+" not in mode:
            return False
        self._check_open()
        return True

    def writable(self) -> bool:
        """Whether the file was opened for writing (ValueError once closed, if it was)."""
        if self.mode == "rb":
            return False
        self._check_open()
        return True

    def seekable(self) -> bool:
        """Whether the descriptor can seek (a pipe cannot)."""
        self._check_open()
        return descriptor_seekable(self.fileno())

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        self._check_open()
        return os.isatty(self.fileno())

    def read1(self, size: Optional[int] = -1) -> asyncio.Future[bytes]:
        """One read of at most ``size`` bytes (of buffer_size bytes when negative or None)."""
        limit = size_argument(size)
        return self.read(limit if limit >= 0 else self.buffer_size)

    def readinto1(self, buf: Any) -> asyncio.Future[int]:
        """As readinto(): one read into ``buf``."""
        return self.readinto(buf)

    def readall(self) -> asyncio.Future[bytes]:
        """As read(): the rest of the file."""
        return self.read()

    async def peek(self, size: int = 0) -> bytes:
        """Up to ``size`` bytes (at least one) from the position, which stays where it is;
        b"" at the end of the file."""
        limit = size_argument(size, none_ok=False)
        position: int = await self.tell()
        return await read_at(self, position, max(limit, 1))

    def __repr__(self) -> str:
        return f"<velostrom.File name={self.name!r} mode={self.mode!r}>"

    def _check_open(self, message: str = _RAW_CLOSED) -> None:
        if self._closed:
            raise ValueError(message)

    # ---- lines ---------------------------------------------------------------------------

    async def readline(self, size: Optional[int] = -1) -> bytes:
        """Reads up to and including the next b"\\n" (at most ``size`` bytes); b"" at the end
        of the file. Leaves the position right after what it returns."""
        limit = size_argument(size)
        position: int = await self.tell()
        if limit == 0:
            return b""
        ahead = self._ahead
        if ahead is None:
            ahead = self._ahead = ReadAhead(self, self.buffer_size, position)
        elif ahead.eof and position >= ahead.end:
            ahead.restart(position)  # the file may have grown since (a log being followed)
        stop = position + limit if limit > 0 else -1
        searched = position
        while True:
            if not ahead.base <= position <= ahead.end:
                ahead.restart(position)
                searched = position
            base = ahead.base
            window_end = ahead.end if stop < 0 else min(ahead.end, stop)
            found = ahead.data.find(b"\n", searched - base, window_end - base)
            if found >= 0:
                end = base + found + 1
                break
            if ahead.end >= stop >= 0 or ahead.eof:
                end = max(window_end, position)
                break
            searched = max(window_end, position)
            ahead.forget_before(position)
            await ahead.fill(ahead.end + max(ahead.block, len(ahead.data)))
            if self._ahead is not ahead:
                raise RuntimeError("the file was written to during readline()")
        line = bytes(ahead.data[position - ahead.base:end - ahead.base])
        self.seek(position + len(line))
        return line

    async def readlines(self, hint: Optional[int] = -1) -> List[bytes]:
        """Reads lines until the end of the file, or until they add up to ``hint`` bytes."""
        limit = size_argument(hint)
        lines: List[bytes] = []
        total = 0
        while True:
            line = await self.readline()
            if not line:
                return lines
            lines.append(line)
            total += len(line)
            if 0 < limit < total:
                return lines

    def __aiter__(self) -> AsyncIterator[bytes]:
        self._check_open(_CLOSED)
        return self._lines()

    async def _lines(self) -> AsyncIterator[bytes]:
        while True:
            line = await self.readline()
            if not line:
                return
            yield line

    async def writelines(self, lines: Iterable[Any]) -> None:
        """Writes each bytes-like object of ``lines`` (no line endings are added), joined into
        blocks of about buffer_size bytes, one write each."""
        self._check_open(_CLOSED)
        block = self.buffer_size
        # Sees the blocks through: the rest of a short write, and a failure, as the text
        # files' journal does. Rests go out one at a time, in order (``append``): the
        # descriptor may place every write at its end.
        journal = WriteJournal(self, append=True)
        batch: List[Any] = []
        size = 0

        def send(data: bytes) -> None:
            future = self.write(data)
            # The write took its range at once: it ends where the position is now.
            journal.record_sent(self.tell().result() - len(data), data, future)

        try:
            for line in lines:
                batch.append(line)
                size += memoryview(line).nbytes
                if size >= block:
                    send(b"".join(batch))
                    batch, size = [], 0
            if batch:
                send(b"".join(batch))
        finally:
            if journal.pending():
                try:
                    await journal.push(wait=True)
                finally:
                    journal.drop()  # what a failure or a cancellation left in flight

    # ---- blocks --------------------------------------------------------------------------

    def chunks(self, size: Optional[int] = None) -> AsyncIterator[bytes]:
        """An async iterator over the rest of the file in blocks of ``size`` bytes (default:
        buffer_size), the last one shorter. Several blocks are read at once; the position
        follows what has been handed out."""
        block = self.buffer_size if size is None else operator.index(size)
        if block <= 0:
            raise ValueError("chunk size must be positive")
        return self._chunks(block)

    async def _chunks(self, block: int) -> AsyncIterator[bytes]:
        reads: Deque["asyncio.Future[bytes]"] = deque()
        depth = 1
        position = next_offset = await self.tell()
        try:
            while True:
                current = await self.tell()
                if current != position:  # moved by the consumer: go on from there
                    while reads:
                        discard(reads.popleft())
                    position = next_offset = current
                while len(reads) < depth:
                    reads.append(read_at(self, next_offset, block))
                    next_offset += block
                depth = min(depth * 2, ReadAhead.MAX_DEPTH)
                head = reads.popleft()
                if not head.done():
                    await asyncio.wait((head,))
                data = head.result()
                if not data:
                    return
                position += len(data)
                self.seek(position)
                yield data
                if len(data) < block:
                    return
        finally:
            while reads:
                discard(reads.popleft())

    # ---- context manager and await -------------------------------------------------------

    async def __aenter__(self) -> File:
        self._check_open(_CLOSED)
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        # The synchronous close: it never hands back a future (which would belong to the loop
        # the file was first used on), so it works from any loop and under cancellation.
        self._close_impl()

    def __await__(self) -> Generator[Any, None, File]:
        return self._itself().__await__()

    async def _itself(self) -> File:
        return self


File.__module__ = "velostrom"


class _UnsizedFile(File):
    """A File whose size fstat does not tell: opened for reading with st_size 0, as the files
    of /proc, /sys and cgroups are, and character devices (or a file that was empty then).
    read() and readinto() read until the file says it ends, as the built-in's do, where File's
    take their range from the size and would find nothing. A read of n bytes still takes its
    range at the call, so reads issued back to back get consecutive ones, and gives back what
    lay past the end once it knows; a read to the end moves the position when it is over.
    The futures are tasks of the file's loop."""

    def read(self, size: Optional[int] = -1) -> asyncio.Future[bytes]:
        limit = size_argument(size)
        told = self.tell()
        if told.exception() is not None:  # closed, or no running loop: fails as File's does
            return cast("asyncio.Future[bytes]", _native_read(self, limit))
        start = told.result()
        if limit > 0:
            discard(self.seek(start + limit))
        return told.get_loop().create_task(self._read_from(start, limit))

    def readinto(self, buf: Any) -> asyncio.Future[int]:
        check_writable_buffer(buf)
        told = self.tell()
        if told.exception() is not None:  # fails as File's does
            return cast("asyncio.Future[int]", _native_readinto(self, buf))
        view = memoryview(buf).cast("B")
        start = told.result()
        if view:
            discard(self.seek(start + len(view)))
        return told.get_loop().create_task(self._read_into(start, view))

    async def _read_from(self, start: int, limit: int) -> bytes:
        data = await read_to_end(self, start, limit)
        self._give_back(start + max(limit, 0), start + len(data))
        return data

    async def _read_into(self, start: int, view: memoryview) -> int:
        data = await read_to_end(self, start, len(view))
        view[:len(data)] = data
        self._give_back(start + len(view), start + len(data))
        return len(data)

    def _give_back(self, taken_to: int, end: int) -> None:
        # The position goes to where the read ended, unless something has moved it since.
        told = self.tell()
        if told.exception() is None and told.result() == taken_to != end:
            discard(self.seek(end))
