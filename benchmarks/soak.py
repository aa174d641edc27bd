"""Memory soak: does the resident set stay flat under steady work?

Runs LOOPS threads, each with its own asyncio event loop, doing a mix of velostrom operations
on page-cached files for DURATION seconds: positioned reads and writes of 4 KiB to 8 MiB
(read_at / readinto_at / write_at), sequential read() / write(), text files read by lines,
open / close, flush, whole-file read_bytes / write_bytes. Every result is checked against the
bytes on disk (os.pread of the same range). Every INTERVAL seconds it prints one line: elapsed
time, the resident set (VmRSS), its anonymous and file-backed parts, the address space
(VmSize), the thread and descriptor counts and the operations done so far; with --trace also
the bytes live Python objects hold (tracemalloc), against what the allocators keep; with --maps
the resident set by kind of mapping ([heap], anonymous mappings by size, files),
which tells which allocator holds it. --baseline does the same work with os.pread / os.pwrite
and open() on the loop thread, without velostrom: what the interpreter's allocator keeps for
that pattern of allocations alone.

    .venv/ft/bin/python benchmarks/soak.py --duration 600 --interval 30
    .venv/std/bin/python benchmarks/soak.py --duration 600 --interval 30

It is a measuring tool, not a test: it asserts nothing about memory, only about the bytes.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import random
import re
import sys
import tempfile
import threading
import time
import tracemalloc
from collections import Counter
from typing import Dict, List

import velostrom

KiB = 1024
MiB = 1024 * KiB
SIZES = [4 * KiB, 64 * KiB, 256 * KiB, 1 * MiB, 3 * MiB, 8 * MiB]


def status() -> Dict[str, int]:
    """VmRSS, RssAnon, RssFile, VmSize (KiB) and Threads of this process."""
    out: Dict[str, int] = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile", "VmSize", "Threads"):
                out[key] = int(value.split()[0])
    return out


_MAP_LINE = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")


def mappings() -> Counter:
    """Resident KiB of this process by kind of mapping (from /proc/self/smaps)."""
    kinds: Counter = Counter()
    kind = None
    with open("/proc/self/smaps") as f:
        for line in f:
            m = _MAP_LINE.match(line)
            if m:
                size = int(m.group(2), 16) - int(m.group(1), 16)
                name = m.group(4)
                if name.startswith("["):
                    kind = name
                elif name:
                    kind = "file"
                elif size >= 32 * MiB:
                    kind = "anon-32M+"  # mimalloc's arenas, glibc's heaps of threads
                elif size >= 1 * MiB:
                    kind = "anon-1M+"
                else:
                    kind = "anon-small"
            elif line.startswith("Rss:") and kind is not None:
                kinds[kind] += int(line.split()[1])
    return kinds


class PlainFile:
    """The same calls done at once with os.pread / os.pwrite on the loop thread (--baseline):
    the allocation pattern of the work without velostrom, to tell the interpreter's allocator
    from ours."""

    def __init__(self, path: str, mode: str) -> None:
        self.fd = os.open(path, {"r+b": os.O_RDWR, "rb": os.O_RDONLY}.get(mode, 0) | (
            os.O_WRONLY | os.O_APPEND | os.O_CREAT if mode == "ab" else 0))
        self.pos = 0

    async def read_at(self, offset: int, n: int) -> bytes:
        await asyncio.sleep(0)
        return os.pread(self.fd, n, offset)

    async def readinto_at(self, offset: int, buf: bytearray) -> int:
        await asyncio.sleep(0)
        return os.preadv(self.fd, [buf], offset)

    async def write_at(self, offset: int, data: bytes) -> int:
        await asyncio.sleep(0)
        return os.pwrite(self.fd, data, offset)

    async def seek(self, offset: int) -> int:
        self.pos = offset
        return offset

    async def read(self, n: int) -> bytes:
        data = await self.read_at(self.pos, n)
        self.pos += len(data)
        return data

    async def write(self, data: bytes) -> int:
        n = await self.write_at(self.pos, bytes(data))
        self.pos += n
        return n

    async def flush(self) -> None:
        await asyncio.sleep(0)

    async def close(self) -> None:
        os.close(self.fd)

    async def __aenter__(self) -> "PlainFile":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


class PlainText:
    def __init__(self, path: str) -> None:
        self.f = open(path, encoding="utf-8")

    async def __aenter__(self) -> "PlainText":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.f.close()

    def __aiter__(self) -> "PlainText":
        return self

    async def __anext__(self) -> str:
        line = self.f.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def seek(self, offset: int) -> int:
        return self.f.seek(offset)

    async def read(self, n: int) -> str:
        return self.f.read(n)


class Plain:
    """Stands in for the velostrom module in --baseline runs."""

    @staticmethod
    def open(path: str, mode: str = "r", encoding: str | None = None):  # type: ignore[no-untyped-def]
        if "b" not in mode:
            return PlainText(path)
        return PlainFile(path, mode)

    @staticmethod
    async def read_bytes(path: str) -> bytes:
        await asyncio.sleep(0)
        with open(path, "rb") as f:
            return f.read()

    @staticmethod
    async def write_bytes(path: str, data: bytes) -> int:
        await asyncio.sleep(0)
        with open(path, "wb") as f:
            return f.write(data)


class Worker:
    """One thread, one event loop, its own files."""

    def __init__(
        self, index: int, directory: str, deadline: float, seed: int, lib: object, inflight: int,
        loop_life: float,
    ) -> None:
        self.lib = lib
        self.inflight = inflight
        self.loop_life = loop_life
        self.loops = 0
        self.index = index
        self.directory = directory
        self.deadline = deadline
        self.rng = random.Random(seed)
        self.ops = 0
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self.run, name=f"soak-{index}")

    def run(self) -> None:
        try:
            # A new event loop every loop_life seconds: what is kept per loop must go with it.
            end = self.deadline
            while time.monotonic() < end:
                self.deadline = min(end, time.monotonic() + self.loop_life)
                asyncio.run(self.main())
                self.loops += 1
        except BaseException as exc:  # reported by the main thread
            self.error = exc

    async def main(self) -> None:
        velostrom = self.lib  # the real module, or Plain
        region = 16 * MiB  # each task of this loop works in its own part of the file
        size = region * self.inflight
        path = os.path.join(self.directory, f"data-{self.index}.bin")
        with open(path, "wb") as f:
            for _ in range(size // MiB):
                f.write(os.urandom(MiB))
        # Results are checked against os.pread of the same range: a mirror of the file in
        # memory would be most of the resident set and hide what the allocator keeps.
        fd = os.open(path, os.O_RDONLY)
        self.disk = lambda offset, n: os.pread(fd, n, offset)  # noqa: E731
        text_path = os.path.join(self.directory, f"text-{self.index}.txt")
        lines = [f"line {i} of loop {self.index}: {'x' * (i % 97)}\n" for i in range(20000)]
        with open(text_path, "w", encoding="utf-8") as f:
            f.writelines(lines)
        text = "".join(lines)
        await asyncio.gather(
            *(
                self.task(velostrom, k, path, k * region, region, text_path, lines, text)
                for k in range(self.inflight)
            )
        )
        os.close(fd)

    async def task(self, velostrom, k, path, base, region, text_path, lines, text):  # type: ignore[no-untyped-def]
        rng = random.Random(self.rng.random())
        disk = self.disk
        scratch = os.path.join(self.directory, f"scratch-{self.index}-{k}.bin")
        bufs = {n: bytearray(n) for n in SIZES}

        f = velostrom.open(path, "r+b")
        if not isinstance(f, PlainFile):
            f = await f
        try:
            while time.monotonic() < self.deadline:
                choice = rng.random()
                n = rng.choice(SIZES)
                offset = base + (rng.randrange(0, region - n) & ~4095)
                if choice < 0.30:
                    data = await f.read_at(offset, n)
                    if data != disk(offset, n):
                        raise AssertionError(f"read_at({offset}, {n}) returned other bytes")
                elif choice < 0.50:
                    buf = bufs[n]
                    got = await f.readinto_at(offset, buf)
                    if got != n or buf != disk(offset, n):
                        raise AssertionError(f"readinto_at({offset}, {n}) returned other bytes")
                elif choice < 0.65:
                    new = os.urandom(16) * (n // 16)
                    if await f.write_at(offset, new) != n:
                        raise AssertionError("short write_at")
                    if disk(offset, n) != new:
                        raise AssertionError("write_at left other bytes on disk")
                elif choice < 0.72:
                    # Sequential: seek, read() a few blocks, write() one, flush.
                    block = min(n, 1 * MiB)
                    offset = min(offset, base + region - 4 * block)
                    await f.seek(offset)
                    for i in range(3):
                        at = offset + i * block
                        if await f.read(block) != disk(at, block):
                            raise AssertionError("read() returned other bytes")
                    new = bytearray(os.urandom(block))  # a bytearray: copied by write()
                    at = offset + 3 * block
                    await f.write(new)
                    await f.flush()
                    if disk(at, block) != new:
                        raise AssertionError("write() left other bytes on disk")
                elif choice < 0.80:
                    # A text file read by lines, and a little of it at random places.
                    async with velostrom.open(text_path, encoding="utf-8") as t:
                        count = 0
                        async for line in t:
                            if line != lines[count]:
                                raise AssertionError("text line differs")
                            count += 1
                            if count >= 3000:
                                break
                        await t.seek(0)
                        head = await t.read(5000)
                        if head != text[:5000]:
                            raise AssertionError("text read differs")
                elif choice < 0.90:
                    # Whole files in one go, and a file opened, written and closed.
                    new = os.urandom(rng.choice(SIZES))
                    await velostrom.write_bytes(scratch, new)
                    if await velostrom.read_bytes(scratch) != new:
                        raise AssertionError("read_bytes differs from write_bytes")
                else:
                    async with velostrom.open(scratch, "ab") as g:
                        await g.write(b"tail" * 1024)
                        await g.flush()
                    async with velostrom.open(path, "rb") as g:
                        await g.seek(offset)
                        if await g.read(4096) != disk(offset, 4096):
                            raise AssertionError("read in a file opened anew differs")
                self.ops += 1
        finally:
            await f.close()


def main(argv: List[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--duration", type=float, default=120.0, help="seconds (default 120)")
    parser.add_argument("--interval", type=float, default=10.0, help="seconds between samples")
    parser.add_argument("--loops", type=int, default=4, help="threads, each with a loop")
    parser.add_argument(
        "--inflight", type=int, default=1, help="tasks per loop, each with an operation in flight"
    )
    parser.add_argument(
        "--loop-life", type=float, default=float("inf"),
        help="seconds each event loop runs before its thread starts a new one (default: one "
        "loop per thread for the whole run)",
    )
    parser.add_argument("--maps", action="store_true", help="also sum /proc/self/smaps")
    parser.add_argument("--dir", default=None, help="where the files go (default: a temp dir)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument(
        "--trace", action="store_true",
        help="also print the bytes Python objects hold (tracemalloc): what is live, against "
        "what the allocator keeps")
    parser.add_argument(
        "--baseline", action="store_true",
        help="the same work with os.pread / os.pwrite / open() instead of velostrom")
    args = parser.parse_args(argv)

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    info = velostrom.get_backend_info()
    print(
        f"# python {sys.version.split()[0]} gil={'on' if gil else 'off'} "
        f"backend={info.get('backend', info) if isinstance(info, dict) else info} "
        f"{'baseline (no velostrom) ' if args.baseline else ''}loops={args.loops} "
        f"inflight={args.inflight} loop_life={args.loop_life} duration={args.duration:.0f}s",
        flush=True,
    )
    if args.trace:
        tracemalloc.start(1)
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="velostrom-soak-") as directory:
        deadline = time.monotonic() + args.duration
        workers = [Worker(
                i, directory, deadline, args.seed + i, Plain if args.baseline else velostrom,
                args.inflight, args.loop_life,
            ) for i in range(args.loops)]
        start = next_sample = time.monotonic()
        for w in workers:
            w.thread.start()
        header = "t_s    rss_MiB anon_MiB file_MiB vsz_MiB threads fds     ops"
        if args.trace:
            header += " traced_MiB peak_MiB"
        print(header + ("  maps(MiB)" if args.maps else ""), flush=True)
        while True:
            alive = any(w.thread.is_alive() for w in workers)
            s = status()
            line = (
                f"{time.monotonic() - start:5.0f} {s['VmRSS'] / 1024:9.1f} "
                f"{s['RssAnon'] / 1024:8.1f} {s['RssFile'] / 1024:8.1f} "
                f"{s['VmSize'] / 1024:7.0f} {s['Threads']:7d} {len(os.listdir('/proc/self/fd')):3d} "
                f"{sum(w.ops for w in workers):7d}"
            )
            if args.trace:
                traced, peak = tracemalloc.get_traced_memory()
                tracemalloc.reset_peak()
                line += f" {traced / MiB:10.1f} {peak / MiB:8.1f}"
            if args.maps:
                kinds = mappings()
                line += "  " + " ".join(
                    f"{k}={v / 1024:.0f}" for k, v in sorted(kinds.items()) if v >= 1024
                )
            print(line, flush=True)
            if not alive:
                break
            next_sample += args.interval
            for w in workers:
                w.thread.join(timeout=max(0.0, next_sample - time.monotonic()))
        failed = [w for w in workers if w.error is not None]
        for w in failed:
            print(f"loop {w.index} failed: {w.error!r}", file=sys.stderr)
        gc.collect()
        s = status()
        print(f"# end: rss {s['VmRSS'] / 1024:.1f} MiB, {sum(w.ops for w in workers)} operations, "
              f"{sum(w.loops for w in workers)} event loops")
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
