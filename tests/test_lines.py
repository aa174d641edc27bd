"""Lines and blocks of binary files: readline, readlines, async for, writelines and chunks,
read ahead in blocks, and all on the one position that read, write, seek and tell use."""

import asyncio
import gc
import os

import pytest

import velostrom
from velostrom import _readahead
from conftest import payload, run

LINES = [b"first line\n", b"\n", b"third \xff\xfe binary\n", b"x" * 100_000 + b"\n", b"no end"]
DATA = b"".join(LINES)


@pytest.fixture
def counted(monkeypatch):
    stats = {"reads": 0, "in_flight": 0, "peak": 0}
    real = _readahead.read_at

    def read_at(file, offset, size):
        stats["reads"] += 1
        stats["in_flight"] += 1
        stats["peak"] = max(stats["peak"], stats["in_flight"])
        future = real(file, offset, size)
        future.add_done_callback(lambda _: stats.__setitem__("in_flight", stats["in_flight"] - 1))
        return future

    monkeypatch.setattr(_readahead, "read_at", read_at)
    monkeypatch.setattr("velostrom._file.read_at", read_at)
    return stats


class TestLines:
    def test_readline_readlines_and_iteration(self, make_file):
        path = make_file(DATA)

        async def main():
            async with velostrom.open(path, "rb") as f:
                assert await f.readline() == LINES[0]
                assert await f.readlines() == LINES[1:]
                assert await f.readline() == b""
                await f.seek(0)
                assert [line async for line in f] == LINES
                await f.seek(0)
                assert await f.readlines(11) == LINES[:2]  # stops once past the hint

        run(main())

    @pytest.mark.parametrize("size", [0, 1, 5, 11, 12, 50_000])
    def test_readline_with_a_limit(self, make_file, size):
        path = make_file(DATA)

        async def main():
            async with velostrom.open(path, "rb") as f:
                return [await f.readline(size) for _ in range(3)], await f.tell()

        with open(path, "rb") as f:
            expected = [f.readline(size) for _ in range(3)], f.tell()
        assert run(main()) == expected

    def test_the_position_is_the_files_one(self, make_file):
        path = make_file(DATA)

        async def main():
            async with velostrom.open(path, "r+b") as f:
                line = await f.readline()
                assert await f.tell() == len(line)
                assert await f.read(1) == b"\n"  # read() continues right after the line
                await f.seek(3)
                assert await f.readline() == LINES[0][3:]
                # A write changes what the next lines read, also where read ahead already.
                await f.seek(0)
                await f.readline()
                await f.write(b"NEW")
                assert await f.tell() == len(line) + 3
                await f.seek(0)
                assert await f.readline() == LINES[0]
                assert await f.readline() == b"NEW" + LINES[2][2:]
                await f.truncate(5)
                await f.seek(0)
                assert await f.readlines() == [b"first"]

        run(main())

    def test_iteration_reads_blocks_with_several_in_flight(self, make_file, counted):
        lines = [b"%07d %s\n" % (i, b"y" * (i % 90)) for i in range(60_000)]  # about 3 MB
        path = make_file(b"".join(lines))
        size = os.path.getsize(path)

        async def main():
            async with velostrom.open(path, "rb") as f:
                return [line async for line in f]

        assert run(main()) == lines
        block = velostrom.get_config()["buffer_size"]
        assert counted["reads"] <= size // block + 4
        assert counted["peak"] >= 2

    def test_writelines(self, tmp_path):
        path = tmp_path / "out"
        pieces = [b"a", bytearray(b"bc"), memoryview(b"def"), b"\n" * 70_000]

        async def main():
            async with velostrom.open(path, "wb", buffering=1000) as f:
                await f.writelines(pieces)
                await f.writelines(iter([b"end"]))
                return await f.tell()

        assert run(main()) == path.stat().st_size
        assert path.read_bytes() == b"abcdef" + b"\n" * 70_000 + b"end"


class TestChunks:
    @pytest.mark.parametrize("size", [None, 1000, 4096, 100_000, 1 << 20])
    def test_rest_of_the_file_in_blocks(self, make_file, size):
        data = payload(300_001, seed=5)
        path = make_file(data)

        async def main():
            async with velostrom.open(path, "rb", buffering=8192) as f:
                await f.seek(1)
                blocks = [block async for block in f.chunks(size)]
                return blocks, await f.tell()

        blocks, position = run(main())
        expected_size = size or 8192
        assert b"".join(blocks) == data[1:]
        assert all(len(b) == expected_size for b in blocks[:-1])
        assert 0 < len(blocks[-1]) <= expected_size
        assert position == len(data)

    def test_position_follows_what_was_handed_out(self, make_file, counted):
        data = payload(1 << 20, seed=6)
        path = make_file(data)

        async def main():
            async with velostrom.open(path, "rb") as f:
                chunks = f.chunks(65536)
                first = await chunks.__anext__()
                assert await f.tell() == 65536
                assert await f.read(10) == data[65536:65546]  # between blocks: continues after
                second = await chunks.__anext__()
                await f.seek(0)  # the consumer moves: the next block comes from there
                third = await chunks.__anext__()
                await chunks.aclose()
                return first, second, third

        first, second, third = run(main())
        assert first == data[:65536]
        assert second == data[65546:65546 + 65536]
        assert third == data[:65536]

    def test_reads_overlap(self, make_file, counted):
        path = make_file(payload(4 << 20, seed=7))

        async def main():
            async with velostrom.open(path, "rb") as f:
                return sum([len(b) async for b in f.chunks(65536)])

        assert run(main()) == 4 << 20
        assert counted["peak"] >= 2

    def test_bad_size(self, make_file):
        path = make_file(b"x")

        async def main():
            async with velostrom.open(path, "rb") as f:
                with pytest.raises(ValueError):
                    f.chunks(0)
                with pytest.raises(TypeError):
                    f.chunks(1.5)

        run(main())


def test_buffer_size_comes_from_buffering_or_settings(make_file):
    path = make_file(b"x")
    velostrom.configure({"buffer_size": 131072})
    a = velostrom.open(path, "rb")
    b = velostrom.open(path, "rb", buffering=4096)
    velostrom.reset_config()
    assert (a.buffer_size, b.buffer_size) == (131072, 4096)
    a._close_impl()
    b._close_impl()


def test_closed_file_reads_no_lines(make_file):
    path = make_file(DATA)

    async def main():
        f = await velostrom.open(path, "rb")
        assert await f.readline() == LINES[0]
        await f.close()
        with pytest.raises(ValueError, match="closed file"):
            await f.readline()

    run(main())


def test_readline_sees_what_write_at_changed(make_file):
    # The read-ahead window must not serve bytes that a write through the same file replaced.
    path = make_file(b"first line\nsecond line\n")

    async def main():
        async with velostrom.open(path, "r+b") as f:
            one = await f.readline()
            await f.write_at(11, b"SECOND")
            two = await f.readline()
        return one, two

    assert run(main()) == (b"first line\n", b"SECOND line\n")


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_async_for_over_a_file_opened_in_the_statement(mode, make_file):
    # Nothing but the iteration holds such a file: it must stay open until the last line.
    lines = [f"line {i} of the file\n" for i in range(20_000)]
    path = make_file("".join(lines).encode())

    async def main():
        return [line async for line in velostrom.open(path, mode)]

    with pytest.warns(ResourceWarning, match="unclosed file"):  # as the built-in's would
        got = run(main(), timeout=30)
        gc.collect()
    assert got == (lines if mode == "r" else [line.encode() for line in lines])


def test_readline_sees_what_was_appended_after_the_end(make_file):
    # As the built-in's: reaching the end once does not stop a reader following a growing file.
    path = make_file(b"a\n")

    async def main():
        async with velostrom.open(path, "rb") as f:
            assert await asyncio.wait_for(f.readline(), 10) == b"a\n"
            assert await asyncio.wait_for(f.readline(), 10) == b""
            with open(path, "ab") as writer:
                writer.write(b"b\nc")
            assert await asyncio.wait_for(f.readline(), 10) == b"b\n"
            assert [line async for line in f] == [b"c"]

    run(main())
