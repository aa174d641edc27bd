"""Faults from outside: a full file system, no descriptor left, a pipe nobody drains, files
that are not regular files, and thousands of operations cancelled while in flight.

Every case must end without a crash or a hang (each await is bounded), leave no future
pending, and print nothing beyond what the case expects. Cases that may crash or hang the
interpreter, or that change process-wide limits, run in a child process (run_python), which
gets the same backend as this one (the io_uring denial is inherited).
"""

import asyncio
import errno
import gc
import json
import os
import struct
import subprocess
import sys

import pytest

import _velostrom
import velostrom
from conftest import fd_is_open, new_loop, payload, run, run_python

# ---- a full file system -------------------------------------------------------------------

TMPFS_SIZE = 1 << 20


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs, mounted for the test and unmounted afterwards."""
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    try:
        done = subprocess.run(
            ["mount", "-t", "tmpfs", "-o", f"size={TMPFS_SIZE}", "tmpfs", str(mount_point)],
            capture_output=True, text=True, timeout=30,
        )
    except FileNotFoundError:
        pytest.skip("no mount(8) on this machine")
    if done.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {done.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], capture_output=True, timeout=30)


@pytest.mark.parametrize("chunk", [4096, 96 * 1024 + 1], ids=["4KiB", "96KiB+1"])
def test_writes_in_flight_when_the_file_system_fills(small_tmpfs, chunk):
    # Twice what fits, all issued before any completes. Each write has its own range, so
    # whichever succeed, their bytes must be where their ranges say; the others must fail with
    # ENOSPC. A write that ran out of room part-way may report the bytes it moved.
    count = 2 * TMPFS_SIZE // chunk + 1
    chunks = [payload(chunk, seed=i) for i in range(count)]
    path = small_tmpfs / "filling"
    f = _velostrom.AsyncFile(str(path), "w+b")

    async def main():
        writes = [f.write(c) for c in chunks]
        outcomes = await asyncio.wait_for(asyncio.gather(*writes, return_exceptions=True), 60)
        assert all(w.done() for w in writes)
        on_disk = path.read_bytes()
        # The file and its loop are still usable once room is made.
        await f.truncate(0)
        await f.seek(0)
        after = await asyncio.wait_for(f.write(b"room again"), 10)
        await asyncio.wait_for(f.flush(), 10)
        await f.close()
        return outcomes, on_disk, after

    fd = f.fileno()
    outcomes, on_disk, after = run(main(), timeout=90)
    assert not fd_is_open(fd)
    assert after == len(b"room again")
    assert path.read_bytes() == b"room again"

    moved = 0
    for i, outcome in enumerate(outcomes):
        if isinstance(outcome, int):
            assert 0 < outcome <= chunk
            offset = i * chunk
            assert on_disk[offset:offset + outcome] == chunks[i][:outcome], f"write {i}"
            moved += outcome
        else:
            assert isinstance(outcome, OSError) and outcome.errno == errno.ENOSPC, repr(outcome)
    assert 0 < moved <= TMPFS_SIZE
    assert any(not isinstance(o, int) for o in outcomes), "the file system should have filled"


async def fill_with_text_file(path, data):
    async with velostrom.open(path, "w", encoding="latin-1") as f:
        await f.write(data.decode("latin-1"))


async def fill_with_writelines(path, data):
    async with velostrom.open(path, "wb") as f:
        await f.writelines([data[i:i + 65536] for i in range(0, len(data), 65536)])


@pytest.mark.parametrize("fill, one_write", [
    (fill_with_text_file, False),
    (fill_with_writelines, False),
    (lambda path, data: velostrom.write_bytes(path, data), True),
    (lambda path, data: velostrom.write_text(path, data.decode("latin-1"), encoding="latin-1"),
     True),
], ids=["text_file", "writelines", "write_bytes", "write_text"])
def test_writing_more_than_fits_raises(small_tmpfs, fill, one_write):
    # The kernel takes what fits and reports a short count: calls that write everything they
    # are given must then fail with the file system's error, not return as if all went in.
    data = payload(2 * TMPFS_SIZE, seed=4)
    path = small_tmpfs / "full"
    with pytest.raises(OSError) as raised:
        run(fill(str(path), data), timeout=60)
    assert raised.value.errno == errno.ENOSPC
    if one_write:  # blocks written at once may fill the room in any order
        assert data.startswith(path.read_bytes())


def test_text_dropped_unclosed_reports_what_did_not_fit(small_tmpfs, monkeypatch):
    # Dropped unclosed, the file writes its buffer itself: the part the kernel did not take
    # is tried again, and its failure reported, not lost without a word.
    raised = []
    monkeypatch.setattr(sys, "unraisablehook", raised.append)
    path = small_tmpfs / "dropped"
    text = payload(2 * TMPFS_SIZE, seed=6).decode("latin-1")

    async def main():
        f = velostrom.open(path, "w", encoding="latin-1", buffering=4 * TMPFS_SIZE)
        await asyncio.wait_for(f.write(text), 10)  # still buffered
        with pytest.warns(ResourceWarning, match="unclosed file"):
            del f
            gc.collect()

    run(main(), timeout=60)
    errors = [r.exc_value for r in raised]
    assert any(isinstance(e, OSError) and e.errno == errno.ENOSPC for e in errors), errors
    assert text.encode("latin-1").startswith(path.read_bytes())



def fill_up(directory):
    """Takes every free block of the file system at ``directory``; returns the filler's path."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(bytes(4096))
        except OSError as exc:
            assert exc.errno == errno.ENOSPC
    return filler


def failed_errno(call):
    try:
        call()
    except OSError as exc:
        return exc.errno
    return None


async def async_failed_errno(awaitable):
    try:
        await asyncio.wait_for(awaitable, 10)
    except OSError as exc:
        return exc.errno
    return None


@pytest.mark.parametrize("room_before_close", [False, True], ids=["still_full", "room_made"])
@pytest.mark.parametrize("ending", ["close", "with"])
def test_text_whose_flush_failed_stays_buffered_as_the_builtins(small_tmpfs, ending,
                                                                room_before_close):
    # A flush that fails on a full disk keeps the text; the close tries again: it raises
    # again while there is no room, and writes the text once there is.
    text = "a line that does not fit\n"

    def builtin(path):
        filler = fill_up(small_tmpfs)
        f = open(path, "w", encoding="utf-8")
        f.write(text)
        flushed = failed_errno(f.flush)
        if room_before_close:
            filler.unlink()

        def end():
            if ending == "close":
                f.close()
            else:
                with f:
                    pass
        closed = failed_errno(end)
        filler.unlink(missing_ok=True)
        return flushed, closed, f.closed, path.read_text(encoding="utf-8")

    async def ours(path):
        filler = fill_up(small_tmpfs)
        f = velostrom.open(path, "w", encoding="utf-8")
        await f.write(text)
        flushed = await async_failed_errno(f.flush())
        if room_before_close:
            filler.unlink()

        async def end():
            if ending == "close":
                await f.close()
            else:
                async with f:
                    pass
        closed = await async_failed_errno(end())
        filler.unlink(missing_ok=True)
        return flushed, closed, f.closed, path.read_text(encoding="utf-8")

    theirs = builtin(small_tmpfs / "builtin.txt")
    assert theirs == (errno.ENOSPC, None if room_before_close else errno.ENOSPC, True,
                      text if room_before_close else "")
    assert run(ours(small_tmpfs / "ours.txt"), timeout=60) == theirs


# ---- no descriptor left -------------------------------------------------------------------

# Prints, as JSON, what opening and first operations give once every descriptor is taken.
# Files opened before the limit is reached have made the process choose its backend.
DESCRIPTOR_LIMIT_CHILD = r"""
import asyncio, errno, json, os, resource
import _velostrom

PATH = {path!r}
backend = _velostrom.get_backend_info()["backend"]
bound_early = _velostrom.AsyncFile(PATH, "rb")
opened_early = _velostrom.AsyncFile(PATH, "rb")
home = asyncio.new_event_loop()
other = asyncio.new_event_loop()

def outcome(call):
    try:
        return ["ok", repr(call())]
    except Exception as exc:
        return ["error", type(exc).__name__, getattr(exc, "errno", None)]

async def settle(futures):
    await asyncio.wait(futures, timeout=20)
    out = []
    for fut in futures:
        if not fut.done():
            out.append(["pending"])
        elif fut.exception() is not None:
            exc = fut.exception()
            out.append(["error", type(exc).__name__, getattr(exc, "errno", None)])
        else:
            out.append(["ok", repr(fut.result())])
    return out

def take_every_descriptor():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    highest = max(int(n) for n in os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 32, hard))
    held = []
    while True:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError as exc:
            assert exc.errno == errno.EMFILE, exc
            return held

async def first_read(f):
    return await asyncio.wait_for(f.read(1), 10)

async def descriptors():
    return len(os.listdir("/proc/self/fd"))

out = {{"backend": backend}}
home.run_until_complete(first_read(bound_early))
# What a run of a loop opens itself (uvloop: a socket pair, on the main thread) is given back
# to the loops once the opens below have found no descriptor: their runs leave velostrom none.
for_the_loop = home.run_until_complete(descriptors()) - len(os.listdir("/proc/self/fd"))
held = take_every_descriptor()
out["builtin_open"] = outcome(lambda: open(PATH, "rb"))
out["open"] = outcome(lambda: _velostrom.AsyncFile(PATH, "rb"))
for fd in held[:for_the_loop]:
    os.close(fd)
del held[:for_the_loop]
# In flight on a bound file, and the first operations of a file (binding) on a new loop.
async def issue(f, n):
    return await settle([f.read(1) for _ in range(n)])
out["bound"] = home.run_until_complete(issue(bound_early, 200))
out["binding"] = other.run_until_complete(issue(opened_early, 3))
for fd in held:
    os.close(fd)
async def again(f):
    await f.seek(0)
    return await asyncio.wait_for(f.read(), 10)
out["bound_after"] = repr(home.run_until_complete(again(bound_early)))
out["binding_after"] = repr(other.run_until_complete(again(opened_early)))
bound_early._close_impl()
opened_early._close_impl()
_velostrom.cleanup()
home.close()
other.close()
print(json.dumps(out))
"""


def test_descriptor_limit_when_opening_and_binding(make_file):
    content = bytes(range(200)) * 2
    path = make_file(content)
    child = run_python(DESCRIPTOR_LIMIT_CHILD.format(path=path))
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    out = json.loads(child.stdout)

    # Opening fails at the call, as the built-in open() does.
    emfile = ["error", "OSError", errno.EMFILE]
    assert out["builtin_open"] == emfile
    assert out["open"] == emfile
    # A bound file needs no new descriptor: its operations go on.
    assert out["bound"] == [["ok", repr(content[i:i + 1])] for i in range(1, 201)]
    # Binding may need descriptors (a ring for the new loop): its operations either work
    # or fail their futures, and none is left pending.
    for result in out["binding"]:
        assert result[0] in ("ok", "error"), out["binding"]
    if out["backend"] == "thread_pool":
        assert out["binding"] == [["ok", repr(content[i:i + 1])] for i in range(3)]
    # Both files work again once descriptors are free.
    assert out["bound_after"] == repr(content)
    assert out["binding_after"] == repr(content)


# Opens a file while no descriptor is free (the first open of the process), then, with
# descriptors free again, reports the backend and whether a new file's loop got a ring.
FIRST_OPEN_AT_LIMIT_CHILD = r"""
import asyncio, errno, json, os, resource
import _velostrom

PATH = {path!r}
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
highest = max(int(n) for n in os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 32, hard))
held = []
while True:
    try:
        held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
try:
    _velostrom.AsyncFile(PATH, "rb")
    first = "opened"
except OSError as exc:
    first = errno.errorcode[exc.errno]
for fd in held:
    os.close(fd)

def rings():
    n = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{{name}}") == "anon_inode:[io_uring]"
        except OSError:
            pass
    return n

async def read_all(f):
    fd = os.open(PATH, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    return await asyncio.wait_for(f.read(), 10)  # waits for the disk: on a ring, where there is one

f = _velostrom.AsyncFile(PATH, "rb")
loop = asyncio.new_event_loop()
loops_own = rings()  # a uvloop loop has a ring of its own (libuv's)
data = loop.run_until_complete(read_all(f))
print(json.dumps({{"first": first, "data": data.decode(),
                  "backend": _velostrom.get_backend_info()["backend"],
                  "rings": rings() - loops_own}}))
f._close_impl()
_velostrom.cleanup()
loop.close()
"""


def test_first_open_at_the_descriptor_limit_does_not_decide_the_backend(make_file, backend):
    path = make_file(b"data")
    child = run_python(FIRST_OPEN_AT_LIMIT_CHILD.format(path=path))
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    out = json.loads(child.stdout)
    assert out["first"] == "EMFILE"
    assert out["data"] == "data"
    assert out["backend"] == backend
    # Files use the backend the report names: a ring for the loop exactly when io_uring.
    assert out["rings"] == (1 if backend == "io_uring" else 0)


# ---- a pipe that never delivers ----------------------------------------------------------

CLOSE_TIMEOUT_MS = 200

# One operation on a FIFO that cannot finish by itself: a read while nothing is written, or
# a write into a pipe that is already full and never drained. The other end is held open
# (O_RDWR), so neither the opens nor end of file end it. Then close() and cleanup(), timed.
FIFO_CHILD = r"""
import asyncio, json, os, time
import _velostrom

FIFO, OP, TIMEOUT_MS = {fifo!r}, {op!r}, {timeout_ms!r}
_velostrom.configure({{"close_timeout_ms": TIMEOUT_MS}})
other_end = os.open(FIFO, os.O_RDWR | os.O_NONBLOCK)
if OP == "write":
    try:
        while True:
            os.write(other_end, b"f" * 4096)
    except BlockingIOError:
        pass

async def main():
    f = _velostrom.AsyncFile(FIFO, "rb" if OP == "read" else "wb")
    fut = f.read(100) if OP == "read" else f.write(b"w" * 4096)
    started = time.monotonic()
    closed = f.close()
    close_s = time.monotonic() - started
    started = time.monotonic()
    _velostrom.cleanup()
    cleanup_s = time.monotonic() - started
    # Whatever became of the operation reaches its future on the next loop turns.
    await asyncio.wait([fut], timeout=10)
    if not fut.done():
        outcome = ["pending"]
    elif fut.exception() is not None:
        outcome = ["error", type(fut.exception()).__name__]
    else:
        outcome = ["ok", type(fut.result()).__name__]
    return {{"close_s": close_s, "cleanup_s": cleanup_s, "closed": closed.done(),
             "outcome": outcome}}

loop = asyncio.new_event_loop()
print(json.dumps(loop.run_until_complete(main())))
loop.close()
"""


def fifo_child(tmp_path, op):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    child = run_python(FIFO_CHILD.format(fifo=str(fifo), op=op, timeout_ms=CLOSE_TIMEOUT_MS))
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    return json.loads(child.stdout)


@pytest.mark.parametrize("op", ["read", "write"])
def test_close_and_cleanup_with_a_fifo_operation_that_cannot_finish(op, tmp_path):
    # A FIFO has no offsets: reads size themselves like regular files (see test_special_files)
    # and writes fail at once with ESPIPE, on both backends. Nothing hangs.
    out = fifo_child(tmp_path, op)
    assert out["closed"] is True
    assert out["close_s"] < CLOSE_TIMEOUT_MS / 1000 + 2
    assert out["cleanup_s"] < 15
    assert out["outcome"][0] in ("ok", "error"), out


def test_cleanup_gives_up_on_a_stuck_request_within_the_close_timeout(tmp_path):
    out = fifo_child(tmp_path, "write")
    assert out["cleanup_s"] < CLOSE_TIMEOUT_MS / 1000 + 2
    assert out["outcome"][0] == "error"


# ---- files that are not regular files -----------------------------------------------------

SIZED_BY_FSTAT = pytest.mark.xfail(
    strict=True,
    reason="read() and readinto() size the transfer by fstat's st_size, which is 0 for /proc "
           "files, devices and pipes: they return b'' (0) at once, without reading")


@pytest.fixture
def fifo_with_data(tmp_path):
    """A FIFO holding b"from the other end", whose writing end stays open."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    other_end = os.open(fifo, os.O_RDWR)
    os.write(other_end, b"from the other end")
    yield str(fifo)
    os.close(other_end)


# (target, mode, operation, check). Where the built-in open() gives a definite answer the
# check compares with it; /proc/self/status changes between reads, so its check is on shape.
def builtin_read(path, n=-1):
    with open(path, "rb", buffering=0) as f:
        return f.read(n)


SPECIAL_CASES = [
    pytest.param("/proc/self/status", "rb", lambda f: f.read(),
                 lambda out, path: out.startswith(b"Name:\t")
                 and b"\nPid:\t%d\n" % os.getpid() in out,
                 id="proc_status_read", marks=SIZED_BY_FSTAT),
    pytest.param("/proc/cpuinfo", "rb", lambda f: f.read(),
                 lambda out, path: out == builtin_read(path) and len(out) > 0,
                 id="proc_cpuinfo_read", marks=SIZED_BY_FSTAT),
    pytest.param("/proc/cpuinfo", "rb", lambda f: f.read(64),
                 lambda out, path: out == builtin_read(path, 64),
                 id="proc_cpuinfo_read_n", marks=SIZED_BY_FSTAT),
    pytest.param("/proc/cpuinfo", "rb", lambda f: readinto_bytes(f, 64),
                 lambda out, path: out == builtin_read(path, 64),
                 id="proc_cpuinfo_readinto", marks=SIZED_BY_FSTAT),
    pytest.param("/dev/zero", "rb", lambda f: f.read(4096),
                 lambda out, path: out == bytes(4096) == builtin_read(path, 4096),
                 id="dev_zero_read_n", marks=SIZED_BY_FSTAT),
    pytest.param("fifo", "rb", lambda f: f.read(8),
                 lambda out, path: out == b"from the",
                 id="fifo_read_n", marks=SIZED_BY_FSTAT),
    pytest.param("/dev/null", "rb", lambda f: f.read(),
                 lambda out, path: out == b"" == builtin_read(path),
                 id="dev_null_read"),
    pytest.param("/dev/null", "rb", lambda f: f.read(4096),
                 lambda out, path: out == b"" == builtin_read(path, 4096),
                 id="dev_null_read_n"),
    pytest.param("/dev/null", "wb", lambda f: f.write(b"n" * 5000),
                 lambda out, path: out == 5000,
                 id="dev_null_write"),
    pytest.param("/dev/zero", "r+b", lambda f: f.write(b"z" * 5000),
                 lambda out, path: out == 5000,
                 id="dev_zero_write"),
]


async def readinto_bytes(f, n):
    buf = bytearray(n)
    got = await f.readinto(buf)
    return bytes(buf[:got])


@pytest.mark.parametrize(("target", "mode", "operation", "check"), SPECIAL_CASES)
def test_special_files(target, mode, operation, check, request):
    path = request.getfixturevalue("fifo_with_data") if target == "fifo" else target
    f = _velostrom.AsyncFile(path, mode)

    async def main():
        return await asyncio.wait_for(operation(f), 10)

    try:
        out = run(main())
    finally:
        f._close_impl()
    assert check(out, path), out[:200] if isinstance(out, bytes) else out


# ---- thousands of operations cancelled in flight ------------------------------------------

CANCELLED_PER_KIND = 4000
BLOCK = 4096


def block(i):
    return struct.pack(">Q", i) * (BLOCK // 8)


def test_thousands_of_operations_cancelled_in_flight(make_file):
    # Reads, readintos and writes, every future cancelled right after the call, before any
    # completion can reach the loop. The operations still run (the writes land), their late
    # results are dropped quietly, the caller's buffers are let go, and the loop and the
    # files go on working. close() waits for all of them (the time-out is made long enough).
    # The source is dropped from the page cache first, so its reads are in flight too (a read
    # the page cache can serve is done before its call returns, and cannot be cancelled).
    _velostrom.configure({"close_timeout_ms": 30_000})
    source_bytes = b"".join(block(i) for i in range(2 * CANCELLED_PER_KIND))
    source_path = make_file(source_bytes)
    with open(source_path, "rb") as evicted:
        os.fsync(evicted.fileno())
        os.posix_fadvise(evicted.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    source = _velostrom.AsyncFile(source_path, "rb")
    target_path = make_file()
    target = _velostrom.AsyncFile(target_path, "wb")
    buffers = [bytearray(BLOCK) for _ in range(CANCELLED_PER_KIND)]

    async def main():
        futures = []
        for i in range(CANCELLED_PER_KIND):
            futures.append(source.read(BLOCK))
            futures.append(source.readinto(buffers[i]))
            futures.append(target.write(block(i)))
        cancelled = [fut.cancel() for fut in futures]
        # Let the late completions arrive while the loop runs other work.
        for _ in range(20):
            await asyncio.sleep(0.01)
        await source.seek(BLOCK * 7)
        again = await asyncio.wait_for(source.read(BLOCK), 10)
        await source.close()
        await target.close()
        return futures, cancelled, again

    fds = [source.fileno(), target.fileno()]
    futures, cancelled, again = run(main(), timeout=120)
    # Every future was cancelled but those done before their call returned (reads that found
    # their data in the page cache after all, through another read's readahead).
    for fut, was_cancelled in zip(futures, cancelled):
        assert fut.cancelled() if was_cancelled else fut.done() and fut.exception() is None
    assert sum(cancelled) >= CANCELLED_PER_KIND  # the writes, at least, were all in flight
    assert again == block(7)
    assert not any(fd_is_open(fd) for fd in fds)
    # The cancelled writes landed, each at its own range.
    with open(target_path, "rb") as written:
        assert written.read() == b"".join(block(i) for i in range(CANCELLED_PER_KIND))
    # No buffer is still exported to an operation: each can be resized.
    for buf in buffers:
        buf.append(0)

    # A new file on a new loop works as usual.
    fresh = _velostrom.AsyncFile(target_path, "rb")

    async def read_fresh():
        return await asyncio.wait_for(fresh.read(BLOCK), 10)

    assert run(read_fresh()) == block(0)
    fresh._close_impl()


@pytest.mark.stderr_ok  # checked in the test itself
def test_cancelled_operation_finishing_after_its_loop_closed(cold_file, capfd):
    # A read of a file just evicted from the page cache is still in flight when its future is
    # cancelled and its loop closed; its late result has nowhere to go and nobody wants it.
    path, size = cold_file()
    f = _velostrom.AsyncFile(path, "rb")
    loop = new_loop()

    async def start():
        fut = f.read()
        fut.cancel()
        return fut

    try:
        fut = loop.run_until_complete(start())
    finally:
        loop.close()
    f._close_impl()  # waits for the read to finish
    assert fut.cancelled()
    assert capfd.readouterr().err == ""


# ---- a disk error part-way through a read ------------------------------------------------

# pread64 fails with EIO at any offset but 0 (and io_uring_setup with ENOSYS when denied, as
# the filter replaces nothing: seccomp filters stack). A read larger than a non-blocking try
# takes goes to the pool, which reads it in parts: the first, at 0, succeeds.
FAILING_PREAD_CHILD = r"""
import asyncio, ctypes, json, os, struct
PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
ALLOW, EIO = 0x7FFF0000, 0x00050000 | 5
LD, JEQ, JGE, RET = 0x20, 0x15, 0x35, 0x06
# pread64 succeeds only at offset 0 and for less than the whole 3 MiB asked for below: the pool
# reads a lone transfer in two parts, the first of which then arrives; when it reads it in one
# call (another worker still busy), that call fails.
program = [
    (LD, 0, 0, 0),        # the system call's number
    (JEQ, 0, 8, 17),      # pread64, else allow
    (LD, 0, 0, 40),       # its offset, low half
    (JEQ, 0, 7, 0),
    (LD, 0, 0, 44),       # high half
    (JEQ, 0, 5, 0),
    (LD, 0, 0, 32),       # its count, low half
    (JGE, 3, 0, 3 << 20),
    (LD, 0, 0, 36),       # high half
    (JEQ, 0, 1, 0),
    (RET, 0, 0, ALLOW),
    (RET, 0, 0, EIO),
]
raw = b"".join(struct.pack("=HBBI", *insn) for insn in program)
buf = ctypes.create_string_buffer(raw, len(raw))
class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
prog = Prog(len(program), ctypes.cast(buf, ctypes.c_void_p))
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
assert libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
assert libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) == 0
fd = os.open({path!r}, os.O_RDONLY)
assert len(os.pread(fd, 4096, 0)) == 4096
for size, at in ((1, 4096), (3 << 20, 0)):
    try:
        os.pread(fd, size, at)
        raise SystemExit("the filter is not in place")
    except OSError as error:
        assert error.errno == 5
os.close(fd)

import velostrom

async def main():
    out = {{}}
    async with velostrom.open({path!r}, "rb") as f:
        calls = {{"read_at": lambda: f.read_at(0, 3 << 20),
                 "readinto_at": lambda: f.readinto_at(0, bytearray(3 << 20)),
                 "read": lambda: f.read(3 << 20)}}
        for name, call in calls.items():
            try:
                got = await asyncio.wait_for(call(), 10)
                out[name] = ["returned", got if isinstance(got, int) else len(got)]
            except OSError as error:
                out[name] = ["raised", error.errno]
    return out

print(json.dumps(asyncio.run(main())))
"""


def test_disk_error_after_part_of_a_read_raises(make_file):
    # The first part arrives, the next fails: a short result would read as the end of the
    # file, and read() has already moved the position past the bytes that never came.
    path = make_file(payload(4 << 20, seed=5))
    child = run_python(FAILING_PREAD_CHILD.format(path=path), timeout=60)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert out == {name: ["raised", errno.EIO] for name in ("read_at", "readinto_at", "read")}
