"""What real programs do to files around velostrom: fork, signals, threads dropping the last
reference, system calls that never return, bad configuration. Anything that may crash or hang
the interpreter runs in a child process."""

import asyncio
import json
import os
import signal
import sys

import pytest

import _velostrom
from conftest import failure_of, gather, payload, run, run_python


def child_json(code, timeout=60, **kwargs):
    child = run_python(code, timeout=timeout, **kwargs)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    return json.loads(child.stdout.strip().splitlines()[-1])


# ---- fork -------------------------------------------------------------------------------------

FORK_SCRIPT = r"""
import asyncio, json, os, sys, threading, warnings, _velostrom

warnings.simplefilter("ignore", DeprecationWarning)  # "multi-threaded, use of fork()": deliberate
path, other = sys.argv[1], sys.argv[2]
f = _velostrom.AsyncFile(path, "r+b")

def evict(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)

async def use(f, tag):
    evict(path)
    data = await asyncio.wait_for(f.read_at(0, 4), 10)  # waits for the disk: ring or pool
    await asyncio.wait_for(f.write_at(4, tag), 10)
    await asyncio.wait_for(f.flush(), 10)       # always off the loop, on the pool
    g = _velostrom.AsyncFile(other, "r+b")
    await asyncio.wait_for(g.write_at(0, tag), 10)
    await asyncio.wait_for(g.flush(), 10)
    g._close_impl()
    return data.decode(), rings()

def ring_fds():
    fds = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == "anon_inode:[io_uring]":
                fds.add(int(name))
        except OSError:
            pass
    return fds

# Rings of the event loops themselves (a uvloop loop has libuv's): not velostrom's, not counted.
loops_own = set()

def rings():
    return len(ring_fds() - loops_own)

def new_loop():
    before = ring_fds()
    loop = asyncio.new_event_loop()
    loops_own.update(ring_fds() - before)
    return loop

# The parent's loop is busy in another thread at the fork, with its ring and workers up.
parent_loop = new_loop()
parent_ready = threading.Event()
def serve():
    async def main():
        await use(f, b"P")
        parent_ready.set()
        await asyncio.sleep(0.5)
    parent_loop.run_until_complete(main())
t = threading.Thread(target=serve)
t.start()
parent_ready.wait(10)

pid = os.fork()
if pid == 0:
    code = 0
    try:
        inherited = rings()
        loop = new_loop()
        try:
            first, in_use = loop.run_until_complete(use(f, b"C"))  # opened before the fork
        finally:
            loop.close()
        out = {"first": first, "inherited": inherited, "in_use": in_use, "after": rings()}
        os.write(1, (json.dumps(out) + "\n").encode())
    except BaseException as exc:
        os.write(2, repr(exc).encode())
        code = 1
    finally:
        f._close_impl()
    sys.stdout.flush()
    os._exit(code)

_, status = os.waitpid(pid, 0)
t.join(10)
parent_loop.close()
f._close_impl()
# The parent's file stays with the parent's first loop (now closed); a new one for a new loop.
g = _velostrom.AsyncFile(path, "r+b")
again, _ = asyncio.run(use(g, b"Q"))
g._close_impl()
print(json.dumps({"child_status": status, "again": again}))
"""


def test_fork_child_and_parent_both_use_files(tmp_path, backend):
    path, other = tmp_path / "f", tmp_path / "g"
    path.write_bytes(b"abcdefgh")
    other.write_bytes(b"........")
    script = tmp_path / "fork.py"
    script.write_text(FORK_SCRIPT)
    cmd = f"import runpy, sys; sys.argv = ['x', {str(path)!r}, {str(other)!r}]; " \
          f"runpy.run_path({str(script)!r}, run_name='__main__')"
    child = run_python(cmd, deny_io_uring=backend == "thread_pool", timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    lines = [json.loads(line) for line in child.stdout.strip().splitlines()]
    forked, parent = lines
    assert parent == {"child_status": 0, "again": "abcd"}
    # The child keeps no ring of the parent's; it makes its own for its loop, released with it.
    expected_ring = 0 if backend == "thread_pool" else 1
    assert forked == {"first": "abcd", "inherited": 0, "in_use": expected_ring, "after": 0}
    # Every write landed: the parent's, the child's, then the parent's again.
    assert path.read_bytes() == b"abcdQfgh"
    assert other.read_bytes()[:1] == b"Q"


FORK_IN_FLIGHT_CHILD = r"""
import asyncio, os, warnings, _velostrom
warnings.simplefilter("ignore", DeprecationWarning)  # "multi-threaded, use of fork()": deliberate

async def main():
    f = _velostrom.AsyncFile({path!r}, "rb")
    fd = f.fileno()
    pending = f.read_at(0, 64 << 20)  # the pool's, in flight at the fork
    pid = os.fork()
    if pid == 0:
        f._close_impl()
        try:
            os.fstat(fd)
            os._exit(3)  # the child's close left the descriptor open
        except OSError:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    data = await asyncio.wait_for(pending, 10)
    f._close_impl()
    print(os.waitstatus_to_exitcode(status), len(data))

asyncio.run(main())
"""


def test_fork_child_closes_a_file_with_operations_in_flight(tmp_path, backend):
    # The parent's operations, copied into the child, never end there: the child's close must
    # still close its copy of the descriptor.
    path = tmp_path / "big"
    path.write_bytes(payload(64 << 20, seed=8))
    child = run_python(FORK_IN_FLIGHT_CHILD.format(path=str(path)),
                       deny_io_uring=backend == "thread_pool", timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, f"0 {64 << 20}\n", "")


def test_multiprocessing_fork_children_read_and_write(tmp_path, backend):
    code = f"""
import asyncio, json, multiprocessing, _velostrom

def work(i):
    async def main():
        f = _velostrom.AsyncFile({str(tmp_path)!r} + f"/out{{i}}", "w+b")
        await f.write(bytes([65 + i]) * 1000)
        await f.flush()
        await f.seek(0)
        data = await f.read()
        f._close_impl()
        return data
    return asyncio.run(main()) == bytes([65 + i]) * 1000

if __name__ == "__main__":
    async def warm():
        f = _velostrom.AsyncFile({str(tmp_path)!r} + "/warm", "wb")
        await f.write(b"x")
        await f.flush()
        f._close_impl()
    asyncio.run(warm())                  # the parent has its pool or ring state already
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(3) as pool:
        print(json.dumps(pool.map(work, range(6))))
"""
    script = tmp_path / "mp.py"
    script.write_text(code)
    child = run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')",
                       deny_io_uring=backend == "thread_pool", timeout=90)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [True] * 6
    for i in range(6):
        assert (tmp_path / f"out{i}").read_bytes() == bytes([65 + i]) * 1000


# ---- signals ----------------------------------------------------------------------------------

def test_opens_under_a_signal_storm_happen_once(tmp_path, backend):
    # A signal every 20 µs interrupts whatever it can; every exclusive create must succeed
    # exactly once and no descriptor may be left behind.
    code = f"""
import asyncio, json, os, signal, _velostrom
hits = [0]
def on_alarm(signum, frame):
    hits[0] += 1
signal.signal(signal.SIGALRM, on_alarm)
before = len(os.listdir("/proc/self/fd"))
signal.setitimer(signal.ITIMER_REAL, 0.00002, 0.00002)
errors = []
for i in range(2000):
    try:
        f = _velostrom.AsyncFile({str(tmp_path)!r} + f"/x{{i}}", "xb")
        f._close_impl()
    except Exception as e:
        errors.append(repr(e))
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(json.dumps({{"errors": errors[:5], "leaked": len(os.listdir("/proc/self/fd")) - before,
                   "signals": hits[0] > 0}}))
"""
    out = child_json(code, deny_io_uring=backend == "thread_pool")
    assert out == {"errors": [], "leaked": 0, "signals": True}
    assert len(list(tmp_path.iterdir())) == 2000


def test_io_under_a_signal_storm_never_fails(tmp_path, backend):
    # Transfers, fsyncs and opens while the process takes a signal every 50 µs: none of them
    # fails with EINTR.
    src = tmp_path / "src"
    src.write_bytes(payload(1 << 20, seed=3))
    code = f"""
import asyncio, json, os, signal, _velostrom
signal.signal(signal.SIGALRM, lambda *a: None)
signal.setitimer(signal.ITIMER_REAL, 0.00005, 0.00005)

async def main():
    src = _velostrom.AsyncFile({str(src)!r}, "rb")
    dst = _velostrom.AsyncFile({str(tmp_path)!r} + "/dst", "w+b")
    for round in range(20):
        os.posix_fadvise(src.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        blocks = await asyncio.gather(*(src.read_at(i * 65536, 65536) for i in range(16)))
        await asyncio.gather(*(dst.write_at(i * 65536, b) for i, b in enumerate(blocks)))
        await dst.flush()
    data = await dst.read_at(0, 1 << 20)
    src._close_impl(); dst._close_impl()
    return data == open({str(src)!r}, "rb").read()

ok = asyncio.run(main())
signal.setitimer(signal.ITIMER_REAL, 0, 0)
print(json.dumps(ok))
"""
    assert child_json(code, deny_io_uring=backend == "thread_pool", timeout=120) is True


def test_worker_threads_block_signals(make_file):
    f = _velostrom.AsyncFile(make_file(b"x"), "r+b")

    async def main():
        await f.flush()  # an fsync that may go to the pool
        g = _velostrom.AsyncFile(make_file(), "wb")
        await g.write(bytes(2 << 20))  # more than 1 MiB: always the pool
        g._close_impl()

    run(main())
    masks = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/status") as status:
                fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
        except OSError:
            continue
        if fields.get("Name", "").strip() == "velostrom-io":
            masks.append(int(fields["SigBlk"], 16))
    f._close_impl()
    assert masks, "no pool worker found"
    # Every standard signal that can be blocked is (SIGKILL and SIGSTOP cannot).
    standard = sum(1 << (n - 1) for n in range(1, 32) if n not in (signal.SIGKILL, signal.SIGSTOP))
    assert all(mask & standard == standard for mask in masks), [hex(m) for m in masks]


# ---- system calls that never return ------------------------------------------------------------

STUCK_SCRIPT = r"""
import asyncio, ctypes, fcntl, json, mmap, os, struct, sys, time, _velostrom

# A page registered with userfaultfd and never served: a read into it never returns, as a
# read from a dead network file system would not.
libc = ctypes.CDLL(None, use_errno=True)
uffd = libc.syscall(323, os.O_CLOEXEC | os.O_NONBLOCK)  # userfaultfd
if uffd < 0:
    print(json.dumps({"skip": "userfaultfd: errno %d" % ctypes.get_errno()}))
    sys.exit(0)
UFFDIO_API, UFFDIO_REGISTER = 0xC018AA3F, 0xC020AA00
fcntl.ioctl(uffd, UFFDIO_API, bytearray(struct.pack("QQQ", 0xAA, 0, 0)))
# More than 1 MiB, so the transfer goes to the pool's workers on either backend.
size = 2 << 20
region = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
address = ctypes.addressof(ctypes.c_char.from_buffer(region))
fcntl.ioctl(uffd, UFFDIO_REGISTER, bytearray(struct.pack("QQQQ", address, size, 1, 0)))

_velostrom.configure({"close_timeout_ms": 200})
f = _velostrom.AsyncFile(sys.argv[1], "rb")
loop = asyncio.new_event_loop()

async def main():
    stuck = f.readinto_at(0, memoryview(region))
    done = await f.read_at(0, 3)     # the rest of the file still works meanwhile
    return stuck, done

stuck, done = loop.run_until_complete(main())
start = time.monotonic()
f._close_impl()                        # gives up after close_timeout_ms
_velostrom.cleanup()                   # bounded: leaves the stuck worker behind
took = time.monotonic() - start
print(json.dumps({"done": done.decode(), "stuck_done": stuck.done(), "bounded": took < 20}))
sys.stdout.flush()
# Interpreter exit must not wait for the stuck worker either.
"""


def test_stuck_system_call_does_not_hang_cleanup_or_exit(tmp_path, backend):
    path = tmp_path / "data"
    path.write_bytes(b"abcdef" + bytes(4 << 20))
    script = tmp_path / "stuck.py"
    script.write_text(STUCK_SCRIPT)
    cmd = f"import runpy, sys; sys.argv = ['x', {str(path)!r}]; " \
          f"runpy.run_path({str(script)!r}, run_name='__main__')"
    child = run_python(cmd, deny_io_uring=backend == "thread_pool", timeout=60)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout.strip().splitlines()[-1])
    if "skip" in out:
        pytest.skip(out["skip"])
    assert out == {"done": "abc", "stuck_done": False, "bounded": True}


# ---- the last reference dropped on the loop thread, inside a delivery ----------------------------

def test_file_closed_by_its_own_completion_does_not_wait_for_it(make_file, cold_file):
    # The buffer of a readinto owns the file, and the future's done callback is the only other
    # holder: releasing them at delivery closes the file while that very operation is the one
    # being delivered. The close must not wait for it (that took the whole time-out before).
    _velostrom.configure({"close_timeout_ms": 30000})
    path, _ = cold_file()

    class OwningBuffer(bytearray):
        pass

    async def main():
        f = _velostrom.AsyncFile(path, "rb")
        buf = OwningBuffer(1 << 20)
        buf.file = f                      # the buffer owns the file
        fut = f.readinto_at(0, buf)       # not in the page cache: goes off the loop
        del f, buf
        done = asyncio.Event()
        fut.add_done_callback(lambda _: done.set())
        del fut
        await asyncio.wait_for(done.wait(), 10)

    run(main(), timeout=15)


# ---- configuration errors ----------------------------------------------------------------------

@pytest.mark.parametrize("options,key,expected", [
    ({"buffer_size": "big"}, "buffer_size", "an int from 0 to"),
    ({"io_worker_count": -1}, "io_worker_count", "an int from 0 to 4294967295"),
    ({"io_uring_sqpoll": "yes"}, "io_uring_sqpoll", "a bool"),
    ({"close_timeout_ms": 2**40}, "close_timeout_ms", "an int from 0 to 4294967295"),
])
def test_configuration_errors_name_the_key(options, key, expected):
    with pytest.raises(RuntimeError) as info:
        _velostrom.configure(options)
    message = str(info.value)
    assert f"'{key}'" in message and expected in message
    assert type(info.value) is RuntimeError
    assert _velostrom.get_config()[key] == {
        "buffer_size": 65536, "io_worker_count": 0, "io_uring_sqpoll": False,
        "close_timeout_ms": 4000}[key]


def test_file_closed_by_a_dropped_result_of_a_closed_loop(tmp_path, backend):
    # The result of an operation for a closed loop is dropped where its I/O ended (a pool
    # worker), and dropping it releases the last reference to its file: that file's close must
    # not wait for the very operation being dropped (30 s here).
    path = tmp_path / "data"
    path.write_bytes(payload(1 << 20))
    code = f"""
import asyncio, time, _velostrom
_velostrom.configure({{"close_timeout_ms": 30000}})

class OwningBuffer(bytearray):
    pass

f = _velostrom.AsyncFile({str(path)!r}, "rb")
loop = asyncio.new_event_loop()
async def bind():
    await f.tell()
loop.run_until_complete(bind())
loop.close()
buf = OwningBuffer(3 << 20)      # more than 1 MiB: always the pool
buf.file = f
fut = f.readinto(buf)
del f, buf
start = time.monotonic()
_velostrom.cleanup()             # waits for the pool's workers
print(time.monotonic() - start < 4)  # cleanup() gives up on a worker after 5 s
"""
    child = run_python(code, deny_io_uring=backend == "thread_pool", timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "True"
    assert child.stderr.strip() == "RuntimeError: Event loop is closed"
