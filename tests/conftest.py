"""Shared fixtures and helpers for the _velostrom test suite.

Every test runs its coroutines on a fresh event loop (``run``), which releases what velostrom
kept for it when it is closed: no cleanup() is needed between tests. Normal paths must be
silent: anything a completion prints to stderr, and any error reaching a loop's exception
handler, fails the test.

With VELOSTROM_TEST_LOOP=uvloop in the environment every loop of the run is a uvloop loop:
asyncio's event loop policy is uvloop's for the whole session, which asyncio.run,
asyncio.new_event_loop and loops made in threads all follow, and the children of run_python
install it before their own code runs.
"""

import asyncio
import errno
import functools
import gc
import os
import random
import subprocess
import sys
import sysconfig
import threading
from pathlib import Path

import pytest

import _velostrom

REPO = Path(__file__).resolve().parents[1]
DENY_IO_URING = REPO / "scripts" / "deny_io_uring.py"

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# A CPython built with ThreadSanitizer runs everything several times slower and keeps freed
# memory: tests that judge timing or RSS tell nothing there.
THREAD_SANITIZER = "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or "")
# The extension built with AddressSanitizer (its runtime preloaded, as scripts/test.sh runs it):
# every native step is slower, so a loop's turns and timers interleave differently.
ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")

TEST_LOOP = os.environ.get("VELOSTROM_TEST_LOOP", "asyncio")
if TEST_LOOP not in ("asyncio", "uvloop"):
    raise RuntimeError(f"VELOSTROM_TEST_LOOP must be asyncio or uvloop, not {TEST_LOOP!r}")
UVLOOP = TEST_LOOP == "uvloop"
# Run first in every child of run_python, so that its loops are the run's kind too.
_CHILD_PRELUDE = (
    "import asyncio, uvloop; asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())\n"
    if UVLOOP else ""
)
if UVLOOP:
    import uvloop

    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())

DEFAULT_CONFIG = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
}

# Errors that reached an event loop's exception handler (for instance "Future exception was
# never retrieved"); checked and cleared after every test.
_loop_errors = []
_loop_errors_lock = threading.Lock()


def record_loop_error(loop, context):
    with _loop_errors_lock:
        _loop_errors.append(context)


def new_loop(factory=asyncio.new_event_loop):
    loop = factory()
    loop.set_exception_handler(record_loop_error)
    return loop


def run(coro, timeout=10, loop_factory=asyncio.new_event_loop):
    """Run ``coro`` on a new event loop, bounded by ``timeout`` seconds, then close the loop."""
    loop = new_loop(loop_factory)
    try:
        return loop.run_until_complete(asyncio.wait_for(coro, timeout))
    finally:
        loop.close()


async def gather(futures, timeout=10):
    return await asyncio.wait_for(asyncio.gather(*futures), timeout)


async def failure_of(awaitable, timeout=10):
    """Await something that must fail and return its exception."""
    try:
        result = await asyncio.wait_for(awaitable, timeout)
    except asyncio.TimeoutError:
        raise
    except Exception as exc:  # noqa: BLE001 - the caller inspects it
        return exc
    pytest.fail(f"expected a failure, got {result!r}")


def payload(n, seed=0):
    return random.Random(seed).randbytes(n)


def evict(path):
    """Drops the file's pages from the page cache: a read of it then goes to the loop's ring
    (with io_uring), which it makes if it has none."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def fd_is_open(fd):
    try:
        os.fstat(fd)
    except OSError as exc:
        assert exc.errno == errno.EBADF
        return False
    return True


def open_fd_targets():
    """Targets of every descriptor of this process (the list is read through /proc)."""
    targets = []
    for name in os.listdir("/proc/self/fd"):
        try:
            targets.append(os.readlink(f"/proc/self/fd/{name}"))
        except OSError:
            pass
    return targets


def mem_available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def run_python(code, deny_io_uring=False, timeout=60, env=None, deny_cachestat=False):
    """Run ``code`` in a child interpreter (the one running the tests), without io_uring or
    cachestat(2) if asked (they fail with ENOSYS, as on kernels without them)."""
    cmd = [sys.executable, "-c", _CHILD_PRELUDE + code]
    denied = [n for n, on in (("io_uring_setup", deny_io_uring), ("cachestat", deny_cachestat)) if on]
    if denied:
        cmd = [sys.executable, str(DENY_IO_URING), "--syscalls=" + ",".join(denied)] + cmd
    return subprocess.run(
        cmd, capture_output=True, text=True, timeout=timeout, cwd=str(REPO), env=env
    )


@pytest.fixture(scope="session")
def backend():
    """The backend files get in this process: "io_uring" or "thread_pool"."""
    if FREE_THREADED:
        # Importing the module must not switch the GIL back on.
        assert sys._is_gil_enabled() is False
    name = _velostrom.get_backend_info()["backend"]
    assert name in ("io_uring", "thread_pool")
    if os.environ.get("VELOSTROM_EXPECT_BACKEND") == "thread_pool":
        assert name == "thread_pool", "io_uring should be denied in this run"
    if UVLOOP:
        loop = asyncio.new_event_loop()
        loop.close()
        assert isinstance(loop, uvloop.Loop), "every loop of this run should be uvloop's"
    return name


@pytest.fixture(autouse=True)
def _isolation(backend, capfd, request):
    """Start every test from the default configuration; fail the test if anything was printed
    to stderr or reached a loop's exception handler."""
    _velostrom.reset_config()
    with _loop_errors_lock:
        _loop_errors.clear()
    yield
    gc.collect()
    _velostrom.reset_config()
    with _loop_errors_lock:
        errors = list(_loop_errors)
        _loop_errors.clear()
    err = capfd.readouterr().err
    if request.node.get_closest_marker("stderr_ok") is None:
        assert err == "", f"unexpected output on stderr:\n{err}"
    assert not errors, f"errors reached an event loop's exception handler: {errors}"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "stderr_ok: the test inspects stderr itself; output there is expected"
    )


@pytest.fixture
def make_file(tmp_path):
    """make_file(data=b"", name=None) -> path (str) of a new file holding ``data``."""
    counter = iter(range(1_000_000))

    def make(data=b"", name=None):
        path = tmp_path / (name or f"file{next(counter)}")
        path.write_bytes(data)
        return str(path)

    return make


@pytest.fixture(scope="session")
def _cold_file_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("cold") / "cold.bin"
    block = _cold_block()
    with open(path, "wb") as f:
        for i in range(COLD_SIZE >> 20):
            f.write(block[i:] + block[:i])
        f.flush()
        os.fsync(f.fileno())
    return str(path)


COLD_SIZE = 128 << 20


@functools.cache
def _cold_block():
    # Made once: a MiB of random bytes takes seconds on an interpreter under ThreadSanitizer,
    # and a test checks a thousand reads against it.
    return payload(1 << 20, seed=99)


@functools.cache
def _cold_block_twice():
    return _cold_block() * 2


def cold_file_data(offset, n):
    """What the cold file holds at [offset, offset + n)."""
    twice = _cold_block_twice()
    out = bytearray()
    while n > 0:
        i, within = divmod(offset, 1 << 20)
        take = min(n, (1 << 20) - within)
        start = (i + within) % (1 << 20)  # MiB i holds the block rotated left by i
        out += twice[start:start + take]
        offset += take
        n -= take
    return bytes(out)


@pytest.fixture
def cold_file(_cold_file_path):
    """cold_file() -> (path, size) of a 128 MiB file whose pages were just dropped from the
    page cache: reading all of it has to wait for the disk, on either backend, so the
    operation stays in flight long enough for a close to give up waiting for it."""

    def evict():
        fd = os.open(_cold_file_path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
        return _cold_file_path, COLD_SIZE

    return evict
