"""Text files: TextFile, and _Window, the raw stream under its io.TextIOWrapper.

A TextFile drives the standard library's own text layer: an io.TextIOWrapper over the buffered
class the built-in open() would choose (BufferedReader, BufferedWriter or BufferedRandom, with
the same buffer size), so decoding, newline translation, BOMs and tell()/seek() cookies are
exactly those of a file from open(). Under them sits a _Window instead of an io.FileIO: a raw
stream that, in the normal course, never touches the disk itself.

- Reads are served from a read-ahead window of the file's bytes (a ReadAhead). Before each text
  operation the TextFile makes sure, asynchronously, that the window holds everything the
  operation will ask for: for a line, a line ending past the raw position with room for the
  chunks the wrapper reads around it; for read(n), enough bytes for n characters; for seek(),
  the bytes the wrapper replays to restore its decoder. Should a guess fall short (an exotic
  codec, a file growing meanwhile), the window reads what is missing synchronously, counted in
  ``sync_reads``.
- Writes are journalled: the window records them (patching its copy of the bytes), and the
  TextFile's coroutines send them out with write_at() in blocks, at most a few in flight.
- `async for` goes through _TextLines (native): while the window's ``ready`` flag is set, the
  next line comes straight from the wrapper without any Python code; otherwise, or once the
  run the loop allows (the window's ``until``) is over, the TextFile's refill coroutine lets
  the loop run and reads ahead first.

A TextFile, its wrapper and its window are used from the thread of one event loop; none of
them has locks.

A TextFile dropped unclosed writes out what it holds, as the built-in's does, and gives a
ResourceWarning. Its finaliser may run while the interpreter shuts down, once module globals
are None (a daemon thread alive at exit keeps objects around until then): what that path
uses is bound to the functions it runs (default arguments), not looked up in the module.
"""

from __future__ import annotations

import asyncio
import codecs
import io
import operator
import os
import time
import warnings
import weakref
from collections import deque
from typing import (TYPE_CHECKING, Any, AsyncIterator, Awaitable, Deque, Generator, Iterable,
                    List, Optional, Tuple, cast)

from _velostrom import _TextLines, _TextLinesOf

from ._readahead import (YIELD_AFTER, ReadAhead, descriptor_seekable, discard,
                         leave_descriptor_at, let_loop_run, run_until, size_argument, write_at)

if TYPE_CHECKING:
    from ._file import File

__all__ = ["TextFile"]

# Bytes one character can take at most, in the codecs that matter here (UTF-8, UTF-16 with
# surrogates, UTF-32); doubled for "\r\n" read as one "\n".
_MAX_BYTES_PER_CHAR = 4

# Sent writes kept in flight at most before a writer waits for the oldest.
_MAX_WRITES_IN_FLIGHT = 4

# More bytes than any file holds (and than an offset or size the native calls take).
_ALL_OF_ANY_FILE = 1 << 62

# One journal entry: a write (offset, data) or a truncation (size, None).
_Op = List[Any]

# reconfigure()'s default for newline, which None cannot be (None asks for universal newlines).
_UNCHANGED: Any = object()


def _line_ends(encoding: str, newline: Optional[str]) -> Tuple[bytes, ...]:
    """How the line endings that end a line in this mode look in this encoding's bytes: both
    byte orders for UTF-16/UTF-32 (the BOM decides), nothing when the codec cannot say."""
    texts: Tuple[str, ...] = ("\n", "\r") if not newline else (newline,)
    try:
        name = codecs.lookup(encoding).name
    except LookupError:
        return ()
    variants = {
        "utf-16": ("utf-16-le", "utf-16-be"),
        "utf-32": ("utf-32-le", "utf-32-be"),
    }.get(name, (name,))
    ends = set()
    for variant in variants:
        for text in texts:
            try:
                encoder = codecs.getincrementalencoder(variant)()
                encoder.encode("")  # a BOM, where the codec writes one, comes first
                encoded = encoder.encode(text)
            except (LookupError, UnicodeError, TypeError):
                continue
            if encoded:
                ends.add(encoded)
    return tuple(sorted(ends))


class _Window:
    """The raw stream of a TextFile (see the module's description), with the methods the
    buffered classes of io call on a raw stream. Not an io.RawIOBase: the wrapper asks its
    buffer whether it is closed, and the buffer its raw stream, at every line; a slot answers
    that faster than io.RawIOBase's property.

    Offsets are file offsets. ``_pos`` is the raw position the buffered layer above sees.
    ``ahead`` is the window of bytes. ``_safe`` is the offset of the last line ending found
    in the window with room enough after it (``_margin``) for the wrapper's reads around it,
    ``-1`` if none; ``_scanned`` is how far the window has been searched for one (the search
    is incremental, so a long line is not searched again and again).
    The journal: ``queued`` ops not sent yet (in order), ``sent`` ops in flight with their
    futures (in order). Both hold the data of writes until they are known to be on disk.
    """

    __slots__ = ("closed", "_file", "_fd", "_name", "_rawmode", "_readable", "_writable",
                 "_append", "_pos", "block", "ahead", "lines", "_ends", "_margin", "_safe",
                 "_scanned", "queued", "queued_bytes", "sent", "sync_reads", "until",
                 "_offset_follows")

    def __init__(self, file: "File", name: Any, rawmode: str, readable: bool, writable: bool,
                 append: bool, block: int, position: int, offset_follows: bool) -> None:
        self.closed = False
        # A descriptor adopted with closefd=False is left where the built-in's raw file would
        # have left it: at the raw position, past what was written or read ahead.
        self._offset_follows = offset_follows
        self._file = file
        self._fd = file.fileno()
        self._name = name
        self._rawmode = rawmode
        self._readable = readable
        self._writable = writable
        self._append = append
        self._pos = position
        self.block = block
        self.ahead = ReadAhead(file, block, position)
        self.lines: Optional[_TextLines] = None
        self._ends: Tuple[bytes, ...] = ()
        self._margin = 0
        self._safe = -1
        self._scanned = position
        self.queued: Deque[_Op] = deque()
        self.queued_bytes = 0
        self.sent: Deque[Tuple[_Op, asyncio.Future[Any]]] = deque()
        self.sync_reads = 0
        self.until = time.perf_counter() + YIELD_AFTER  # when push() next gives the loop control

    def watch_lines(self, lines: _TextLines, ends: Tuple[bytes, ...], margin: int) -> None:
        """Starts (or, with other line endings, restarts) looking for line endings."""
        self.lines = lines
        self._ends = ends
        self._margin = margin
        self._rescan_all()
        self._update_ready()

    # ---- the raw stream protocol (called by the buffered layer, synchronously) ------------

    @property
    def name(self) -> Any:
        return self._name

    @property
    def mode(self) -> str:
        return self._rawmode

    def readable(self) -> bool:
        self._check_open()
        return self._readable

    def writable(self) -> bool:
        self._check_open()
        return self._writable

    def seekable(self) -> bool:
        self._check_open()
        return descriptor_seekable(self._fd)

    def isatty(self) -> bool:
        self._check_open()
        return os.isatty(self._fd)

    def _check_open(self) -> None:
        # As the built-in's raw file: these fail once it is closed.
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def fileno(self) -> int:
        self._check_open()
        return self._fd

    def flush(self) -> None:
        pass

    def close(self) -> None:
        self.closed = True

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = 0) -> int:
        if whence == 0:
            position = offset
        elif whence == 1:
            position = self._pos + offset
        elif whence == 2:
            position = self.size() + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if position < 0:
            raise OSError(22, "Invalid argument")
        self._pos = position
        self._update_ready()
        return position

    def readinto(self, buffer: Any) -> int:
        ahead = self.ahead
        wanted = len(buffer)
        start = self._pos - ahead.base
        held = len(ahead.data) - start
        if start >= 0 and (held >= wanted or ahead.eof):
            n = min(wanted, held) if held > 0 else 0
            if n:
                buffer[:n] = ahead.data[start:start + n]
            elif wanted and self.size() > self._pos:
                return self._read_now(buffer)  # the file grew since it was read
            self._pos += n
            self._update_ready()
            return n
        return self._read_now(buffer)

    def readall(self) -> bytes:
        chunks: List[bytes] = []
        while True:
            chunk = bytearray(max(self.block, len(self.ahead.data)))
            n = self.readinto(chunk)
            if not n:
                return b"".join(chunks)
            chunks.append(bytes(chunk[:n]))

    def write(self, data: Any) -> int:
        # ``data`` is a view of the buffered layer's memory, valid during this call only.
        n = len(data)
        if not n:
            return 0
        offset = self.size() if self._append else self._pos
        queued = self.queued
        last = queued[-1] if queued else None
        if last is not None and last[1] is not None and last[0] + len(last[1]) == offset:
            last[1] += data  # continues the last queued write: one write_at for both
        else:
            queued.append([offset, bytearray(data)])
        self.queued_bytes += n
        self._patch_write(offset, data)
        self._pos = offset + n
        self._update_ready()
        return n

    def truncate(self, size: Optional[int] = None) -> int:
        size = self._pos if size is None else operator.index(size)
        if size < 0:
            raise OSError(22, "Invalid argument")
        self.queued.append([size, None])
        self._patch_truncate(size)
        self._update_ready()
        return size

    # ---- what the file will hold once the journal is on disk ------------------------------

    def _journal(self) -> Generator[_Op, None, None]:
        for op, _ in self.sent:
            yield op
        yield from self.queued

    def size(self, _fstat: Any = os.fstat) -> int:
        """The file's size once every journalled operation is done."""
        size: int = _fstat(self._fd).st_size
        for offset, data in self._journal():
            size = offset if data is None else max(size, offset + len(data))
        return size

    def _patch_write(self, offset: int, data: Any) -> None:
        """Brings the window in line with a write at ``offset``."""
        if not self._readable:
            return
        ahead = self.ahead
        ahead.drop_reads()  # reads in flight may have taken the bytes from before
        end = offset + len(data)
        base, held = ahead.base, ahead.end
        if end <= base or (offset > held and not ahead.eof):
            return  # beside the window
        if offset > held + ahead.block:
            ahead.eof = False  # far past the end: leave the hole to a later read
            return
        window = ahead.data
        if offset > held:
            window += bytes(offset - held)  # the hole a write past the end leaves reads as zeros
        lo = max(offset, base)
        window[lo - base:end - base] = data[lo - offset:]
        self._rescan_all()
        # Sequential writing keeps only about a block of what it wrote.
        if len(window) > 4 * ahead.block:
            ahead.forget_before(self._pos)

    def _patch_truncate(self, size: int) -> None:
        if not self._readable:
            return
        ahead = self.ahead
        ahead.drop_reads()
        if size < ahead.base:
            ahead.restart(size)
            ahead.eof = True
        elif size <= ahead.end:
            del ahead.data[size - ahead.base:]
            ahead.eof = True
        elif ahead.eof:
            ahead.eof = False  # extended with zeros: left to a later read
        self._rescan_all()

    def _read_now(self, buffer: Any) -> int:
        """Reads synchronously what the window does not hold (see the module's description),
        then lays the journal over it, as the file will be once the journal is on disk."""
        self.ahead.collect()
        ahead = self.ahead
        start = self._pos - ahead.base
        if start >= 0 and start + len(buffer) <= len(ahead.data):
            return self.readinto(buffer)
        self.sync_reads += 1
        position, wanted = self._pos, len(buffer)
        view = bytearray(os.pread(self._fd, wanted, position))
        at_end = len(view) < wanted
        for offset, data in self._journal():
            if data is None:
                if offset - position < len(view):
                    del view[max(offset - position, 0):]
                    at_end = True
                elif at_end:
                    view += bytes(min(offset - position, wanted) - len(view))
                    at_end = offset - position < wanted
                continue
            end = min(offset + len(data), position + wanted)
            if end <= position:
                continue
            if at_end and end - position > len(view):
                view += bytes(end - position - len(view))  # the write extends the file
                at_end = end - position < wanted
            lo = max(offset, position)
            if lo < end:
                view[lo - position:end - position] = data[lo - offset:end - offset]
        n = len(view)
        buffer[:n] = view
        self._pos = position + n
        self._update_ready()
        return n

    # ---- readiness ------------------------------------------------------------------------

    def _rescan_all(self) -> None:
        self._safe = -1
        self._scanned = self.ahead.base

    def _rescan(self) -> None:
        """Finds the last line ending that has ``_margin`` bytes after it in the window,
        searching only what was not searched before."""
        ahead = self.ahead
        base = ahead.base
        limit = len(ahead.data) - self._margin  # an ending must finish before this index
        start = max(self._scanned - base - 8, 0)  # a little overlap: an ending may straddle
        if limit <= start:
            return
        best = -1
        for end in self._ends:
            best = max(best, ahead.data.rfind(end, start, limit))
        if best >= 0:
            self._safe = base + best
        elif self._safe < base:
            self._safe = -1
        self._scanned = base + limit

    def _update_ready(self) -> None:
        lines = self.lines
        if lines is not None:
            ahead = self.ahead
            position = self._pos
            lines.ready = position >= ahead.base and (ahead.eof or position <= self._safe)
            lines.until = ahead.until

    # ---- asynchronous side: filling the window and sending the journal --------------------

    def _can_read(self) -> bool:
        return self._readable and not self.closed

    async def _cover(self, start: int, upto: int) -> None:
        """Makes the window hold [start, upto), or [start, end of file); at least one byte
        past ``start``, so that a window at the end of the file knows it is."""
        if self.queued or self.sent:
            await self.push(wait=True)  # reads must see the writes before them
        ahead = self.ahead
        if not ahead.base <= start <= ahead.end:
            ahead.restart(start)
            self._rescan_all()
        else:
            ahead.forget_before(start)
        await ahead.fill(max(upto, start + 1))
        self._rescan()
        self._update_ready()

    async def fill_for_line(self, limit: int = -1) -> None:
        """Before readline(): until the next line (or ``limit`` characters of it) is in the
        window."""
        lines = self.lines
        if lines is None or not self._can_read():
            return
        ahead = self.ahead
        if time.perf_counter() >= ahead.until:
            # Lines read from memory have held the loop for their run: it goes first.
            await let_loop_run()
            ahead.until = run_until()
            self._update_ready()
        if lines.ready:
            return
        position = self._pos
        need = position + self._margin + self.block
        if limit >= 0:
            need = min(need, position + self._read_need(limit))
        await self._cover(position, need)
        grow = self.block
        while not lines.ready and not self.ahead.eof and (limit < 0 or self.ahead.end < need):
            grow = min(grow * 2, 64 * self.block)
            await self._cover(self._pos, self.ahead.end + grow)

    def _read_need(self, chars: int) -> int:
        return 2 * _MAX_BYTES_PER_CHAR * chars + self._margin + self.block

    async def fill_for_read(self, chars: int) -> None:
        """Before read(chars) (all of the rest when ``chars`` is negative)."""
        if not self._can_read():
            return
        # A count no file could hold (sys.maxsize, say) reads all of it, as a negative one does.
        if chars < 0 or self._read_need(chars) >= _ALL_OF_ANY_FILE:
            if self.queued or self.sent:
                await self.push(wait=True)
            upto = os.fstat(self._fd).st_size + 1
        else:
            upto = self._pos + self._read_need(chars)
        await self._cover(self._pos, upto)

    async def fill_for_seek(self, cookie: Any, whence: int) -> None:
        """Before seek(cookie): the bytes the wrapper reads again to restore its decoder."""
        if whence != 0 or not self._can_read() or not isinstance(cookie, int) or cookie < 0:
            return
        # The C wrapper's cookie: start position (64 bits), decoder flags (32), bytes to feed
        # (32), characters to skip (32), need-EOF flag (8), from the lowest bits up.
        start = cookie & 0xFFFFFFFFFFFFFFFF
        to_feed = (cookie >> 96) & 0xFFFFFFFF
        to_skip = (cookie >> 128) & 0xFFFFFFFF
        if to_feed or to_skip:
            await self._cover(start, start + to_feed + self._margin + self.block)

    def _reap(self) -> None:
        """Takes the sent operations that finished; raises the first failure. A write that
        failed, or went out short, is queued again, ahead of what was queued after it: as
        with the built-in's buffered files, the data stays until a flush (or the close) gets
        it out, and that flush raises again while it cannot."""
        error: Optional[BaseException] = None
        sent = self.sent
        again: List[_Op] = []
        while sent and sent[0][1].done():
            op, future = sent.popleft()
            offset, data = op
            if future.cancelled():
                continue
            exc = future.exception()
            if exc is not None:
                if error is None:
                    error = exc
                if data is not None:
                    again.append(op)
                    self.queued_bytes += len(data)
            elif data is not None and future.result() < len(data):
                # The kernel took part of it (a full disk, the file-size limit): the rest goes
                # out first, again, and its failure is the one raised, as from a buffered file.
                n = future.result()
                if n <= 0 and error is None:
                    error = OSError("write made no progress")
                again.append([offset + n, data[n:]])
                self.queued_bytes += len(data) - n
        if again:
            self.queued.extendleft(reversed(again))
        if error is not None:
            raise error

    async def _drain(self) -> None:
        """Waits for every sent operation; raises the first failure."""
        while self.sent:
            await asyncio.wait([future for _, future in self.sent])
            self._reap()

    async def push(self, wait: bool = False) -> None:
        """Sends the queued operations, in order: writes to ranges apart go out together; a
        write over a range still being written, a truncation and anything after a truncation
        wait for what went before (as does every write in append mode, which the kernel places
        at the end). With ``wait``, returns once all are done. Raises the first failure.
        Several tasks may push at once: each sends only the head of the queue."""
        if time.perf_counter() >= self.until:
            # Blocks often go out without waiting for anything: a writer would hold the loop.
            await let_loop_run()
            self.until = run_until()
        self._reap()
        queued, sent = self.queued, self.sent
        while queued:
            op = queued[0]
            offset, data = op
            if sent and (data is None or self._append or any(
                    s[0][1] is None or (offset < s[0][0] + len(s[0][1])
                                        and s[0][0] < offset + len(data)) for s in sent)):
                await self._drain()
                continue
            queued.popleft()
            if data is None:
                sent.append((op, self._file.truncate(offset)))
                continue
            self.queued_bytes -= len(data)
            sent.append((op, write_at(self._file, offset, data)))  # copied by the call
            if len(sent) > _MAX_WRITES_IN_FLIGHT:
                await asyncio.wait([sent[0][1]])
                self._reap()
        if wait:
            await self._drain()
            if queued:  # a write that went out short put its rest back
                await self.push(wait=True)

    def close_writing_queued(self, _dup: Any = os.dup, _close: Any = os.close,
                             _leave_descriptor_at: Any = leave_descriptor_at) -> None:
        """Last resort when a close could not send the journal: lets go of what is in flight,
        closes the file, which waits for the writes in flight, and then writes what is still
        queued, synchronously, through a copy of the descriptor: a queued write must not
        overtake one sent before it (in append mode the kernel places them in the order they
        come)."""
        fd = -1
        if self.queued:
            try:
                fd = _dup(self._fd)
            except OSError:
                pass  # no descriptor left: written before the close, the order is not kept
        try:
            if fd < 0:
                self._write_queued(self._fd)
        finally:
            self.drop()
            if self._offset_follows:
                _leave_descriptor_at(self._fd, self._pos)
            try:
                self._file._close_impl()
            finally:
                if fd >= 0:
                    try:
                        self._write_queued(fd)
                    finally:
                        _close(fd)

    def _write_queued(self, fd: int, _pwrite: Any = os.pwrite,
                      _ftruncate: Any = os.ftruncate) -> None:
        while self.queued:
            offset, data = self.queued.popleft()
            if data is None:
                _ftruncate(fd, offset)
                continue
            view = memoryview(data)
            while view:  # a short write (a full disk): the next try raises the error
                n = _pwrite(fd, view, offset)
                if n <= 0:
                    raise OSError("write made no progress")
                offset, view = offset + n, view[n:]
        self.queued_bytes = 0

    def drop(self, _discard: Any = discard) -> None:
        """Lets go of reads and writes in flight (at close)."""
        self.ahead.drop_reads()
        for _, future in self.sent:
            _discard(future)
        self.sent.clear()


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
    __slots__ = ("_file", "_raw", "_wrapper", "_lines", "_open", "_push_at", "_newline",
                 "__weakref__")

    def __init__(self, file: "File", *, name: Any, mode: str, rawmode: str, readable: bool,
                 writable: bool, append: bool, buffer_size: int, block: int, position: int,
                 encoding: Optional[str], errors: Optional[str], newline: Optional[str],
                 line_buffering: bool, offset_follows: bool = False) -> None:
        self._file = file
        file._under_text = True  # this text file warns if dropped unclosed, not its File
        raw = _Window(file, name, rawmode, readable, writable, append, block, position,
                      offset_follows)
        self._raw = raw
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

        self._lines: Any = cast(Any, _TextLines)(wrapper, refill)
        self._open = True
        self._newline = newline
        self._settings_changed()

    def _settings_changed(self) -> None:
        """Follows the wrapper's encoding, newline and line buffering."""
        wrapper, raw = self._wrapper, self._raw
        # write() sends the journal once this much is queued: a block, or with line
        # buffering anything (the wrapper hands a line over as soon as it is complete).
        self._push_at = 1 if wrapper.line_buffering else raw.block
        raw.watch_lines(self._lines, _line_ends(wrapper.encoding, self._newline),
                        2 * getattr(wrapper, "_CHUNK_SIZE", 8192))

    # ---- attributes ----------------------------------------------------------------------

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
        raw = self._raw
        if raw.queued or raw.sent:
            await raw.push(wait=True)

    # ---- reading -------------------------------------------------------------------------

    async def read(self, size: Optional[int] = -1) -> str:
        """Reads ``size`` characters, or to the end of the file when ``size`` is negative."""
        chars = size if type(size) is int else size_argument(size)
        await self._raw.fill_for_read(chars)
        return self._wrapper.read(chars)

    async def readline(self, size: int = -1) -> str:
        """Reads one line (at most ``size`` characters of it); "" at the end of the file."""
        limit = size if type(size) is int else size_argument(size, none_ok=False)
        if not self._lines.ready:
            await self._raw.fill_for_line(limit)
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
        return cast("AsyncIterator[str]", _TextLinesOf(self._lines, self))

    def __anext__(self) -> Awaitable[str]:
        return cast("Awaitable[str]", self._lines.__anext__())

    async def _next_line(self) -> str:
        """The line iterator's slow path: read ahead, then take the line."""
        await self._raw.fill_for_line()
        try:
            return next(self._wrapper)
        except StopIteration:
            raise StopAsyncIteration from None

    # ---- writing -------------------------------------------------------------------------

    async def write(self, s: str) -> int:
        """Writes ``s``; returns the number of characters written. Buffered: flush() and
        close() write out what is still buffered."""
        n = self._wrapper.write(s)
        if self._raw.queued_bytes >= self._push_at:
            # Line buffered (push_at 1): the line is in the file when write() returns, as
            # with the built-in's.
            await self._raw.push(wait=self._push_at == 1)
        return n

    async def writelines(self, lines: Iterable[str]) -> None:
        """Writes each string of ``lines`` (no line endings are added)."""
        if self._wrapper.closed:
            raise ValueError("I/O operation on closed file.")
        write, raw, push_at = self._wrapper.write, self._raw, self._push_at
        for line in lines:
            write(line)
            if raw.queued_bytes >= push_at:
                await raw.push()
        if push_at == 1 and (raw.queued or raw.sent):
            await raw.push(wait=True)  # line buffered: see write()

    async def flush(self) -> None:
        """Writes out what is buffered, then fsyncs the file."""
        self._wrapper.flush()
        await self._raw.push(wait=True)
        await self._file.flush()

    async def truncate(self, size: Optional[int] = None) -> int:
        """Resizes the file to ``size`` bytes (default: the current position)."""
        result = self._wrapper.truncate(size)
        await self._raw.push(wait=True)
        return result

    # ---- positioning ---------------------------------------------------------------------

    async def tell(self) -> int:
        """The current position, as an opaque number for seek()."""
        return self._wrapper.tell()

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Moves to ``offset``, a value tell() returned, 0, or (with whence=2) the end."""
        await self._raw.fill_for_seek(offset, whence)
        return self._wrapper.seek(offset, whence)

    # ---- closing -------------------------------------------------------------------------

    async def detach(self) -> File:
        """Writes out what is buffered and gives back the binary file underneath, at the
        position the text layer had read or written to (past what it read ahead to decode, as
        with the built-in's). The text file can do nothing more, close() included."""
        wrapper, raw = self._wrapper, self._raw
        wrapper.flush()  # fails as the built-in's once closed or detached
        await raw.push(wait=True)
        # From here on nothing waits until the text file is detached in full.
        buffer = wrapper.detach()
        position = buffer.tell()
        buffer.detach()
        seekable = raw.seekable()
        self._open = False
        self._lines.ready = False
        raw.closed = True  # no more reading ahead for the wrapper's callers
        file = self._file
        file._offset_follows = raw._offset_follows
        file._under_text = False
        await raw.push(wait=True)  # what another task's write() was still sending
        raw.drop()
        if seekable:
            await file.seek(position)
        return file

    async def close(self) -> None:
        """Writes out what is buffered, then closes the file. Closing twice does nothing."""
        if not self._open:
            self._check_attached()
            return
        raw = self._raw
        try:
            try:
                self._wrapper.close()  # buffered text and bytes go into the journal
            finally:
                await raw.push(wait=True)
        finally:
            self._finish_close()

    def _finish_close(self) -> None:
        if not self._open:
            return
        self._open = False
        self._lines.ready = False
        raw = self._raw
        try:
            if not self._wrapper.closed:
                self._wrapper.close()
        finally:
            raw.close_writing_queued()
            # The window's hold on the lines iterator, which holds the wrapper above the window,
            # is a cycle: left in place, the closed file's buffers wait for the cyclic
            # collector, which on the free-threaded build runs seldom enough for them to pile up.
            raw.lines = None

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
