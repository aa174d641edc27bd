"""Text files beyond what the built-in comparison shows: reading ahead in blocks with several
reads in flight, buffered writes that go out in blocks and are never lost at close, the line
iterator's protocol, tasks and threads sharing the work, and the one-shot helpers."""

import asyncio
import contextlib
import gc
import os
import subprocess
import threading
import warnings
import weakref

import pytest

import _velostrom
import velostrom
from velostrom import _journal, _readahead
from conftest import FREE_THREADED, gather, run


@pytest.fixture
def counted(monkeypatch):
    """Counts the positional reads and writes files make, and the most reads in flight."""
    stats = {"reads": 0, "writes": 0, "in_flight": 0, "peak": 0}

    def read_at(file, offset, size):
        stats["reads"] += 1
        stats["in_flight"] += 1
        stats["peak"] = max(stats["peak"], stats["in_flight"])
        future = real_read_at(file, offset, size)

        def landed(_):
            stats["in_flight"] -= 1

        future.add_done_callback(landed)
        return future

    def write_at(file, offset, data):
        stats["writes"] += 1
        return real_write_at(file, offset, data)

    real_read_at, real_write_at = _readahead.read_at, _journal.write_at
    monkeypatch.setattr(_readahead, "read_at", read_at)
    monkeypatch.setattr(_journal, "write_at", write_at)
    return stats


def numbered_lines(n, width=60):
    return "".join(f"{i:08d} {'ü' * (i % width)}\n" for i in range(n))


class TestReadingAhead:
    def test_lines_of_a_large_file_come_from_few_block_reads(self, tmp_path, counted):
        text = numbered_lines(40_000)  # about 2.5 MB
        path = tmp_path / "big.txt"
        path.write_text(text, encoding="utf-8")
        size = path.stat().st_size
        velostrom.configure({"buffer_size": 65536})

        async def main():
            lines = []
            async with velostrom.open(path, encoding="utf-8") as f:
                async for line in f:
                    lines.append(line)
                assert f._raw.sync_reads == 0
            return lines

        assert run(main()) == text.splitlines(keepends=True)
        # A read per block, not per line; and reads overlapped as the loop went through.
        assert counted["reads"] <= size // 65536 + 4
        assert counted["peak"] >= 2

    def test_a_file_not_in_the_page_cache(self, tmp_path):
        text = numbered_lines(40_000)
        path = tmp_path / "cold.txt"
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)

        async def main():
            async with velostrom.open(path, encoding="utf-8") as f:
                lines = [line async for line in f]
                assert f._raw.sync_reads == 0
            return lines

        assert run(main(), timeout=60) == text.splitlines(keepends=True)

    @pytest.mark.parametrize("buffering", [-1, 4096])
    def test_small_reads_and_readlines_share_blocks(self, tmp_path, counted, buffering):
        text = numbered_lines(5000)
        path = tmp_path / "f.txt"
        path.write_text(text, encoding="utf-8")
        block = buffering if buffering > 1 else velostrom.get_config()["buffer_size"]

        async def main():
            pieces = []
            async with velostrom.open(path, encoding="utf-8", buffering=buffering) as f:
                while piece := await f.read(7):
                    pieces.append(piece)
                    pieces.append(await f.readline())
                    pieces.extend(await f.readlines(100))
            return "".join(pieces)

        assert run(main()) == text
        assert counted["reads"] <= len(text.encode()) // block + 4

    def test_tasks_reading_one_file_get_each_line_once(self, tmp_path):
        text = numbered_lines(3000)
        path = tmp_path / "f.txt"
        path.write_text(text, encoding="utf-8")

        async def reader(f, out):
            while line := await f.readline():
                out.append(line)

        async def main():
            out = []
            async with velostrom.open(path, encoding="utf-8") as f:
                await gather([reader(f, out) for _ in range(8)])
            return out

        assert sorted(run(main())) == text.splitlines(keepends=True)

    def test_a_file_that_grows_is_read_to_its_new_end(self, tmp_path):
        path = tmp_path / "log.txt"
        path.write_text("first\n")

        async def main():
            async with velostrom.open(path, encoding="utf-8") as f:
                assert [line async for line in f] == ["first\n"]
                with open(path, "a") as writer:
                    writer.write("second\n")
                assert await f.readline() == "second\n"
                assert await f.readline() == ""

        run(main())


class TestLineIterator:
    def test_protocol(self, tmp_path):
        path = tmp_path / "f.txt"
        path.write_text("a\nb\nc\n")

        async def main():
            f = await velostrom.open(path)
            lines = f.__aiter__()
            assert lines.__aiter__() is lines
            await f.readline()  # fills the window: the next lines are ready
            first, second = lines.__anext__(), lines.__anext__()  # two steps, not yet awaited
            assert (await first, await second) == ("b\n", "c\n")
            with pytest.raises(RuntimeError, match="already awaited"):
                await first
            with pytest.raises(StopAsyncIteration):
                await lines.__anext__()
            await f.close()
            with pytest.raises(ValueError, match="closed file"):
                await lines.__anext__()

        run(main())

    def test_next_line_awaited_through_a_task(self, tmp_path):
        # wait_for and gather wrap what anext() gives in a task: the line must come through,
        # and the next ones after it.
        path = tmp_path / "f.txt"
        path.write_text("a\nb\nc\nd\n")

        async def main():
            async with velostrom.open(path) as f:
                await asyncio.wait_for(f.readline(), 10)  # the next lines are ready now
                assert await asyncio.wait_for(anext(f), 10) == "b\n"
                assert await asyncio.wait_for(f.readlines(), 10) == ["c\n", "d\n"]

        run(main())

    def test_ready_awaitable(self):
        async def main():
            value = (1, 2)  # a tuple stays whole
            assert await _velostrom._Ready(value) is value
            ready = _velostrom._Ready("x")
            assert (await ready, await ready) == ("x", "x")

        run(main())

    @pytest.mark.parametrize("until, slow_at", [(0.0, [63, 127, 191]), (float("inf"), [])],
                             ids=["run_over", "run_on"])
    def test_lines_read_from_memory_take_the_slow_path_once_their_run_is_over(self, until,
                                                                              slow_at):
        # While `ready`, lines come from memory without giving the loop control; every 64th
        # line the clock is read, and once the window's `until` has passed, that line goes
        # through refill (which lets the loop run first).
        lines = [f"{i}\n" for i in range(200)]
        source, got, refills = iter(lines), [], []

        def refill():
            refills.append(len(got))
            return _velostrom._Ready(next(source))

        it = _velostrom._TextLines(source, refill)
        it.ready, it.until = True, until
        assert it.until == until

        async def main():
            for _ in lines:
                got.append(await it.__anext__())

        run(main())
        assert got == lines
        assert refills == slow_at

    @pytest.mark.skipif(not FREE_THREADED, reason="needs threads running at once")
    def test_threads_sharing_one_iterator_get_each_line_once(self):
        lines = [f"{i}\n" for i in range(200_000)]

        class Source:  # a list iterator may repeat items when threads share it
            def __init__(self):
                self.lock, self.items = threading.Lock(), iter(lines)

            def __iter__(self):
                return self

            def __next__(self):
                with self.lock:
                    return next(self.items)

        shared = _velostrom._TextLines(Source(), lambda: None)
        shared.ready = True
        barrier = threading.Barrier(4)
        got = [[] for _ in range(4)]

        def worker(k):
            async def main():
                async for line in shared:
                    got[k].append(line)

            barrier.wait(timeout=30)
            run(main(), timeout=60)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=90)
        assert sorted(sum(got, []), key=int) == lines

    def test_lines_hold_their_file_while_they_last(self, tmp_path):
        path = tmp_path / "f.txt"
        path.write_text("a\n" * 10)

        async def main():
            f = velostrom.open(path)
            gone = weakref.ref(f)
            lines = f.__aiter__()
            del f
            gc.collect()
            assert await asyncio.wait_for(lines.__anext__(), 10) == "a\n"
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                del lines
                gc.collect()
            # Dropped unclosed, it says so (the warning holds it: let go of that too).
            assert [w.category for w in caught] == [ResourceWarning]
            del caught
            gc.collect()
            assert gone() is None  # and with the lines, the file goes

        run(main())

    def test_decode_error_is_raised_by_the_loop(self, tmp_path):
        path = tmp_path / "f.txt"
        path.write_bytes(b"good\n" * 5000 + b"bad \xff\n")

        async def main():
            seen = 0
            async with velostrom.open(path, encoding="utf-8") as f:
                with pytest.raises(UnicodeDecodeError):
                    async for _ in f:
                        seen += 1
            return seen

        assert run(main()) < 5000  # raised when the chunk with the bad byte is decoded


class TestWriting:
    def test_small_writes_go_out_in_blocks(self, tmp_path, counted):
        path = tmp_path / "out.txt"
        line = "ligne numéro\n"
        count = 20_000

        async def main():
            async with velostrom.open(path, "w", encoding="utf-8") as f:
                await f.write(line)
                assert path.stat().st_size == 0  # buffered, nothing written yet
                for _ in range(count - 1):
                    await f.write(line)

        run(main())
        assert path.read_text(encoding="utf-8") == line * count
        size = path.stat().st_size
        assert counted["writes"] <= size // velostrom.get_config()["buffer_size"] + 2

    def test_line_buffering_switched_on_writes_each_line_at_once(self, tmp_path):
        path = tmp_path / "out.txt"

        async def main():
            async with velostrom.open(path, "w", encoding="utf-8") as f:
                await f.write("buffered ")
                assert path.stat().st_size == 0
                await f.reconfigure(line_buffering=True)
                assert path.read_bytes() == b"buffered "  # written out by the change
                await f.write("a line\n")
                assert path.read_bytes() == b"buffered a line\n"
                await f.reconfigure(line_buffering=False)
                await f.write("more\n")
                assert path.read_bytes() == b"buffered a line\n"

        run(main())
        assert path.read_bytes() == b"buffered a line\nmore\n"

    @pytest.mark.parametrize("ending", ["close", "async with", "raises", "cancelled", "dropped"])
    def test_buffered_writes_are_never_lost(self, tmp_path, ending):
        path = tmp_path / "out.txt"
        text = numbered_lines(300)
        waiting = asyncio.Event()

        async def body():
            f = velostrom.open(path, "w", encoding="utf-8")
            if ending == "close":
                await f.write(text)
                await f.close()
            elif ending == "dropped":
                await f.write(text)
                with pytest.warns(ResourceWarning, match="unclosed file"):
                    del f
                    gc.collect()
            else:
                async with f:
                    await f.write(text)
                    if ending == "raises":
                        raise KeyError("boom")
                    if ending == "cancelled":
                        waiting.set()
                        await asyncio.sleep(3600)

        async def main():
            task = asyncio.ensure_future(body())
            if ending == "cancelled":
                await waiting.wait()
                task.cancel()
            with pytest.raises(KeyError if ending == "raises" else asyncio.CancelledError) \
                    if ending in ("raises", "cancelled") else contextlib.nullcontext():
                await task

        run(main())
        assert path.read_text(encoding="utf-8") == text

    def test_appends_dropped_with_writes_in_flight_stay_in_order(self, tmp_path):
        # Dropped unclosed, the file writes what is still queued itself, synchronously: only
        # once the writes it sent before have landed, or in append mode the later text would
        # come first.
        # (Awaited directly, bounded as a whole by run(): a task per await would let the loop
        # run, and the write in flight land, before the file is dropped.)
        first = "".join(f"{i:07d}\n" for i in range(1_000_000))  # 8 MiB: the last in flight

        async def main(path):
            f = velostrom.open(path, "a", encoding="ascii", buffering=4 << 20)
            await f.write(first)
            await f.write("last\n")  # still buffered
            with pytest.warns(ResourceWarning, match="unclosed file"):
                del f
                gc.collect()

        for round in range(6):
            path = tmp_path / f"out{round}.txt"
            path.write_text("start\n")
            run(main(path), timeout=60)
            assert path.read_text(encoding="ascii") == "start\n" + first + "last\n"

    def test_flush_writes_what_is_buffered(self, tmp_path):
        path = tmp_path / "out.txt"

        async def main():
            async with velostrom.open(path, "w", encoding="utf-8") as f:
                await f.write("héllo")
                assert path.read_bytes() == b""
                await f.flush()
                assert path.read_bytes() == "héllo".encode()
                await f.write(" world")
                await f.writelines(["\n", "again\n"])
                await f.flush()
                assert path.read_bytes() == "héllo world\nagain\n".encode()

        run(main())

    def test_line_buffering_writes_each_line(self, tmp_path):
        path = tmp_path / "out.txt"

        async def main():
            async with velostrom.open(path, "w", buffering=1, encoding="utf-8") as f:
                await f.write("no end yet")
                assert path.read_text() == ""
                await f.write(", now\n")
                assert path.read_text() == "no end yet, now\n"  # as write() returns
                for i in range(50):
                    await f.write(f"line {i}\n")
                    assert path.read_text().endswith(f"line {i}\n")
                await f.writelines(["more", " lines\n", "and the last\n"])
                assert path.read_text().endswith("more lines\nand the last\n")

        run(main())

    def test_reads_see_the_writes_before_them(self, tmp_path):
        path = tmp_path / "f.txt"
        path.write_text(numbered_lines(4000), encoding="utf-8")

        async def main():
            async with velostrom.open(path, "r+", encoding="utf-8") as f:
                await f.seek(0, 2)
                end = await f.tell()
                await f.write("appended line\n" * 5000)  # more than a block: some sent
                await f.seek(end)
                lines = [line async for line in f]
                assert f._raw.sync_reads == 0
                return lines

        assert run(main()) == ["appended line\n"] * 5000

    def test_write_failure_is_raised(self, tmp_path):
        mount = tmp_path / "small"
        mount.mkdir()
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                           check=True, capture_output=True, timeout=30)
        except (OSError, subprocess.CalledProcessError) as exc:
            pytest.skip(f"cannot mount a small tmpfs here: {exc}")
        try:
            async def main():
                f = velostrom.open(mount / "full.txt", "w", encoding="utf-8")
                with pytest.raises(OSError) as info:
                    for _ in range(100):
                        await f.write("x" * 65536)
                    await f.close()
                # Writes still in flight when the first failure was raised fail as well: the
                # close reports them, and closes the file all the same.
                with contextlib.suppress(OSError):
                    await f.close()
                assert f.closed
                with pytest.raises(ValueError, match="closed file"):
                    f.fileno()
                return info.value.errno

            assert run(main()) == 28  # ENOSPC
        finally:
            subprocess.run(["umount", str(mount)], capture_output=True, timeout=30)


@pytest.mark.skipif(not FREE_THREADED, reason="threads run Python in parallel only without the GIL")
def test_threads_each_with_their_own_loop_and_files(tmp_path):
    shared = tmp_path / "shared.txt"
    shared_text = numbered_lines(20_000)
    shared.write_text(shared_text, encoding="utf-8")
    expected_shared = shared_text.splitlines(keepends=True)
    threads_count = 4
    barrier = threading.Barrier(threads_count)
    failures = []

    def worker(k):
        own = tmp_path / f"own{k}.txt"
        own_lines = [f"thread {k} line {i} {'ß' * (i % 50)}\n" for i in range(5000)]

        async def main():
            async with velostrom.open(own, "w", encoding="utf-8", newline="\r\n") as f:
                await f.writelines(own_lines)
            async with velostrom.open(shared, encoding="utf-8") as f:
                got_shared = [line async for line in f]
            async with velostrom.open(own, encoding="utf-8") as f:
                got_own = await f.readlines()
            return got_shared, got_own

        try:
            barrier.wait(timeout=30)
            got_shared, got_own = run(main(), timeout=60)
            assert got_shared == expected_shared
            assert got_own == own_lines
            assert own.read_bytes() == "".join(own_lines).replace("\n", "\r\n").encode()
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(threads_count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not failures, failures


class TestOneShot:
    @pytest.mark.parametrize("kwargs", [
        {}, {"encoding": "utf-8"}, {"encoding": "utf-16", "errors": "strict"},
        {"encoding": "latin-1", "errors": "xmlcharrefreplace", "newline": "\r\n"},
        {"encoding": "ascii", "errors": "replace"},
        {"encoding": "utf-8-sig", "newline": ""},
    ], ids=repr)
    def test_text_round_trip_matches_pathlib(self, tmp_path, kwargs):
        text = "first\nsecond\r\nthird\rünïcödé 日本 😀\n"
        ours, theirs = tmp_path / "ours", tmp_path / "theirs"
        read_kwargs = {k: v for k, v in kwargs.items() if k != "newline"}

        async def main():
            n = await velostrom.write_text(ours, text, **kwargs)
            return n, await velostrom.read_text(ours, **read_kwargs)

        n, read_back = run(main())
        assert n == theirs.write_text(text, **kwargs)
        assert ours.read_bytes() == theirs.read_bytes()
        assert read_back == theirs.read_text(**read_kwargs)

    def test_bytes_round_trip(self, tmp_path):
        path = tmp_path / "data.bin"
        data = os.urandom(300_000)

        async def main():
            assert await velostrom.write_bytes(path, data) == len(data)
            assert await velostrom.write_bytes(str(path), memoryview(data)[:10]) == 10
            return await velostrom.read_bytes(os.fsencode(path))

        assert run(main()) == data[:10]

    def test_errors(self, tmp_path):
        async def main():
            with pytest.raises(FileNotFoundError):
                await velostrom.read_bytes(tmp_path / "missing")
            with pytest.raises(FileNotFoundError):
                await velostrom.read_text(tmp_path / "missing", encoding="utf-8")
            with pytest.raises(TypeError, match="data must be str, not bytes"):
                await velostrom.write_text(tmp_path / "x", b"bytes")
            with pytest.raises(TypeError):
                await velostrom.write_bytes(tmp_path / "x", "text")
            with pytest.raises(LookupError):
                await velostrom.write_text(tmp_path / "x", "text", encoding="no-such-codec")
            with pytest.raises(ValueError, match="illegal newline"):
                await velostrom.write_text(tmp_path / "x", "text", newline="x")
            (tmp_path / "bad").write_bytes(b"\xff")
            with pytest.raises(UnicodeDecodeError):
                await velostrom.read_text(tmp_path / "bad", encoding="utf-8")

        run(main())


async def _use_text_file(path, mode):
    text = numbered_lines(500)
    async with velostrom.open(path, mode, encoding="utf-8") as t:
        if mode == "w+":
            await t.write(text)
            await t.seek(0)
        lines = []
        async for line in t:
            lines.append(line)
            if len(lines) == 100:
                break  # the iterator is left part-way
        await t.seek(0)
        assert await t.read(5000) == text[:5000]
        assert lines == text.splitlines(keepends=True)[:100]


@pytest.mark.parametrize("mode", ["r", "w+"])
def test_a_closed_text_file_is_freed_without_the_cyclic_collector(tmp_path, mode):
    # Its read-ahead blocks and buffers go when the file does: left to the cyclic collector,
    # which on the free-threaded build runs seldom, those of files opened one after another
    # piled up by hundreds of MiB.
    path = tmp_path / "lines.txt"
    path.write_text(numbered_lines(500), encoding="utf-8")
    gc.collect()
    gc.disable()
    try:
        run(_use_text_file(str(path), mode))
        gc.set_debug(gc.DEBUG_SAVEALL)
        gc.collect()
        left = [type(o).__name__ for o in gc.garbage
                if type(o).__module__ in ("_io", "_velostrom", "velostrom")
                or type(o).__name__ in ("TextIOWrapper", "BufferedReader", "BufferedRandom", "_Window",
                                         "ReadAhead", "_TextLines", "File")]
    finally:
        gc.set_debug(0)
        gc.garbage.clear()
        gc.enable()
    assert left == []
