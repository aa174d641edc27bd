"""What velostrom keeps for an event loop lives and dies with that loop, on both backends."""

import asyncio
import gc
import json

import pytest

import _velostrom
from conftest import gather, new_loop, payload, run, run_python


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
