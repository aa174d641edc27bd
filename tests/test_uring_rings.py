"""io_uring rings: one per event loop that needs one, without threads of their own, released
with the loop.

Rings and wake-up eventfds are counted through /proc/self/fd, threads through /proc/self/task
(the kernel's own io_uring threads, named "iou-...", are left out). Counts are taken against a
baseline taken once the event loop exists: a uvloop loop has a ring and an eventfd of its own
(libuv's), which are not velostrom's.
"""

import asyncio
import json
import os
import random
import threading
import time

import pytest

import _velostrom
from conftest import cold_file_data, evict, gather, new_loop, payload, run, run_python

pytestmark = pytest.mark.usefixtures("uring_only")


@pytest.fixture
def uring_only(backend):
    if backend != "io_uring":
        pytest.skip("io_uring backend only")


def ring_fds():
    """{fd: fdinfo text} of every io_uring descriptor of this process."""
    rings = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[io_uring]":
                with open(f"/proc/self/fdinfo/{name}") as f:
                    rings[int(name)] = f.read()
        except OSError:
            pass
    return rings


def fdinfo_field(text, field):
    for line in text.splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].strip()
    raise KeyError(field)


def state():
    """(rings, eventfds, threads other than the kernel's io_uring workers)."""
    eventfds = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[eventfd]":
                eventfds += 1
        except OSError:
            pass
    threads = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if not f.read().startswith("iou-"):
                    threads += 1
        except OSError:
            pass
    return len(ring_fds()), eventfds, threads


def settled_state(expected, timeout=5.0):
    # A joined thread can stay listed for a moment while the kernel reaps it.
    deadline = time.monotonic() + timeout
    current = state()
    while current != expected and time.monotonic() < deadline:
        time.sleep(0.01)
        current = state()
    return current


def plus(base, n):
    return (base[0] + n, base[1] + n, base[2] + n)


def new_loop_and_state():
    """A new event loop, and the counts once it exists (with whatever the loop has of its own)."""
    loop = new_loop()
    return loop, state()


def test_ring_per_loop_lives_and_dies_with_its_loop(make_file):
    path = make_file(b"0123456789")
    _velostrom.cleanup()  # no pool workers from earlier tests in the counts
    no_loop = state()
    a = _velostrom.AsyncFile(path, "r+b")
    assert state() == no_loop  # opening binds nothing
    loop, base = new_loop_and_state()

    async def first_loop():
        assert await a.read(2) == b"01"  # page-cached: done on this thread
        bound = state()
        evict(path)
        assert await a.read_at(2, 2) == b"23"  # waits for the disk: on the ring
        return bound, state()

    bound, with_ring = loop.run_until_complete(asyncio.wait_for(first_loop(), 10))
    # The loop's eventfd is there from the first binding; its ring, with the ring's own copy
    # of the eventfd, once something needs it. No thread is ever added.
    assert bound == (base[0], base[1] + 1, base[2])
    assert with_ring == (base[0] + 1, base[1] + 2, base[2])

    seen = {}

    def other_thread():
        async def main():
            await a.tell()  # bound to the first loop for good: nothing new here
            c = _velostrom.AsyncFile(path, "r+b")
            evict(path)
            seen["data"] = await c.read(3)
            seen["state"] = state()
            c._close_impl()
        other, seen["base"] = new_loop_and_state()
        try:
            other.run_until_complete(asyncio.wait_for(main(), 10))
        finally:
            other.close()
        seen["after"] = state()

    t = threading.Thread(target=other_thread)
    t.start()
    t.join(30)
    assert seen["data"] == b"012"
    # The second loop's ring and eventfd; the Python thread that ran it is counted while it
    # lives. Closing that loop released both.
    # (The second loop has as many of its own as the first.)
    own = (base[0] - no_loop[0], base[1] - no_loop[1])
    assert seen["base"] == (with_ring[0] + own[0], with_ring[1] + own[1], base[2] + 1)
    assert seen["state"] == (seen["base"][0] + 1, seen["base"][1] + 2, seen["base"][2])
    assert seen["after"][:2] == with_ring[:2]

    # cleanup() stops the ring; the loop makes a new one when it needs one again.
    _velostrom.cleanup()
    assert settled_state((base[0], base[1] + 1, base[2])) == (base[0], base[1] + 1, base[2])
    evict(path)
    loop.run_until_complete(asyncio.wait_for(a.read_at(0, 1), 10))
    assert state() == with_ring

    # Closing the loop releases everything it had, though the file still lives.
    loop.close()
    assert settled_state(no_loop) == no_loop
    a._close_impl()


def test_ring_takes_configuration_of_its_first_operation(make_file):
    path = make_file(b"abc")
    f = _velostrom.AsyncFile(path, "r+b")
    _velostrom.configure({"io_uring_queue_depth": 8, "io_uring_sqpoll": True})

    async def main():
        before = set(ring_fds())  # with the loop's own, if it has one
        evict(path)
        assert await f.read() == b"abc"  # waits for the disk: on the ring
        rings = ring_fds()
        new = [info for fd, info in rings.items() if fd not in before]
        # Rings are made when a loop first needs one; a later change does not touch it.
        _velostrom.reset_config()
        g = _velostrom.AsyncFile(path, "r+b")
        evict(path)
        assert await g.read() == b"abc"
        g._close_impl()
        return new, len(ring_fds()) - len(rings)

    new, added = run(main())
    assert len(new) == 1 and added == 0
    assert fdinfo_field(new[0], "SqMask") == "0x7"
    assert fdinfo_field(new[0], "SqThread") != "-1"
    f._close_impl()


@pytest.mark.parametrize("free", [0, 1], ids=["no_eventfd", "no_ring"])
def test_loop_without_a_ring_uses_the_pool(free, make_file):
    # In a child process: loop 1 gets its ring; then descriptors run out, leaving `free` of
    # them: a second loop gets no eventfd (it is woken through call_soon_threadsafe), or an
    # eventfd but no ring. Its files work all the same, on the thread pool; loop 1 keeps its
    # ring; once descriptors are free again, the process still reports (and uses) io_uring.
    path = make_file(b"0123456789")
    code = r"""
import asyncio, json, os, resource
import _velostrom

a = _velostrom.AsyncFile(PATH, "r+b")
b = _velostrom.AsyncFile(PATH, "r+b")
loop1 = asyncio.new_event_loop()
loop2 = asyncio.new_event_loop()

async def attempt(f, op):
    try:
        return ["ok", repr(await asyncio.wait_for(op(f), 10))]
    except Exception as e:
        return ["error", type(e).__name__, [str(x) for x in e.args]]

async def descriptors():
    return len(os.listdir("/proc/self/fd"))

def rings():
    return len([n for n in os.listdir("/proc/self/fd")
                if os.path.exists("/proc/self/fd/" + n)
                and os.readlink("/proc/self/fd/" + n) == "anon_inode:[io_uring]"])

loop1.run_until_complete(asyncio.sleep(0))
loops_own = rings()  # uvloop's libuv has a ring of its own per loop
fd = os.open(PATH, os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)  # the read waits for the disk: on the ring
os.close(fd)
out = {"a1": loop1.run_until_complete(attempt(a, lambda f: f.read_at(0, 2)))}
out["a1_rings"] = rings() - loops_own
# What a run of the loop opens itself (uvloop: a socket pair, on the main thread) is left free
# for it, on top of what velostrom is left.
for_the_loop = loop2.run_until_complete(descriptors()) - len(os.listdir("/proc/self/fd"))
highest = max(int(n) for n in os.listdir("/proc/self/fd"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 16, hard))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
free, fillers = fillers[:FREE + for_the_loop], fillers[FREE + for_the_loop:]
for fd in free:
    os.close(fd)
out["b1"] = loop2.run_until_complete(attempt(b, lambda f: f.read(2)))
out["b2"] = loop2.run_until_complete(attempt(b, lambda f: f.write(b"xy")))
out["b3"] = loop2.run_until_complete(attempt(b, lambda f: f.flush()))
out["a2"] = loop1.run_until_complete(attempt(a, lambda f: f.read(2)))
out["a3"] = loop1.run_until_complete(attempt(a, lambda f: f.flush()))
for fd in fillers:
    os.close(fd)
out["b4"] = loop2.run_until_complete(attempt(b, lambda f: f.read(2)))
out["report"] = _velostrom.get_backend_info()["backend"]
a._close_impl()
b._close_impl()
loop1.close()
loop2.close()
with open(PATH, "rb") as f:
    out["disk"] = f.read().decode()
print(json.dumps(out))
""".replace("PATH", repr(path)).replace("FREE", str(free))
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    out = json.loads(child.stdout)
    assert out == {
        "a1": ["ok", "b'01'"],
        "a1_rings": 1,
        "b1": ["ok", "b'01'"],
        "b2": ["ok", "2"],
        "b3": ["ok", "None"],
        "a2": ["ok", "b'01'"],
        "a3": ["ok", "None"],
        "b4": ["ok", "b'45'"],
        "report": "io_uring",
        "disk": "01xy456789",
    }


@pytest.mark.parametrize("options", [
    {"io_uring_queue_depth": 1},
    {"io_uring_queue_depth": 2},
    {"io_uring_sqpoll": True},
])
def test_small_and_polled_rings_complete_everything(options, make_file):
    _velostrom.configure(options)
    data = payload(200 * 1000, seed=6)
    src = _velostrom.AsyncFile(make_file(data), "rb")
    dst_path = make_file()
    dst = _velostrom.AsyncFile(dst_path, "wb")

    async def main():
        chunks = await gather([src.read(1000) for _ in range(200)])
        counts = await gather([dst.write(c) for c in chunks])
        flushed = await asyncio.wait_for(dst.flush(), 10)
        return chunks, counts, flushed

    chunks, counts, flushed = run(main())
    assert b"".join(chunks) == data
    assert counts == [1000] * 200 and flushed is None
    src._close_impl()
    dst._close_impl()
    assert open(dst_path, "rb").read() == data


@pytest.mark.parametrize("options", [
    {"io_uring_queue_depth": 1},
    {"io_uring_queue_depth": 8, "io_uring_sqpoll": True},
], ids=["depth1", "sqpoll8"])
def test_requests_beyond_a_full_queue_wait_for_room(options, make_file):
    # Thousands of writes in flight (the file system takes no non-blocking writes, so each goes
    # to the ring) on a ring far smaller: none fails, every byte lands.
    _velostrom.configure(options)
    n = 3000
    path = make_file(bytes(n))
    f = _velostrom.AsyncFile(path, "r+b")

    async def main():
        futures = [f.write_at(i, bytes([i % 251 + 1])) for i in range(n)]
        return await gather(futures, timeout=60)

    assert run(main(), timeout=60) == [1] * n
    f._close_impl()
    assert open(path, "rb").read() == bytes(i % 251 + 1 for i in range(n))


def test_a_refused_probe_is_asked_again():
    # The first question comes when no descriptor is free: the process reports (and files
    # get) the thread pool for now, and io_uring once descriptors are free again.
    code = r"""
import asyncio, json, os, resource, _velostrom
highest = max(int(n) for n in os.listdir("/proc/self/fd"))
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 16, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
first = _velostrom.get_backend_info()["backend"]
for fd in fillers:
    os.close(fd)
second = _velostrom.get_backend_info()["backend"]

print(json.dumps([first, second]))
"""
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == ["thread_pool", "io_uring"]


def polling_threads():
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                count += f.read().startswith("iou-sqp")
        except OSError:
            pass
    return count


# (pages read from, which of them are dropped from the page cache first, whether the loop
# should then have a polling kernel thread). A file that loses the odd page keeps its reads
# on this thread and its misses on the loop's plain ring: a polling thread would spin for each
# miss on a CPU the loop needs. A file read from the disk gets one.
@pytest.mark.parametrize("pages, dropped, polled", [
    (2048, range(0, 2048, 97), False),
    (32768, range(32768), True),
], ids=["a_few_pages_missing", "all_pages_on_disk"])
def test_a_polling_thread_only_for_reads_that_wait_for_the_disk(pages, dropped, polled, cold_file):
    path, _ = cold_file()
    fd = os.open(path, os.O_RDONLY)
    try:
        if not polled:
            os.pread(fd, pages * 4096, 0)  # back in the page cache, all but what is dropped next
            for page in dropped:
                os.posix_fadvise(fd, page * 4096, 4096, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    f = _velostrom.AsyncFile(path, "rb")
    offsets = [page * 4096 for page in random.Random(7).sample(range(pages), 1024)]

    async def main():
        async def reader(mine):
            return [(at, await f.read_at(at, 4096)) for at in mine]
        results = await gather([reader(offsets[i::16]) for i in range(16)])
        return [pair for result in results for pair in result], polling_threads()

    got, threads = run(main(), timeout=60)
    f._close_impl()
    assert all(data == cold_file_data(at, 4096) for at, data in got) and len(got) == 1024
    assert threads == (1 if polled else 0)
