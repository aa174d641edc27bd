"""io_uring rings: one per event loop, each with one completion thread, until cleanup().

Rings and their wake-up eventfds are counted through /proc/self/fd, completion threads
through /proc/self/task (the kernel's own io_uring threads, named "iou-...", are left out).
"""

import asyncio
import json
import os
import threading
import time

import pytest

import _velostrom
from conftest import gather, payload, run, run_python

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


def test_one_ring_and_thread_per_loop(make_file):
    path = make_file(b"0123456789")
    base = state()
    a = _velostrom.AsyncFile(path, "rb")
    b = _velostrom.AsyncFile(path, "rb")
    assert state() == base  # opening binds nothing

    async def first_loop():
        assert await a.read(2) == b"01"
        one = state()
        assert await b.tell() == 0  # even a tell attaches the loop's ring
        return one, state()

    one, two = run(first_loop())
    assert one == plus(base, 1)
    assert two == plus(base, 1)

    c = _velostrom.AsyncFile(path, "rb")
    seen = {}

    def other_thread():
        async def main():
            seen["data"] = await c.read(3)
            seen["state"] = state()
        run(main())

    t = threading.Thread(target=other_thread)
    t.start()
    t.join(30)
    assert seen["data"] == b"012"
    # The second loop's ring; the Python thread that ran it is counted while it lives.
    assert seen["state"] == (base[0] + 2, base[1] + 2, base[2] + 3)

    # Closing every file leaves the rings and their threads in place.
    for f in (a, b, c):
        f._close_impl()
    assert settled_state(plus(base, 2)) == plus(base, 2)

    _velostrom.cleanup()
    assert settled_state(base) == base

    # A file used afterwards binds to a new ring.
    d = _velostrom.AsyncFile(path, "rb")

    async def after():
        data = await d.read()
        return data, state()

    data, now = run(after())
    assert data == b"0123456789"
    assert now == plus(base, 1)
    d._close_impl()
    _velostrom.cleanup()
    assert settled_state(base) == base


def test_ring_takes_configuration_of_its_first_operation(make_file):
    path = make_file(b"abc")
    f = _velostrom.AsyncFile(path, "rb")
    _velostrom.configure({"io_uring_queue_depth": 8, "io_uring_sqpoll": True})
    before = set(ring_fds())

    async def main():
        assert await f.read() == b"abc"
        rings = ring_fds()
        new = [info for fd, info in rings.items() if fd not in before]
        # Rings are made when a loop first needs one; a later change does not touch it.
        _velostrom.reset_config()
        g = _velostrom.AsyncFile(path, "rb")
        assert await g.read() == b"abc"
        g._close_impl()
        return new, len(ring_fds()) - len(rings)

    new, added = run(main())
    assert len(new) == 1 and added == 0
    assert fdinfo_field(new[0], "SqMask") == "0x7"
    assert fdinfo_field(new[0], "SqThread") != "-1"
    f._close_impl()


def test_ring_setup_failure_is_retried_and_isolated(make_file):
    # In a child process: loop 1 gets its ring; then every descriptor is used up, so a ring
    # for loop 2 cannot be made. Operations of a file on loop 2 fail until descriptors are
    # free again, while loop 1's file keeps working.
    path = make_file(b"0123456789")
    code = r"""
import asyncio, json, os, resource
import _velostrom

a = _velostrom.AsyncFile(PATH, "rb")
b = _velostrom.AsyncFile(PATH, "rb")
loop1 = asyncio.new_event_loop()
loop2 = asyncio.new_event_loop()

async def attempt(f, op):
    try:
        fut = op(f)
        return ["ok", repr(await asyncio.wait_for(fut, 10))]
    except Exception as e:
        return ["error", type(e).__name__, [str(x) for x in e.args]]

out = {"a1": loop1.run_until_complete(attempt(a, lambda f: f.read(2)))}
highest = max(int(n) for n in os.listdir("/proc/self/fd"))
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 16, hard))
fillers = []
while True:
    try:
        fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        break
out["b1"] = loop2.run_until_complete(attempt(b, lambda f: f.read(2)))
out["b2"] = loop2.run_until_complete(attempt(b, lambda f: f.tell()))
out["a2"] = loop1.run_until_complete(attempt(a, lambda f: f.read(2)))
for fd in fillers:
    os.close(fd)
out["b3"] = loop2.run_until_complete(attempt(b, lambda f: f.read(2)))
out["b4"] = loop2.run_until_complete(attempt(b, lambda f: f.read(2)))
a._close_impl()
b._close_impl()
_velostrom.cleanup()
loop1.close()
loop2.close()
print(json.dumps(out))
""".replace("PATH", repr(path))
    child = run_python(code)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    out = json.loads(child.stdout)
    failed = ["error", "ValueError", ["No running event loop"]]
    assert out == {
        "a1": ["ok", "b'01'"],
        "b1": failed,
        "b2": failed,
        "a2": ["ok", "b'23'"],
        "b3": ["ok", "b'01'"],
        "b4": ["ok", "b'23'"],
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
