"""The workloads: what one timed round of each does, and with which data file.

A Workload names a job; its driver (one per event loop, made by Workload.driver) opens what the
job needs, runs rounds and closes. A round runs until the deadline the runner hands it, except
the 64 MiB read, which is one read per round. Drivers and the offset sources live on their own
loop's thread only; the runner (runner.py) starts the rounds of all loops together and times
them, and watches the loops' heartbeat. Adding a workload of an existing kind means adding one
line to WORKLOADS; a new kind needs a driver here and, where contenders differ, a method in
contenders.py.

The filesystem workloads (kind "fs", FS_KEYS) are metadata calls, listings, walks, copies and
removals over the trees data.py makes under fs/; FsDriver runs them all, taking each
contender's function for the operation from Contender.fs_functions(). Every fs round returns
its own duration, starts by letting the heartbeat begin its first sleep and ends by letting a
heartbeat the work held wake up and record how late it is: the synchronous floor, which holds
the loop for the whole round, then has one wake-up as late as the round is long.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import random
import time
from dataclasses import dataclass
import itertools
import shutil
from itertools import accumulate
from typing import TYPE_CHECKING

from .common import (HEARTBEAT_PERIOD, KiB, MiB, drop_from_page_cache, page_cache_residency,
                     refill_page_cache)
from .data import (BIG_READ, LISTING_DIR_EVERY, LISTING_ENTRIES, SCRATCH_FILES, SMALL_FILES,
                   TREE_ENTRIES, WRITE_REGION, DataFiles, make_files, make_tree)
from .loopwatch import BusyTurns

if TYPE_CHECKING:
    from .contenders import Contender

# How often the line loops look at the clock: every this many lines (a power of two, minus one);
# far less often than the asynchronous contenders' per-line cost, which is at least an await.
SERIAL_CLOCK_MASK = 1023
ASYNC_CLOCK_MASK = 63
WRITE_POOL_LINES = 1 << 18  # the line writer cycles over the text file's first lines


class Unsupported(Exception):
    """The contender cannot do this workload (shown as "-", with the reason in the notes)."""


@dataclass(frozen=True)
class Workload:
    key: str
    label: str
    kind: str  # "io", "bigread", "openclose", "lines", "writelines" or "fs"
    op: str = ""  # io: "read", "readinto" or "write"; fs: one of FS_OPS
    size: int = 0  # io: bytes per operation
    depth: int = 1  # operations in flight on each loop
    pattern: str = "random"  # io: "random" (4 KiB aligned offsets) or "seq"
    loops: int = 1  # event loops, each in a thread of its own
    cold: bool = False  # io: the file is dropped from the page cache before every round;
    # fs: the kernel's dentry and inode caches are dropped before every round
    per_round: int = 0  # fs: the operations of every round, a fixed amount (0: until the deadline)
    estimate: float = 0.0  # seconds a round of fixed work takes with its preparation, about

    @property
    def big(self) -> bool:
        """Reported in MB/s rather than operations per second."""
        return (self.kind == "io" and self.size >= MiB) or self.op == "copyfile"

    @property
    def timed(self) -> bool:
        """Rounds run for the round time (the 64 MiB read is one read per round, and the fs
        workloads of fixed work do that work once per round)."""
        return self.kind != "bigread" and not self.per_round

    def driver(self, files: DataFiles, loop_index: int) -> Driver:
        return DRIVERS[self.kind](self, files, loop_index)


WORKLOADS = [
    Workload("read4k@1", "4 KiB random read, 1 in flight", "io", "read", 4 * KiB, 1),
    Workload("read4k@16", "4 KiB random read, 16 in flight", "io", "read", 4 * KiB, 16),
    Workload("read4k@64", "4 KiB random read, 64 in flight", "io", "read", 4 * KiB, 64),
    Workload("readinto4k@1", "4 KiB random readinto, 1 in flight", "io", "readinto", 4 * KiB, 1),
    Workload("readinto4k@16", "4 KiB random readinto, 16 in flight", "io", "readinto", 4 * KiB, 16),
    Workload("readinto4k@64", "4 KiB random readinto, 64 in flight", "io", "readinto", 4 * KiB, 64),
    Workload("seqread1m@1", "1 MiB sequential read, 1 in flight", "io", "read", MiB, 1, "seq"),
    Workload("write4k@16", "4 KiB random write, 16 in flight", "io", "write", 4 * KiB, 16),
    Workload("write1m@1", "1 MiB sequential write, 1 in flight", "io", "write", MiB, 1, "seq"),
    Workload("read4k@64x2", "4 KiB random read, 64 in flight on each of 2 loops in 2 threads",
             "io", "read", 4 * KiB, 64, loops=2),
    Workload("cold4k@16", "4 KiB random read, 16 in flight, file dropped from the page cache",
             "io", "read", 4 * KiB, 16, cold=True),
    Workload("stall64m", "one 64 MiB read of a page-cached file: longest loop stall", "bigread",
             "read", BIG_READ, estimate=0.1),
    Workload("openclose", "open and close a page-cached 4 KiB file", "openclose"),
    Workload("lines", "iterate the lines of a 100 MB text file", "lines"),
    Workload("writelines", "write the same lines to a text file, one call per line", "writelines"),
]
FS_OPS = frozenset({"stat", "exists", "create", "unlink", "rename", "listdir", "scandir", "walk",
                    "copyfile", "rmtree"})
FS_WORKLOADS = [
    Workload("stat@1", "stat of a page-cached directory's 1,000 files, 1 in flight", "fs", "stat"),
    Workload("stat@64", "stat of a page-cached directory's 1,000 files, 64 in flight", "fs", "stat",
             depth=64),
    Workload("exists@64", "exists of 1,000 missing paths of a page-cached directory, 64 in flight",
             "fs", "exists", depth=64),
    Workload("create@64", f"create and close {SCRATCH_FILES:,} new files, 64 in flight", "fs",
             "create", depth=64, per_round=SCRATCH_FILES, estimate=0.3),
    Workload("unlink@64", f"unlink {SCRATCH_FILES:,} files made before the round, 64 in flight", "fs",
             "unlink", depth=64, per_round=SCRATCH_FILES, estimate=0.25),
    Workload("rename@64", f"rename {SCRATCH_FILES:,} files within their directory, 64 in flight",
             "fs", "rename", depth=64, per_round=SCRATCH_FILES, estimate=0.3),
    Workload("listdir1k", f"listdir of a directory of {LISTING_ENTRIES:,} entries (entries/s)", "fs",
             "listdir"),
    Workload("scandir1k", f"scandir of a directory of {LISTING_ENTRIES:,} entries, each one's is_dir() "
             "(entries/s)", "fs", "scandir"),
    Workload("walk10k", f"walk of a tree of {TREE_ENTRIES:,} entries (entries/s)", "fs", "walk"),
    Workload("copyfile1g", "copyfile of the page-cached 1 GiB read file", "fs", "copyfile",
             per_round=1, estimate=0.35),
    Workload("rmtree10k", f"rmtree of a tree of {TREE_ENTRIES:,} entries made before the round "
             "(entries/s)", "fs", "rmtree", per_round=TREE_ENTRIES, estimate=0.35),
    Workload("coldstat10k", f"stat of {SMALL_FILES:,} paths after dropping the kernel's dentry and "
             "inode caches, 64 in flight", "fs", "stat", depth=64, cold=True, per_round=SMALL_FILES,
             estimate=0.6),
]
WORKLOADS += FS_WORKLOADS
FS_KEYS = [w.key for w in FS_WORKLOADS]
WORKLOAD_GROUPS = {"fs": FS_KEYS, "files": [w.key for w in WORKLOADS if w.kind != "fs"]}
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


class Driver:
    """One loop's share of a workload. A round returns {"ops", "bytes"} and may add "seconds"
    (its own duration, when only part of the round is the measured operation) and figures of
    its own."""

    def __init__(self, wl: Workload, files: DataFiles, loop_index: int):
        self.wl, self.files, self.loop_index = wl, files, loop_index

    async def start(self, c: Contender) -> None:
        pass

    def before_round(self) -> dict:
        """Untimed preparation on the loop's thread, before the loops start a round together;
        returns figures to keep with the round."""
        return {}

    async def round(self, c: Contender, deadline: float) -> dict:
        raise NotImplementedError

    async def warm_up(self, c: Contender, deadline: float) -> None:
        """The untimed round before the timed ones (imports, threads and caches warmed)."""
        self.before_round()
        await self.round(c, deadline)

    async def stop(self, c: Contender) -> None:
        pass


class IoDriver(Driver):
    """Reads or writes at offsets: `depth` coroutines on one shared file object, each issuing
    one operation at a time at the next offset of the loop's sequence."""

    async def start(self, c):
        wl, files = self.wl, self.files
        if wl.op == "write":
            self.path, region = files.scratch, WRITE_REGION
        else:
            self.path = files.cold if wl.cold else files.data
            region = os.path.getsize(self.path)
        self.offsets = OffsetSource(wl, region, seed=1000 * self.loop_index + 7)
        if not wl.cold and wl.op != "write":
            # Every contender reads a file wholly in the page cache, whatever the kernel took
            # back from it while the others ran.
            refill_page_cache(self.path)
        await c.open(self.path, wl)
        # Each coroutine's argument is made here, once: made in a round, after the heartbeat
        # has started, it would count against the contender (os.urandom of 1 MiB takes some
        # 3 ms, so every round of the 1 MiB workloads began with a 3 ms stall of its own).
        self.args = [self._argument() for _ in range(wl.depth)]

    def _argument(self):
        """The size to read, the buffer to read into or the bytes to write."""
        wl = self.wl
        if wl.op == "readinto":
            return bytearray(wl.size)
        return os.urandom(wl.size) if wl.op == "write" else wl.size

    def before_round(self):
        if not self.wl.cold:
            return {}
        drop_from_page_cache(self.path)
        return {"cached_after_drop": page_cache_residency(self.path)}

    async def round(self, c, deadline):
        wl = self.wl
        if c.serial:
            ops, nbytes = c.run_serial(wl, self.offsets, deadline)
            return {"ops": ops, "bytes": nbytes}
        clock, nxt = time.perf_counter, self.offsets.next
        call = {"read": c.read, "readinto": c.readinto, "write": c.write}[wl.op]
        direct = c.direct_call(wl)

        # Each coroutine counts in its own locals, summed at the end. One body per shape of
        # call, so that an operation costs the round nothing beyond the call and its await.
        async def worker(slot: int) -> tuple[int, int]:
            ops = nbytes = 0
            arg = self.args[slot]
            while clock() < deadline:
                nbytes += await call(slot, nxt(), arg)
                ops += 1
            return ops, nbytes

        async def direct_reader(slot: int) -> tuple[int, int]:
            ops = nbytes = 0
            arg = self.args[slot]
            while clock() < deadline:
                nbytes += len(await direct(nxt(), arg))
                ops += 1
            return ops, nbytes

        async def direct_worker(slot: int) -> tuple[int, int]:
            ops = nbytes = 0
            arg = self.args[slot]
            while clock() < deadline:
                nbytes += await direct(nxt(), arg)
                ops += 1
            return ops, nbytes

        body = worker if direct is None else direct_reader if wl.op == "read" else direct_worker
        counts = await asyncio.gather(*(body(s) for s in range(wl.depth)))
        return {"ops": sum(o for o, _ in counts), "bytes": sum(b for _, b in counts)}

    async def stop(self, c):
        await c.close()


class BigReadDriver(Driver):
    """One read of the whole 64 MiB file per round, while BusyTurns measures the loop's longest
    turn between issuing the read and holding its result: the longest the loop stalled."""

    async def start(self, c):
        await c.open(self.files.big, self.wl)

    def before_round(self):
        # A page-cached read: the file is read back whole into the cache if the kernel took
        # pages of it meanwhile (it does to files left idle for a minute).
        refill_page_cache(self.files.big)
        return {}

    async def round(self, c, deadline):
        watch = BusyTurns()
        watch.start()
        await asyncio.sleep(0)  # from the next turn on, every turn is timed
        began = time.perf_counter()
        data = await c.read_all(self.wl.size)
        ended = time.perf_counter()
        await asyncio.sleep(0)  # ends the turn that delivered the result
        watch.stop()
        n = len(data)
        del data  # freed only now, outside the watched turns
        if n != self.wl.size:
            raise RuntimeError(f"read {n} bytes of {self.wl.size}")
        return {"ops": 1, "bytes": n, "seconds": ended - began, "stall_s": watch.longest}

    async def stop(self, c):
        await c.close()


class OpenCloseDriver(Driver):
    """Opens and closes the small files one after the other, carrying on from round to round."""

    async def start(self, c):
        self.paths = self.files.small_files()
        self.next = 0

    async def round(self, c, deadline):
        paths, i, clock = self.paths, self.next, time.perf_counter
        if c.serial:
            n = c.open_close_serial(paths, i, deadline)
        else:
            n, count, open_close = 0, len(paths), c.open_close
            while clock() < deadline:
                await open_close(paths[(i + n) % count])
                n += 1
        self.next = (i + n) % len(paths)
        return {"ops": n, "bytes": 0}


class LinesDriver(Driver):
    """Counts the text file's lines from its start, in as many passes as the round allows; every
    complete pass must find exactly the file's number of lines."""

    async def start(self, c):
        reason = await c.text_support(self.files.lines, writing=False)
        if reason:
            raise Unsupported(reason)
        refill_page_cache(self.files.lines)

    async def round(self, c, deadline):
        clock, path, total, passes = time.perf_counter, self.files.lines, 0, []
        while True:
            n = 0
            if c.serial:
                with c.open_lines_serial(path) as lines:
                    for _line in lines:
                        n += 1
                        if not n & SERIAL_CLOCK_MASK and clock() >= deadline:
                            break
                    else:
                        passes.append(n)
            else:
                async with c.open_lines(path) as lines:
                    async for _line in lines:
                        n += 1
                        if not n & ASYNC_CLOCK_MASK and clock() >= deadline:
                            break
                    else:
                        passes.append(n)
            total += n
            if clock() >= deadline:
                break
        wrong = [p for p in passes if p != self.files.lines_count]
        if wrong:
            raise RuntimeError(f"counted {wrong[0]:,} lines in a whole pass, the file has "
                               f"{self.files.lines_count:,}")
        return {"ops": total, "bytes": round(total * self.files.lines_bytes / self.files.lines_count)}


class WriteLinesDriver(Driver):
    """Writes the text file's lines (its first WRITE_POOL_LINES, over and over) to a new file,
    one write call per line, until the round's time is up or as many lines as the text file
    has are written; closing the file is part of the round."""

    async def start(self, c):
        reason = await c.text_support(self.files.lines_out, writing=True)
        if reason:
            raise Unsupported(reason)
        with open(self.files.lines, encoding="utf-8") as f:
            self.pool = [line for line, _ in zip(f, range(WRITE_POOL_LINES))]
        self.pool_bytes = list(accumulate((len(s.encode("utf-8")) for s in self.pool), initial=0))

    def before_round(self):
        # The last round's 100 MB goes before the round, not inside its open: truncating it
        # there takes 40-50 ms here, and whoever opens on the loop thread would show that stall.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.files.lines_out)
        return {}

    async def round(self, c, deadline):
        clock, pool, limit = time.perf_counter, self.pool, self.files.lines_count
        size, n = len(pool), 0
        if c.serial:
            with c.open_writer_serial(self.files.lines_out) as f:
                write = f.write
                while n < limit:
                    write(pool[n % size])
                    n += 1
                    if not n & SERIAL_CLOCK_MASK and clock() >= deadline:
                        break
        else:
            async with c.open_writer(self.files.lines_out) as f:
                write = f.write
                while n < limit:
                    await write(pool[n % size])
                    n += 1
                    if not n & ASYNC_CLOCK_MASK and clock() >= deadline:
                        break
        full, part = divmod(n, size)
        return {"ops": n, "bytes": full * self.pool_bytes[-1] + self.pool_bytes[part]}


DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_metadata_caches() -> None:
    """Writes back what is dirty, then has the kernel drop its dentry and inode caches (as
    `sync; echo 2 > /proc/sys/vm/drop_caches`). Root only; raises Unsupported elsewhere."""
    if os.geteuid() != 0:
        raise Unsupported("dropping the kernel's dentry and inode caches needs root")
    os.sync()
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("2\n")
    except OSError as exc:
        raise Unsupported(f"cannot drop the kernel's dentry and inode caches: {exc}") from None


class FsDriver(Driver):
    """Every filesystem workload: the contender's function for the operation (fs_functions())
    called `depth` at a time, until the deadline or over the round's fixed set of paths. A
    contender whose functions are plain calls (fs_sync) runs them in a plain loop on the
    loop's thread. What a round changed is checked before the next round and at the end,
    outside the timed part and the heartbeat."""

    # A warm-up round of fixed work does this fraction of it (a copy: of a small file; a tree
    # removed: a small tree; no caches dropped).
    WARM_UP_SHARE = 10

    async def start(self, c):
        wl, fs = self.wl, self.files.fs
        got = c.fs_functions().get(wl.op, f"{type(c).__name__} has no {wl.op}")
        if isinstance(got, str):
            raise Unsupported(got)
        self.call, self.sync, self.check = got, c.fs_sync, None
        self.warming = False
        self.src: list[str] = []
        self.dst: list[str] = []
        op = wl.op
        if op == "stat" and wl.cold:
            self.src = self.files.small_files()
        elif op == "stat":
            self.src = fs.stat_files()
        elif op == "exists":
            self.src = fs.missing_paths()
            if any(os.path.lexists(p) for p in self.src):
                raise RuntimeError(f"a path that should be missing exists in {fs.stat_dir}")
            if await self._once(self.src[0]) is not False or await self._once(fs.stat_files()[0]) is not True:
                raise RuntimeError("exists() gives the wrong answer")
        elif op in ("create", "unlink", "rename"):
            self.dir = fs.scratch(op)
            shutil.rmtree(self.dir, ignore_errors=True)
            os.mkdir(self.dir)
            self.names = [os.path.join(self.dir, f"a{i:05d}") for i in range(wl.per_round)]
            self.others = [os.path.join(self.dir, f"b{i:05d}") for i in range(wl.per_round)]
            if op == "rename":
                make_files(self.names)
        elif op in ("listdir", "scandir"):
            self.src = [fs.listing_dir]
        elif op == "walk":
            self.src = [fs.tree]
        elif op == "copyfile":
            self.src, self.dst = [self.files.data], [fs.scratch("copy.bin")]
            self.size = os.path.getsize(self.files.data)
        elif op == "rmtree":
            self.dst = [fs.scratch("rmtree")]
            shutil.rmtree(self.dst[0], ignore_errors=True)

    async def warm_up(self, c, deadline):
        if not self.wl.per_round:
            return await super().warm_up(c, deadline)
        self.warming = True
        try:
            self.before_round()
            await self.round(c, deadline)
            self._run_check()
        finally:
            self.warming = False

    async def _once(self, *args):
        return self.call(*args) if self.sync else await self.call(*args)

    def before_round(self):
        self._run_check()
        wl, op = self.wl, self.wl.op
        share = self.WARM_UP_SHARE if self.warming else 1
        if op == "create":
            shutil.rmtree(self.dir)
            os.mkdir(self.dir)
            self.src = self.names[:len(self.names) // share]
            self.check = lambda: self._expect(set(self.src), "created")
        elif op == "unlink":
            self.src = self.names[:len(self.names) // share]
            make_files(self.src)
            self.check = lambda: self._expect(set(), "unlinked")
        elif op == "rename":
            # a to b, then b back to a in the next round: the same work either way; a warm-up
            # renames a tenth and back
            forward = os.path.exists(self.names[-1])
            self.src, self.dst = (self.names, self.others) if forward else (self.others, self.names)
            if share > 1:
                self.src, self.dst = self.src[:len(self.src) // share], self.dst[:len(self.dst) // share]
                self.check = self._rename_back
            else:
                self.check = lambda: self._expect(set(self.dst), "renamed")
        elif op == "copyfile":
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.dst[0])
            self.src = [self.files.data if share == 1 else self.files.fs.stat_files()[0]]
            refill_page_cache(self.src[0])
            self.size = os.path.getsize(self.src[0])
            self.check = self._check_copy
        elif op == "rmtree":
            if share == 1:
                make_tree(self.dst[0])
            else:
                os.mkdir(self.dst[0])
                make_files([os.path.join(self.dst[0], f"f{i}") for i in range(TREE_ENTRIES // share)])
            self.check = lambda: self._expect_gone(self.dst[0])
        elif op == "stat" and wl.cold:
            self.src = self.files.small_files()[:SMALL_FILES // share]
        if wl.cold and share == 1:
            drop_metadata_caches()
        return {}

    def _rename_back(self) -> None:
        # the warm-up comes first, when start() has just made every file under its a name
        self._expect(set(self.dst) | set(self.names[len(self.src):]), "renamed")
        for a, b in zip(self.src, self.dst):
            os.rename(b, a)

    def _expect(self, names: set[str], what: str) -> None:
        have = {os.path.join(self.dir, n) for n in os.listdir(self.dir)}
        if have != names:
            raise RuntimeError(f"{len(names ^ have)} of the round's {len(self.names)} files not {what} "
                               f"as they should have been")

    def _expect_gone(self, path: str) -> None:
        if os.path.lexists(path):
            raise RuntimeError(f"rmtree left {path} behind")

    def _check_copy(self) -> None:
        src, dst = self.src[0], self.dst[0]
        if self.size < 4 * KiB:  # the warm-up's small file
            with open(src, "rb") as a, open(dst, "rb") as b:
                if a.read() != b.read():
                    raise RuntimeError("the copy differs")
            return
        if os.path.getsize(dst) != self.size:
            raise RuntimeError(f"the copy has {os.path.getsize(dst):,} bytes of {self.size:,}")
        with open(src, "rb") as a, open(dst, "rb") as b:
            for off in (0, self.size // 3, self.size - 4 * KiB):
                if os.pread(a.fileno(), 4 * KiB, off) != os.pread(b.fileno(), 4 * KiB, off):
                    raise RuntimeError(f"the copy differs at byte {off:,}")

    def _run_check(self) -> None:
        check, self.check = self.check, None
        if check:
            check()

    async def round(self, c, deadline):
        await asyncio.sleep(0)  # the heartbeat's first sleep begins before the work does
        began = time.perf_counter()
        ops, nbytes = await self._work(deadline)
        ended = time.perf_counter()
        # A heartbeat held by the work is overdue now: let it wake and record by how much.
        await asyncio.sleep(2 * HEARTBEAT_PERIOD)
        return {"ops": ops, "bytes": nbytes, "seconds": ended - began}

    async def _work(self, deadline: float) -> tuple[int, int]:
        wl, call, clock = self.wl, self.call, time.perf_counter
        op = wl.op
        if op in ("listdir", "scandir", "walk"):
            return await self._listings(deadline), 0
        if op == "copyfile":
            await self._once(self.src[0], self.dst[0])
            return 1, self.size
        if op == "rmtree":
            await self._once(self.dst[0])
            return (TREE_ENTRIES // self.WARM_UP_SHARE if self.warming else TREE_ENTRIES), 0
        src, dst = self.src, self.dst
        fixed, count = wl.per_round, len(src)
        if self.sync:
            if op == "rename":
                for a, b in zip(src, dst):
                    call(a, b)
                return count, 0
            if fixed:
                for p in src:
                    call(p)
                return count, 0
            n = 0
            while clock() < deadline:
                call(src[n % count])
                n += 1
            return n, 0
        turn = itertools.count()

        async def until_deadline() -> int:
            n = 0
            while clock() < deadline:
                await call(src[next(turn) % count])
                n += 1
            return n

        async def each_once() -> int:
            n = 0
            while (i := next(turn)) < count:
                await call(src[i])
                n += 1
            return n

        async def each_renamed() -> int:
            n = 0
            while (i := next(turn)) < count:
                await call(src[i], dst[i])
                n += 1
            return n

        body = each_renamed if op == "rename" else each_once if fixed else until_deadline
        counts = await asyncio.gather(*(body() for _ in range(wl.depth)))
        return sum(counts), 0

    async def _listings(self, deadline: float) -> int:
        """Entries listed in whole listings (walks) until the deadline; every one must find
        them all."""
        op, path, clock, entries = self.wl.op, self.src[0], time.perf_counter, 0
        expected = TREE_ENTRIES if op == "walk" else LISTING_ENTRIES
        while True:
            got = await self._once(path)
            if op == "listdir":
                n, dirs = len(got), None
            elif op == "scandir":
                n, dirs = got
            else:
                n, dirs = got, None
            if n != expected or (dirs is not None and dirs != LISTING_ENTRIES // LISTING_DIR_EVERY):
                raise RuntimeError(f"{op} found {n:,} entries ({dirs} directories) of {expected:,}")
            entries += n
            if clock() >= deadline:
                return entries

    async def stop(self, c):
        self._run_check()
        if self.wl.op in ("create", "unlink", "rename"):
            shutil.rmtree(self.dir, ignore_errors=True)
        elif self.wl.op == "copyfile":
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.dst[0])


DRIVERS: dict[str, type[Driver]] = {
    "io": IoDriver, "bigread": BigReadDriver, "openclose": OpenCloseDriver,
    "lines": LinesDriver, "writelines": WriteLinesDriver, "fs": FsDriver,
}
