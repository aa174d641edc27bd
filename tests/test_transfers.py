"""read, write and readinto: ranges, results, buffers and failures."""

import array
import errno
import os

import pytest

import _velostrom
from conftest import cold_file_data, failure_of, gather, mem_available_bytes, payload, run

CLOSED = ("I/O operation on closed file.",)


class TestRead:
    def test_read_all_then_eof(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")

        async def main():
            first = await f.read()
            pos = await f.tell()
            second = await f.read(-1)
            return first, pos, second

        assert run(main()) == (b"0123456789", 10, b"")
        f._close_impl()

    def test_sizes_are_clamped(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")

        async def main():
            results = [await f.read(0), await f.read(3), await f.read(100), await f.read(5)]
            return results, await f.tell()

        assert run(main()) == ([b"", b"012", b"3456789", b""], 10)
        f._close_impl()

    def test_read_from_position_to_end(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")

        async def main():
            await f.seek(4)
            data = await f.read(-1)
            return data, await f.tell()

        assert run(main()) == (b"456789", 10)
        f._close_impl()

    def test_past_end(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")

        async def main():
            assert await f.seek(1000) == 1000
            buf = bytearray(b"\xee" * 8)
            return await f.read(), await f.read(5), await f.readinto(buf), bytes(buf)

        assert run(main()) == (b"", b"", 0, b"\xee" * 8)
        f._close_impl()

    @pytest.mark.parametrize("size", [1, 4096, 65536, 65537, 300_000])
    def test_back_to_back_reads_get_consecutive_ranges(self, size, make_file):
        count = 24
        data = payload(size * count + 7, seed=size)
        f = _velostrom.AsyncFile(make_file(data), "rb")

        async def main():
            futures = [f.read(size) for _ in range(count + 1)]
            return await gather(futures), await f.tell()

        chunks, pos = run(main())
        assert chunks[:count] == [data[i * size:(i + 1) * size] for i in range(count)]
        assert chunks[count] == data[count * size:(count + 1) * size]
        assert pos == min(len(data), (count + 1) * size)
        f._close_impl()

    def test_adopted_pipe_reads_nothing(self):
        # A pipe reports size 0, so nothing is read, whatever is waiting in it.
        r, w = os.pipe()
        os.write(w, b"waiting data")
        f = _velostrom.AsyncFile(r, "rb")

        async def main():
            return await f.read(), await f.read(5), await f.readinto(bytearray(5))

        try:
            assert run(main()) == (b"", b"", 0)
            assert os.read(r, 100) == b"waiting data"
        finally:
            f._close_impl()
            os.close(r)
            os.close(w)


@pytest.mark.parametrize("buffer_size", [1, 16, 4096])
def test_buffer_size_boundary(buffer_size, make_file):
    # Requests up to buffer_size use pooled buffers, larger ones heap blocks; with a pool
    # limit of one most buffers are freed at completion. Results must not depend on any of it.
    _velostrom.configure({"buffer_size": buffer_size, "buffer_pool_max": 1})
    sizes = [s for s in (buffer_size - 1, buffer_size, buffer_size + 1, 1, 3 * buffer_size)
             if s > 0] * 4
    data = payload(sum(sizes), seed=buffer_size)
    path = make_file(data)
    f = _velostrom.AsyncFile(path, "r+b")

    async def main():
        chunks = await gather([f.read(s) for s in sizes])
        await f.seek(0)
        counts = await gather([f.write(c[::-1]) for c in chunks])
        return chunks, counts

    chunks, counts = run(main())
    assert b"".join(chunks) == data
    assert counts == sizes
    assert open(path, "rb").read() == b"".join(c[::-1] for c in chunks)
    f._close_impl()


class TestWrite:
    @pytest.mark.parametrize("make", [
        lambda b: b,
        bytearray,
        memoryview,
        lambda b: memoryview(bytearray(b)).toreadonly(),
        lambda b: memoryview(b"xx" + b + b"yy")[2:-2],
        lambda b: array.array("B", b),
        lambda b: memoryview(b).cast("B", (len(b) // 2, 2)),
    ], ids=["bytes", "bytearray", "memoryview", "readonly", "slice", "array", "2d"])
    def test_accepted_buffers(self, make, make_file):
        data = payload(1000, seed=3)
        path = make_file()
        f = _velostrom.AsyncFile(path, "wb")

        async def main():
            return await f.write(make(data)), await f.tell()

        assert run(main()) == (1000, 1000)
        f._close_impl()
        assert open(path, "rb").read() == data

    def test_wide_items_are_written_as_raw_bytes(self, make_file):
        path = make_file()
        f = _velostrom.AsyncFile(path, "wb")
        values = array.array("i", range(100))

        async def main():
            return await f.write(values)

        assert run(main()) == values.itemsize * 100
        f._close_impl()
        assert open(path, "rb").read() == values.tobytes()

    @pytest.mark.parametrize("bad", ["text", 123, None, [1, 2]])
    def test_non_buffer_raises_at_call(self, bad, make_file):
        path = make_file(b"abc")
        f = _velostrom.AsyncFile(path, "r+b")

        async def main():
            with pytest.raises(TypeError):
                f.write(bad)
            return await f.tell()

        assert run(main()) == 0
        f._close_impl()
        assert open(path, "rb").read() == b"abc"

    def test_empty_write(self, make_file):
        path = make_file(b"abc")
        f = _velostrom.AsyncFile(path, "r+b")

        async def main():
            await f.seek(2)
            return await f.write(b""), await f.tell()

        assert run(main()) == (0, 2)
        f._close_impl()
        assert open(path, "rb").read() == b"abc"

    @pytest.mark.parametrize("size", [1, 4096, 70_000])
    def test_unawaited_writes_land_at_consecutive_offsets(self, size, make_file):
        chunks = [payload(size, seed=i) for i in range(32)]
        path = make_file()
        f = _velostrom.AsyncFile(path, "w+b")

        async def main():
            futures = [f.write(c) for c in chunks]
            return await gather(futures), await f.tell()

        counts, pos = run(main())
        assert counts == [size] * len(chunks)
        assert pos == size * len(chunks)
        f._close_impl()
        assert open(path, "rb").read() == b"".join(chunks)

    def test_caller_buffer_is_free_after_call(self, make_file):
        # The bytes are copied during the call, so the caller may change its buffer at once.
        path = make_file()
        f = _velostrom.AsyncFile(path, "wb")
        buf = bytearray(b"A" * 5000)

        async def main():
            fut = f.write(buf)
            buf[:] = b"B" * 10
            buf.extend(b"C")
            return await fut

        assert run(main()) == 5000
        f._close_impl()
        assert open(path, "rb").read() == b"A" * 5000

    def test_append_mode_writes_at_file_size(self, make_file):
        path = make_file(b"0123456789")
        f = _velostrom.AsyncFile(path, "a+b")

        async def main():
            await f.seek(3)
            count = await f.write(b"abc")
            pos = await f.tell()
            # Someone else grows the file; the next append goes after their bytes.
            with open(path, "ab") as other:
                other.write(b"XY")
            count2 = await f.write(b"de")
            return count, pos, count2, await f.tell()

        assert run(main()) == (3, 13, 2, 17)
        f._close_impl()
        assert open(path, "rb").read() == b"0123456789abcXYde"

    def test_unawaited_appends_with_o_append(self, make_file):
        # The kernel places each write at the end, in completion order.
        path = make_file(b"head")
        f = _velostrom.AsyncFile(path, "ab")
        chunks = [bytes([65 + i]) * 100 for i in range(26)]

        async def main():
            return await gather([f.write(c) for c in chunks])

        assert run(main()) == [100] * 26
        f._close_impl()
        data = open(path, "rb").read()
        assert data[:4] == b"head" and len(data) == 4 + 2600
        body = [data[4 + i * 100:4 + (i + 1) * 100] for i in range(26)]
        assert sorted(body) == chunks

    @pytest.mark.parametrize("how", ["wa", "w+a", "adopted"])
    def test_unawaited_appends_without_o_append_never_overlap(self, how, make_file):
        path = make_file(b"head")
        if how == "adopted":
            f = _velostrom.AsyncFile(os.open(path, os.O_RDWR), "a", True)
            head = b"head"
        else:
            f = _velostrom.AsyncFile(path, how)
            head = b""
        chunks = [payload(100 + 37 * i, seed=i) for i in range(40)]

        async def main():
            counts = await gather([f.write(c) for c in chunks])
            return counts, await f.tell()

        counts, pos = run(main())
        assert counts == [len(c) for c in chunks]
        expected = head + b"".join(chunks)
        assert pos == len(expected)
        f._close_impl()
        assert open(path, "rb").read() == expected


class TestReadinto:
    def test_short_read_changes_only_the_bytes_read(self, make_file):
        data = payload(5000, seed=9)
        f = _velostrom.AsyncFile(make_file(data), "rb")
        buf = bytearray(b"\xee" * 4096)

        async def main():
            await f.seek(len(data) - 10)
            n = await f.readinto(buf)
            return n, await f.tell()

        assert run(main()) == (10, len(data))
        assert buf[:10] == data[-10:]
        assert buf[10:] == b"\xee" * 4086
        f._close_impl()

    @pytest.mark.parametrize("make", [
        bytearray,
        lambda n: memoryview(bytearray(n)),
        lambda n: array.array("B", bytes(n)),
    ], ids=["bytearray", "memoryview", "array"])
    def test_back_to_back_readinto(self, make, make_file):
        data = payload(64 * 1000, seed=1)
        f = _velostrom.AsyncFile(make_file(data), "rb")
        buffers = [make(1000) for _ in range(64)]

        async def main():
            return await gather([f.readinto(b) for b in buffers])

        assert run(main()) == [1000] * 64
        assert b"".join(bytes(b) for b in buffers) == data
        f._close_impl()

    def test_empty_buffer(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"abc"), "rb")

        async def main():
            return await f.readinto(bytearray()), await f.tell()

        assert run(main()) == (0, 0)
        f._close_impl()

    @pytest.mark.parametrize("target", [b"readonly", "text", 42, memoryview(b"ro")])
    def test_unwritable_target_fails_the_future(self, target, make_file):
        f = _velostrom.AsyncFile(make_file(b"abcdef"), "rb")

        async def main():
            fut = f.readinto(target)  # must not raise at the call
            exc = await failure_of(fut)
            return exc, await f.tell()

        exc, pos = run(main())
        assert type(exc) is ValueError
        assert exc.args == ("readinto() requires a writable buffer",)
        assert pos == 0
        f._close_impl()

    def test_buffer_is_released_when_future_resolves(self, make_file):
        data = payload(300 * 64, seed=4)
        f = _velostrom.AsyncFile(make_file(data), "rb")

        async def main():
            out = []
            for _ in range(300):
                ba = bytearray(64)
                n = await f.readinto(ba)
                ba.extend(b"!")  # raises BufferError while a view is still exported
                out.append(bytes(ba[:n]))
            return b"".join(out)

        assert run(main()) == data
        f._close_impl()


@pytest.mark.parametrize("op", ["read", "write", "readinto"])
def test_transfer_on_closed_file(op, make_file):
    path = make_file(b"abcdef")
    f = _velostrom.AsyncFile(path, "r+b")
    call = {
        "read": lambda: f.read(3),
        "write": lambda: f.write(b"xyz"),
        "readinto": lambda: f.readinto(bytearray(3)),
    }[op]

    async def main():
        await f.seek(1)
        assert await f.close() is None
        exc = await failure_of(call())
        return exc, await f.tell()

    exc, pos = run(main())
    assert type(exc) is ValueError and exc.args == CLOSED
    assert pos == 1
    assert open(path, "rb").read() == b"abcdef"


class TestSystemCallFailures:
    def test_read_on_write_only_descriptor(self, make_file):
        path = make_file(b"abcdef")
        fd = os.open(path, os.O_WRONLY)
        f = _velostrom.AsyncFile(fd, "r", True)

        async def main():
            return await failure_of(f.read(3)), await failure_of(f.readinto(bytearray(3)))

        for exc in run(main()):
            assert type(exc) is OSError
            assert exc.args == (errno.EBADF, "I/O operation failed")
        f._close_impl()

    def test_write_on_read_only_descriptor(self, make_file):
        path = make_file(b"abcdef")
        f = _velostrom.AsyncFile(os.open(path, os.O_RDONLY), "w", True)

        async def main():
            exc = await failure_of(f.write(b"xyz"))
            return exc, await f.tell()

        exc, pos = run(main())
        assert type(exc) is OSError and exc.args == (errno.EBADF, "I/O operation failed")
        assert pos == 3  # the reserved range is not given back
        f._close_impl()
        assert open(path, "rb").read() == b"abcdef"

    def test_read_on_directory(self, tmp_path):
        fd = os.open(str(tmp_path), os.O_RDONLY | os.O_DIRECTORY)
        f = _velostrom.AsyncFile(fd, "r", True)
        if os.fstat(fd).st_size == 0:
            f._close_impl()
            pytest.skip("directory reports size 0 on this file system")

        async def main():
            return await failure_of(f.read(10))

        exc = run(main())
        assert type(exc) is IsADirectoryError
        assert exc.args == (errno.EISDIR, "I/O operation failed")
        f._close_impl()

    def test_einval_gives_value_error_with_number(self, make_file):
        # An unaligned direct read fails with EINVAL on file systems that honour O_DIRECT.
        path = make_file(payload(8192))
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        except OSError as exc:
            pytest.skip(f"O_DIRECT not supported here: {exc}")
        try:
            os.pread(fd, 10, 0)
        except OSError as exc:
            if exc.errno != errno.EINVAL:
                raise
        else:
            os.close(fd)
            pytest.skip("unaligned O_DIRECT reads succeed on this file system")
        f = _velostrom.AsyncFile(fd, "rb", True)

        async def main():
            return await failure_of(f.read(10))

        exc = run(main())
        assert type(exc) is ValueError
        assert exc.args == (errno.EINVAL, "I/O operation failed")
        f._close_impl()


BIG = 0x7FFFF000 + (96 << 20)  # more than one read(2) can move


@pytest.fixture
def huge_sparse_file(tmp_path):
    if mem_available_bytes() < 8 << 30:
        pytest.skip("needs 8 GiB of available memory")
    path = tmp_path / "huge.bin"
    markers = {0: b"FIRST", 0x7FFFF000 - 3: b"ACROSS", BIG - 4: b"LAST"}
    with open(path, "wb") as f:
        f.truncate(BIG)
        for offset, mark in markers.items():
            f.seek(offset)
            f.write(mark)
    return str(path), markers


def check_markers(data, markers):
    assert len(data) == BIG
    for offset, mark in markers.items():
        assert data[offset:offset + len(mark)] == mark
    assert data.count(b"\0", 0x7FFFF000 + 8, 0x7FFFF000 + 4096) == 4096 - 8


def test_read_larger_than_one_system_call(huge_sparse_file):
    path, markers = huge_sparse_file
    f = _velostrom.AsyncFile(path, "rb")

    async def main():
        data = await f.read()
        return data, await f.tell()

    data, pos = run(main(), timeout=60)
    assert pos == BIG
    check_markers(data, markers)
    del data
    f._close_impl()


def test_readinto_larger_than_one_system_call(huge_sparse_file):
    path, markers = huge_sparse_file
    f = _velostrom.AsyncFile(path, "rb")
    buf = bytearray(BIG)

    async def main():
        n = await f.readinto(buf)
        return n, await f.tell()

    assert run(main(), timeout=60) == (BIG, BIG)
    check_markers(buf, markers)
    del buf
    f._close_impl()


MiB = 1 << 20
LONG = payload(6 * MiB + 123, seed=5)


class TestLongTransfers:
    """Transfers of more than 1 MiB, one at a time, go to a worker thread, which may do one in
    two parts, timed by the transfers before it; whatever the parts, the bytes are whole."""

    @pytest.mark.parametrize("file_size,offset,size", [
        (len(LONG), 0, len(LONG)),            # the whole file
        (len(LONG), 5000, 8 * MiB),           # past the end of the file
        (MiB + MiB // 2, 0, 4 * MiB),         # ends before half of it
        (3 * MiB, 3 * MiB - 10, 2 * MiB),     # ten bytes
        (3 * MiB, 4 * MiB, 2 * MiB),          # nothing
    ])
    def test_reads(self, file_size, offset, size, make_file):
        data = LONG[:file_size]
        f = _velostrom.AsyncFile(make_file(data), "rb")

        async def main():
            # The first is timed; the next ones are split by that timing.
            return [await f.read_at(offset, size) for _ in range(4)]

        for got in run(main()):
            assert got == data[offset:offset + size]
        f._close_impl()

    def test_writes(self, make_file):
        path = make_file(b"")
        f = _velostrom.AsyncFile(path, "r+b")
        expected = bytearray()
        chunks = [payload(3 * MiB + 7 * i, seed=i) for i in range(4)]

        async def main():
            for chunk in chunks:
                assert await f.write(chunk) == len(chunk)
                expected.extend(chunk)

        run(main())
        f._close_impl()
        with open(path, "rb") as disk:
            assert disk.read() == expected

    def test_read_slower_than_the_one_before(self, cold_file):
        # Timed on cached pages, then waiting for the disk: the loop, woken early, gives up
        # waiting for it and is woken again when it is done.
        path, _ = cold_file()
        f = _velostrom.AsyncFile(path, "rb")
        n = 4 * MiB

        async def main():
            for _ in range(3):
                await f.read_at(0, n)  # cached after the first
            return await f.read_at(64 * MiB, n)

        assert run(main(), timeout=30) == cold_file_data(64 * MiB, n)
        f._close_impl()
