"""flush() and close() cover the writes of the file issued before them, awaited or not; and a
flush completes (or fails) in a process at its thread limit.

Bytes are checked on disk (os.pread, or in a fresh process after the writer was killed), at
the moment the flush's future completes, before the writes' own futures are awaited.
"""

import asyncio
import json
import os
import sys
import threading

import pytest

import _velostrom
import velostrom
from conftest import FREE_THREADED, payload, run, run_python

MiB = 1 << 20


def on_disk(path, offset, n):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.pread(fd, n, offset)
    finally:
        os.close(fd)


# Sizes that take every road: at once on the calling thread, the ring, the pool (more than a
# MiB), and a write long enough (64 MiB) that an fsync started beside it ends first.
SIZES = [4096, 1000, 64 * MiB, 300_000, 2 * MiB + 5, 17]


@pytest.mark.parametrize("how", ["write", "write_at", "append"])
def test_flush_covers_the_writes_issued_before_it(how, make_file):
    path = make_file()
    mode = "ab" if how == "append" else "wb"
    f = velostrom.File(path, mode)
    blocks = [payload(n, seed=i) for i, n in enumerate(SIZES)]
    expected = b"".join(blocks)

    async def main():
        offset, writes = 0, []
        for block in blocks:
            writes.append(f.write_at(offset, block) if how == "write_at" else f.write(block))
            offset += len(block)
        await asyncio.wait_for(f.flush(), 60)
        seen = on_disk(path, 0, len(expected) + 1)  # the writes' futures may be pending yet
        counts = await asyncio.wait_for(asyncio.gather(*writes), 60)
        return seen, counts

    seen, counts = run(main(), timeout=120)
    f._close_impl()
    assert counts == SIZES
    assert len(seen) == len(expected), f"after flush() the file held {len(seen)} of {len(expected)} bytes"
    assert seen == expected


def test_flushes_between_writes_each_cover_what_went_before(make_file):
    # A long write, then small writes each followed by a flush, none awaited: more flushes in
    # flight at once than a file keeps apart. As each flush completes, every write issued
    # before it is in the file (the long one's last page is the last of it to land).
    path = make_file()
    f = _velostrom.AsyncFile(path, "wb")
    blocks = [payload(64 * MiB, seed=1)] + [payload(8192 + i, seed=i) for i in range(100)]
    whole = b"".join(blocks)
    big = len(blocks[0])

    async def main():
        checks, offset, futures = [], 0, []

        def check(end):
            # Runs on the loop once the flush's future is done.
            return lambda _: checks.append((end, os.stat(path).st_size >= end and
                                            on_disk(path, big - 4096, end - big + 4096)
                                            == whole[big - 4096:end]))

        for i, block in enumerate(blocks):
            futures.append(f.write_at(offset, block))
            offset += len(block)
            if i:
                flush = f.flush()
                flush.add_done_callback(check(offset))
                futures.append(flush)
        await asyncio.wait_for(asyncio.gather(*futures), 60)
        await asyncio.sleep(0)  # the last done callbacks
        return checks

    checks = run(main(), timeout=120)
    f._close_impl()
    assert len(checks) == len(blocks) - 1
    assert [end for end, ok in checks if not ok] == []
    assert on_disk(path, 0, len(whole) + 1) == whole


@pytest.mark.skipif(not FREE_THREADED, reason="threads at once: the free-threaded interpreter")
def test_flush_order_with_a_loop_per_thread(tmp_path):
    # Several threads, each with its own loop and file, issue writes and flushes without
    # awaiting them; each flush, as it completes, finds the writes before it in the file.
    errors = []

    def worker(n):
        path = tmp_path / f"t{n}"
        f = _velostrom.AsyncFile(str(path), "wb")
        blocks = [payload(2 * MiB if i % 5 == 0 else 4096 * (i + 1), seed=n * 100 + i)
                  for i in range(20)]
        whole = b"".join(blocks)

        async def main():
            offset, futures = 0, []
            for block in blocks:
                futures.append(f.write(block))
                offset += len(block)
                flush = f.flush()
                end = offset
                flush.add_done_callback(
                    lambda _, end=end: on_disk(str(path), 0, end) == whole[:end]
                    or errors.append((n, end)))
                futures.append(flush)
            await asyncio.wait_for(asyncio.gather(*futures), 60)
            await asyncio.sleep(0)

        try:
            run(main(), timeout=120)
        except BaseException as exc:  # reported below
            errors.append((n, repr(exc)))
        finally:
            f._close_impl()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(180)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_close_covers_writes_and_flushes_issued_before_it(make_file):
    # Neither the write nor the flush awaited: close() waits for both, and the flush's future
    # is done (None) once close() returns, the write's bytes in the file.
    path = make_file()
    f = velostrom.File(path, "wb")
    block = payload(32 * MiB + 3, seed=5)

    async def main():
        write = f.write(block)
        flush = f.flush()
        await asyncio.wait_for(f.close(), 60)
        return write.done() and write.result(), flush.done() and flush.result()

    assert run(main(), timeout=120) == (len(block), None)
    assert on_disk(path, 0, len(block) + 1) == block


def test_text_file_flush_covers_its_buffered_writes(make_file):
    path = make_file()

    async def main():
        f = await velostrom.open(path, "w", encoding="utf-8")
        try:
            for i in range(2000):
                await f.write(f"line {i} " + "x" * (i % 300) + "\n")
            await asyncio.wait_for(f.flush(), 60)
            return on_disk(path, 0, 10 * MiB)
        finally:
            await f.close()

    seen = run(main(), timeout=60)
    assert seen.decode() == "".join(f"line {i} " + "x" * (i % 300) + "\n" for i in range(2000))


# ---- killed right after a flush ---------------------------------------------------------------

# Forks a child per round: the child issues writes without awaiting them, awaits flush(),
# reports how many bytes it acknowledged and kills itself at once (SIGKILL); the parent then
# reads the file and checks every acknowledged byte. Prints {"rounds", "lost": [...]}.
KILLED_AFTER_FLUSH = r"""
import asyncio, json, os, random, signal, sys, warnings
import _velostrom

warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
directory, rounds = sys.argv[1], int(sys.argv[2])
block = random.Random(7).randbytes(9 << 20)
lost = []
for r in range(rounds):
    rng = random.Random(r)
    sizes = [rng.choice([rng.randrange(1, 1 << 13), rng.randrange(1 << 16, 1 << 20),
                         rng.randrange(1 << 20, 9 << 20)]) for _ in range(rng.randrange(1, 6))]
    path = os.path.join(directory, f"r{r}")
    ack_r, ack_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(ack_r)
        try:
            f = _velostrom.AsyncFile(path, "wb")
            async def main():
                offset = 0
                for i, n in enumerate(sizes):
                    start = (r * 131 + i * 7919) % (len(block) - n + 1)
                    data = block[start:start + n]
                    if i % 2:
                        f.write_at(offset, data)
                    else:
                        f.seek(offset)  # done at once
                        f.write(data)
                    offset += n
                await asyncio.wait_for(f.flush(), 30)
                os.write(ack_w, str(offset).encode())
                os.kill(os.getpid(), signal.SIGKILL)
            asyncio.run(main())
        finally:
            os._exit(3)
    os.close(ack_w)
    _, status = os.waitpid(pid, 0)
    acked = int(os.read(ack_r, 64) or b"-1")
    os.close(ack_r)
    if not os.WIFSIGNALED(status) or acked < 0:
        print(json.dumps({"error": f"round {r}: status {status}, ack {acked}"}))
        sys.exit(1)
    expected = b"".join(block[(r * 131 + i * 7919) % (len(block) - n + 1):][:n]
                        for i, n in enumerate(sizes))
    assert acked == len(expected)
    with open(path, "rb") as f:
        got = f.read()
    if got[:acked] != expected:
        same = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), len(got))
        lost.append([r, acked - min(same, acked)])
    os.unlink(path)
print(json.dumps({"rounds": rounds, "lost": lost}))
"""


def killed_after_flush(directory, rounds, backend, timeout):
    child = run_python(f"import sys; sys.argv = ['x', {str(directory)!r}, '{rounds}']\n"
                       + KILLED_AFTER_FLUSH, deny_io_uring=backend == "thread_pool",
                       timeout=timeout)
    assert child.returncode == 0, child.stdout + child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1])


def test_acknowledged_bytes_survive_a_kill_right_after_flush(tmp_path, backend):
    rounds = int(os.environ.get("VELOSTROM_KILL_ROUNDS", "12"))
    out = killed_after_flush(tmp_path, rounds, backend, timeout=60 + rounds)
    assert out == {"rounds": rounds, "lost": []}


# ---- at the thread limit ----------------------------------------------------------------------

# The pool's workers take the last thread slots the process has (RLIMIT_NPROC for a non-root
# user, or a pids cgroup); the kernel can then start no worker of its own for an fsync. Every
# flush completes, and so does a read that only the kernel's workers could do on the ring;
# close() does not wait for anything left behind.
AT_THREAD_LIMIT = r"""
import asyncio, json, os, resource, sys
import _velostrom
import velostrom

path, how = sys.argv[1], sys.argv[2]
# As many workers as the pool may have, whatever the number of CPUs: they fill the slots.
_velostrom.configure({"close_timeout_ms": 30000, "io_worker_count": 16})
f = _velostrom.AsyncFile(path, "wb")
if how == "rlimit":
    resource.setrlimit(resource.RLIMIT_NPROC, (8, 8))
    # The limit holds only for a user without privileges, and counts every thread of that
    # user: one of its own, which no other process has.
    os.setuid(60000 + os.getpid() % 5000)
data = os.urandom(3 << 20)

async def main():
    out = []
    for _ in range(3):
        written = await asyncio.wait_for(f.write(data), 20)  # more than a MiB: the pool
        try:
            out.append([written, await asyncio.wait_for(f.flush(), 20)])
        except asyncio.TimeoutError:
            out.append([written, "flush never completed"])
        except OSError as exc:
            out.append([written, type(exc).__name__])
    await asyncio.wait_for(f.close(), 20)
    # A file the kernel reads only on one of its workers (no non-blocking reads): the ring
    # cannot have it read either.
    try:
        async with velostrom.open("/proc/self/status", "rb") as status:
            out.append((await asyncio.wait_for(status.read(), 20))[:5].decode())
    except asyncio.TimeoutError:
        out.append("read never completed")
    return out

out = asyncio.run(main())
print(json.dumps({"flushes": out, "threads": len(os.listdir("/proc/self/task"))}))
"""

PIDS_ROOT = "/sys/fs/cgroup/pids"  # cgroup v1; v2 mounts the controller at the root


def pids_cgroup(tmp_path):
    """A new pids cgroup (v1 or v2) with pids.max 16, or None where one cannot be made."""
    for root in (PIDS_ROOT, "/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if root != PIDS_ROOT:
            try:
                with open(os.path.join(root, "cgroup.controllers")) as f:
                    if "pids" not in f.read().split():
                        continue
            except OSError:
                continue
        group = os.path.join(root, f"velostrom-test-{os.getpid()}-{tmp_path.name}")
        try:
            os.mkdir(group)
        except OSError:
            continue
        try:
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("16")
            return group
        except OSError:
            os.rmdir(group)
    return None


@pytest.mark.parametrize("how", ["rlimit", "pids_cgroup"])
def test_flush_and_reads_complete_at_the_thread_limit(how, tmp_path, backend):
    if os.geteuid() != 0:
        pytest.skip("needs root: to drop to a user the limit binds, or to make a cgroup")
    os.chmod(tmp_path, 0o777)
    path = str(tmp_path / "f")
    code = f"import sys; sys.argv = ['x', {path!r}, {how!r}]\n" + AT_THREAD_LIMIT
    group = None
    if how == "pids_cgroup":
        group = pids_cgroup(tmp_path)
        if group is None:
            pytest.skip("no pids cgroup can be made here")
        # The child moves itself into the group before anything starts a thread.
        code = (f"open({os.path.join(group, 'cgroup.procs')!r}, 'w').write(str(__import__('os')"
                f".getpid()))\n") + code
    try:
        child = run_python(code, deny_io_uring=backend == "thread_pool", timeout=120)
    finally:
        if group is not None:
            os.rmdir(group)
    assert child.returncode == 0, child.stdout + child.stderr
    out = json.loads(child.stdout)
    assert out["flushes"] == [[3 << 20, None]] * 3 + ["Name:"]
    assert out["threads"] <= 16  # the limit held: the test is what it says
