"""Which backend files get, and what get_backend_info() reports."""

import json
import os

import pytest

import _velostrom
from conftest import run_python

THREAD_POOL_INFO = [
    ["platform", "linux"],
    ["backend", "thread_pool"],
    ["is_truly_async", False],
    ["description", "Thread pool - fallback mode (io_uring not available)"],
]
IO_URING_INFO = [
    ["platform", "linux"],
    ["backend", "io_uring"],
    ["is_truly_async", True],
    ["description", "io_uring - native async I/O (Linux 5.1+)"],
]


def test_report_matches_backend(backend):
    info = _velostrom.get_backend_info()
    expected = IO_URING_INFO if backend == "io_uring" else THREAD_POOL_INFO
    assert [list(item) for item in info.items()] == expected
    assert type(info["is_truly_async"]) is bool
    assert _velostrom.get_backend_info() is not info


def test_sqpoll_setting_does_not_change_report():
    before = _velostrom.get_backend_info()
    _velostrom.configure({"io_uring_sqpoll": True, "io_uring_queue_depth": 1})
    assert _velostrom.get_backend_info() == before


CHILD = r"""
import asyncio, json, os, sys
import _velostrom

info = _velostrom.get_backend_info()
path = sys.argv[1]

async def main():
    f = _velostrom.AsyncFile(path, "w+b")
    written = await asyncio.wait_for(f.write(b"hello, thread pool"), 10)
    await f.seek(0)
    data = await asyncio.wait_for(f.read(), 10)
    fut = f.close()
    await fut
    return written, data.decode()

written, data = asyncio.run(main())
_velostrom.cleanup()
print(json.dumps({"info": list(info.items()), "written": written, "data": data}))
"""


def test_fallback_when_io_uring_is_denied(tmp_path):
    path = tmp_path / "child.bin"
    code = CHILD.replace("sys.argv[1]", repr(str(path)))
    child = run_python(code, deny_io_uring=True)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    report = json.loads(child.stdout)
    assert report["info"] == THREAD_POOL_INFO
    assert report["written"] == 18
    assert report["data"] == "hello, thread pool"
    assert path.read_bytes() == b"hello, thread pool"


def test_constructor_errors_are_raised_once(tmp_path, make_file):
    # With io_uring usable the path is first tried through a ring; the caller still sees
    # exactly the error of a plain open, and nothing is left behind.
    existing = make_file(b"keep")
    with pytest.raises(FileExistsError) as info:
        _velostrom.AsyncFile(existing, "x")
    assert info.value.__context__ is None and info.value.__cause__ is None
    assert open(existing, "rb").read() == b"keep"

    with pytest.raises(FileNotFoundError) as info:
        _velostrom.AsyncFile(str(tmp_path / "missing"), "r")
    assert info.value.__context__ is None

    with pytest.raises(ValueError) as info:
        _velostrom.AsyncFile(existing, "wx")
    assert info.value.__context__ is None
    assert sorted(os.listdir(tmp_path)) == [os.path.basename(existing)]
