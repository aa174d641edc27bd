"""Constants, paths and small measuring helpers shared by the benchmark's parent and children.

Nothing here keeps state between calls; every function is safe from any thread. The pure
helpers (percentile, lateness_summary, median_of) are what benchmarks/test_velobench.py checks.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import mmap
import os
import statistics
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BENCH_SCRIPT = REPO / "benchmarks" / "bench.py"
DENY_IO_URING = REPO / "scripts" / "deny_io_uring.py"
STOCK_PYTHON = REPO / ".venv" / "std" / "bin" / "python"
PROTOCOL_PREFIX = "@bench "
KiB, MiB = 1 << 10, 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")
ROUND_TIMEOUT_GRACE = 30.0  # a round that overruns its time by this much counts as hung
HEARTBEAT_PERIOD = 0.001  # the heartbeat task sleeps this long between wake-ups


# ----------------------------------------------------------------------------------------------
# Statistics


def percentile(values: list[float], p: float) -> float:
    """The p-th percentile (0..100) of `values`, interpolating linearly between the two nearest
    ranks (numpy's default method). Raises ValueError on an empty list."""
    if not values:
        raise ValueError("percentile of no values")
    if not 0 <= p <= 100:
        raise ValueError(f"percentile {p} outside 0..100")
    ordered = sorted(values)
    pos = (len(ordered) - 1) * p / 100
    lo = math.floor(pos)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (pos - lo)


def lateness_summary(samples: list[float], held: list[float] | None = None) -> dict | None:
    """p50, p99 and max of one round's heartbeat lateness samples (seconds), in milliseconds,
    and the max of the parts of them its loop was held (loopwatch.held_lateness) where there
    are such figures; None when the heartbeat never woke (a round that blocked its loop
    throughout)."""
    if not samples:
        return None
    summary = {"n": len(samples), "p50_ms": percentile(samples, 50) * 1e3,
               "p99_ms": percentile(samples, 99) * 1e3, "max_ms": max(samples) * 1e3}
    if held:
        summary["held_max_ms"] = max(held) * 1e3
    return summary


def median_of(dicts: list[dict], key: str) -> float | None:
    """The median of `key` over the dicts that have it, None if none has."""
    values = [d[key] for d in dicts if d and d.get(key) is not None]
    return statistics.median(values) if values else None


# ----------------------------------------------------------------------------------------------
# Process facts


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def peak_rss_bytes() -> int:
    """VmHWM: the high-water mark of this process's own memory map. (ru_maxrss would carry the
    parent's figure across exec.)"""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * KiB for line in f if line.startswith("VmHWM:"))


def steal_ms() -> float | None:
    """The time the host has run other work on this machine's virtual CPUs since boot, summed
    over the CPUs (the steal column of /proc/stat, in 10 ms ticks), None where there is none."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) * 1000 / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def gil_enabled() -> bool:
    return bool(getattr(sys, "_is_gil_enabled", lambda: True)())


# ----------------------------------------------------------------------------------------------
# Page cache


def drop_from_page_cache(path: str) -> None:
    """Asks the kernel to forget the file's cached pages. Only clean pages go, so the file must
    have been synced after it was written (data.py does)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


_libc = None


_BIT_0 = bytes(i & 1 for i in range(256))


def _cached_pages(path: str) -> bytes:
    """One byte per page of the file, 1 where the page is in the page cache, else 0: mincore(2)
    on a read-only mapping (Python's mmap does not expose mincore, so libc's is called on
    libc's mapping)."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        _libc.mmap.restype = ctypes.c_void_p
        _libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int, ctypes.c_long]
        _libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        _libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    size = os.path.getsize(path)
    if size == 0:
        return b""
    fd = os.open(path, os.O_RDONLY)
    try:
        addr = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError(ctypes.get_errno(), "mmap failed")
        try:
            vec = ctypes.create_string_buffer(-(-size // PAGE))
            if _libc.mincore(addr, size, vec) != 0:
                raise OSError(ctypes.get_errno(), "mincore failed")
            return vec.raw.translate(_BIT_0)  # its other bits are reserved
        finally:
            _libc.munmap(addr, size)
    finally:
        os.close(fd)


def page_cache_residency(path: str) -> float:
    """The fraction of the file's pages in the page cache."""
    vec = _cached_pages(path)
    return vec.count(1) / len(vec) if vec else 0.0


def refill_page_cache(path: str) -> int:
    """Reads back into the page cache the pages of the file that are not there (the kernel
    reclaims pages of a file left idle while other contenders run); returns how many were
    missing."""
    vec = _cached_pages(path)
    missing = vec.count(0)
    if missing:
        fd = os.open(path, os.O_RDONLY)
        try:
            page = vec.find(0)
            while page >= 0:
                os.pread(fd, PAGE, page * PAGE)
                page = vec.find(0, page + 1)
        finally:
            os.close(fd)
    return missing
