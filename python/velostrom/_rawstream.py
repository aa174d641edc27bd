"""RawStream: the raw stream under a TextFile's buffered layer, over a window and a journal.

The buffered classes of io (BufferedReader, BufferedWriter, BufferedRandom) call a raw stream
synchronously: readinto(), write(), seek(), truncate(). A RawStream answers them without, in
the normal course, touching the disk itself:

- reads come from a read-ahead window of the file's bytes (``ahead``, a ReadAhead) that the
  TextFile has filled beforehand with cover(); should a read ask for bytes the window does not
  hold (an exotic codec, a file growing meanwhile), it reads them synchronously, counted in
  ``sync_reads``, and lays over them what the journal has still to write;
- writes and truncations go into the write journal (``journal``, a WriteJournal), which the
  TextFile sends, and into the window, so that reads see them at once;
- after each move of the raw position it updates the line scan (``scan``, a LineScan), which
  tells the native line iterator whether the next line can be taken without reading.

Offsets are file offsets; ``_pos`` is the raw position the buffered layer sees. The stream
owns its window, its journal and its scan; the File below belongs to the TextFile. Used from
the thread of the file's event loop only, no locks. Not an io.RawIOBase: the wrapper asks its
buffer whether it is closed, and the buffer its raw stream, at every line, and a slot answers
that faster than io.RawIOBase's property. What a TextFile dropped unclosed runs from its
finaliser (write(), truncate(), close_writing_queued()) may run while the interpreter shuts
down, when module globals are None: what it uses is bound as default arguments.
"""

from __future__ import annotations

import operator
import os
import time
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple

from ._journal import WriteJournal
from ._linescan import LineScan
from ._readahead import ReadAhead, descriptor_seekable, leave_descriptor_at, let_loop_run, \
    run_until

if TYPE_CHECKING:
    from ._file import File

__all__ = ["RawStream"]


class RawStream:
    """The raw stream of a TextFile (see the module's description), with the methods the
    buffered classes of io call on a raw stream."""

    __slots__ = ("closed", "_file", "_fd", "_name", "_rawmode", "_readable", "_writable",
                 "_append", "_pos", "block", "ahead", "scan", "journal", "sync_reads",
                 "offset_follows")

    def __init__(self, file: File, name: Any, rawmode: str, readable: bool, writable: bool,
                 append: bool, block: int, position: int, offset_follows: bool) -> None:
        self.closed = False
        # A descriptor adopted with closefd=False is left where the built-in's raw file would
        # have left it: at the raw position, past what was written or read ahead.
        self.offset_follows = offset_follows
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
        self.scan = LineScan(position)
        self.journal = WriteJournal(file, append)
        self.sync_reads = 0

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
        self.scan.update(position, self.ahead)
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
            self.scan.update(self._pos, ahead)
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
        self.journal.record_write(offset, data)
        self._patch_write(offset, data)
        self._pos = offset + n
        self.scan.update(self._pos, self.ahead)
        return n

    def truncate(self, size: Optional[int] = None) -> int:
        size = self._pos if size is None else operator.index(size)
        if size < 0:
            raise OSError(22, "Invalid argument")
        self.journal.record_truncate(size)
        self._patch_truncate(size)
        self.scan.update(self._pos, self.ahead)
        return size

    # ---- what the file will hold once the journal is in it ---------------------------------

    def size(self, _fstat: Any = os.fstat) -> int:
        """The file's size once every journalled operation is done."""
        return self.journal.size_after(_fstat(self._fd).st_size)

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
        self.scan.restart(base)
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
        self.scan.restart(ahead.base)

    def _read_now(self, buffer: Any) -> int:
        """Reads synchronously what the window does not hold (see the module's description),
        then lays the journal over it, as the file will be once the journal is in it."""
        self.ahead.collect()
        ahead = self.ahead
        start = self._pos - ahead.base
        if start >= 0 and start + len(buffer) <= len(ahead.data):
            return self.readinto(buffer)
        self.sync_reads += 1
        position, wanted = self._pos, len(buffer)
        view = bytearray(os.pread(self._fd, wanted, position))
        self.journal.lay_over(view, position, wanted)
        n = len(view)
        buffer[:n] = view
        self._pos = position + n
        self.scan.update(self._pos, ahead)
        return n

    # ---- filling the window (asynchronous, for the TextFile) -------------------------------

    def can_read(self) -> bool:
        return self._readable and not self.closed

    def window_end(self) -> int:
        """Where the bytes the window holds end."""
        return self.ahead.end

    def window_at_eof(self) -> bool:
        """Whether the window reaches the end of the file."""
        return self.ahead.eof

    async def cover(self, start: int, upto: int) -> None:
        """Makes the window hold [start, upto), or [start, end of file); at least one byte
        past ``start``, so that a window at the end of the file knows it is."""
        journal = self.journal
        if journal.queued or journal.sent:
            await journal.push(wait=True)  # reads must see the writes before them
        ahead = self.ahead
        if not ahead.base <= start <= ahead.end:
            ahead.restart(start)
            self.scan.restart(start)
        else:
            ahead.forget_before(start)
        await ahead.fill(max(upto, start + 1))
        self.scan.scan(ahead)
        self.scan.update(self._pos, ahead)

    async def yield_if_due(self) -> None:
        """Once what was read from the window has held the loop for its run: lets the loop
        run first, then starts a new run."""
        ahead = self.ahead
        if time.perf_counter() >= ahead.until:
            await let_loop_run()
            ahead.until = run_until()
            self.scan.update(self._pos, ahead)

    def serve_lines(self, wrapper: Any, refill: Callable[[], Any]) -> Any:
        """The native iterator of ``wrapper``'s lines, whose readiness the scan keeps."""
        return self.scan.serve(wrapper, refill)

    def watch_lines(self, ends: Tuple[bytes, ...], margin: int) -> None:
        """Starts (or, with other line endings, restarts) the line scan."""
        self.scan.watch(ends, margin, self.ahead, self._pos)

    def stop_lines(self) -> None:
        """Sends every later line down the iterator's slow path (closing, detaching)."""
        self.scan.stop()

    # ---- letting go ------------------------------------------------------------------------

    def drop(self) -> None:
        """Lets go of reads and writes in flight (at close)."""
        self.ahead.drop_reads()
        self.journal.drop()

    def close_writing_queued(self, _leave_descriptor_at: Any = leave_descriptor_at) -> None:
        """Closes the file when the journal could not be sent: see
        WriteJournal.close_writing_queued()."""
        self.ahead.drop_reads()

        def close_file() -> None:
            if self.offset_follows:
                _leave_descriptor_at(self._fd, self._pos)
            self._file._close_impl()

        self.journal.close_writing_queued(self._fd, close_file)
