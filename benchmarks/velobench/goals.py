"""The project's speed goals, checked against one run's own figures.

evaluate() takes the summarised figures of every contender measured on one interpreter (as
report.summarise() makes them) and returns one row per comparison whose workloads the run
measured: the measured ratio or value, the target and whether it is met. It is a pure function of its arguments, called on
the parent's main thread; benchmarks/test_velobench.py checks it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

from .contenders import Aiofiles, Builtin, FsFloor, SyncFloor, VelostromThreads, VelostromUring
from .workloads import FS_KEYS, WORKLOADS

URING, THREADS = VelostromUring.name, VelostromThreads.name
SYNC_FLOOR, BUILTIN, AIOFILES = SyncFloor.name, Builtin.name, Aiofiles.name
FS_FLOOR = FsFloor.name
FILE_KEYS = tuple(w.key for w in WORKLOADS if w.kind != "fs")


@dataclass(frozen=True)
class Goal:
    text: str
    target: float
    sense: str  # ">=": the measured figure must reach the target; "<=": must not exceed it
    unit: str  # "x" for a ratio, "ms" for a time
    measure: Callable  # (Context) -> (value, detail) or (None, why there is no figure)
    free_threaded_only: bool = False

    @property
    def keys(self) -> tuple[str, ...]:
        """The workloads the goal's figures come from: a run that measured none of them has no
        row for it."""
        return self.measure.keys


class Context:
    """The figures of one interpreter, with the look-ups the goals need."""

    def __init__(self, figures: dict[str, dict], peers: list[str]):
        self.figures, self.peers = figures, peers
        # velostrom as a user gets it: io_uring where the kernel allows it, else the thread pool
        self.velostrom = URING if _has_any(figures.get(URING)) else THREADS

    def value(self, contender: str, workload: str, metric: str = "ops_per_s") -> float | None:
        fig = self.figures.get(contender, {}).get(workload, {})
        for part in metric.split("."):
            fig = fig.get(part) if isinstance(fig, dict) else None
        return fig if isinstance(fig, (int, float)) else None

    def why_missing(self, contender: str, workload: str) -> str:
        fig = self.figures.get(contender, {}).get(workload)
        if fig is None:
            return f"{contender}: not measured"
        if "unsupported" in fig:
            return f"{contender}: {fig['unsupported']}"
        if "error" in fig:
            return f"{contender}: failed"
        return f"{contender}: no figure"

    def best_peer(self, workload: str, metric: str = "ops_per_s") -> tuple[str, float] | None:
        got = [(p, v) for p in self.peers if (v := self.value(p, workload, metric)) is not None]
        return max(got, key=lambda pv: pv[1]) if got else None


def _has_any(figs: dict | None) -> bool:
    return bool(figs) and any("ops_per_s" in f for f in figs.values())


def _fmt(v: float, metric: str) -> str:
    if metric.endswith("_ms"):
        return f"{v:.2f} ms"
    if metric == "mb_per_s":
        return f"{v:,.0f} MB/s"
    return f"{v:,.0f}/s"


def vs_best_peer(workload: str, metric: str = "ops_per_s", subject: str | None = None):
    def measure(ctx: Context):
        who = subject or ctx.velostrom
        mine = ctx.value(who, workload, metric)
        if mine is None:
            return None, ctx.why_missing(who, workload)
        best = ctx.best_peer(workload, metric)
        if best is None:
            return None, "no peer measured"
        return mine / best[1], (f"{who} {_fmt(mine, metric)} / {best[0]} {_fmt(best[1], metric)}")
    measure.keys = (workload,)
    return measure


def vs(other: str, workload: str, metric: str = "ops_per_s", inverse: bool = False):
    """velostrom's figure over `other`'s (or `other`'s over velostrom's with inverse=True: a
    ratio of times from a ratio of rates)."""
    def measure(ctx: Context):
        who = ctx.velostrom
        mine, theirs = ctx.value(who, workload, metric), ctx.value(other, workload, metric)
        if mine is None:
            return None, ctx.why_missing(who, workload)
        if theirs is None:
            return None, ctx.why_missing(other, workload)
        ratio = theirs / mine if inverse else mine / theirs
        return ratio, f"{who} {_fmt(mine, metric)} / {other} {_fmt(theirs, metric)}"
    measure.keys = (workload,)
    return measure


def scaling(workload_two: str, workload_one: str):
    def measure(ctx: Context):
        who = ctx.velostrom
        two, one = ctx.value(who, workload_two), ctx.value(who, workload_one)
        if two is None or one is None:
            return None, ctx.why_missing(who, workload_two if two is None else workload_one)
        return two / one, f"{who} {_fmt(two, 'ops_per_s')} on 2 loops / {_fmt(one, 'ops_per_s')} on 1"
    measure.keys = (workload_two, workload_one)
    return measure


def absolute(workload: str, metric: str):
    def measure(ctx: Context):
        who = ctx.velostrom
        v = ctx.value(who, workload, metric)
        if v is None:
            return None, ctx.why_missing(who, workload)
        return v, f"{who}"
    measure.keys = (workload,)
    return measure


def _worst(ctx: Context, who: str, keys: tuple[str, ...], metric: str) -> tuple[str, float] | None:
    got = [(wl, v) for wl in ctx.figures.get(who, {})
           if wl in keys and (v := ctx.value(who, wl, metric)) is not None]
    return max(got, key=lambda x: x[1]) if got else None


def worst_heartbeat(ctx: Context):
    """The largest heartbeat max lateness over velostrom's file workloads; the detail adds
    the largest part of one that the loop itself held (less CPU waits and collections)."""
    who = ctx.velostrom

    def worst(metric):
        return _worst(ctx, who, FILE_KEYS, metric)

    late = worst("heartbeat.max_ms")
    if late is None:
        return None, f"{who}: no heartbeat figures"
    detail = f"{who}, worst in {late[0]}"
    held = worst("heartbeat.held_max_ms")
    if held is not None:
        detail += f"; less CPU waits and collections {held[1]:.2f} ms, in {held[0]}"
    return late[1], detail


worst_heartbeat.keys = FILE_KEYS


def worst_fs_heartbeat_p99(ctx: Context):
    """The largest heartbeat p99 over velostrom's filesystem workloads."""
    who = ctx.velostrom
    late = _worst(ctx, who, tuple(FS_KEYS), "heartbeat.p99_ms")
    if late is None:
        return None, f"{who}: no heartbeat figures in the filesystem workloads"
    return late[1], f"{who}, worst in {late[0]}"


worst_fs_heartbeat_p99.keys = tuple(FS_KEYS)

GOALS = [
    Goal("page-cached 4 KiB reads, 1 in flight: vs best peer", 4.0, ">=", "x", vs_best_peer("read4k@1")),
    Goal("page-cached 4 KiB reads, 1 in flight: vs sync os.pread", 0.6, ">=", "x",
         vs(SYNC_FLOOR, "read4k@1")),
    Goal("page-cached 4 KiB reads, 64 in flight: vs best peer", 2.0, ">=", "x", vs_best_peer("read4k@64")),
    Goal("two loops in two threads vs one loop (64 in flight each)", 1.7, ">=", "x",
         scaling("read4k@64x2", "read4k@64"), free_threaded_only=True),
    Goal("cold cache 4 KiB reads, 16 in flight: vs best peer", 1.0, ">=", "x", vs_best_peer("cold4k@16")),
    Goal("cold cache 4 KiB reads, 16 in flight: heartbeat p99", 1.0, "<=", "ms",
         absolute("cold4k@16", "heartbeat.p99_ms")),
    Goal("1 MiB sequential reads: vs sync os.pread", 0.8, ">=", "x", vs(SYNC_FLOOR, "seqread1m@1", "mb_per_s")),
    Goal("1 MiB writes, 1 in flight: vs best peer", 1.0, ">=", "x", vs_best_peer("write1m@1", "mb_per_s")),
    Goal("longest loop stall during a 64 MiB cached read", 2.0, "<=", "ms", absolute("stall64m", "stall_ms")),
    Goal("max heartbeat lateness, worst workload", 2.0, "<=", "ms", worst_heartbeat),
    Goal("open+close of a small file: time vs built-in", 1.5, "<=", "x", vs(BUILTIN, "openclose", inverse=True)),
    Goal("thread pool: 4 KiB cached reads, 1 in flight: vs best peer", 3.0, ">=", "x",
         vs_best_peer("read4k@1", subject=THREADS)),
    Goal("lines: iteration vs sync built-in", 0.5, ">=", "x", vs(BUILTIN, "lines")),
    Goal("lines: iteration vs aiofiles", 20.0, ">=", "x", vs(AIOFILES, "lines")),
    Goal("stat, 1 in flight: vs best peer", 20.0, ">=", "x", vs_best_peer("stat@1")),
    Goal("stat, 1 in flight: vs sync os.stat", 0.3, ">=", "x", vs(FS_FLOOR, "stat@1")),
    Goal("stat, 64 in flight: vs best peer", 10.0, ">=", "x", vs_best_peer("stat@64")),
    Goal("unlink, 64 in flight: vs best peer", 3.0, ">=", "x", vs_best_peer("unlink@64")),
    Goal("unlink, 64 in flight: vs sync os.unlink", 0.7, ">=", "x", vs(FS_FLOOR, "unlink@64")),
    Goal("rename, 64 in flight: vs best peer", 3.0, ">=", "x", vs_best_peer("rename@64")),
    Goal("rename, 64 in flight: vs sync os.rename", 0.7, ">=", "x", vs(FS_FLOOR, "rename@64")),
    Goal("listdir of 1,000 entries: vs sync os.listdir", 0.8, ">=", "x", vs(FS_FLOOR, "listdir1k")),
    Goal("scandir of 1,000 entries: vs sync os.scandir", 0.8, ">=", "x", vs(FS_FLOOR, "scandir1k")),
    Goal("copyfile of 1 GiB: vs shutil.copyfile", 1.0, ">=", "x", vs(FS_FLOOR, "copyfile1g", "mb_per_s")),
    Goal("filesystem workloads: heartbeat p99, worst workload", 1.0, "<=", "ms", worst_fs_heartbeat_p99),
    Goal("cold metadata, stat of 10,000 paths: heartbeat p99", 1.0, "<=", "ms",
         absolute("coldstat10k", "heartbeat.p99_ms")),
]


def evaluate(figures: dict[str, dict], peers: list[str], free_threaded: bool) -> list[dict]:
    """One row per goal that applies to this interpreter and whose workloads were run."""
    ctx = Context(figures, peers)
    run = {key for figs in figures.values() for key in figs}
    rows = []
    for goal in GOALS:
        if goal.free_threaded_only and not free_threaded:
            continue
        if not run.intersection(goal.keys):
            continue
        value, detail = goal.measure(ctx)
        if value is None:
            status = "no figure"
        else:
            met = value >= goal.target if goal.sense == ">=" else value <= goal.target
            status = "met" if met else "missed"
        rows.append({"goal": goal.text, "measured": value, "target": goal.target, "sense": goal.sense,
                     "unit": goal.unit, "status": status, "detail": detail})
    return rows
