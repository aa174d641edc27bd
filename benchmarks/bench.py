#!/usr/bin/env python3
"""velostrom against the ways asyncio programs read and write regular files today.

    python benchmarks/bench.py                 # about two minutes
    python benchmarks/bench.py --quick         # about twenty seconds
    python benchmarks/bench.py --steady-state  # a million small reads per velostrom backend
    python benchmarks/bench.py --also-stock    # the same on the stock interpreter too

The parent process prepares the data files (a page-cached file of 1 GiB, reused between runs,
and a scratch file for writes), then runs every contender in a child process of its own
(``--child NAME``), one after the other: peak memory is then the contender's own, and no
contender's threads or rings disturb another's. velostrom's thread-pool backend is measured in
a child started under scripts/deny_io_uring.py. Children report JSON lines on stdout; the
parent shows a progress bar, prints the tables and writes benchmarks/results/bench.json and
benchmarks/results/bench.png.

Every figure is the median of several timed rounds. A round runs a workload for a fixed time
with a fixed number of operations in flight on each event loop: that many coroutines, each
issuing one operation at a time at the offsets of a shared random or sequential sequence.
MB are 10**6 bytes.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import platform
import queue
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DENY_IO_URING = REPO / "scripts" / "deny_io_uring.py"
STOCK_PYTHON = REPO / ".venv" / "std" / "bin" / "python"
PROTOCOL_PREFIX = "@bench "
KiB, MiB = 1 << 10, 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
WRITE_REGION = 256 * MiB  # writes cycle over this much of the scratch file
ROUND_TIMEOUT_GRACE = 30.0  # a round that overruns its time by this much counts as hung


# ----------------------------------------------------------------------------------------------
# Workloads


@dataclass(frozen=True)
class Workload:
    key: str
    label: str
    op: str  # "read", "readinto" or "write"
    size: int
    depth: int  # operations in flight on each loop
    pattern: str  # "random" (4 KiB aligned) or "seq"
    loops: int = 1  # event loops, each in a thread of its own

    @property
    def big(self) -> bool:
        """Reported in MB/s rather than operations per second."""
        return self.size >= MiB


WORKLOADS = [
    Workload("read4k@1", "4 KiB random read, 1 in flight", "read", 4 * KiB, 1, "random"),
    Workload("read4k@16", "4 KiB random read, 16 in flight", "read", 4 * KiB, 16, "random"),
    Workload("read4k@64", "4 KiB random read, 64 in flight", "read", 4 * KiB, 64, "random"),
    Workload("readinto4k@1", "4 KiB random readinto, 1 in flight", "readinto", 4 * KiB, 1, "random"),
    Workload("readinto4k@16", "4 KiB random readinto, 16 in flight", "readinto", 4 * KiB, 16, "random"),
    Workload("readinto4k@64", "4 KiB random readinto, 64 in flight", "readinto", 4 * KiB, 64, "random"),
    Workload("seqread1m@1", "1 MiB sequential read, 1 in flight", "read", MiB, 1, "seq"),
    Workload("write4k@16", "4 KiB random write, 16 in flight", "write", 4 * KiB, 16, "random"),
    Workload("write1m@1", "1 MiB sequential write, 1 in flight", "write", MiB, 1, "seq"),
    Workload("read4k@64x2", "4 KiB random read, 64 in flight on each of 2 loops in 2 threads",
             "read", 4 * KiB, 64, "random", loops=2),
]
WORKLOADS_BY_KEY = {w.key: w for w in WORKLOADS}


class OffsetSource:
    """The offsets one loop's coroutines take turns at: 4 KiB aligned random ones over the whole
    region, or consecutive ones wrapping at its end."""

    def __init__(self, wl: Workload, region: int, seed: int):
        self.size, self.region, self.random = wl.size, region, wl.pattern == "random"
        rng = random.Random(seed)
        self.offsets = [rng.randrange((region - wl.size) // (4 * KiB)) * 4 * KiB for _ in range(1 << 16)]
        self.i = 0
        self.pos = 0

    def next(self) -> int:
        if self.random:
            self.i = (self.i + 1) & 0xFFFF
            return self.offsets[self.i]
        off = self.pos
        self.pos = off + self.size if off + 2 * self.size <= self.region else 0
        return off


# ----------------------------------------------------------------------------------------------
# Contenders. Each class serves one event loop: open() runs on that loop, then its coroutines
# call read / readinto / write with a slot number (0 to depth-1), an offset and a size, a
# buffer or the data, and get the number of bytes moved. Module imports happen inside the
# classes so that a child imports only its own contender's library.


class Unavailable(Exception):
    """The contender cannot run on this machine or interpreter."""


class Contender:
    name = ""
    description = ""
    ops = frozenset({"read", "readinto", "write"})
    sizes: frozenset | None = None  # transfer sizes it runs (None: all)
    needs_deny = False  # run in a child whose io_uring calls are denied
    env: dict[str, str] = {}
    serial = False  # a plain loop without the event loop: run_serial() instead of coroutines

    @classmethod
    def probe(cls) -> dict:
        """Imports what the contender needs; returns what to report about it."""
        return {}

    @classmethod
    def finish(cls) -> None:
        """Called once at the end of the child process."""

    @classmethod
    def runs(cls, wl: Workload) -> bool:
        return wl.op in cls.ops and (cls.sizes is None or wl.size in cls.sizes)

    async def open(self, path: str, writable: bool, slots: int) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        pass

    async def read(self, slot: int, offset: int, size: int) -> int:
        raise NotImplementedError

    async def readinto(self, slot: int, offset: int, buf: bytearray) -> int:
        raise NotImplementedError

    async def write(self, slot: int, offset: int, data: bytes) -> int:
        raise NotImplementedError

    def run_serial(self, wl: Workload, offsets: OffsetSource, deadline: float) -> tuple[int, int]:
        """For serial contenders: (operations, bytes) of a plain loop until `deadline`."""
        raise NotImplementedError


class Velostrom(Contender):
    """One shared AsyncFile per loop; a random read is a seek and a read issued together (the
    position moves at the call, so no other coroutine gets in between), sequential reads just
    read on (the seek is skipped when the position is already right)."""

    expected_backend = "io_uring"

    @classmethod
    def probe(cls) -> dict:
        import velostrom

        info = velostrom.get_backend_info()
        if info["backend"] != cls.expected_backend:
            raise Unavailable(f"velostrom reports backend {info['backend']!r}: {info['description']}")
        return {"backend_info": info, "config": velostrom.get_config()}

    @classmethod
    def finish(cls) -> None:
        import velostrom

        velostrom.cleanup()

    async def open(self, path, writable, slots):
        import velostrom

        self.f = velostrom.AsyncFile(path, "r+b" if writable else "rb")
        self.pos = 0

    def _position(self, offset, size):
        if offset != self.pos:
            self.f.seek(offset)  # already complete when it returns
        self.pos = offset + size

    async def read(self, slot, offset, size):
        self._position(offset, size)
        return len(await self.f.read(size))

    async def readinto(self, slot, offset, buf):
        self._position(offset, len(buf))
        return await self.f.readinto(buf)

    async def write(self, slot, offset, data):
        self._position(offset, len(data))
        return await self.f.write(data)

    async def close(self):
        await self.f.close()


class VelostromUring(Velostrom):
    name = "velostrom io_uring"
    description = "velostrom.AsyncFile on its io_uring backend"


class VelostromThreads(Velostrom):
    name = "velostrom thread pool"
    description = "velostrom.AsyncFile on its thread-pool backend (io_uring denied by seccomp)"
    expected_backend = "thread_pool"
    needs_deny = True


class Aiofiles(Contender):
    """One unbuffered file object per slot (an aiofiles file has one position, and its seek and
    read are separate trips to the executor); buffering=0 so every call reaches the kernel."""

    name = "aiofiles"
    description = "aiofiles.open(..., buffering=0): seek then read/readinto/write, one file per slot"

    @classmethod
    def probe(cls):
        import aiofiles

        return {"version": _version("aiofiles")}

    async def open(self, path, writable, slots):
        import aiofiles

        self.files = [await aiofiles.open(path, "r+b" if writable else "rb", buffering=0)
                      for _ in range(slots)]

    async def read(self, slot, offset, size):
        f = self.files[slot]
        await f.seek(offset)
        return len(await f.read(size))

    async def readinto(self, slot, offset, buf):
        f = self.files[slot]
        await f.seek(offset)
        return await f.readinto(buf)

    async def write(self, slot, offset, data):
        f = self.files[slot]
        await f.seek(offset)
        return await f.write(data)

    async def close(self):
        for f in self.files:
            await f.close()


class Aiofile(Contender):
    """aiofile's AIOFile with positional read_bytes / write_bytes; the caio implementation is
    chosen by the CAIO_IMPL environment variable of the child. It has no readinto."""

    ops = frozenset({"read", "write"})
    caio_impl = ""

    @classmethod
    def probe(cls):
        import aiofile
        import caio

        chosen = caio.preferred.__name__.rsplit(".", 1)[-1]
        wanted = {"uring": "linux_uring", "linux": "linux_aio", "thread": "thread_aio",
                  "python": "python_aio"}[cls.caio_impl]
        if chosen != wanted:
            offered = [m.__name__.rsplit(".", 1)[-1] for m in caio.variants]
            raise Unavailable(f"caio has no {wanted} here (offers {', '.join(offered)})")
        return {"version": _version("aiofile"), "caio": _version("caio"), "caio_impl": chosen}

    async def open(self, path, writable, slots):
        import aiofile

        self.f = aiofile.AIOFile(path, "r+b" if writable else "rb")
        await self.f.open()

    async def read(self, slot, offset, size):
        return len(await self.f.read_bytes(size, offset))

    async def write(self, slot, offset, data):
        return await self.f.write_bytes(data, offset)

    async def close(self):
        await self.f.close()


def _aiofile(impl: str, module: str) -> type[Aiofile]:
    return type(f"Aiofile_{impl}", (Aiofile,), {
        "name": f"aiofile caio/{module}", "caio_impl": impl, "env": {"CAIO_IMPL": impl},
        "description": f"aiofile.AIOFile on caio's {module} implementation (CAIO_IMPL={impl})"})


class Executor(Contender):
    name = "run_in_executor"
    description = "loop.run_in_executor(None, os.pread / os.preadv / os.pwrite, ...)"

    async def open(self, path, writable, slots):
        self.fd = os.open(path, os.O_RDWR if writable else os.O_RDONLY)
        self.loop = asyncio.get_running_loop()

    async def read(self, slot, offset, size):
        return len(await self.loop.run_in_executor(None, os.pread, self.fd, size, offset))

    async def readinto(self, slot, offset, buf):
        return await self.loop.run_in_executor(None, os.preadv, self.fd, [buf], offset)

    async def write(self, slot, offset, data):
        return await self.loop.run_in_executor(None, os.pwrite, self.fd, data, offset)

    async def close(self):
        os.close(self.fd)


class SyncFloor(Contender):
    name = "floor: sync os.pread"
    description = "plain synchronous os.pread / os.preadv / os.pwrite loop, no event loop work"
    serial = True

    async def open(self, path, writable, slots):
        self.fd = os.open(path, os.O_RDWR if writable else os.O_RDONLY)

    def run_serial(self, wl: Workload, offsets: OffsetSource, deadline: float) -> tuple[int, int]:
        fd, size, nxt, clock = self.fd, wl.size, offsets.next, time.perf_counter
        ops = nbytes = 0
        if wl.op == "read":
            while clock() < deadline:
                nbytes += len(os.pread(fd, size, nxt()))
                ops += 1
        elif wl.op == "readinto":
            bufs = [bytearray(size)]
            while clock() < deadline:
                nbytes += os.preadv(fd, bufs, nxt())
                ops += 1
        else:
            data = os.urandom(size)
            while clock() < deadline:
                nbytes += os.pwrite(fd, data, nxt())
                ops += 1
        return ops, nbytes

    async def close(self):
        os.close(self.fd)


class RoundTripFloor(Contender):
    """The cheapest asyncio round trip through another thread: the loop makes a future and
    queues it, a helper thread resolves it through call_soon_threadsafe. No I/O at all."""

    name = "floor: thread round trip"
    description = "a future resolved from another thread via call_soon_threadsafe, no I/O"
    ops = frozenset({"read"})
    sizes = frozenset({4 * KiB})

    async def open(self, path, writable, slots):
        self.loop = asyncio.get_running_loop()
        self.requests: queue.SimpleQueue = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, name="round-trip", daemon=True)
        self.thread.start()

    def _serve(self):
        call = self.loop.call_soon_threadsafe
        while (fut := self.requests.get()) is not None:
            call(fut.set_result, 0)

    async def read(self, slot, offset, size):
        fut = self.loop.create_future()
        self.requests.put(fut)
        return await fut

    async def close(self):
        self.requests.put(None)
        self.thread.join(timeout=10)


CONTENDER_CLASSES: list[type[Contender]] = [
    VelostromUring, VelostromThreads, Aiofiles,
    _aiofile("uring", "linux_uring"), _aiofile("linux", "linux_aio"),
    _aiofile("thread", "thread_aio"), _aiofile("python", "python_aio"),
    Executor, SyncFloor, RoundTripFloor,
]
CONTENDERS = {c.name: c for c in CONTENDER_CLASSES}
REFERENCE = VelostromUring.name


def _version(dist: str) -> str:
    from importlib.metadata import version

    return version(dist)


# ----------------------------------------------------------------------------------------------
# Measuring (child side)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def peak_rss_bytes() -> int:
    """VmHWM: the high-water mark of this process's own memory map. (ru_maxrss would carry the
    parent's figure across exec.)"""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * KiB for line in f if line.startswith("VmHWM:"))


def gil_enabled() -> bool:
    return bool(getattr(sys, "_is_gil_enabled", lambda: True)())


class Reporter:
    """JSON lines to the parent, from any thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.out = sys.stdout

    def __call__(self, event: str, **fields) -> None:
        line = PROTOCOL_PREFIX + json.dumps({"event": event, **fields})
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


class LoopErrors:
    """Collects whatever reaches an event loop's exception handler."""

    def __init__(self):
        self.messages: list[str] = []
        self.lock = threading.Lock()

    def __call__(self, loop, context) -> None:
        exc = context.get("exception")
        with self.lock:
            self.messages.append(f"{context.get('message')}: {exc!r}" if exc else str(context.get("message")))


async def timed_round(c: Contender, wl: Workload, offsets: OffsetSource,
                      deadline: float) -> tuple[int, int]:
    """Runs one round on the running loop until `deadline`; returns (operations, bytes)."""
    if c.serial:
        return c.run_serial(wl, offsets, deadline)
    ops = nbytes = 0
    clock, nxt = time.perf_counter, offsets.next

    async def worker(slot: int) -> None:
        nonlocal ops, nbytes
        call, arg = {"read": (c.read, wl.size), "readinto": (c.readinto, bytearray(wl.size)),
                     "write": (c.write, os.urandom(wl.size))}[wl.op]
        while clock() < deadline:
            n = await call(slot, nxt(), arg)
            nbytes += n  # not `nbytes += await ...`: that would load nbytes before suspending
            ops += 1

    await asyncio.wait_for(asyncio.gather(*(worker(s) for s in range(wl.depth))),
                           timeout=deadline - clock() + ROUND_TIMEOUT_GRACE)
    return ops, nbytes


def measure(cls: type[Contender], wl: Workload, path: str, region: int, rounds: int,
            round_time: float, report: Reporter, errors: LoopErrors) -> list[dict]:
    """Runs `rounds` timed rounds (after an untimed warm-up) of a workload on wl.loops event
    loops, each in a thread of its own; the loops start every round together."""
    shared = {"deadline": 0.0}
    barrier = threading.Barrier(wl.loops, action=lambda: shared.update(
        deadline=time.perf_counter() + round_time))
    per_loop: list[list[tuple[int, int, float, float]]] = [[] for _ in range(wl.loops)]
    failures: list[BaseException] = []

    async def run_loop(index: int) -> None:
        asyncio.get_running_loop().set_exception_handler(errors)
        c = cls()
        offsets = OffsetSource(wl, region, seed=1000 * index + 7)
        await c.open(path, wl.op == "write", wl.depth)
        try:
            await timed_round(c, wl, offsets, time.perf_counter() + max(0.3 * round_time, 0.02))
            for _ in range(rounds):
                barrier.wait(timeout=round_time + ROUND_TIMEOUT_GRACE)
                ops, nbytes = await timed_round(c, wl, offsets, shared["deadline"])
                end = time.perf_counter()
                per_loop[index].append((ops, nbytes, shared["deadline"] - round_time, end))
                if index == 0:
                    report("tick")
        finally:
            await c.close()

    def thread_main(index: int) -> None:
        try:
            asyncio.run(run_loop(index))
        except BaseException as exc:  # reported by the parent
            failures.append(exc)
            barrier.abort()

    threads = [threading.Thread(target=thread_main, args=(i,), name=f"bench-loop-{i}")
               for i in range(wl.loops)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    results = []
    for r in range(rounds):
        cells = [loop_rounds[r] for loop_rounds in per_loop]
        elapsed = max(end for *_, end in cells) - cells[0][2]
        results.append({"ops": sum(c[0] for c in cells), "bytes": sum(c[1] for c in cells),
                        "seconds": elapsed})
    return results


def child_benchmark(cls: type[Contender], args, report: Reporter) -> None:
    errors = LoopErrors()
    for wl in (WORKLOADS_BY_KEY[k] for k in args.workloads.split(",") if k):
        if not cls.runs(wl):
            continue
        path, region = ((args.scratch, WRITE_REGION) if wl.op == "write"
                        else (args.data, os.path.getsize(args.data)))
        try:
            rounds = measure(cls, wl, path, region, args.rounds, args.round_time, report, errors)
            report("cell", workload=wl.key, rounds=rounds)
        except BaseException as exc:
            report("cell", workload=wl.key, error=f"{type(exc).__name__}: {exc}")
    cls.finish()
    report("loop_errors", messages=errors.messages)


def child_steady(cls: type[Contender], args, report: Reporter) -> None:
    """A long run of small reads at 64 in flight on one loop, watching the resident set."""
    import velostrom

    total, depth, size = args.steady, 64, 4 * KiB
    wl = Workload("steady", "steady", "read", size, depth, "random")
    samples: list[dict] = []
    errors = LoopErrors()
    step = max(total // 20, 1)

    async def main():
        asyncio.get_running_loop().set_exception_handler(errors)
        c = cls()
        await c.open(args.data, False, depth)
        offsets = OffsetSource(wl, os.path.getsize(args.data), seed=11)
        done = 0
        next_mark = 0
        start = time.perf_counter()

        async def worker(slot):
            nonlocal done, next_mark
            while done < total:
                done += 1
                await c.read(slot, offsets.next(), size)
                if done >= next_mark:
                    samples.append({"ops": done, "rss": rss_bytes(), "t": time.perf_counter() - start})
                    next_mark += step
                    if len(samples) > 1:
                        report("tick")

        await asyncio.wait_for(asyncio.gather(*(worker(s) for s in range(depth))), timeout=3600)
        samples.append({"ops": done, "rss": rss_bytes(), "t": time.perf_counter() - start})
        await c.close()

    asyncio.run(main())
    config = velostrom.get_config()
    rss_before_drain = rss_bytes()
    velostrom.drain_buffer_pool()
    report("steady", samples=samples, rss_after_drain=rss_bytes(),
           rss_before_drain=rss_before_drain,
           bound=config["buffer_pool_max"] * config["buffer_size"])
    cls.finish()
    report("loop_errors", messages=errors.messages)


def child_main(args) -> int:
    report = Reporter()
    cls = CONTENDERS[args.child]
    try:
        info = cls.probe()
    except Unavailable as exc:
        report("unavailable", reason=str(exc))
        return 0
    report("start", info=info, rss=rss_bytes(), gil_enabled=gil_enabled())
    (child_steady if args.steady else child_benchmark)(cls, args, report)
    report("done", maxrss=peak_rss_bytes(), gil_enabled=gil_enabled())
    return 0


# ----------------------------------------------------------------------------------------------
# Orchestration (parent side)


@dataclass
class Job:
    python: str
    contender: str
    steady: int = 0  # number of reads of a steady-state run, 0 for the benchmark
    result: dict | None = None

    @property
    def interpreter(self) -> str:
        return interpreter_label(self.python)


_LABELS: dict[str, dict] = {}


def interpreter_facts(python: str) -> dict:
    if python not in _LABELS:
        code = ("import sys, sysconfig, json; print(json.dumps({'version': sys.version.split()[0], "
                "'free_threaded': bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}))")
        facts = json.loads(subprocess.run([python, "-c", code], capture_output=True, text=True,
                                          check=True).stdout)
        facts["label"] = f"{facts['version']}{'t' if facts['free_threaded'] else ''}"
        _LABELS[python] = facts
    return _LABELS[python]


def interpreter_label(python: str) -> str:
    return interpreter_facts(python)["label"]


def ensure_data(args) -> tuple[Path, Path]:
    """The read file (random bytes, written once and reused) and the scratch file for writes;
    both read once so that they sit in the page cache."""
    data_dir = Path(args.data_dir)
    data_dir.mkdir(parents=True, exist_ok=True)
    data = data_dir / f"read-{args.file_mib}m.bin"
    scratch = data_dir / f"write-{WRITE_REGION // MiB}m.bin"
    for path, size in ((data, args.file_mib * MiB), (scratch, WRITE_REGION)):
        if not path.exists() or path.stat().st_size != size:
            block = os.urandom(MiB)
            tmp = path.with_suffix(".partial")
            with open(tmp, "wb") as f:
                for i in range(size // MiB):
                    k = i * 4097 % MiB  # a different rotation for every MiB
                    f.write(block[k:] + block[:k])
            tmp.replace(path)
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_WILLNEED)
            off = 0
            while chunk := os.pread(fd, 8 * MiB, off):
                off += len(chunk)
        finally:
            os.close(fd)
    return data, scratch


def child_command(job: Job, args, data: Path, scratch: Path, round_time: float) -> list[str]:
    cmd = [job.python, str(Path(__file__).resolve()), "--child", job.contender,
           "--data", str(data), "--scratch", str(scratch)]
    if job.steady:
        cmd += ["--steady", str(job.steady)]
    else:
        cmd += ["--workloads", ",".join(w.key for w in planned_workloads(job)),
                "--rounds", str(args.rounds), "--round-time", f"{round_time:.4f}"]
    if CONTENDERS[job.contender].needs_deny:
        cmd = [job.python, str(DENY_IO_URING)] + cmd
    return cmd


def planned_workloads(job: Job) -> list[Workload]:
    ft = interpreter_facts(job.python)["free_threaded"]
    return [w for w in WORKLOADS if CONTENDERS[job.contender].runs(w) and (w.loops == 1 or ft)]


def run_child(job: Job, cmd: list[str], env: dict, timeout: float, bar) -> dict:
    """Runs one child, feeding its progress to the bar; returns its collected report."""
    result: dict = {"cells": {}, "stdout_other": [], "stderr": ""}
    with tempfile.TemporaryFile("w+") as errfile:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errfile, text=True, env=env)
        timer = threading.Timer(timeout, proc.kill)
        timer.start()
        try:
            for line in proc.stdout:
                if not line.startswith(PROTOCOL_PREFIX):
                    result["stdout_other"].append(line.rstrip("\n"))
                    continue
                msg = json.loads(line[len(PROTOCOL_PREFIX):])
                event = msg.pop("event")
                if event == "tick":
                    bar.update(1)
                elif event == "cell":
                    result["cells"][msg["workload"]] = msg
                else:
                    result[event] = msg
            proc.wait()
        finally:
            timer.cancel()
        errfile.seek(0)
        result["stderr"] = errfile.read()
    result["returncode"] = proc.returncode
    if proc.returncode and "done" not in result:
        result["failure"] = (f"child timed out after {timeout:.0f} s and was killed"
                             if proc.returncode == -9 else f"child exited with {proc.returncode}")
    return result


def summarise(job: Job) -> dict:
    """Median figures per workload for one contender's child."""
    out = {}
    for key, cell in (job.result or {}).get("cells", {}).items():
        wl = WORKLOADS_BY_KEY[key]
        if "error" in cell:
            out[key] = {"error": cell["error"]}
            continue
        rates = [r["ops"] / r["seconds"] for r in cell["rounds"]]
        mbs = [r["bytes"] / r["seconds"] / 1e6 for r in cell["rounds"]]
        out[key] = {"ops_per_s": statistics.median(rates), "mb_per_s": statistics.median(mbs),
                    "rounds_ops_per_s": rates, "size": wl.size, "depth": wl.depth, "loops": wl.loops}
    return out


def machine_header(args, pythons: list[str], round_time: float) -> dict:
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {
        "cores": os.cpu_count(), "cpu": cpu, "kernel": platform.release(),
        "machine": platform.machine(), "memory_gib": round(os.sysconf("SC_PHYS_PAGES") * PAGE / 2**30, 1),
        "interpreters": [interpreter_facts(p) for p in pythons],
        "rounds": args.rounds, "round_seconds": round(round_time, 3), "file_mib": args.file_mib,
        "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
        "load_average_at_start": [round(x, 2) for x in os.getloadavg()],
    }


def fmt_rate(x: float) -> str:
    for div, suffix in ((1e6, "M"), (1e3, "k")):
        if x >= div:
            v = x / div
            return f"{v:.3g}{suffix}" if v < 100 else f"{v:.0f}{suffix}"
    return f"{x:.3g}"


def render_tables(header: dict, jobs: list[Job], summaries: dict, notes: list[str]) -> str:
    lines = []
    interp = ", ".join(f"Python {i['label']}{' (free-threaded, GIL off)' if i['free_threaded'] else ''}"
                       for i in header["interpreters"])
    lines.append(f"velostrom benchmark: {header['cores']} cores ({header['cpu']}), "
                 f"Linux {header['kernel']}, {header['memory_gib']} GiB RAM; {interp}")
    bench_jobs = [j for j in jobs if not j.steady]
    if bench_jobs:
        lines.append(f"median of {header['rounds']} rounds of {header['round_seconds']} s per figure; "
                     f"reads from a page-cached {header['file_mib']} MiB file; MB = 10^6 bytes; "
                     f"x ref = ratio to {REFERENCE} on the same interpreter (higher is faster)")
    lines.append(f"run {header['date']}, {header['elapsed_seconds']} s; load average at start "
                 f"{' '.join(map(str, header['load_average_at_start']))}, at end "
                 f"{' '.join(map(str, header['load_average_at_end']))} (other work skews the figures)")
    for python in dict.fromkeys(j.python for j in bench_jobs):
        label = interpreter_label(python)
        rows = [j for j in bench_jobs if j.python == python]
        keys = [w.key for w in WORKLOADS if any(w.key in summaries[id(j)] for j in rows)]
        width = max(len(j.contender) for j in rows) + 2
        col = 14
        lines.append("")
        lines.append(f"== Python {label}: throughput (ops/s; MB/s for the 1 MiB workloads) "
                     f"and x ref ==")
        head = "contender".ljust(width) + "".join(k.rjust(col) for k in keys)
        lines.append(head)
        lines.append("-" * len(head))
        for j in rows:
            s = summaries[id(j)]
            cells = []
            for k in keys:
                fig = s.get(k)
                if fig is None:
                    cells.append("-")
                elif "error" in fig:
                    cells.append("error")
                else:
                    big = WORKLOADS_BY_KEY[k].big
                    value = fig["mb_per_s"] if big else fig["ops_per_s"]
                    text = f"{value:,.0f}" if big else fmt_rate(value)
                    if "ratio_to_reference" in fig:
                        text += f" x{fig['ratio_to_reference']:.2f}"
                    cells.append(text)
            status = "" if s else "  " + _job_status(j)
            lines.append(j.contender.ljust(width) + "".join(c.rjust(col) for c in cells) + status)
        lines.append("")
        lines.append(f"== Python {label}: 4 KiB random reads, MB/s; two loops against one; memory ==")
        head = ("contender".ljust(width) + "MB/s @1".rjust(10) + "MB/s @64".rjust(10)
                + "2 loops/1".rjust(11) + "peak RSS".rjust(11) + "start RSS".rjust(11) + "  notes")
        lines.append(head)
        lines.append("-" * len(head))
        for j in rows:
            s, res = summaries[id(j)], j.result or {}
            def mb(k):
                return f"{s[k]['mb_per_s']:.1f}" if k in s and "error" not in s[k] and s[k]["mb_per_s"] else "-"
            one, two = s.get("read4k@64", {}), s.get("read4k@64x2", {})
            scale = (f"{two['ops_per_s'] / one['ops_per_s']:.2f}"
                     if "ops_per_s" in one and "ops_per_s" in two else "-")
            peak = res.get("done", {}).get("maxrss")
            start = res.get("start", {}).get("rss")
            lines.append(j.contender.ljust(width) + mb("read4k@1").rjust(10) + mb("read4k@64").rjust(10)
                         + scale.rjust(11) + (f"{peak / MiB:.1f} MiB" if peak else "-").rjust(11)
                         + (f"{start / MiB:.1f} MiB" if start else "-").rjust(11)
                         + "  " + _job_note(j))
    steady = [j for j in jobs if j.steady]
    if steady:
        lines.append("")
        lines.append("== steady state: 4 KiB random reads at 64 in flight, resident set size ==")
        head = (f"{'contender':<26}{'python':>8}{'reads':>10}{'ops/s':>9}{'RSS start':>11}"
                f"{'middle':>9}{'end':>9}{'growth':>9}{'bound':>9}  verdict")
        lines.append(head)
        lines.append("-" * len(head))
        for j in steady:
            st = (j.result or {}).get("steady")
            if not st:
                lines.append(f"{j.contender:<26}{j.interpreter:>8}  {_job_status(j)}")
                continue
            v = steady_verdict(st)
            lines.append(f"{j.contender:<26}{j.interpreter:>8}{v['reads']:>10,}{fmt_rate(v['ops_per_s']):>9}"
                         f"{v['rss_start'] / MiB:>9.1f}Mi{v['rss_middle'] / MiB:>7.1f}Mi"
                         f"{v['rss_end'] / MiB:>7.1f}Mi{v['growth'] / MiB:>+7.2f}Mi"
                         f"{v['bound'] / MiB:>7.0f}Mi  {'within bound' if v['ok'] else 'EXCEEDS BOUND'}")
        lines.append("(start = after the first 5% of the reads; growth = end - start; bound = "
                     "buffer_pool_max x buffer_size, the most the buffer pool may keep)")
    if notes:
        lines.append("")
        lines.append("== noticed ==")
        lines.extend(f"- {n}" for n in notes)
    return "\n".join(lines)


def steady_verdict(st: dict) -> dict:
    samples = st["samples"]
    start = samples[1] if len(samples) > 2 else samples[0]
    middle = min(samples, key=lambda s: abs(s["ops"] - samples[-1]["ops"] / 2))
    end = samples[-1]
    growth = end["rss"] - start["rss"]
    return {"reads": end["ops"], "ops_per_s": end["ops"] / end["t"], "rss_start": start["rss"],
            "rss_middle": middle["rss"], "rss_end": end["rss"], "growth": growth,
            "max_rss": max(s["rss"] for s in samples), "bound": st["bound"],
            "rss_after_drain": st["rss_after_drain"], "ok": growth <= st["bound"]}


def _job_status(j: Job) -> str:
    res = j.result or {}
    if "unavailable" in res:
        return "unavailable: " + res["unavailable"]["reason"]
    return res.get("failure", "no figures")


def _job_note(j: Job) -> str:
    res = j.result or {}
    if "unavailable" in res or "failure" in res:
        return _job_status(j)
    info = res.get("start", {}).get("info", {})
    parts = []
    if "backend_info" in info:
        parts.append(f"backend {info['backend_info']['backend']}")
    if "caio_impl" in info:
        parts.append(f"caio {info['caio']} {info['caio_impl']}")
    if res.get("done", {}).get("gil_enabled") and interpreter_facts(j.python)["free_threaded"]:
        parts.append("GIL re-enabled by an import")
    return ", ".join(parts)


def collect_notes(jobs: list[Job], summaries: dict) -> list[str]:
    """Anything a child printed or reported that a clean run would not show."""
    notes = []
    for j in jobs:
        res = j.result or {}
        tag = f"{j.contender} [{j.interpreter}{', steady state' if j.steady else ''}]"
        if res.get("failure"):
            notes.append(f"{tag}: {res['failure']}")
        for key, fig in summaries.get(id(j), {}).items():
            if "error" in fig:
                notes.append(f"{tag}: {key} failed: {fig['error']}")
        if res.get("stderr", "").strip():
            text = res["stderr"].strip().splitlines()
            notes.append(f"{tag}: {len(text)} line(s) on stderr, first: {text[0][:200]}")
        if res.get("stdout_other"):
            notes.append(f"{tag}: unexpected stdout: {res['stdout_other'][0][:200]}")
        errors = res.get("loop_errors", {}).get("messages", [])
        if errors:
            notes.append(f"{tag}: {len(errors)} error(s) reached the loop's exception handler, "
                         f"first: {errors[0][:200]}")
    return notes


def draw_chart(path: Path, header: dict, jobs: list[Job], summaries: dict) -> None:
    """One panel of bars per workload, then peak memory per contender and, when there was a
    steady-state run, its resident set over the reads."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bench_jobs = [j for j in jobs if not j.steady and summaries[id(j)]]
    steady_jobs = [j for j in jobs if j.steady and "steady" in (j.result or {})]
    keys = [w.key for w in WORKLOADS if any(w.key in summaries[id(j)] for j in bench_jobs)]
    multi = len({j.interpreter for j in bench_jobs}) > 1
    colours = plt.get_cmap("tab20").colors
    colour = {(j.contender, j.interpreter): colours[n % len(colours)] for n, j in enumerate(bench_jobs)}

    def label(j: Job) -> str:
        return f"{j.contender} [{j.interpreter}]" if multi else j.contender

    def bars(ax, rows: list[tuple[Job, float]], title: str, unit: str, log: bool, fmt) -> None:
        ax.barh(range(len(rows)), [v for _, v in rows],
                color=[colour[(j.contender, j.interpreter)] for j, _ in rows])
        ax.set_yticks(range(len(rows)), [label(j) for j, _ in rows], fontsize=7)
        ax.invert_yaxis()
        ax.set_title(title, fontsize=8)
        ax.set_xlabel(unit + (" (log scale)" if log else ""), fontsize=7)
        ax.tick_params(axis="x", labelsize=7)
        for y, (_, v) in enumerate(rows):
            ax.text(v, y, " " + fmt(v), va="center", fontsize=6)
        if rows and log:  # the synchronous floor is an order of magnitude beyond the rest
            ax.set_xscale("log")
            ax.set_xlim(min(v for _, v in rows) / 2, max(v for _, v in rows) * 6)
        elif rows:
            ax.set_xlim(0, max(v for _, v in rows) * 1.25)

    panels = len(keys) + 1 + bool(steady_jobs)
    ncols = 4
    nrows = -(-panels // ncols)
    fig, axes = plt.subplots(nrows, ncols, squeeze=False,
                             figsize=(5.2 * ncols, (0.32 * len(bench_jobs) + 1.6) * nrows))
    flat = list(axes.flat)
    for ax, key in zip(flat, keys):
        wl = WORKLOADS_BY_KEY[key]
        rows = [(j, summaries[id(j)][key]["mb_per_s" if wl.big else "ops_per_s"]) for j in bench_jobs
                if "ops_per_s" in summaries[id(j)].get(key, {})]
        bars(ax, rows, wl.label, "MB/s" if wl.big else "operations/s", True,
             (lambda v: f"{v:,.0f}") if wl.big else fmt_rate)
    rows = [(j, j.result["done"]["maxrss"] / MiB) for j in bench_jobs if "done" in (j.result or {})]
    bars(flat[len(keys)], rows, "peak resident set of the contender's process", "MiB", False,
         lambda v: f"{v:.0f}")
    if steady_jobs:
        ax = flat[len(keys) + 1]
        for j in steady_jobs:
            samples = j.result["steady"]["samples"]
            ax.plot([s["ops"] for s in samples], [s["rss"] / MiB for s in samples], marker=".",
                    label=f"{j.contender} [{j.interpreter}]")
        ax.set_title("steady state: resident set over 4 KiB reads (64 in flight)", fontsize=8)
        ax.set_xlabel("reads", fontsize=7)
        ax.set_ylabel("MiB", fontsize=7)
        ax.set_ylim(bottom=0)
        ax.tick_params(labelsize=7)
        ax.legend(fontsize=7)
    for ax in flat[panels:]:
        ax.axis("off")
    interp = ", ".join(i["label"] for i in header["interpreters"])
    fig.suptitle(f"velostrom vs peers: {header['cores']} cores, Linux {header['kernel']}, "
                 f"Python {interp}; median of {header['rounds']} rounds", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plan(args, pythons: list[str]) -> list[Job]:
    jobs = []
    steady_reads = args.steady_reads
    if not args.steady_state:
        for python in pythons:
            jobs += [Job(python, name) for name in CONTENDERS if name in args.contenders]
    if steady_reads:
        for python in pythons:
            jobs += [Job(python, c.name, steady=steady_reads) for c in (VelostromUring, VelostromThreads)]
    return jobs


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a smoke run of about 20 s")
    ap.add_argument("--duration", type=float, help="target length of the measured part in seconds "
                    "(default 120, 20 with --quick)")
    ap.add_argument("--rounds", type=int, help="timed rounds per figure (default 5, 3 with --quick)")
    ap.add_argument("--steady-state", action="store_true",
                    help="only the steady-state run, with a million reads per velostrom backend")
    ap.add_argument("--steady-reads", type=int, help="reads of the steady-state run (default 1000000 "
                    "with --steady-state, 150000 in the default run, 30000 with --quick, 0 skips it)")
    ap.add_argument("--also-stock", action="store_true",
                    help=f"also run every contender on the stock interpreter ({STOCK_PYTHON})")
    ap.add_argument("--python", action="append", default=None, metavar="PATH",
                    help="interpreter(s) for the children (default: this one)")
    ap.add_argument("--contenders", default=",".join(CONTENDERS),
                    help="comma-separated contender names (default: all)")
    ap.add_argument("--file-mib", type=int, default=1024, help="size of the read file (default 1024)")
    ap.add_argument("--data-dir", default=str(REPO / "benchmarks" / "data"))
    ap.add_argument("--results-dir", default=str(REPO / "benchmarks" / "results"))
    # child mode
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--data", help=argparse.SUPPRESS)
    ap.add_argument("--scratch", help=argparse.SUPPRESS)
    ap.add_argument("--workloads", default="", help=argparse.SUPPRESS)
    ap.add_argument("--round-time", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--steady", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.child:
        return child_main(args)

    from tqdm import tqdm

    args.duration = args.duration or (20.0 if args.quick else 120.0)
    args.rounds = args.rounds or (3 if args.quick else 5)
    if args.steady_reads is None:
        args.steady_reads = 1_000_000 if args.steady_state else (30_000 if args.quick else 150_000)
    args.contenders = {n.strip() for n in args.contenders.split(",")}
    unknown = args.contenders - set(CONTENDERS)
    if unknown:
        ap.error(f"unknown contender(s) {sorted(unknown)}; known: {list(CONTENDERS)}")
    pythons = args.python or [sys.executable]
    if args.also_stock:
        pythons.append(str(STOCK_PYTHON))
    pythons = [str(Path(p).absolute()) for p in pythons]

    print("preparing the data files (written once, then reused from the page cache)...", file=sys.stderr)
    data, scratch = ensure_data(args)
    jobs = plan(args, pythons)
    bench_jobs = [j for j in jobs if not j.steady]
    cells = sum(len(planned_workloads(j)) for j in bench_jobs)
    # Fixed costs per child (start, warm-up rounds, opening files) and the steady-state runs
    # come out of the budget before the rounds share what is left.
    steady_estimate = sum(j.steady / 40_000 for j in jobs if j.steady)
    budget = args.duration - 0.45 * len(jobs) - steady_estimate
    round_time = max(budget / max(cells * (args.rounds + 0.3), 1), 0.05)
    header = machine_header(args, pythons, round_time)

    env = dict(os.environ)
    ticks = cells * args.rounds + sum(20 for j in jobs if j.steady)
    started = time.perf_counter()
    with tqdm(total=ticks, unit="round", desc="bench", dynamic_ncols=True,
              bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}] {postfix}") as bar:
        for job in jobs:
            bar.set_postfix_str(f"{job.contender} [{job.interpreter}]{' steady' if job.steady else ''}")
            cls = CONTENDERS[job.contender]
            expected = (job.steady / 5_000 if job.steady
                        else len(planned_workloads(job)) * (args.rounds + 1) * round_time)
            job.result = run_child(job, child_command(job, args, data, scratch, round_time),
                                   {**env, **cls.env}, timeout=60 + 4 * expected, bar=bar)
            if not job.steady:  # keep the bar honest for contenders that ran less than planned
                bar.update(len(planned_workloads(job)) * args.rounds - sum(
                    len(c.get("rounds", [])) for c in job.result["cells"].values()))
    elapsed = time.perf_counter() - started

    summaries = {id(j): summarise(j) for j in jobs}
    for python in pythons:  # ratios to the reference on the same interpreter
        ref = next((summaries[id(j)] for j in bench_jobs if j.python == python and j.contender == REFERENCE), {})
        for j in bench_jobs:
            if j.python != python:
                continue
            for key, fig in summaries[id(j)].items():
                r = ref.get(key, {})
                if "ops_per_s" in fig and r.get("ops_per_s"):
                    fig["ratio_to_reference"] = fig["ops_per_s"] / r["ops_per_s"]
    notes = collect_notes(jobs, summaries)
    header["elapsed_seconds"] = round(elapsed, 1)
    header["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    table = render_tables(header, jobs, summaries, notes)
    print(table)

    results = Path(args.results_dir)
    results.mkdir(parents=True, exist_ok=True)
    doc = {
        "header": header,
        "reference": REFERENCE,
        "workloads": [asdict(w) for w in WORKLOADS],
        "contenders": {c.name: c.description for c in CONTENDERS.values()},
        "results": [{
            "contender": j.contender, "interpreter": j.interpreter, "python": j.python,
            "steady_reads": j.steady,
            "info": (j.result or {}).get("start", {}).get("info"),
            "unavailable": (j.result or {}).get("unavailable", {}).get("reason"),
            "failure": (j.result or {}).get("failure"),
            "start_rss": (j.result or {}).get("start", {}).get("rss"),
            "peak_rss": (j.result or {}).get("done", {}).get("maxrss"),
            "gil_enabled_at_end": (j.result or {}).get("done", {}).get("gil_enabled"),
            "figures": summaries[id(j)],
            "steady": ({**j.result["steady"], "verdict": steady_verdict(j.result["steady"])}
                       if j.result and "steady" in j.result else None),
            "stderr": (j.result or {}).get("stderr", ""),
            "loop_errors": (j.result or {}).get("loop_errors", {}).get("messages", []),
        } for j in jobs],
        "notes": notes,
        "table": table,
    }
    (results / "bench.json").write_text(json.dumps(doc, indent=1))
    if bench_jobs:
        draw_chart(results / "bench.png", header, jobs, summaries)
    print(f"\nfigures: {results / 'bench.json'}" + (f", chart: {results / 'bench.png'}" if bench_jobs else "")
          + f"; measured for {elapsed:.0f} s")
    return 1 if any((j.result or {}).get("failure") for j in jobs) else 0


if __name__ == "__main__":
    sys.exit(main())
