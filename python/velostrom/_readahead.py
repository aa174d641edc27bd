"""Positional transfers, the read-ahead window and argument checks shared by binary and text
files.

read_at() and write_at() are AsyncFile's own: they transfer at a given offset without using or
moving the file's position; read_at() returns a future already done when the bytes are in the
page cache.

ReadAhead holds a window of one file's bytes, [base, base + len(data)), refilled in blocks by
read_at(), with further blocks in flight while a consumer moves through the file sequentially,
so the kernel sees a stream of requests rather than one at a time. Its blocks are often read
at once from the page cache, and awaiting a done future does not give the loop control: a
consumer going through a cached file would hold the loop until the end. So a refill that has
not waited for anything for YIELD_AFTER seconds, or past the due time of one of the loop's
timers (run_until), lets the loop run first. A ReadAhead belongs to one file and is used on
the thread of that file's event loop only; it has no locks.
"""

from __future__ import annotations

import asyncio
import operator
import os
import time
from collections import deque
from typing import Any, Callable, Deque, Tuple

from _velostrom import _RUN_SECONDS, AsyncFile, _run_until

__all__ = ["YIELD_AFTER", "ReadAhead", "check_writable_buffer", "descriptor_seekable", "discard",
           "let_loop_run", "read_at", "read_to_end", "run_until", "size_argument", "write_at",
           "write_rest_at"]

# How long a consumer served from the window (or a writer whose blocks go out without
# waiting) may run without giving the loop control: the budget the native core gives results
# that come back at once.
YIELD_AFTER: float = _RUN_SECONDS


def run_until() -> float:
    """When (time.perf_counter()) a consumer given control now should give it back: after
    YIELD_AFTER, or when the earliest of the running loop's timers falls due if that is sooner
    (but not at once: the loop's turn has a cost of its own), so that the task waiting on that
    timer need not wait for the whole run. The native core decides, by the rule it follows for
    results that come back at once; a loop that does not show its timers keeps the full run."""
    return _run_until(asyncio.get_running_loop())


async def let_loop_run() -> None:
    """Gives the loop control until the timers due by now, and the tasks they wake, have run."""
    # The loop's next turn takes up the timers due by then; a timer set in that turn comes
    # after them, so their tasks run before this one goes on (after sleep(0) alone, this task
    # would run first).
    await asyncio.sleep(0)
    await asyncio.sleep(1e-6)


read_at: Callable[[AsyncFile, int, int], asyncio.Future[bytes]] = AsyncFile.read_at
write_at: Callable[[AsyncFile, int, Any], asyncio.Future[int]] = AsyncFile.write_at


# The sizes the io classes take: those of a C ssize_t.
_SIZE_MIN, _SIZE_MAX = -(1 << 63), (1 << 63) - 1


def size_argument(value: Any, none_ok: bool = True) -> int:
    """A size or hint argument as an int, -1 for None where None is allowed; a wrong type
    raises the TypeError the io classes raise for it, a number no ssize_t holds their
    OverflowError."""
    if value is None and none_ok:
        return -1
    if not none_ok:
        size = operator.index(value)
    else:
        try:
            size = operator.index(value)
        except TypeError:
            raise TypeError(
                f"argument should be integer or None, not '{type(value).__name__}'") from None
    if not _SIZE_MIN <= size <= _SIZE_MAX:
        raise OverflowError(f"cannot fit '{type(value).__name__}' into an index-sized integer")
    return size


def check_writable_buffer(buf: Any) -> None:
    """Raises the built-in readinto()'s TypeError unless ``buf`` is a writable, contiguous
    buffer."""
    try:
        view = memoryview(buf)
    except TypeError:
        view = None
    if view is None or view.readonly or not view.c_contiguous:
        kind = "None" if buf is None else type(buf).__name__
        raise TypeError(f"readinto() argument must be read-write bytes-like object, not {kind}")


def discard(future: asyncio.Future[Any]) -> None:
    """Lets go of a future whose result is no longer wanted, without a warning about an
    exception never retrieved (cancelling one does not stop its operation)."""
    if not future.done():
        future.cancel()
    elif not future.cancelled():
        future.exception()


def leave_descriptor_at(fd: int, offset: int, _lseek: Any = os.lseek) -> None:
    """At the close of a file adopted with closefd=False: moves the caller's descriptor to
    ``offset``, where the built-in's reads and writes would have left it. (Also called while
    the interpreter shuts down, when ``os`` may be None already.)"""
    try:
        _lseek(fd, offset, 0)  # SEEK_SET
    except OSError:
        pass  # the caller closed its descriptor first: the close still goes on


def descriptor_seekable(fd: int) -> bool:
    """Whether ``fd`` has offsets (a pipe or a terminal has none), as io.FileIO answers it."""
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


# The largest block read_to_end() asks for: larger reads are sized by fstat.
_MAX_UNSIZED_BLOCK = 1 << 20


async def read_to_end(file: AsyncFile, offset: int, limit: int = -1) -> bytes:
    """What ``file`` holds from ``offset`` on (at most ``limit`` bytes unless it is negative),
    read in growing blocks until one comes back empty: for a file whose size fstat does not
    tell (st_size 0, as those of /proc have), where read() would find nothing."""
    blocks = []
    block = 1 << 16
    while limit != 0:
        data = await read_at(file, offset, block if limit < 0 else min(block, limit))
        if not data:
            break
        blocks.append(data)
        offset += len(data)
        limit -= len(data) if limit > 0 else 0
        block = min(2 * block, _MAX_UNSIZED_BLOCK)
    return b"".join(blocks)


async def write_rest_at(file: AsyncFile, offset: int, data: Any) -> None:
    """After a write that took only part of its data (a full disk, the file-size limit), writes
    the rest, ``data`` at ``offset``, until it is all in or a write fails: that one raises the
    error, as a buffered built-in file does where velostrom's writes report a short count."""
    view = memoryview(data).cast("B")
    while view:
        n = await write_at(file, offset, view)
        if n <= 0:
            raise OSError("write made no progress")
        offset += n
        view = view[n:]


class ReadAhead:
    """A window of a file's bytes read ahead of its consumer.

    ``data`` holds the bytes at [base, end); ``eof`` says the file ended at ``end`` when they
    were read. ``reads`` are the reads in flight, contiguous from ``end``: (offset, size,
    future). ``depth`` is how many blocks are kept in flight beyond what was asked for: none
    after a jump (random access reads only what it needs), then 1, 2, ... up to MAX_DEPTH as a
    sequential consumer keeps coming back for more. -1 marks a window just (re)started.
    """

    MAX_DEPTH = 4

    __slots__ = ("file", "block", "base", "data", "eof", "reads", "depth", "until")

    def __init__(self, file: AsyncFile, block: int, base: int = 0) -> None:
        self.file = file
        self.block = max(int(block), 1)
        self.base = base
        self.data = bytearray()
        self.eof = False
        self.reads: Deque[Tuple[int, int, asyncio.Future[bytes]]] = deque()
        self.depth = -1
        self.until = time.perf_counter() + YIELD_AFTER  # when fill() next gives the loop control

    @property
    def end(self) -> int:
        return self.base + len(self.data)

    def restart(self, offset: int) -> None:
        """Empties the window and puts it at ``offset``."""
        self.drop_reads()
        self.base = offset
        self.data = bytearray()
        self.eof = False
        self.depth = -1

    def drop_reads(self, _discard: Any = discard) -> None:
        # (Bound as a default: also called while the interpreter shuts down.)
        for _, _, future in self.reads:
            _discard(future)
        self.reads.clear()

    def forget_before(self, offset: int) -> None:
        """Drops what lies more than a block before ``offset`` (kept: a short step back, as a
        text file's seek to a tell() value takes, costs no read). Only once that is at least
        half the window: moving the rest down then costs less than a byte moved per byte
        read."""
        drop = offset - self.block - self.base
        if drop >= max(self.block, len(self.data) >> 1):
            del self.data[:drop]
            self.base += drop

    def collect(self) -> bool:
        """Appends the reads at the head of ``reads`` that are done; raises the first one's
        error. Returns whether the window grew or reached the end of the file."""
        grew = False
        while self.reads and self.reads[0][2].done():
            offset, size, future = self.reads.popleft()
            if future.cancelled() or offset != self.end:
                # Cancelled along with a task that awaited it, or left over from before the
                # window changed: read again from the window's end.
                self.drop_reads()
                break
            try:
                chunk = future.result()
            except BaseException:
                self.drop_reads()
                raise
            self.data += chunk
            grew = True
            if len(chunk) < size:
                self.eof = True
                self.drop_reads()
                break
        return grew

    def _issue(self, upto: int) -> None:
        """Starts reads so that, with those in flight, the window will reach ``upto``, and keeps
        ``depth`` blocks in flight beyond that."""
        reads, block = self.reads, self.block
        start = reads[-1][0] + reads[-1][1] if reads else self.end
        wanted = upto - start
        if wanted > block * max(self.depth, 1):
            # A large need (read all, a long line) takes one request, not many blocks.
            size = -(-wanted // block) * block
            reads.append((start, size, read_at(self.file, start, size)))
            start += size
        while start < upto or len(reads) < self.depth:
            reads.append((start, block, read_at(self.file, start, block)))
            start += block

    async def fill(self, upto: int) -> None:
        """Grows the window until it reaches ``upto`` or the end of the file."""
        if self.eof or self.end >= upto:
            return
        self.depth = 0 if self.depth < 0 else min(max(self.depth * 2, 1), self.MAX_DEPTH)
        clock = time.perf_counter
        if clock() >= self.until:
            await let_loop_run()
            self.until = run_until()
        while not self.eof and self.end < upto:
            if self.collect():
                continue
            if not self.reads or self.reads[-1][0] + self.reads[-1][1] < upto:
                self._issue(upto)
            head = self.reads[0][2]
            if not head.done():
                # wait() neither cancels the read when this task is cancelled nor raises its
                # error; collect() takes the outcome.
                await asyncio.wait((head,))
                self.until = run_until()
        if not self.eof and self.depth > 0:
            self._issue(self.end)
