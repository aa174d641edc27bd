"""WriteJournal: writes and truncations on their way to one file, in the order they were made.

A journal holds what a writer has handed over but the file may not hold yet: operations
``queued`` (not sent, in order) and operations ``sent`` (in flight, in order, each with its
future). A text file's raw stream records into one and its TextFile sends it; a binary
File.writelines() hands it the blocks it has sent itself and lets it see them through. What it
guarantees:

- Order. The file ends as if every operation had been done one after the other in the order
  it was recorded. Writes to ranges apart go out together (at most MAX_WRITES_IN_FLIGHT of
  those push() sends); a write over a range still being written, a truncation, whatever comes
  after a truncation, and, in append mode (``append``), every write wait for what was sent
  before them: the kernel places the writes of an O_APPEND descriptor at the end, in the order
  they arrive.
- Failures kept. A write that fails goes back to the head of the queue, ahead of what was
  queued after it, with its data; the push that finds the failure raises it, and the next
  push (a flush, the close) sends the write again and raises again while it fails, as the
  built-in's buffered files keep what they could not write. A truncation that fails is raised
  once and not tried again.
- Short writes. When the kernel takes part of a write (a full disk, the file-size limit), the
  rest goes back to the head of the queue and out first on the next round; a write that took
  nothing raises OSError("write made no progress"), keeping the data.
- Closing. close_writing_queued() is the last resort when a close could not send it all: the
  writes in flight are let go of and waited for by the close itself, then what is still
  queued is written synchronously, so that a queued write never overtakes one sent before it.

The journal owns the data of each write (a copy) until the write is known to be in the file.
It is used from the thread of the file's event loop only and has no locks; several tasks of
that loop may push at once (each sends only the head of the queue). record_write(), drop()
and close_writing_queued() also run from the finaliser of a text file dropped unclosed, which
may come while the interpreter shuts down, when module globals are None: what they use is
bound as default arguments or is a builtin.
"""

from __future__ import annotations

import asyncio
import os
import time
from collections import deque
from typing import TYPE_CHECKING, Any, Callable, Deque, Generator, List, Optional, Tuple

from ._readahead import YIELD_AFTER, discard, let_loop_run, run_until, write_at

if TYPE_CHECKING:
    from ._file import File

__all__ = ["WriteJournal"]

# One operation: a write [offset, data] or a truncation [size, None]. A list: a write queued
# last grows in place when the next one continues it.
Op = List[Any]


class WriteJournal:
    """The writes and truncations on their way to ``file`` (see the module's description).

    ``queued_bytes`` counts the bytes of the queued writes: a writer pushes once it reaches
    its block. ``until`` is when push() next lets the loop run first: blocks often go out
    without waiting for anything, and a writer would otherwise hold the loop.
    """

    # Sent writes kept in flight at most by push() before it waits for the oldest.
    MAX_WRITES_IN_FLIGHT = 4

    __slots__ = ("file", "append", "queued", "queued_bytes", "sent", "until")

    def __init__(self, file: File, append: bool) -> None:
        self.file = file
        self.append = append
        self.queued: Deque[Op] = deque()
        self.queued_bytes = 0
        self.sent: Deque[Tuple[Op, asyncio.Future[Any]]] = deque()
        self.until = time.perf_counter() + YIELD_AFTER

    # ---- recording (synchronous) -----------------------------------------------------------

    def record_write(self, offset: int, data: Any) -> None:
        """Queues a write of ``data`` (copied: a view may be valid during the call only)."""
        queued = self.queued
        last = queued[-1] if queued else None
        if last is not None and last[1] is not None and last[0] + len(last[1]) == offset:
            last[1] += data  # continues the last queued write: one write_at for both
        else:
            queued.append([offset, bytearray(data)])
        self.queued_bytes += len(data)

    def record_truncate(self, size: int) -> None:
        self.queued.append([size, None])

    def record_sent(self, offset: int, data: Any, future: asyncio.Future[Any]) -> None:
        """Takes over a write its caller has sent itself (``future`` gives the count written):
        push() sees it through, failures and short counts as for the writes it sends."""
        self.sent.append(([offset, data], future))

    def pending(self) -> bool:
        """Whether anything is queued or in flight."""
        return bool(self.queued or self.sent)

    # ---- what the file will hold once the journal is in it ---------------------------------

    def ops(self) -> Generator[Op, None, None]:
        """Every operation not known to be done, in order."""
        for op, _ in self.sent:
            yield op
        yield from self.queued

    def size_after(self, size: int) -> int:
        """The size of a file now ``size`` bytes long once every operation is done."""
        for offset, data in self.ops():
            size = offset if data is None else max(size, offset + len(data))
        return size

    def lay_over(self, view: bytearray, position: int, wanted: int) -> None:
        """Brings ``view``, what a read of ``wanted`` bytes at ``position`` found in the file
        now, in line with what that read will find once every operation is done."""
        at_end = len(view) < wanted
        for offset, data in self.ops():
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

    # ---- sending (the loop's thread, asynchronously) ---------------------------------------

    def _reap(self) -> None:
        """Takes the sent operations that finished; raises the first failure. A write that
        failed, or went out short, is queued again, ahead of what was queued after it."""
        error: Optional[BaseException] = None
        sent = self.sent
        again: List[Op] = []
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
        """Sends the queued operations in order (see the module's description). With
        ``wait``, returns once all are done. Raises the first failure."""
        if time.perf_counter() >= self.until:
            await let_loop_run()
            self.until = run_until()
        self._reap()
        queued, sent = self.queued, self.sent
        while queued:
            op = queued[0]
            offset, data = op
            if sent and (data is None or self.append or any(
                    s[0][1] is None or (offset < s[0][0] + len(s[0][1])
                                        and s[0][0] < offset + len(data)) for s in sent)):
                await self._drain()
                continue
            queued.popleft()
            if data is None:
                sent.append((op, self.file.truncate(offset)))
                continue
            self.queued_bytes -= len(data)
            sent.append((op, write_at(self.file, offset, data)))  # copied by the call
            if len(sent) > self.MAX_WRITES_IN_FLIGHT:
                await asyncio.wait([sent[0][1]])
                self._reap()
        if wait:
            await self._drain()
            if queued:  # a write that went out short put its rest back
                await self.push(wait=True)

    # ---- letting go (synchronous; also from a finaliser) -----------------------------------

    def drop(self, _discard: Any = discard) -> None:
        """Lets go of the operations in flight (their outcome is no longer wanted)."""
        for _, future in self.sent:
            _discard(future)
        self.sent.clear()

    def close_writing_queued(self, fd: int, close: Callable[[], None], _dup: Any = os.dup,
                             _close: Any = os.close) -> None:
        """Last resort when a close could not send the journal: lets go of what is in flight,
        runs ``close`` (which closes the file ``fd`` belongs to and so waits for the writes in
        flight), then writes what is still queued, synchronously, through a copy of ``fd``: a
        queued write must not overtake one sent before it (in append mode the kernel places
        them in the order they come)."""
        copy = -1
        if self.queued:
            try:
                copy = _dup(fd)
            except OSError:
                pass  # no descriptor left: written before the close, the order is not kept
        try:
            if copy < 0:
                self._write_queued(fd)
        finally:
            self.drop()
            try:
                close()
            finally:
                if copy >= 0:
                    try:
                        self._write_queued(copy)
                    finally:
                        _close(copy)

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
