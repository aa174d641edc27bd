"""Closing: close(), _close_impl(), dropping the object, and operations still in flight."""

import asyncio
import gc
import os
import threading

import _velostrom
from conftest import cold_file_data, fd_is_open, gather, payload, run, run_python


def test_close_outside_loop_on_unused_file(make_file):
    f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
    fd = f.fileno()
    assert f.close() is None
    assert not fd_is_open(fd)
    assert f.fileno() == -1
    assert f.close() is None


def test_close_inside_loop_on_unused_file(make_file):
    f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
    fd = f.fileno()

    async def main():
        fut = f.close()
        assert isinstance(fut, asyncio.Future)
        assert fut.get_loop() is asyncio.get_running_loop()
        assert fut.done() and fut.result() is None
        assert not fd_is_open(fd)
        return await fut

    assert run(main()) is None
    assert f.fileno() == -1


def test_close_of_bound_file(make_file):
    f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
    fd = f.fileno()

    async def main():
        assert await f.read() == b"abc"
        fut = f.close()
        assert fut.done() and fut.result() is None
        assert not fd_is_open(fd)
        assert f.fileno() == -1
        # Closing again does no harm.
        again = f.close()
        assert again.done() and again.result() is None

    run(main())


def test_close_impl_is_idempotent(make_file):
    f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
    fd = f.fileno()
    assert f._close_impl() is None
    assert not fd_is_open(fd)
    assert f._close_impl() is None

    async def main():
        return await f.close()

    assert run(main()) is None


def test_descriptor_not_owned_stays_open(make_file):
    path = make_file(b"abcdef")
    fd = os.open(path, os.O_RDWR)
    f = _velostrom.AsyncFile(fd, "r+b", False)

    async def main():
        assert await f.read(2) == b"ab"
        await f.close()
        return f.fileno()

    try:
        assert run(main()) == fd
        assert fd_is_open(fd)
        assert os.pread(fd, 3, 3) == b"def"
        del f
        gc.collect()
        assert fd_is_open(fd)
    finally:
        os.close(fd)


def test_close_waits_for_operations_in_flight(make_file):
    path = make_file(payload(400_000, seed=1))
    f = _velostrom.AsyncFile(path, "r+b")
    fd = f.fileno()
    chunks = [bytes([i]) * 70_000 for i in range(40)]

    async def main():
        reads = [f.read(10_000) for _ in range(40)]
        writes = [f.write(c) for c in chunks]
        closed = f.close()
        # The wait is over, so the descriptor is gone already.
        assert not fd_is_open(fd)
        assert closed.done()
        return await gather(reads), await gather(writes)

    reads, counts = run(main())
    original = payload(400_000, seed=1)
    assert b"".join(reads) == original
    assert counts == [70_000] * 40
    assert open(path, "rb").read() == original + b"".join(chunks)


def test_close_timeout_is_taken_when_the_file_is_opened(cold_file):
    path, size = cold_file()
    patient = _velostrom.AsyncFile(path, "rb")
    _velostrom.configure({"close_timeout_ms": 1})
    hasty = _velostrom.AsyncFile(path, "rb")

    async def main():
        # Waits for the read (the default close timeout was in force at open).
        fd = patient.fileno()
        reading = patient.read()
        patient._close_impl()
        assert not fd_is_open(fd)
        first = await reading

        # Gives up after 1 ms: the read goes on, on the same file (its full, correct contents
        # below prove the descriptor was not closed under it), and the descriptor is closed
        # once the read has let go of it, before its result is handed to the loop.
        cold_file()
        fd = hasty.fileno()
        reading = hasty.read()
        hasty._close_impl()
        assert hasty.fileno() == -1
        second = await reading
        assert not fd_is_open(fd)
        return fd, first, second

    fd, first, second = run(main(), timeout=60)
    expected_tail = cold_file_data(size - 4096, 4096)
    for data in (first, second):
        assert len(data) == size
        assert data[-4096:] == expected_tail
    # Every worker and ring thread has finished once cleanup() returns.
    _velostrom.cleanup()
    assert not fd_is_open(fd)


def test_late_writes_after_close_gave_up_stay_on_their_file(tmp_path):
    _velostrom.configure({"close_timeout_ms": 1})
    path = tmp_path / "late"
    f = _velostrom.AsyncFile(str(path), "wb")
    chunk = 32 << 20
    others = []

    async def main():
        writes = [f.write(bytes([65 + i]) * chunk) for i in range(8)]
        f._close_impl()
        # New descriptors must not receive the late writes, whatever numbers they get.
        for i in range(8):
            fd = os.open(str(tmp_path / f"other{i}"), os.O_RDWR | os.O_CREAT, 0o644)
            os.write(fd, b"other")
            others.append(fd)
        return await gather(writes, timeout=60)

    try:
        counts = run(main(), timeout=60)
    finally:
        for fd in others:
            os.close(fd)
    assert counts == [chunk] * 8
    with open(path, "rb") as check:
        for i in range(8):
            block = check.read(chunk)
            assert block.count(bytes([65 + i])) == chunk
        assert check.read() == b""
    for i in range(8):
        assert (tmp_path / f"other{i}").read_bytes() == b"other"


def test_dropping_last_reference_closes(make_file):
    f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
    fd = f.fileno()
    del f
    gc.collect()
    assert not fd_is_open(fd)


def test_dropping_last_reference_waits_for_operations(make_file):
    path = make_file()
    chunks = [payload(50_000, seed=i) for i in range(30)]

    async def main():
        f = _velostrom.AsyncFile(path, "wb")
        fd = f.fileno()
        writes = [f.write(c) for c in chunks]
        del f
        gc.collect()
        assert not fd_is_open(fd)
        return await gather(writes)

    assert run(main()) == [50_000] * 30
    assert open(path, "rb").read() == b"".join(chunks)


def test_many_threads_close_at_once(make_file):
    path = make_file(payload(1 << 20))
    f = _velostrom.AsyncFile(path, "rb")
    fd = f.fileno()
    barrier = threading.Barrier(8)
    errors = []

    def closer():
        try:
            barrier.wait(10)
            assert f._close_impl() is None
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    async def main():
        reads = [f.read(4096) for _ in range(64)]
        threads = [threading.Thread(target=closer) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        return await gather(reads)

    chunks = run(main())
    assert not errors
    assert b"".join(chunks) == payload(1 << 20)[:64 * 4096]
    assert not fd_is_open(fd)
    assert f.fileno() == -1


DROPPED_WHILE_RAISING_CHILD = r"""
import asyncio, _velostrom

def with_reads_in_flight():
    f = _velostrom.AsyncFile({path!r}, "rb")
    for _ in range(4):
        f.read_at(0, 3 << 20)  # more than a non-blocking try takes: the pool's
    return f

async def main():
    for _ in range(20):
        try:
            pair = (with_reads_in_flight(), 1 / 0)  # the file goes as the error rises
        except ZeroDivisionError:
            pass
    print("ok")

asyncio.run(main())
"""


def test_file_dropped_while_an_exception_rises(make_file):
    # Freed during the unwinding, the file closes and delivers the results waiting for it:
    # the exception on its way up must arrive intact, and nothing else be raised or printed.
    path = make_file(payload(4 << 20, seed=3))
    child = run_python(DROPPED_WHILE_RAISING_CHILD.format(path=path), timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, "ok\n", "")
