"""The benchmark's data files: made once in the data directory, reused by later runs.

The parent process calls prepare() before starting any child; children only get the paths
(DataFiles, passed as JSON on their command line). Only the parent's main thread runs this.
"""

from __future__ import annotations

import json
import os
import random
import shutil
from dataclasses import asdict, dataclass
from pathlib import Path

from .common import MiB, drop_from_page_cache

WRITE_REGION = 256 * MiB  # writes cycle over this much of the scratch file
COLD_FILE = 256 * MiB  # cold-cache reads go to this file, dropped from the cache every round
BIG_READ = 64 * MiB  # the one read whose loop stall is measured
SMALL_FILES = 10_000
SMALL_FILE_SIZE = 4096
LINES_BYTES = 100_000_000  # the text file grows to just past this size

# The filesystem workloads' trees, under fs/ in the data directory. The stat directory's files
# are empty; the listing directory has a directory every LISTING_DIR_EVERY entries; the walk
# tree is TREE_TOP directories of TREE_MID directories of TREE_FILES files each.
STAT_FILES = 1_000
LISTING_ENTRIES = 1_000
LISTING_DIR_EVERY = 10
TREE_TOP, TREE_MID, TREE_FILES = 10, 9, 110
TREE_ENTRIES = TREE_TOP + TREE_TOP * TREE_MID + TREE_TOP * TREE_MID * TREE_FILES  # 10,000
SCRATCH_FILES = 5_000  # files created, unlinked or renamed per round


@dataclass(frozen=True)
class DataFiles:
    data: str  # page-cached random bytes, the random and sequential reads' file
    scratch: str  # page-cached, written over by the write workloads
    cold: str  # synced random bytes, dropped from the page cache before every round
    big: str  # 64 MiB, page-cached, read whole at once
    small_dir: str  # SMALL_FILES files of SMALL_FILE_SIZE bytes, page-cached
    lines: str  # UTF-8 text, about 1.5 M lines of mixed length
    lines_count: int
    lines_bytes: int
    lines_out: str  # where the line-writing workload writes
    fs_dir: str = ""  # the filesystem workloads' trees (FsLayout)

    def to_json(self) -> str:
        return json.dumps(asdict(self))

    @classmethod
    def from_json(cls, text: str) -> DataFiles:
        return cls(**json.loads(text))

    def small_files(self) -> list[str]:
        return [os.path.join(self.small_dir, small_name(i)) for i in range(SMALL_FILES)]

    @property
    def fs(self) -> FsLayout:
        return FsLayout(self.fs_dir)


@dataclass(frozen=True)
class FsLayout:
    """Where the filesystem workloads' files are. The stat directory, the listing directory
    and the walk tree are made once and only read; the scratch directories are each one
    workload's, emptied or refilled before its rounds by its driver."""

    root: str

    @property
    def stat_dir(self) -> str:
        return os.path.join(self.root, f"stat-{STAT_FILES}")

    def stat_files(self) -> list[str]:
        return [os.path.join(self.stat_dir, f"s{i:04d}") for i in range(STAT_FILES)]

    def missing_paths(self) -> list[str]:
        """Names in the stat directory that are never made."""
        return [os.path.join(self.stat_dir, f"missing-{i:04d}") for i in range(STAT_FILES)]

    @property
    def listing_dir(self) -> str:
        return os.path.join(self.root, f"listing-{LISTING_ENTRIES}")

    @property
    def tree(self) -> str:
        return os.path.join(self.root, f"tree-{TREE_ENTRIES}")

    def scratch(self, name: str) -> str:
        return os.path.join(self.root, "scratch", name)


def make_tree(top: str) -> None:
    """The walk tree's directories and empty files under `top`, which must not exist."""
    os.mkdir(top)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for a in range(TREE_TOP):
        da = os.path.join(top, f"d{a}")
        os.mkdir(da)
        for b in range(TREE_MID):
            db = os.path.join(da, f"e{b}")
            os.mkdir(db)
            for c in range(TREE_FILES):
                os.close(os.open(os.path.join(db, f"f{c:03d}"), flags, 0o644))


def make_files(paths: list[str]) -> None:
    """Empty files at `paths` (made or left as they are)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC
    for p in paths:
        os.close(os.open(p, flags, 0o644))


def _prepare_fs(root: Path) -> str:
    layout = FsLayout(str(root))
    root.mkdir(exist_ok=True)
    marker = root / ".complete-v1"
    if not marker.exists():
        for made in (layout.stat_dir, layout.listing_dir, layout.tree):
            shutil.rmtree(made, ignore_errors=True)
        os.mkdir(layout.stat_dir)
        make_files(layout.stat_files())
        os.mkdir(layout.listing_dir)
        for i in range(LISTING_ENTRIES):
            path = os.path.join(layout.listing_dir, f"n{i:04d}")
            if i % LISTING_DIR_EVERY == 0:
                os.mkdir(path)
            else:
                make_files([path])
        make_tree(layout.tree)
        os.sync()
        marker.touch()
    os.makedirs(layout.scratch(""), exist_ok=True)
    # Their inodes and dentries into the kernel's caches.
    for path in layout.stat_files():
        os.stat(path)
    for _ in os.walk(layout.tree):
        pass
    return layout.root


def small_name(i: int) -> str:
    return f"f{i:05d}.bin"


def prepare(data_dir: Path, file_mib: int) -> DataFiles:
    data_dir.mkdir(parents=True, exist_ok=True)
    data = data_dir / f"read-{file_mib}m.bin"
    scratch = data_dir / f"write-{WRITE_REGION // MiB}m.bin"
    cold = data_dir / f"cold-{COLD_FILE // MiB}m.bin"
    big = data_dir / f"read-{BIG_READ // MiB}m.bin"
    for path, size in ((data, file_mib * MiB), (scratch, WRITE_REGION), (cold, COLD_FILE),
                       (big, BIG_READ)):
        if not path.exists() or path.stat().st_size != size:
            _write_random(path, size)
    for path in (data, scratch, big):
        _warm(path)
    drop_from_page_cache(str(cold))  # leaves no cached copy behind for other runs to skew

    small_dir = data_dir / f"small-{SMALL_FILES}"
    done_marker = small_dir / ".complete"
    if not done_marker.exists():
        small_dir.mkdir(exist_ok=True)
        block = os.urandom(SMALL_FILE_SIZE)
        for i in range(SMALL_FILES):
            (small_dir / small_name(i)).write_bytes(block)
        done_marker.touch()
    for i in range(SMALL_FILES):  # into the page cache, and their inodes into the inode cache
        with open(small_dir / small_name(i), "rb") as f:
            f.read()

    lines = data_dir / "lines-v1.txt"
    if not lines.exists():
        _write_lines(lines)
    text = lines.read_bytes()  # also leaves it page-cached
    return DataFiles(data=str(data), scratch=str(scratch), cold=str(cold), big=str(big),
                     small_dir=str(small_dir), lines=str(lines), lines_count=text.count(b"\n"),
                     lines_bytes=len(text), lines_out=str(data_dir / "lines-out.txt"),
                     fs_dir=_prepare_fs(data_dir / "fs"))


def _write_random(path: Path, size: int) -> None:
    """Random bytes, synced before the file takes its final name, so that its pages are clean
    (dropping them from the cache works) and a half-written file is never reused."""
    block = os.urandom(MiB)
    tmp = path.with_suffix(".partial")
    with open(tmp, "wb") as f:
        for i in range(size // MiB):
            k = i * 4097 % MiB  # a different rotation for every MiB
            f.write(block[k:] + block[:k])
        f.flush()
        os.fsync(f.fileno())
    tmp.replace(path)


def _warm(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_WILLNEED)
        off = 0
        while chunk := os.pread(fd, 8 * MiB, off):
            off += len(chunk)
    finally:
        os.close(fd)


# Words for the text file: mostly ASCII, some with two-, three- and four-byte UTF-8 characters,
# so that decoding is real work. Nothing here is a line boundary for text-mode reads.
_EXTRA_WORDS = ["café", "naïve", "Größe", "façade", "€", "→", "東京", "データ", "ok✓", "🙂",
                "señor", "Ελλάδα", "über", "smörgåsbord"]


def _write_lines(path: Path) -> None:
    """Deterministic text of just over LINES_BYTES: lines cut from a long run of words, 15%
    short (0-12 characters), 75% medium (16-92), 10% long (100-400)."""
    rng = random.Random(20240611)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    words = ["".join(letters[rng.randrange(len(letters))] for _ in range(1 + rng.randrange(11)))
             for _ in range(5000)] + _EXTRA_WORDS * 20
    punct = [" ", " ", " ", " ", ", ", ". ", "; ", " - ", ": ", " (", ") ", "! ", "? ", "\t"]
    parts = []
    for _ in range(400_000):
        parts.append(words[rng.randrange(len(words))])
        parts.append(punct[rng.randrange(len(punct))])
    pool = "".join(parts)
    limit = len(pool) - 400
    tmp = path.with_suffix(".partial")
    written = 0
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        while written < LINES_BYTES:
            chunk = []
            for _ in range(10_000):
                r = rng.random()
                n = (rng.randrange(13) if r < 0.15 else
                     16 + rng.randrange(77) if r < 0.90 else 100 + rng.randrange(301))
                start = rng.randrange(limit)
                chunk.append(pool[start:start + n])
            text = "\n".join(chunk) + "\n"
            f.write(text)
            written += len(text.encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    tmp.replace(path)
