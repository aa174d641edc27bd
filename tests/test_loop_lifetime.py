"""What velostrom keeps for an event loop lives and dies with that loop, on both backends."""

import asyncio
import json
import os

import pytest

import _velostrom
from conftest import THREAD_SANITIZER, gather, new_loop, payload, run, run_python


def test_asyncio_run_many_times_keeps_nothing(make_file):
    # Each asyncio.run() makes a loop whose file needs the ring or the pool; nothing is kept
    # once the loop is closed, so descriptors, threads and live loops stay flat, even under a
    # small descriptor limit.
    path = make_file(payload(4096))
    code = f"""
import asyncio, gc, os, resource, threading, _velostrom
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

async def main():
    f = _velostrom.AsyncFile({path!r}, "r+b")
    data = await f.read()
    await f.flush()
    f._close_impl()
    return len(data)

def census():
    gc.collect()
    loops = sum(isinstance(o, asyncio.AbstractEventLoop) for o in gc.get_objects())
    return len(os.listdir("/proc/self/fd")), threading.active_count(), loops

sizes, seen = set(), []
for i in range(1000):
    sizes.add(asyncio.run(main()))
    if i in (10, 999):
        seen.append(census())
print(sorted(sizes), seen[0] == seen[1], seen)
"""
    child = run_python(code, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    assert child.stdout.startswith("[4096] True"), child.stdout


@pytest.mark.skipif(THREAD_SANITIZER,
                    reason="ThreadSanitizer's allocator holds on to freed memory: RSS tells nothing")
def test_loop_closed_with_reads_in_flight_frees_their_memory(tmp_path, backend):
    # 512 reads of 256 KiB that must wait for the disk, then the loop is closed before any
    # result is taken: the results are dropped and their memory freed, round after round.
    path = tmp_path / "cold"
    with open(path, "wb") as f:
        f.write(payload(128 << 20, seed=4))
        f.flush()
        os.fsync(f.fileno())
    code = f"""
import asyncio, ctypes, gc, json, os, _velostrom

def rss():
    # What is live, not what the C allocator keeps of what was freed: its heap gives back only
    # what lies at its top, and 512 results freed in any order can leave a round's worth below.
    ctypes.CDLL(None).malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def one_round():
    fd = os.open({str(path)!r}, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    f = _velostrom.AsyncFile({str(path)!r}, "rb")
    loop = asyncio.new_event_loop()
    async def start():
        return [f.read_at(i << 18, 1 << 18) for i in range(512)]
    futures = loop.run_until_complete(start())
    loop.close()
    _velostrom.cleanup()          # the pool's workers finish what they hold, and drop it
    f._close_impl()
    del futures, f, loop
    gc.collect()
    return rss()

sizes = [one_round() for _ in range(4)]
print(json.dumps(sizes))
"""
    child = run_python(code, deny_io_uring=backend == "thread_pool", timeout=120)
    assert child.returncode == 0, child.stderr
    # The loops had results nobody took: said once per loop, as for any closed loop.
    assert set(child.stderr.strip().splitlines()) <= {"RuntimeError: Event loop is closed"}
    sizes = json.loads(child.stdout)
    assert sizes[-1] - sizes[0] < 64 << 20, sizes  # each round read 128 MiB


PATHS = ["inline", "handed over", "pool"]


def start_operations(f, path_kind):
    if path_kind == "inline":  # in the page cache: done before the call returns
        return [f.read_at(i * 4096, 4096) for i in range(32)]
    if path_kind == "handed over":  # not in the page cache: the ring, or the pool
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        return [f.read_at(i * 65536, 4096) for i in range(32)]
    return [f.write_at(0, bytes(3 << 20))]  # more than 1 MiB: always the pool


@pytest.mark.parametrize("path_kind", PATHS)
@pytest.mark.parametrize("loop_running", [True, False], ids=["running", "stopped"])
def test_close_on_the_loop_thread_delivers_what_is_in_flight(path_kind, loop_running, tmp_path):
    # A close on the loop's own thread cannot count on the loop to deliver the results it waits
    # for: it delivers them itself, and every future is done when it returns.
    path = tmp_path / "data"
    data = payload(4 << 20, seed=8)
    with open(path, "wb") as f:
        f.write(data)
        os.fsync(f.fileno())
    f = _velostrom.AsyncFile(str(path), "r+b")
    loop = new_loop()
    try:
        async def started():
            return start_operations(f, path_kind)

        async def closing_inside():
            futures = start_operations(f, path_kind)
            f._close_impl()
            return futures, [fut.done() for fut in futures]

        if loop_running:
            futures, done = loop.run_until_complete(asyncio.wait_for(closing_inside(), 10))
        else:
            futures = loop.run_until_complete(started())
            f._close_impl()  # this thread is the loop's; the loop does not run now
            done = [fut.done() for fut in futures]
        assert all(done)
        results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 10))
    finally:
        loop.close()
    if path_kind == "pool":
        assert results == [3 << 20]
        assert open(path, "rb").read(3 << 20) == bytes(3 << 20)
    else:
        step = 4096 if path_kind == "inline" else 65536
        assert results == [data[i * step:i * step + 4096] for i in range(32)]
