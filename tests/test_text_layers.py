"""The layers under a text file on their own: the write journal against a file whose writes
land in an order the test chooses, and the line scan against a search of the whole window.
What they catch: a write overtaking an earlier one it overlaps (or, in append mode, any
earlier one), a failed or short write whose data is lost, a read that does not see what is
still journalled, and a line ending the incremental scan misses or invents."""

import asyncio
import errno
import random
import types

import pytest

from velostrom import _journal
from velostrom._journal import WriteJournal
from velostrom._linescan import LineScan, line_ends
from conftest import failure_of, run


class Disk:
    """Stands for a file under a journal: each write or truncation is held in flight until the
    test lands it, in any order, the way the kernel may finish requests sent together."""

    def __init__(self, content=b"", append=False):
        self.content = bytearray(content)
        self.append = append
        self.in_flight = []  # (future, apply, offset)
        self.sent = []  # offsets, in the order they were sent
        self.most_in_flight = 0

    def _send(self, offset, apply):
        future = asyncio.get_running_loop().create_future()
        self.in_flight.append((future, apply, offset))
        self.sent.append(offset)
        self.most_in_flight = max(self.most_in_flight, len(self.in_flight))
        return future

    def write_at(self, offset, data):
        data = bytes(data)  # as the native call copies it

        def apply(n):
            at = len(self.content) if self.append else offset
            if len(self.content) < at:
                self.content += bytes(at - len(self.content))
            self.content[at:at + n] = data[:n]
            return n
        return self._send(offset, lambda n=None: apply(len(data) if n is None else n))

    def truncate(self, size):
        def apply(n=None):
            del self.content[size:]
            self.content += bytes(size - len(self.content))
        return self._send(size, apply)

    def land(self, index=0, count=None, error=None):
        """Finishes the operation at ``index``: in full, with ``count`` bytes, or failed."""
        future, apply, _ = self.in_flight.pop(index)
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(apply() if count is None else apply(count))

    async def land_all(self, rng, until):
        """Lands what is in flight in a random order until ``until`` is done."""
        while not until.done():
            if self.in_flight:
                self.land(rng.randrange(len(self.in_flight)))
            await asyncio.sleep(0)  # a turn of the loop for the journal's task


async def push(journal, disk, rng, wait=True):
    """journal.push(), with what it sends landed meanwhile in a random order."""
    pushing = asyncio.ensure_future(journal.push(wait=wait))
    await asyncio.gather(pushing, disk.land_all(rng, pushing))


async def journal_with(disk, sent, queued):
    """A journal with the write ``sent`` (offset, data) in flight and ``queued`` behind it."""
    journal = WriteJournal(disk, append=False)
    journal.record_write(*sent)
    await journal.push()
    journal.record_write(*queued)
    return journal


@pytest.fixture(autouse=True)
def journal_writes_to_disk(monkeypatch):
    monkeypatch.setattr(_journal, "write_at", lambda disk, offset, data: disk.write_at(offset, data))


def apply_sequentially(content, ops, append):
    content = bytearray(content)
    for kind, offset, data in ops:
        if kind == "truncate":
            del content[offset:]
            content += bytes(offset - len(content))
        else:
            at = len(content) if append else offset
            content += bytes(max(at - len(content), 0))
            content[at:at + len(data)] = data
    return content


def random_ops(rng, count, size):
    ops = []
    for _ in range(count):
        if rng.random() < 0.15:
            ops.append(("truncate", rng.randrange(size), None))
        else:
            ops.append(("write", rng.randrange(size), rng.randbytes(rng.randrange(1, 40))))
    return ops


@pytest.mark.parametrize("append", [False, True], ids=["positional", "append"])
@pytest.mark.parametrize("seed", range(40))
def test_the_file_ends_as_if_the_operations_ran_one_by_one(seed, append):
    rng = random.Random(seed)
    base = rng.randbytes(rng.randrange(300))
    ops = random_ops(rng, 60, 300)

    async def main():
        disk = Disk(base, append)
        journal = WriteJournal(disk, append)
        for kind, offset, data in ops:
            if kind == "truncate":
                journal.record_truncate(offset)
            else:
                journal.record_write(offset, data)
            if rng.random() < 0.3:
                await push(journal, disk, rng, wait=False)
        await push(journal, disk, rng)
        assert not journal.pending() and journal.queued_bytes == 0
        return disk

    disk = run(main())
    assert disk.content == apply_sequentially(base, ops, append)
    if append:  # the kernel places appends in the order they arrive: one at a time
        assert disk.most_in_flight == 1


def test_a_failed_write_stays_first_in_line_and_fails_each_push_until_it_goes_in():
    async def main():
        disk = Disk()
        journal = await journal_with(disk, (0, b"first"), (2, b"AFTER"))  # must not overtake
        disk.land(error=OSError(errno.ENOSPC, "No space left on device"))
        failure = await failure_of(journal.push(wait=True))
        assert isinstance(failure, OSError) and failure.errno == errno.ENOSPC
        assert [op[0] for op in journal.queued] == [0, 2] and disk.sent == [0]

        pushing = asyncio.ensure_future(journal.push(wait=True))
        while not disk.in_flight:
            await asyncio.sleep(0)  # a turn of the loop for the push
        assert disk.sent == [0, 0] and len(disk.in_flight) == 1  # again, first, alone
        disk.land(error=OSError(errno.ENOSPC, "No space left on device"))
        failure = await failure_of(pushing)
        assert isinstance(failure, OSError) and failure.errno == errno.ENOSPC
        assert [op[0] for op in journal.queued] == [0, 2]

        await push(journal, disk, random.Random(1))
        assert disk.sent == [0, 0, 0, 2]
        return disk

    assert run(main()).content == b"fiAFTER"


def test_the_rest_of_a_short_write_goes_out_before_what_came_after():
    async def main():
        disk = Disk()
        journal = await journal_with(disk, (0, b"abcdefgh"), (100, b"zz"))
        disk.land(count=3)  # the kernel took three bytes
        await push(journal, disk, random.Random(2))
        assert disk.sent == [0, 3, 100]

        journal.record_write(200, b"stuck")
        await journal.push()
        disk.land(count=0)  # nothing taken: raised, the data kept
        failure = await failure_of(journal.push(wait=True))
        assert str(failure) == "write made no progress"
        assert [(op[0], bytes(op[1])) for op in journal.queued] == [(200, b"stuck")]
        return disk

    disk = run(main())
    assert disk.content[:8] == b"abcdefgh" and disk.content[100:102] == b"zz"


@pytest.mark.parametrize("seed", range(200))
def test_a_read_sees_what_is_still_journalled(seed):
    rng = random.Random(seed)
    base = rng.randbytes(rng.randrange(300))
    ops = random_ops(rng, rng.randrange(1, 12), 400)
    journal = WriteJournal(Disk(), append=False)
    for kind, offset, data in ops:
        if kind == "truncate":
            journal.record_truncate(offset)
        else:
            journal.record_write(offset, data)
    expected = apply_sequentially(base, ops, append=False)
    assert journal.size_after(len(base)) == len(expected)
    for _ in range(10):
        position, wanted = rng.randrange(450), rng.randrange(1, 120)
        view = bytearray(base[position:position + wanted])  # what a read finds on disk now
        journal.lay_over(view, position, wanted)
        assert view == expected[position:position + wanted]


@pytest.mark.parametrize("encoding, newline", [("utf-8", None), ("utf-16", None),
                                               ("utf-32", ""), ("utf-8", "\r\n")])
@pytest.mark.parametrize("seed", range(25))
def test_the_line_scan_finds_the_last_ending_a_line_may_be_taken_to(encoding, newline, seed):
    rng = random.Random(seed)
    pieces = ["ab", "\n", "\r", "\r\n", "é", "x" * 30]
    text = "".join(rng.choice(pieces) for _ in range(300))
    data = text.encode(encoding)
    ends = line_ends(encoding, newline)
    margin = rng.choice([0, 3, 17])
    base = rng.randrange(50)
    window = types.SimpleNamespace(base=base, data=bytearray(), eof=False, until=0.0)
    scan = LineScan(base)
    scan.watch(ends, margin, window, base)
    held = 0
    while held < len(data):  # the window grows by reads of any size
        held = min(len(data), held + rng.randrange(1, 40))
        window.data = bytearray(data[:held])
        scan.scan(window)
        limit = held - margin
        best = max((window.data.rfind(end, 0, max(limit, 0)) for end in ends), default=-1)
        assert scan.safe == (base + best if best >= 0 else -1), (held, scan.safe, best)
