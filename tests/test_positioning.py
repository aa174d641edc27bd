"""seek, tell, truncate and flush."""

import errno
import os
import threading

import pytest

import _velostrom
from conftest import failure_of, gather, payload, run

HUNDRED = bytes(range(100))


@pytest.fixture
def hundred(make_file):
    path = make_file(HUNDRED)
    f = _velostrom.AsyncFile(path, "r+b")
    yield f, path
    f._close_impl()


def test_seek_whence(hundred):
    f, _ = hundred

    async def main():
        results = [
            await f.seek(0, 2),
            await f.seek(-10, 2),
            await f.seek(5, 1),
            await f.tell(),
            await f.seek(-20, 1),
            await f.seek(10),
            await f.seek(7, whence=0),
            await f.read(3),
            await f.tell(),
        ]
        return results

    assert run(main()) == [100, 90, 95, 95, 75, 10, 7, bytes([7, 8, 9]), 10]


@pytest.mark.parametrize("whence", [3, -1, 100])
def test_invalid_whence_leaves_position(whence, hundred):
    f, _ = hundred

    async def main():
        await f.seek(42)
        exc = await failure_of(f.seek(10, whence))
        return exc, await f.tell()

    exc, pos = run(main())
    assert type(exc) is ValueError and exc.args == ("Invalid whence value",)
    assert pos == 42


def test_positions_wrap_modulo_2_64(hundred):
    f, _ = hundred

    async def main():
        return await f.seek(-1), await f.tell(), await f.seek(3, 1), await f.read()

    assert run(main()) == (2**64 - 1, 2**64 - 1, 2, bytes(range(2, 100)))


def test_seek_past_end_then_read_and_write(hundred):
    f, path = hundred

    async def main():
        assert await f.seek(1000) == 1000
        assert await f.read() == b""
        assert await f.write(b"tail") == 4
        return await f.tell()

    assert run(main()) == 1004
    data = open(path, "rb").read()
    assert data == HUNDRED + bytes(900) + b"tail"


def test_seek_between_unawaited_writes(make_file):
    # A range reserved before a seek keeps its place; one reserved after starts at the seek.
    path = make_file()
    f = _velostrom.AsyncFile(path, "wb")

    async def main():
        first = f.write(b"a" * 10)
        moved = f.seek(100)
        second = f.write(b"b" * 10)
        return await first, await moved, await second, await f.tell()

    assert run(main()) == (10, 100, 10, 110)
    f._close_impl()
    assert open(path, "rb").read() == b"a" * 10 + bytes(90) + b"b" * 10


class TestTruncate:
    def test_shrink_moves_position(self, hundred):
        f, path = hundred

        async def main():
            await f.seek(100)
            result = await f.truncate(0)
            return result, await f.tell()

        assert run(main()) == (None, 0)
        assert os.path.getsize(path) == 0

    def test_grow_keeps_position(self, hundred):
        f, path = hundred

        async def main():
            await f.seek(100)
            result = await f.truncate(200)
            return result, await f.tell(), await f.read()

        assert run(main()) == (None, 100, bytes(100))
        assert open(path, "rb").read() == HUNDRED + bytes(100)

    def test_shrink_below_position(self, hundred):
        f, path = hundred

        async def main():
            await f.seek(80)
            await f.truncate(50)
            pos = await f.tell()
            await f.truncate(60)
            return pos, await f.tell()

        assert run(main()) == (50, 50)
        assert open(path, "rb").read() == HUNDRED[:50] + bytes(10)

    def test_negative_size(self, hundred):
        f, path = hundred

        async def main():
            await f.seek(30)
            exc = await failure_of(f.truncate(-1))
            return exc, await f.tell()

        exc, pos = run(main())
        assert type(exc) is ValueError and exc.args == ("negative size not allowed",)
        assert pos == 30
        assert open(path, "rb").read() == HUNDRED

    def test_read_only_descriptor(self, make_file):
        path = make_file(HUNDRED)
        f = _velostrom.AsyncFile(path, "rb")

        async def main():
            await f.seek(70)
            exc = await failure_of(f.truncate(10))
            return exc, await f.tell()

        exc, pos = run(main())
        assert isinstance(exc, OSError)
        assert exc.errno in (errno.EINVAL, errno.EBADF)
        assert exc.strerror == "truncate failed"
        assert pos == 70
        f._close_impl()
        assert open(path, "rb").read() == HUNDRED


def test_after_close(hundred):
    f, path = hundred

    async def main():
        await f.seek(60)
        await f.close()
        results = {
            "tell": await f.tell(),
            "seek1": await f.seek(5, 1),
            "seek0": await f.seek(0),
            "seek2": await failure_of(f.seek(0, 2)),
            "truncate": await failure_of(f.truncate(10)),
            "flush": await failure_of(f.flush()),
        }
        results["tell_after"] = await f.tell()
        return results

    r = run(main())
    assert (r["tell"], r["seek1"], r["seek0"], r["tell_after"]) == (60, 65, 0, 0)
    assert type(r["seek2"]) is OSError and r["seek2"].args == (errno.EBADF, "fstat failed")
    assert type(r["truncate"]) is OSError
    assert r["truncate"].args == (errno.EBADF, "truncate failed")
    assert type(r["flush"]) is OSError and r["flush"].args == ("flush on closed file",)
    assert open(path, "rb").read() == HUNDRED


def test_closed_file_leaves_the_descriptor_it_did_not_own_alone(make_file):
    # Once closed, a file that adopted a descriptor without owning it must not reach through
    # the number, which may name another file by then: it fails as an owned one does.
    fd = os.open(make_file(HUNDRED), os.O_RDWR)
    f = _velostrom.AsyncFile(fd, "r+b", False)
    other = make_file(b"another file")

    async def main():
        await f.tell()
        await f.close()
        reused = os.open(other, os.O_RDWR)
        os.dup2(reused, fd)  # the number now names the other file
        os.close(reused)
        return await failure_of(f.truncate(0)), await failure_of(f.seek(0, 2))

    try:
        truncated, seeked = run(main())
        assert type(truncated) is OSError and truncated.args == (errno.EBADF, "truncate failed")
        assert type(seeked) is OSError and seeked.args == (errno.EBADF, "fstat failed")
        assert open(other, "rb").read() == b"another file"
    finally:
        os.close(fd)


def test_flush_resolves_to_none(make_file):
    path = make_file()
    f = _velostrom.AsyncFile(path, "wb")
    data = payload(200_000)

    async def main():
        count = await f.write(data)
        return count, await f.flush()

    assert run(main()) == (len(data), None)
    f._close_impl()
    assert open(path, "rb").read() == data


def test_flush_of_adopted_descriptor_not_owned_after_close(make_file):
    path = make_file(b"abc")
    fd = os.open(path, os.O_RDWR)
    f = _velostrom.AsyncFile(fd, "r+b", False)

    async def main():
        await f.tell()
        await f.close()
        return await failure_of(f.flush())

    try:
        exc = run(main())
        assert type(exc) is OSError and exc.args == ("flush on closed file",)
        assert f.fileno() == fd
    finally:
        os.close(fd)


def test_flush_failure_on_pipe(backend):
    r, w = os.pipe()
    f = _velostrom.AsyncFile(w, "wb")

    async def main():
        return await failure_of(f.flush())

    try:
        exc = run(main())
    finally:
        f._close_impl()
        os.close(r)
        os.close(w)
    if backend == "thread_pool":
        # fsync runs on the calling thread.
        assert type(exc) is OSError and exc.args == (errno.EINVAL, "fsync failed")
    else:
        # The fsync request fails in the kernel and comes back through the ring.
        assert type(exc) is ValueError and exc.args == (errno.EINVAL, "I/O operation failed")


@pytest.mark.parametrize("how", ["seek(-1)", "seek(-1, 2) on an empty file", "seek(2**63)"])
@pytest.mark.parametrize("op", ["write", "read", "readinto"])
def test_transfers_at_positions_beyond_2_63_fail_and_touch_nothing(how, op, make_file):
    # The kernel takes offsets up to 2^63 - 1; io_uring would read -1 as "the descriptor's
    # own position" and write at the start of the file. Both backends fail such a transfer
    # as pwrite does, without reserving anything.
    original = b"" if "empty" in how else HUNDRED
    path = make_file(original)
    f = _velostrom.AsyncFile(path, "r+b")

    async def main():
        if how == "seek(-1)":
            await f.seek(-1)
        elif how == "seek(2**63)":
            await f.seek(2**63 - 1)
            await f.seek(1, 1)
        else:
            await f.seek(-1, 2)
        before = await f.tell()
        call = {"write": lambda: f.write(b"zz"), "read": lambda: f.read(),
                "readinto": lambda: f.readinto(bytearray(4))}[op]
        exc = await failure_of(call())
        return before, exc, await f.tell()

    before, exc, after = run(main())
    assert type(exc) is ValueError and exc.args == (errno.EINVAL, "I/O operation failed")
    assert after == before
    f._close_impl()
    assert open(path, "rb").read() == original


@pytest.mark.parametrize("mode", ["a+b", "wa+b", "adopted"])
def test_append_after_a_seek_goes_to_the_end_and_moves_there(mode, make_file):
    # As io.FileIO: an append lands at the end of the file, and the position follows it, after
    # an ordinary seek too; no hole, whether or not the descriptor has O_APPEND.
    path = make_file()
    if mode == "adopted":
        f = _velostrom.AsyncFile(os.open(path, os.O_RDWR), "a+b", True)
    else:
        f = _velostrom.AsyncFile(path, mode)

    async def main():
        await f.seek(100)
        assert await f.write(b"x") == 1
        first = await f.tell()
        await f.write(b"yz")
        return first, await f.tell()

    assert run(main()) == (1, 3)
    f._close_impl()
    assert open(path, "rb").read() == b"xyz"


def test_append_after_the_file_was_truncated_from_outside(make_file):
    # Copy-and-truncate log rotation: the next append starts the file afresh.
    path = make_file()
    f = _velostrom.AsyncFile(path, "ab")

    async def main():
        await f.write(b"a" * 1000)
        os.truncate(path, 0)
        await f.write(b"b")
        return await f.tell()

    assert run(main()) == 1
    f._close_impl()
    assert open(path, "rb").read() == b"b"


RECORD = 25_000  # bytes: whole 10-byte heads


def record(tag, seq, size=RECORD):
    return (b"%02d:%06d;" % (tag, seq)) * (size // 10)


def records_in(data, size=RECORD):
    """(tag, seq) of each record of `data`, which must be whole records only."""
    out = []
    for at in range(0, len(data), size):
        head = data[at:at + 10]
        assert data[at:at + size] == head * (size // 10), f"record at {at} torn"
        out.append((int(head[:2]), int(head[3:9])))
    return out


@pytest.fixture(params=["disk", "tmpfs"])
def append_target(request, tmp_path):
    # ext4 refuses non-blocking writes, so its appends go to the pool; tmpfs takes them on the
    # calling thread, and only the ones that do not fit there are handed over.
    if request.param == "tmpfs" and not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    directory = tmp_path if request.param == "disk" else "/dev/shm"
    path = os.path.join(directory, f"appends-{os.getpid()}-{threading.get_ident()}")
    yield path
    if os.path.exists(path):
        os.unlink(path)


def test_unawaited_appends_land_in_the_order_they_were_made(append_target):
    # With O_APPEND the kernel writes an append where the file ends when it runs: appends in
    # flight together must still run one after the other, or they land out of order, or inside
    # the rest of a short one. One in 50 is too large to be written on the calling thread.
    f = _velostrom.AsyncFile(append_target, "ab")
    sizes = [RECORD * (50 if seq % 50 == 7 else 1) for seq in range(1500)]

    async def main():
        counts = await gather([f.write(record(0, seq, size)) for seq, size in enumerate(sizes)],
                              timeout=60)
        return counts, await f.tell()

    counts, end = run(main(), timeout=90)
    f._close_impl()
    assert counts == sizes and end == sum(sizes)
    with open(append_target, "rb") as disk:
        data = disk.read()
    got = [seq for tag, seq in records_in(data)]
    expected = [seq for seq, size in enumerate(sizes) for _ in range(size // RECORD)]
    assert got == expected


def test_closing_waits_for_the_appends_still_waiting_their_turn(append_target):
    # Appends waiting behind another count as in flight: a close on the loop thread, right
    # after they were made, writes them all, in order, and delivers their results before it
    # returns. Too large to be written on the calling thread, they queue.
    f = _velostrom.AsyncFile(append_target, "ab")
    size = 50 * RECORD
    records = [record(0, seq, size) for seq in range(64)]

    async def main():
        futures = [f.write(data) for data in records]
        f._close_impl()
        done = [future.done() for future in futures]
        with open(append_target, "rb") as disk:
            on_disk = disk.read()
        return done, on_disk, await gather(futures, timeout=30)

    done, on_disk, counts = run(main(), timeout=60)
    assert all(done) and counts == [size] * 64
    assert [seq for tag, seq in records_in(on_disk, size)] == list(range(64))


def test_appends_from_threads_keep_each_files_order(append_target):
    # Several threads, each with a loop and a file of its own on the same path, append at
    # once: the kernel interleaves the files, but each file's records stay whole and in order.
    threads_n, per_thread = 4, 400
    errors = []

    def worker(tag):
        async def main():
            f = _velostrom.AsyncFile(append_target, "ab")
            try:
                await gather([f.write(record(tag, seq)) for seq in range(per_thread)], timeout=60)
            finally:
                await f.close()

        try:
            run(main(), timeout=90)
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(tag,)) for tag in range(threads_n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and not any(t.is_alive() for t in threads)
    with open(append_target, "rb") as disk:
        found = records_in(disk.read())
    for tag in range(threads_n):
        assert [seq for t, seq in found if t == tag] == list(range(per_thread))
