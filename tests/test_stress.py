"""Several threads, each running its own event loop, hammer shared and private files with
unawaited operations; every byte must land exactly once where its range said.

The shared files are bound to a "home" loop running in its own thread, so their operations
are submitted from many threads at once while their completions all go to one loop.
"""

import asyncio
import struct
import threading

import pytest

import _velostrom
from conftest import gather, new_loop, payload

THREADS = 4
OPS = 300
CHUNK = 4096
OWN_SIZES = [1, 700, 4096, 65536, 65537, 9000]


def tagged_chunk(tid, seq):
    """CHUNK bytes that name their writer: (thread, sequence) repeated."""
    return struct.pack(">II", tid, seq) * (CHUNK // 8)


def own_chunk(tid, seq):
    size = OWN_SIZES[seq % len(OWN_SIZES)]
    return payload(size, seed=tid * 100_000 + seq)


def offset_content(total):
    """Every 8-byte word holds its own offset, so any aligned slice tells where it came from."""
    return struct.pack(f">{total // 8}Q", *range(0, total, 8))


class HomeLoop:
    def __init__(self):
        self.loop = new_loop()
        self.thread = threading.Thread(target=self.loop.run_forever)
        self.thread.start()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    async def wait_from_other_loop(self, futures, timeout=30):
        async def collect():
            return await asyncio.wait_for(asyncio.gather(*futures), timeout)

        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(collect(), self.loop))

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


@pytest.mark.parametrize("cleanup_midway", [False, True], ids=["plain", "cleanup_midway"])
def test_threads_with_own_loops(cleanup_midway, tmp_path):
    total = THREADS * OPS * CHUNK
    shared_out_path = tmp_path / "shared_out"
    shared_in_path = tmp_path / "shared_in"
    shared_in_path.write_bytes(offset_content(total))
    own_paths = [tmp_path / f"own{i}" for i in range(THREADS)]

    home = HomeLoop()
    shared_out = _velostrom.AsyncFile(str(shared_out_path), "w+b")
    shared_in = _velostrom.AsyncFile(str(shared_in_path), "rb")

    async def bind():
        await shared_out.tell()
        await shared_in.tell()

    start = threading.Barrier(THREADS)
    issued = threading.Barrier(THREADS + 1)
    results = [None] * THREADS
    errors = []

    def worker(tid):
        async def body():
            own = _velostrom.AsyncFile(str(own_paths[tid]), "w+b")
            await own.tell()
            start.wait(30)
            writes, reads, own_writes = [], [], []
            for seq in range(OPS):
                writes.append(shared_out.write(tagged_chunk(tid, seq)))
                reads.append(shared_in.read(CHUNK))
                own_writes.append(own.write(own_chunk(tid, seq)))
            if cleanup_midway:
                issued.wait(30)
            own_counts = await gather(own_writes, timeout=30)
            shared = await home.wait_from_other_loop(writes + reads)
            own_reads = None
            if not cleanup_midway:
                await own.seek(0)
                sizes = [len(own_chunk(tid, seq)) for seq in range(OPS)]
                own_reads = await gather([own.read(n) for n in sizes], timeout=30)
            own._close_impl()
            return own_counts, shared[:OPS], shared[OPS:], own_reads

        loop = new_loop()
        try:
            results[tid] = loop.run_until_complete(asyncio.wait_for(body(), 60))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
            if cleanup_midway:
                issued.abort()
        finally:
            loop.close()

    try:
        home.call(bind())
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
        for t in threads:
            t.start()
        if cleanup_midway:
            issued.wait(30)
            # Operations are in flight on every loop's ring, or queued on the workers.
            _velostrom.cleanup()
        for t in threads:
            t.join(90)
        assert not any(t.is_alive() for t in threads)
    finally:
        home.stop()
    assert not errors, errors

    # Private files: writes landed in issue order, reads came back in issue order.
    for tid, (own_counts, _, _, own_reads) in enumerate(results):
        expected = [own_chunk(tid, seq) for seq in range(OPS)]
        assert own_counts == [len(c) for c in expected]
        assert own_paths[tid].read_bytes() == b"".join(expected)
        if own_reads is not None:
            assert own_reads == expected

    # Shared output: every chunk intact, each written exactly once, in increasing offsets
    # per writer.
    data = shared_out_path.read_bytes()
    assert len(data) == total
    where = {}
    for offset in range(0, total, CHUNK):
        tid, seq = struct.unpack(">II", data[offset:offset + 8])
        assert data[offset:offset + CHUNK] == tagged_chunk(tid, seq), offset
        assert (tid, seq) not in where
        where[(tid, seq)] = offset
    assert set(where) == {(t, s) for t in range(THREADS) for s in range(OPS)}
    for tid in range(THREADS):
        offsets = [where[(tid, seq)] for seq in range(OPS)]
        assert offsets == sorted(offsets)
        assert results[tid][1] == [CHUNK] * OPS

    # Shared input: the reads of all threads cover the file exactly once.
    content = shared_in_path.read_bytes()
    seen = []
    for tid in range(THREADS):
        offsets = []
        for block in results[tid][2]:
            assert len(block) == CHUNK
            (offset,) = struct.unpack(">Q", block[:8])
            assert offset % CHUNK == 0
            assert block == content[offset:offset + CHUNK]
            offsets.append(offset)
        assert offsets == sorted(offsets)
        seen.extend(offsets)
    assert sorted(seen) == list(range(0, total, CHUNK))

    shared_out._close_impl()
    shared_in._close_impl()


@pytest.mark.parametrize("loops", [1, THREADS], ids=["one_loop", "loops_in_threads"])
def test_awaiting_one_large_write_at_a_time(loops, tmp_path):
    # Transfers above 1 MiB go to the worker pool on both backends. A loop that waits for one
    # before issuing the next hands the pool a trickle of operations, which a worker that has
    # just gone idle may take without being woken, while other loops' operations wake sleeping
    # workers: none may be left in the queue unnoticed (the await would time out), and every
    # byte must land.
    size, writes = (1 << 20) + 4096, 40
    paths = [tmp_path / f"large{i}" for i in range(loops)]
    errors = []

    def worker(tid):
        # Made beforehand: the next write must follow the last one's result closely.
        blocks = [payload(size, seed=tid * 1000 + seq) for seq in range(writes)]

        async def body():
            f = _velostrom.AsyncFile(str(paths[tid]), "w+b")
            for block in blocks:
                assert await asyncio.wait_for(f.write(block), 10) == size
            f._close_impl()

        loop = new_loop()
        try:
            loop.run_until_complete(body())
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)
        finally:
            loop.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(loops)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    for tid, path in enumerate(paths):
        assert path.read_bytes() == b"".join(payload(size, seed=tid * 1000 + seq) for seq in range(writes))
