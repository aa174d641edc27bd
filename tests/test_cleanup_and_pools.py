"""cleanup(), drain_buffer_pool() and drain_handle_pool()."""

import asyncio
import textwrap
import threading

import pytest

import _velostrom
from conftest import ADDRESS_SANITIZER, THREAD_SANITIZER, gather, new_loop, payload, run, run_python


def test_cleanup_in_a_fresh_process():
    child = run_python(
        "import _velostrom\n"
        "print(_velostrom.cleanup(), _velostrom.cleanup(), _velostrom.drain_handle_pool(),"
        " _velostrom.drain_buffer_pool())\n"
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout == "None None None None\n"
    assert child.stderr == ""


def test_cleanup_keeps_configuration_and_report():
    _velostrom.configure({"buffer_size": 12345, "io_uring_queue_depth": 8})
    config = _velostrom.get_config()
    info = _velostrom.get_backend_info()
    assert _velostrom.cleanup() is None
    assert _velostrom.cleanup() is None
    assert _velostrom.get_config() == config
    assert _velostrom.get_backend_info() == info


def test_files_work_after_cleanup(make_file):
    path = make_file(b"0123456789")
    used = _velostrom.AsyncFile(path, "r+b")
    loop = new_loop()

    async def before():
        return await used.read(4)

    async def after():
        fresh = _velostrom.AsyncFile(path, "rb")
        data = await fresh.read()
        fresh._close_impl()
        # A file bound before cleanup() must not hang: it works, or fails its future.
        try:
            late = await asyncio.wait_for(used.read(3), 10)
        except asyncio.TimeoutError:
            raise
        except Exception as exc:  # noqa: BLE001 - either outcome is acceptable
            late = exc
        return data, late

    try:
        assert loop.run_until_complete(asyncio.wait_for(before(), 10)) == b"0123"
        _velostrom.cleanup()
        data, late = loop.run_until_complete(asyncio.wait_for(after(), 20))
    finally:
        loop.close()
    assert data == b"0123456789"
    if isinstance(late, bytes):
        assert late == b"456"
    used._close_impl()


def test_thread_pool_file_used_again_after_cleanup(make_file, backend):
    if backend != "thread_pool":
        pytest.skip("thread-pool files only; a stopped ring is covered above")
    path = make_file(payload(100_000))
    f = _velostrom.AsyncFile(path, "rb")

    async def read_some():
        return await gather([f.read(1000) for _ in range(10)])

    loop = new_loop()
    try:
        first = loop.run_until_complete(asyncio.wait_for(read_some(), 10))
        _velostrom.cleanup()
        second = loop.run_until_complete(asyncio.wait_for(read_some(), 10))
        _velostrom.cleanup()
        third = loop.run_until_complete(asyncio.wait_for(read_some(), 10))
    finally:
        loop.close()
    assert b"".join(first + second + third) == payload(100_000)[:30_000]
    f._close_impl()


def test_cleanup_with_operations_in_flight(make_file):
    path = make_file()
    src = make_file(payload(1 << 20, seed=3))
    out = _velostrom.AsyncFile(path, "wb")
    inp = _velostrom.AsyncFile(src, "rb")
    chunks = [payload(20_000, seed=i) for i in range(50)]

    async def main():
        writes = [out.write(c) for c in chunks]
        reads = [inp.read(16384) for _ in range(64)]
        flush = out.flush()
        _velostrom.cleanup()
        return await gather(writes), await gather(reads), await asyncio.wait_for(flush, 10)

    counts, reads, flushed = run(main())
    assert counts == [20_000] * 50
    assert b"".join(reads) == payload(1 << 20, seed=3)
    assert flushed is None
    out._close_impl()
    inp._close_impl()
    assert open(path, "rb").read() == b"".join(chunks)


def test_drain_buffer_pool_while_operations_run(make_file):
    # One thread keeps freeing idle buffers while transfers take and return them.
    data = payload(400 * 4096, seed=8)
    src = _velostrom.AsyncFile(make_file(data), "rb")
    dst_path = make_file()
    dst = _velostrom.AsyncFile(dst_path, "wb")
    stop = threading.Event()
    drains = []

    def drainer():
        while not stop.is_set():
            drains.append(_velostrom.drain_buffer_pool())
            _velostrom.drain_handle_pool()

    async def main():
        t = threading.Thread(target=drainer)
        t.start()
        try:
            got = []
            for _ in range(8):
                reads = [src.read(s) for s in (4096, 100, 4096, 65536, 70_000, 4096 - 100)]
                blocks = await gather(reads)
                await gather([dst.write(b) for b in blocks])
                got.extend(blocks)
            _velostrom.drain_buffer_pool()
            got.append(await src.read())
            return got
        finally:
            stop.set()
            t.join(10)

    got = run(main(), timeout=30)
    assert b"".join(got) == data
    assert drains and set(drains) == {None}
    src._close_impl()
    dst._close_impl()
    assert open(dst_path, "rb").read() == data[:len(data) - len(got[-1])]



# Large reads start the worker pool (16 workers here). Threads that call malloc get a malloc
# arena each, 64 MiB of address space apiece: workers must not, or under RLIMIT_AS the pool
# takes the room the application had. The child checks the arena count (from malloc_info), or
# limits its address space to what it has plus room for 16 worker stacks, the reads and a
# 32 MiB allocation of its own.
POOL_MEMORY_CHILD = textwrap.dedent(
    """
    import asyncio, ctypes, os, re, resource, sys
    import _velostrom

    path, check = sys.argv[1:3]
    data = os.urandom(32 << 20)
    with open(path, "wb") as f:
        f.write(data)
    _velostrom.configure({"io_worker_count": 16})
    libc = ctypes.CDLL(None)

    def arenas():
        libc.open_memstream.restype = ctypes.c_void_p
        libc.malloc_info.argtypes = libc.fflush.argtypes = libc.fclose.argtypes = None
        text, size = ctypes.c_char_p(), ctypes.c_size_t()
        stream = ctypes.c_void_p(libc.open_memstream(ctypes.byref(text), ctypes.byref(size)))
        libc.malloc_info(0, stream)
        libc.fclose(stream)
        return len(re.findall(rb"<heap nr=", text.value))

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    before = arenas()
    if check == "address space":
        stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
        if stack == resource.RLIM_INFINITY or stack <= 0:
            stack = 32 << 20
        limit = vm_size() + 16 * (stack + (1 << 20)) + (96 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    async def main():
        f = _velostrom.AsyncFile(path, "rb")
        try:
            for i in range(4):
                got = await asyncio.wait_for(f.read_at(i << 23, 8 << 20), 30)
                assert got == data[i << 23 : (i + 1) << 23], i
                del got
        finally:
            await asyncio.wait_for(f.close(), 30)

    asyncio.run(main())
    print("workers", len(os.listdir("/proc/self/task")) - 1)
    if check == "arenas":
        print("new arenas", arenas() - before)
    else:
        # From the C allocator: the interpreter's own may have reserved its room already.
        libc.malloc.restype = ctypes.c_void_p
        libc.free.argtypes = [ctypes.c_void_p]
        room = libc.malloc(32 << 20)
        print("allocated", room is not None)
        libc.free(room)
    """
)


@pytest.mark.skipif(ADDRESS_SANITIZER or THREAD_SANITIZER, reason="sanitizers bring their own allocator")
@pytest.mark.parametrize("check, expected", [("arenas", "new arenas 0"), ("address space", "allocated True")])
@pytest.mark.parametrize("deny_io_uring", [False, True], ids=["io_uring allowed", "io_uring denied"])
def test_pool_workers_keep_no_malloc_arenas(tmp_path, deny_io_uring, check, expected):
    child = run_python(POOL_MEMORY_CHILD.replace("sys.argv[1:3]", repr([str(tmp_path / "big"), check])),
                       deny_io_uring=deny_io_uring, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"workers 16\n{expected}\n"
