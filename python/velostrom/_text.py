"""TextFile: a file opened in text mode, the top of the text stack.

The stack, one layer a module, each using only the ones below it (as io's FileIO, buffered
classes and TextIOWrapper do):

- _text (here): TextFile. It drives the standard library's own text layer, an
  io.TextIOWrapper over the buffered class the built-in open() would choose (BufferedReader,
  BufferedWriter or BufferedRandom, with the same buffer size), so decoding, newline
  translation, BOMs and tell()/seek() cookies are exactly those of a file from open(). Before
  each text operation it makes sure, asynchronously, that the raw stream's window holds all
  the operation will ask for (the fill strategies below): for a line, a line ending past the
  raw position with room for the chunks the wrapper reads around it; for read(n), enough
  bytes for n characters; for seek(), the bytes the wrapper replays to restore its decoder.
  After writes it sends the raw stream's journal, in blocks.
- _rawstream: RawStream, the raw stream under the buffered class: reads from a read-ahead
  window, writes into a write journal, and keeps the line scan up to date.
- _linescan: LineScan, whether the next line can be taken from the window with no Python
  code (the native _TextLines serves `async for`); _journal: WriteJournal, the writes on their
  way to the file, in order, failures kept; _readahead: ReadAhead, the window itself.

A TextFile owns its wrapper and its raw stream, and the File underneath while it stands on it.
All of them are used from the thread of one event loop; none has locks.

A TextFile dropped unclosed writes out what it holds, as the built-in's does, and gives a
ResourceWarning. Its finaliser may run while the interpreter shuts down, once module globals
are None (a daemon thread alive at exit keeps objects around until then): what that path
uses is bound to the functions it runs (default arguments), not looked up in the module.
"""

from __future__ import annotations

import io
import os
import warnings
import weakref
from typing import (TYPE_CHECKING, Any, AsyncIterator, Awaitable, Generator, Iterable, List,
                    Optional, cast)

from ._linescan import hold_lines, line_ends
from ._rawstream import RawStream
from ._readahead import size_argument

if TYPE_CHECKING:
    from ._file import File

__all__ = ["TextFile"]

# Bytes one character can take at most, in the codecs that matter here (UTF-8, UTF-16 with
# surrogates, UTF-32); doubled for "\r\n" read as one "\n".
_MAX_BYTES_PER_CHAR = 4

# More bytes than any file holds (and than an offset or size the native calls take).
_ALL_OF_ANY_FILE = 1 << 62

# reconfigure()'s default for newline, which None cannot be (None asks for universal newlines).
_UNCHANGED: Any = object()


class TextFile:
    """A file opened in text mode by velostrom.open(): str in, str out.

    Decoding, encoding, newline translation, BOMs and tell()/seek() cookies are those of the
    built-in open()'s text files (the same io.TextIOWrapper does them); reads and writes of the
    bytes go through the file's event loop like a binary velostrom.File's. Every method is
    awaited; the file is also an async iterator of its lines, an async context manager, and
    awaitable (giving itself).

        async with velostrom.open("notes.txt", encoding="utf-8") as f:
            async for line in f:
                ...

    Writes are buffered and go out in blocks; flush() writes what is buffered, then fsyncs;
    close() (and leaving an ``async with`` block) writes what is buffered, then closes.
    """

    # Slots: attribute access stays cheap where the interpreter does not specialise it.
    __slots__ = ("_file", "_raw", "_journal", "_wrapper", "_lines", "_open", "_push_at",
                 "_margin", "_newline", "__weakref__")

    def __init__(self, file: "File", *, name: Any, mode: str, rawmode: str, readable: bool,
                 writable: bool, append: bool, buffer_size: int, block: int, position: int,
                 encoding: Optional[str], errors: Optional[str], newline: Optional[str],
                 line_buffering: bool, offset_follows: bool = False) -> None:
        self._file = file
        file._under_text = True  # this text file warns if dropped unclosed, not its File
        raw = RawStream(file, name, rawmode, readable, writable, append, block, position,
                        offset_follows)
        self._raw = raw
        self._journal = raw.journal  # sent by this file's coroutines after writes
        stream = cast(Any, raw)  # a raw stream by its methods, not by class
        buffer: io.BufferedIOBase
        if readable and writable:
            buffer = io.BufferedRandom(stream, buffer_size)
        elif writable:
            buffer = io.BufferedWriter(stream, buffer_size)
        else:
            buffer = io.BufferedReader(stream, buffer_size)
        wrapper = io.TextIOWrapper(buffer, encoding, errors, newline, line_buffering)
        wrapper.mode = mode  # type: ignore[misc]  # as open() sets it
        self._wrapper = wrapper
        this = weakref.ref(self)

        def refill() -> Any:
            owner = this()
            if owner is None:
                raise ValueError("I/O operation on closed file.")
            return owner._next_line()

        self._lines: Any = raw.serve_lines(wrapper, refill)
        self._open = True
        self._newline = newline
        self._settings_changed()

    def _settings_changed(self) -> None:
        """Follows the wrapper's encoding, newline and line buffering."""
        wrapper, raw = self._wrapper, self._raw
        # write() sends the journal once this much is queued: a block, or with line
        # buffering anything (the wrapper hands a line over as soon as it is complete).
        self._push_at = 1 if wrapper.line_buffering else raw.block
        # What the wrapper reads around a line: room a line ending needs after it in the window.
        self._margin = 2 * getattr(wrapper, "_CHUNK_SIZE", 8192)
        raw.watch_lines(line_ends(wrapper.encoding, self._newline), self._margin)

    # ---- attributes ----------------------------------------------------------------------
    # Each is the wrapper's own, written out one typed property (or method) at a time, as
    # _pyio writes them: alike by design, since a table of names would hide their types from
    # type checkers.

    @property
    def name(self) -> Any:
        """The file velostrom.open() was given (a path, as os.fspath() gives it, or a
        descriptor)."""
        return self._wrapper.name  # fails once detached, as the built-in's does

    @property
    def mode(self) -> str:
        """The mode velostrom.open() was given."""
        return self._wrapper.mode

    @property
    def encoding(self) -> str:
        """The encoding the text is decoded and encoded with."""
        return self._wrapper.encoding

    @property
    def errors(self) -> Optional[str]:
        """How encoding and decoding errors are handled, as for the built-in open()."""
        return self._wrapper.errors

    @property
    def newlines(self) -> Any:
        """The newlines met so far when reading, as the built-in's text files report them."""
        return self._wrapper.newlines

    @property
    def line_buffering(self) -> bool:
        """Whether each line written is in the file when write() returns."""
        return self._wrapper.line_buffering

    @property
    def write_through(self) -> bool:
        """Whether writes go to the binary file underneath without waiting for a block."""
        return self._wrapper.write_through

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return self._wrapper.closed

    def fileno(self) -> int:
        """The file's descriptor."""
        return self._wrapper.fileno()  # fails once closed or detached, as the built-in's does

    def _check_attached(self) -> None:
        if not self._open:
            _ = self._wrapper.closed  # fails once detached, as the built-in's methods do

    def readable(self) -> bool:
        """Whether the file was opened for reading."""
        return self._wrapper.readable()

    def writable(self) -> bool:
        """Whether the file was opened for writing."""
        return self._wrapper.writable()

    def seekable(self) -> bool:
        """Whether the file can seek (a descriptor of a pipe cannot)."""
        return self._wrapper.seekable()

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return self._wrapper.isatty()

    def __repr__(self) -> str:
        try:
            name = f" name={self.name!r}"
        except ValueError:  # detached
            name = ""
        return f"<velostrom.TextFile{name} mode={self.mode!r} encoding={self.encoding!r}>"

    async def reconfigure(self, *, encoding: Optional[str] = None, errors: Optional[str] = None,
                          newline: Optional[str] = _UNCHANGED,
                          line_buffering: Optional[bool] = None,
                          write_through: Optional[bool] = None) -> None:
        """Changes the text settings given, as the built-in's reconfigure() does (the encoding
        and newline only before the first read); what is buffered is written out first."""
        settings = {"encoding": encoding, "errors": errors, "line_buffering": line_buffering,
                    "write_through": write_through}
        if newline is not _UNCHANGED:
            settings["newline"] = newline
        self._wrapper.reconfigure(**settings)  # checks, then hands what it holds to the raw
        if newline is not _UNCHANGED:
            self._newline = newline
        self._settings_changed()
        journal = self._journal
        if journal.pending():
            await journal.push(wait=True)

    # ---- reading -------------------------------------------------------------------------

    async def read(self, size: Optional[int] = -1) -> str:
        """Reads ``size`` characters, or to the end of the file when ``size`` is negative."""
        chars = size if type(size) is int else size_argument(size)
        await self._fill_for_read(chars)
        return self._wrapper.read(chars)

    async def readline(self, size: int = -1) -> str:
        """Reads one line (at most ``size`` characters of it); "" at the end of the file."""
        limit = size if type(size) is int else size_argument(size, none_ok=False)
        if not self._lines.ready:
            await self._fill_for_line(limit)
        return self._wrapper.readline(limit)

    async def readlines(self, hint: Optional[int] = -1) -> List[str]:
        """Reads lines until the end of the file, or until they add up to more than ``hint``
        characters."""
        limit = size_argument(hint)
        lines: List[str] = []
        total = 0
        async for line in self._lines:
            lines.append(line)
            total += len(line)
            if 0 < limit < total:
                break
        return lines

    def __aiter__(self) -> AsyncIterator[str]:
        if self._wrapper.closed:  # fails once detached, as the built-in's does
            raise ValueError("I/O operation on closed file.")
        # Holds this file while it lasts: its lines refer to it only weakly, and a file opened
        # in the `async for` statement has no other holder.
        return cast("AsyncIterator[str]", hold_lines(self._lines, self))

    def __anext__(self) -> Awaitable[str]:
        return cast("Awaitable[str]", self._lines.__anext__())

    async def _next_line(self) -> str:
        """The line iterator's slow path: read ahead, then take the line."""
        await self._fill_for_line()
        try:
            return next(self._wrapper)
        except StopIteration:
            raise StopAsyncIteration from None

    # ---- filling ahead: what each text operation will ask of the raw stream ----------------
    # Should a guess fall short, the raw stream reads what is missing synchronously (counted
    # in its sync_reads): the result is right, only slower.

    async def _fill_for_line(self, limit: int = -1) -> None:
        """Before readline(): until the next line (or ``limit`` characters of it) is in the
        window."""
        raw = self._raw
        if not raw.can_read():
            return
        await raw.yield_if_due()  # lines read from memory may have held the loop for a run
        lines = self._lines
        if lines.ready:
            return
        block = raw.block
        position = raw.tell()
        need = position + self._margin + block
        if limit >= 0:
            need = min(need, position + self._read_need(limit))
        await raw.cover(position, need)
        grow = block
        while not lines.ready and not raw.window_at_eof() and (
                limit < 0 or raw.window_end() < need):
            grow = min(grow * 2, 64 * block)
            await raw.cover(raw.tell(), raw.window_end() + grow)

    def _read_need(self, chars: int) -> int:
        return 2 * _MAX_BYTES_PER_CHAR * chars + self._margin + self._raw.block

    async def _fill_for_read(self, chars: int) -> None:
        """Before read(chars) (all of the rest when ``chars`` is negative)."""
        raw = self._raw
        if not raw.can_read():
            return
        # A count no file could hold (sys.maxsize, say) reads all of it, as a negative one does.
        if chars < 0 or self._read_need(chars) >= _ALL_OF_ANY_FILE:
            journal = self._journal
            if journal.pending():
                await journal.push(wait=True)
            upto = os.fstat(raw.fileno()).st_size + 1
        else:
            upto = raw.tell() + self._read_need(chars)
        await raw.cover(raw.tell(), upto)

    async def _fill_for_seek(self, cookie: Any, whence: int) -> None:
        """Before seek(cookie): the bytes the wrapper reads again to restore its decoder."""
        raw = self._raw
        if whence != 0 or not raw.can_read() or not isinstance(cookie, int) or cookie < 0:
            return
        # The C wrapper's cookie: start position (64 bits), decoder flags (32), bytes to feed
        # (32), characters to skip (32), need-EOF flag (8), from the lowest bits up.
        start = cookie & 0xFFFFFFFFFFFFFFFF
        to_feed = (cookie >> 96) & 0xFFFFFFFF
        to_skip = (cookie >> 128) & 0xFFFFFFFF
        if to_feed or to_skip:
            await raw.cover(start, start + to_feed + self._margin + raw.block)

    # ---- writing -------------------------------------------------------------------------

    async def write(self, s: str) -> int:
        """Writes ``s``; returns the number of characters written. Buffered: flush() and
        close() write out what is still buffered."""
        n = self._wrapper.write(s)
        if self._journal.queued_bytes >= self._push_at:
            # Line buffered (push_at 1): the line is in the file when write() returns, as
            # with the built-in's.
            await self._journal.push(wait=self._push_at == 1)
        return n

    async def writelines(self, lines: Iterable[str]) -> None:
        """Writes each string of ``lines`` (no line endings are added)."""
        if self._wrapper.closed:
            raise ValueError("I/O operation on closed file.")
        write, journal, push_at = self._wrapper.write, self._journal, self._push_at
        for line in lines:
            write(line)
            if journal.queued_bytes >= push_at:
                await journal.push()
        if push_at == 1 and journal.pending():
            await journal.push(wait=True)  # line buffered: see write()

    async def flush(self) -> None:
        """Writes out what is buffered, then fsyncs the file."""
        self._wrapper.flush()
        await self._journal.push(wait=True)
        await self._file.flush()

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resizes the file to ``size`` bytes (default: the current position)."""
        result = self._wrapper.truncate(size)
        await self._journal.push(wait=True)
        return result

    # ---- positioning ---------------------------------------------------------------------

    async def tell(self) -> int:
        """The current position, as an opaque number for seek()."""
        return self._wrapper.tell()

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves to ``offset``, a value tell() returned, 0, or (with whence=2) the end."""
        await self._fill_for_seek(offset, whence)
        return self._wrapper.seek(offset, whence)

    # ---- closing -------------------------------------------------------------------------

    async def detach(self) -> File:
        """Writes out what is buffered and gives back the binary file underneath, at the
        position the text layer had read or written to (past what it read ahead to decode, as
        with the built-in's). The text file can do nothing more, close() included."""
        wrapper, raw, journal = self._wrapper, self._raw, self._journal
        wrapper.flush()  # fails as the built-in's once closed or detached
        await journal.push(wait=True)
        # From here on nothing waits until the text file is detached in full.
        buffer = wrapper.detach()
        position = buffer.tell()
        buffer.detach()
        seekable = raw.seekable()
        self._open = False
        raw.stop_lines()
        raw.closed = True  # no more reading ahead for the wrapper's callers
        file = self._file
        file._offset_follows = raw.offset_follows
        file._under_text = False
        await journal.push(wait=True)  # what another task's write() was still sending
        raw.drop()
        if seekable:
            await file.seek(position)
        return file

    async def close(self) -> None:
        """Writes out what is buffered, then closes the file. Closing twice does nothing."""
        if not self._open:
            self._check_attached()
            return
        try:
            try:
                self._wrapper.close()  # buffered text and bytes go into the journal
            finally:
                await self._journal.push(wait=True)
        finally:
            self._finish_close()

    def _finish_close(self) -> None:
        if not self._open:
            return
        self._open = False
        raw = self._raw
        raw.stop_lines()
        try:
            if not self._wrapper.closed:
                self._wrapper.close()
        finally:
            raw.close_writing_queued()

    def __del__(self, _warn: Any = warnings.warn) -> None:
        # Like a built-in file dropped unclosed: a ResourceWarning, then what is buffered is
        # written (synchronously here).
        if getattr(self, "_open", False):
            try:
                _warn(f"unclosed file {self!r}", ResourceWarning, 2, self)
            except Exception:  # noqa: BLE001 - a finaliser: no one to report to
                pass
            self._finish_close()

    async def __aenter__(self) -> TextFile:
        if self._wrapper.closed:  # fails once detached, as the built-in's does
            raise ValueError("I/O operation on closed file.")
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __await__(self) -> Generator[Any, None, TextFile]:
        return self._itself().__await__()

    async def _itself(self) -> TextFile:
        return self


TextFile.__module__ = "velostrom"
