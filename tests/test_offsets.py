"""read_at, readinto_at and write_at: one call per random access, neither using nor moving the
file's position; and the two paths every transfer may take (done at once from the page cache,
or handed to the ring or the pool) giving the same bytes and positions."""

import asyncio
import ctypes
import errno
import json
import os

import pytest

import _velostrom
from conftest import COLD_SIZE, cold_file_data, failure_of, gather, payload, run, run_python

DATA = payload(300_000, seed=21)


@pytest.fixture
def data_file(make_file):
    path = make_file(DATA)
    f = _velostrom.AsyncFile(path, "r+b")
    yield f, path
    f._close_impl()


@pytest.mark.parametrize("offset,size,expected", [
    (0, 10, DATA[:10]),
    (1000, 70_000, DATA[1000:71_000]),
    (len(DATA) - 5, 100, DATA[-5:]),          # short only at the end of the file
    (len(DATA), 10, b""),
    (len(DATA) + 10**6, 10, b""),
    (123, -1, DATA[123:]),                    # a negative size reads to the end
    (0, 2 << 20, DATA),                       # larger than is tried at once
])
def test_read_at(offset, size, expected, data_file):
    f, _ = data_file

    async def main():
        await f.seek(7)
        got = await f.read_at(offset, size)
        return got, await f.tell()

    assert run(main()) == (expected, 7)


@pytest.mark.parametrize("offset,size", [(0, 10), (299_990, 50), (5, 200_000), (400_000, 8)])
def test_readinto_at(offset, size, data_file):
    f, _ = data_file
    buf = bytearray(b"\xee" * size)

    async def main():
        n = await f.readinto_at(offset, buf)
        return n, await f.tell()

    n, pos = run(main())
    expected = DATA[offset:offset + size]
    assert (n, pos) == (len(expected), 0)
    assert buf[:n] == expected and buf[n:] == b"\xee" * (size - n)


def test_write_at_leaves_the_position_and_lands_where_asked(data_file):
    f, path = data_file

    async def main():
        await f.seek(50)
        counts = await gather([f.write_at(10, b"abc"), f.write_at(len(DATA) + 5, b"tail"),
                               f.write_at(1000, bytearray(b"mutable")),
                               f.write_at(2000, memoryview(b"view"))])
        return counts, await f.tell()

    assert run(main()) == ([3, 4, 7, 4], 50)
    data = open(path, "rb").read()
    assert data[10:13] == b"abc" and data[1000:1007] == b"mutable" and data[2000:2004] == b"view"
    assert data[len(DATA):] == b"\0" * 5 + b"tail"


def test_write_at_copies_a_mutable_buffer_at_the_call(data_file):
    f, path = data_file
    buf = bytearray(b"first")

    async def main():
        fut = f.write_at(0, buf)
        buf[:] = b"later"  # the caller may reuse its buffer once write_at returned
        return await fut

    assert run(main()) == 5
    assert open(path, "rb").read(5) == b"first"


@pytest.mark.parametrize("call", [
    lambda f: f.read_at(-1, 10),
    lambda f: f.readinto_at(-1, bytearray(4)),
    lambda f: f.write_at(-1, b"x"),
    lambda f: f.write_at(2**63 - 2, b"xyz"),   # would end past 2^63 - 1
], ids=["read_at", "readinto_at", "write_at", "write_at_end"])
def test_offsets_the_kernel_refuses(call, data_file):
    f, path = data_file

    async def main():
        return await failure_of(call(f))

    exc = run(main())
    assert type(exc) is ValueError and exc.args == (errno.EINVAL, "I/O operation failed")
    assert open(path, "rb").read() == DATA


def test_closed_file_and_no_loop(data_file):
    f, _ = data_file
    with pytest.raises(ValueError, match="No running event loop"):
        f.read_at(0, 1)

    async def main():
        f._close_impl()
        return [await failure_of(op) for op in
                (f.read_at(0, 1), f.readinto_at(0, bytearray(1)), f.write_at(0, b"x"))]

    for exc in run(main()):
        assert type(exc) is ValueError and exc.args == ("I/O operation on closed file.",)


def test_readinto_at_needs_a_writable_buffer(data_file):
    f, _ = data_file

    async def main():
        return await failure_of(f.readinto_at(0, b"read-only"))

    exc = run(main())
    assert type(exc) is ValueError and exc.args == ("readinto() requires a writable buffer",)


# ---- the two paths ----------------------------------------------------------------------------

def page_cache_state(cold_file, state):
    """The 128 MiB cold file, all in the page cache, none of it, or only every other 64 KiB."""
    path, size = cold_file()
    if state == "cached":
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass
    elif state == "partly":
        fd = os.open(path, os.O_RDONLY)
        for offset in range(0, 4 << 20, 128 << 10):
            os.pread(fd, 64 << 10, offset)
        os.close(fd)
    return path, size


@pytest.mark.parametrize("state", ["cached", "uncached", "partly"])
@pytest.mark.parametrize("offset,size", [
    (0, 4096), (12_345, 200_000), (60 << 10, 16 << 10),   # across a cached/uncached border
    (COLD_SIZE - 100, 4096),                              # at the end
    (COLD_SIZE + 5, 10),                                  # past the end
    (1 << 20, 3 << 20),                                   # more than is tried at once
])
def test_fast_and_slow_paths_agree(state, offset, size, cold_file):
    path, total = page_cache_state(cold_file, state)
    expected = cold_file_data(offset, max(0, min(size, total - offset)))
    f = _velostrom.AsyncFile(path, "rb")

    async def main():
        await f.seek(offset)
        by_read = await f.read(size)
        after_read = await f.tell()
        by_read_at = await f.read_at(offset, size)
        buf = bytearray(size)
        n = await f.readinto_at(offset, buf)
        await f.seek(offset)
        buf2 = bytearray(size)
        m = await f.readinto(buf2)
        return by_read, after_read, by_read_at, bytes(buf[:n]), bytes(buf2[:m]), await f.tell()

    by_read, after_read, by_read_at, into_at, into, after_into = run(main(), timeout=30)
    f._close_impl()
    end = offset + len(expected)
    assert (by_read, by_read_at, into_at, into) == (expected,) * 4
    assert (after_read, after_into) == (max(end, offset),) * 2


# Run in a child, so that cachestat(2) can be taken away from it.
COLD_THEN_CACHED = """
import asyncio, json, random, sys
sys.path.insert(0, "tests")
import _velostrom
from conftest import cold_file_data, gather, run

path, size = {path!r}, {size}
rng = random.Random(5)
offsets = [rng.randrange(size // 4096) * 4096 for _ in range(256)]
f = _velostrom.AsyncFile(path, "rb")

async def main():
    got = []
    for i in range(0, len(offsets), 16):
        got += await gather([f.read_at(o, 4096) for o in offsets[i:i + 16]], timeout=30)
    with open(path, "rb") as whole:
        while whole.read(1 << 22):
            pass
    done_at_call = []
    for o in offsets[:128]:
        future = f.read_at(o, 4096)
        done_at_call.append(future.done())
        await asyncio.wait_for(future, 10)
        await asyncio.sleep(0)  # a loop turn: ready results are not held back for fairness
    return got, done_at_call

got, done_at_call = run(main(), timeout=60)
f._close_impl()
print(json.dumps({{"bytes_right": got == [cold_file_data(o, 4096) for o in offsets],
                  "done_at_call": done_at_call}}))
"""


@pytest.mark.parametrize("cachestat,warm_within", [("kernel", 64), ("missing", 16)])
def test_a_file_read_cold_then_cached_again(cold_file, backend, cachestat, warm_within):
    # Random reads of a file dropped from the page cache soon stop being tried on the calling
    # thread; their bytes must not suffer for it. Once the file is back in the page cache, its
    # reads are done at the call again: after a run of them found cached, or, on kernels
    # without cachestat, at the first of the reads still tried now and then.
    path, size = cold_file()
    child = run_python(COLD_THEN_CACHED.format(path=path, size=size), timeout=120,
                       deny_io_uring=backend == "thread_pool",
                       deny_cachestat=cachestat == "missing")
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out["bytes_right"]
    done_at_call = out["done_at_call"]
    assert all(done_at_call[warm_within:]), [i for i, d in enumerate(done_at_call) if not d]


_libc = ctypes.CDLL(None, use_errno=True)


def cached_pages(fd, offset, length):
    """How many pages of [offset, offset + length) are in the page cache (cachestat(2)), or
    None on a kernel without it."""
    class Range(ctypes.Structure):
        _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]

    stat = (ctypes.c_uint64 * 5)()
    if _libc.syscall(451, fd, ctypes.byref(Range(offset, length)), stat, 0) != 0:
        return None
    return stat[0]


KIB = 1024
PAGE = 4 * KIB


@pytest.mark.parametrize("owned,sequential_size", [
    (True, PAGE),
    (True, 2 << 20),  # too large to be tried at the call
    (False, PAGE),
])
def test_random_cold_reads_turn_the_kernels_readahead_off_and_sequential_ones_back_on(
        cold_file, owned, sequential_size):
    # A file partly in the page cache and read at random leads the kernel to read ahead of
    # misses whose pages before are cached (and a try at the call that reaches such read-ahead
    # pages starts more of it on the loop thread, where it may wait for the disk). Once its
    # reads are seen to be random the kernel is told so, and reads just the pages asked for;
    # two reads in a row that follow on from earlier ones bring its readahead back. A
    # descriptor the file does not own keeps its owner's readahead.
    path, _ = cold_file()
    plain = os.open(path, os.O_RDONLY)
    borrowed = os.open(path, os.O_RDONLY)
    f = (_velostrom.AsyncFile(path, "rb") if owned else
         _velostrom.AsyncFile(borrowed, "rb", False))

    def cache_run_before(at):
        # 64 KiB just before `at` in the page cache, nothing from `at` on.
        os.pread(plain, 64 * KIB, at - 64 * KIB)
        assert cached_pages(plain, at, 256 * KIB) == 0

    def read_ahead_of(at):
        return cached_pages(plain, at + PAGE, 128 * KIB)

    async def read(offset, n=PAGE):
        return offset, n, await asyncio.wait_for(f.read_at(offset, n), 10)

    async def main():
        got = [await read((i * 2039 % 16384) * PAGE) for i in range(16)]  # random and cold
        cache_run_before(96 << 20)
        got.append(await read(96 << 20))
        start, n = 112 << 20, sequential_size
        got += [await read(start + i * n, n) for i in range(3)]  # sequential again
        return got, read_ahead_of(96 << 20), read_ahead_of(start + 3 * n - PAGE)

    try:
        if cached_pages(plain, 0, PAGE) is None:
            pytest.skip("the kernel has no cachestat(2)")
        # What the kernel does for a descriptor left as it is.
        cache_run_before(64 << 20)
        os.pread(plain, PAGE, 64 << 20)
        if read_ahead_of(64 << 20) == 0:
            pytest.skip("the kernel reads nothing ahead here")
        got, after_random, after_sequential = run(main(), timeout=60)
    finally:
        f._close_impl()
        os.close(plain)
        os.close(borrowed)
    assert all(data == cold_file_data(offset, n) for offset, n, data in got)
    if owned:
        assert after_random == 0
    else:
        assert after_random > 0
    assert after_sequential > 0


def test_adopted_pipe_on_both_paths():
    # A pipe reports size 0: read() takes nothing; transfers at offsets are refused as pread
    # and pwrite refuse them, on either backend.
    r, w = os.pipe()
    os.write(w, b"waiting")
    f = _velostrom.AsyncFile(r, "rb", False)
    g = _velostrom.AsyncFile(w, "wb", False)

    async def main():
        return (await f.read(), await failure_of(f.read_at(0, 4)),
                await failure_of(g.write(b"x")))

    try:
        got, read_error, write_error = run(main())
    finally:
        f._close_impl()
        g._close_impl()
        os.close(r)
        os.close(w)
    assert got == b""
    assert read_error.errno == errno.ESPIPE and write_error.errno == errno.ESPIPE
