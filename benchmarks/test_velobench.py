"""Checks of the benchmark's helpers: percentiles, heartbeat summaries, per-workload medians,
the goals table and its chart, steal time, putting a file back in the page cache, choosing
workloads, and the filesystem workloads' driver, run on a small event loop against the
synchronous floor and the executor in a temporary data directory (and against contenders
that get the work wrong, which it must catch). No children; runs in a few seconds:

    .venv/ft/bin/python -m pytest benchmarks/test_velobench.py
"""

import asyncio
import os
import shutil
import time
from pathlib import Path

import pytest

from bench import default_duration, select_workloads
from velobench import goals
from velobench.contenders import Aiofiles, AnyioPath, Executor, FsFloor, ToThread, VelostromUring
from velobench.data import FsLayout, _prepare_fs
from velobench.workloads import FS_KEYS, WORKLOAD_GROUPS, WORKLOADS_BY_KEY, Unsupported
from velobench.common import (drop_from_page_cache, lateness_summary, median_of, page_cache_residency,
                              percentile, refill_page_cache, steal_ms)
from velobench.loopwatch import held_lateness
from velobench.report import draw_goals_chart, goal_score, summarise
from velobench.runner import Job, merge_passes


@pytest.mark.parametrize(("values", "p", "expected"), [
    ([5.0], 50, 5.0),
    ([1.0, 2.0, 3.0, 4.0], 0, 1.0),
    ([1.0, 2.0, 3.0, 4.0], 100, 4.0),
    ([4.0, 1.0, 3.0, 2.0], 50, 2.5),  # unsorted input, interpolated between the middle two
    ([float(i) for i in range(101)], 99, 99.0),
    ([0.0, 10.0], 99, 9.9),
])
def test_percentile_interpolates_between_ranks(values, p, expected):
    assert percentile(values, p) == pytest.approx(expected)


@pytest.mark.parametrize(("values", "p"), [([], 50), ([1.0], -1), ([1.0], 101)])
def test_percentile_rejects_what_has_no_answer(values, p):
    with pytest.raises(ValueError):
        percentile(values, p)


def test_lateness_summary_in_milliseconds_and_none_without_samples():
    samples = [0.0001] * 98 + [0.002, 0.010]
    s = lateness_summary(samples)
    assert s["n"] == 100
    assert s["p50_ms"] == pytest.approx(0.1)
    assert 0.1 < s["p99_ms"] < 10.0
    assert s["max_ms"] == pytest.approx(10.0)
    assert lateness_summary([]) is None
    assert "held_max_ms" not in s
    assert lateness_summary([0.004, 0.001], [0.0005, 0.001])["held_max_ms"] == pytest.approx(1.0)


@pytest.mark.parametrize(("late", "cpu_wait", "collecting", "held"), [
    (0.004, 0.0, 0.0, 0.004),  # the loop ran, or a call blocked it, throughout
    (0.004, 0.0035, 0.0, 0.0015),  # up to the 1 ms sleep's worth of the wait may predate the due time
    (0.004, 0.0008, 0.0, 0.004),  # a wait no longer than the sleep excuses nothing
    (0.004, 0.0, 0.003, 0.001),  # a collection
    (0.004, 0.009, 0.002, 0.0),  # never below nothing
])
def test_held_lateness_is_an_upper_bound(late, cpu_wait, collecting, held):
    assert held_lateness(late, cpu_wait, 0.001, collecting) == pytest.approx(held)


def test_steal_time_is_read_from_the_cpu_line_and_only_grows():
    with open("/proc/stat") as f:
        ticks = int(f.readline().split()[8])
    first, second = steal_ms(), steal_ms()
    assert ticks * 1000 / os.sysconf("SC_CLK_TCK") <= first <= second


def test_median_of_skips_missing_values():
    assert median_of([{"x": 1.0}, None, {"x": 3.0}, {"y": 9.0}, {"x": 2.0}], "x") == 2.0
    assert median_of([{"y": 1.0}], "x") is None


def test_summarise_takes_medians_over_rounds():
    rounds = [{"ops": ops, "bytes": ops * 4096, "seconds": 1.0,
               "heartbeat": {"n": 10, "p50_ms": p50, "p99_ms": p50 * 2, "max_ms": mx}}
              for ops, p50, mx in ((100, 0.1, 1.0), (300, 0.3, 9.0), (200, 0.2, 2.0))]
    job = Job("python", "c", result={"cells": {
        "read4k@1": {"rounds": rounds},
        "lines": {"unsupported": "no text mode"},
        "stall64m": {"rounds": [{"ops": 1, "bytes": 64, "seconds": s, "stall_s": st}
                                for s, st in ((0.05, 0.001), (0.04, 0.004), (0.06, 0.002))]},
    }})
    s = summarise(job)
    assert s["read4k@1"]["ops_per_s"] == 200
    assert s["read4k@1"]["heartbeat"]["p50_ms"] == pytest.approx(0.2)
    assert s["read4k@1"]["heartbeat"]["max_ms"] == pytest.approx(2.0)  # the median round's max
    assert s["read4k@1"]["heartbeat"]["worst_ms"] == pytest.approx(9.0)
    assert s["read4k@1"]["heartbeat"]["samples"] == 30
    assert s["lines"] == {"unsupported": "no text mode"}
    assert s["stall64m"]["stall_ms"] == pytest.approx(2.0)
    assert s["stall64m"]["stall_worst_ms"] == pytest.approx(4.0)
    assert s["stall64m"]["read_ms"] == pytest.approx(50.0)


def test_passes_merge_into_one_report_per_contender():
    def child(ops, maxrss, errors, **cells):
        return {"start": {"info": {"pass": ops}}, "cells": {k: v for k, v in cells.items()},
                "memory": {"maxrss_io": maxrss}, "done": {"maxrss": maxrss},
                "loop_errors": {"messages": errors}, "stderr": f"{ops}\n", "stdout_other": [], "wall_s": 1.0}

    def rounds(*ops):
        return {"rounds": [{"ops": n} for n in ops], "wall_s": 0.5}

    merged = merge_passes([
        child(1, 30, [], read4k=rounds(1), lines=rounds(1), cold=rounds(1)),
        child(2, 50, ["late"], read4k=rounds(2, 3), lines={"error": "OSError: x"}, cold=rounds(2)),
        child(3, 40, [], read4k=rounds(4), lines=rounds(3), cold={"unsupported": "no drop"}),
    ])
    assert [r["ops"] for r in merged["cells"]["read4k"]["rounds"]] == [1, 2, 3, 4]
    assert merged["cells"]["lines"] == {"error": "OSError: x"}  # a failed pass stands for the run
    assert merged["cells"]["cold"] == {"unsupported": "no drop"}
    assert merged["memory"]["maxrss_io"] == merged["done"]["maxrss"] == 50
    assert merged["loop_errors"]["messages"] == ["late"]
    assert merged["start"]["info"] == {"pass": 1} and merged["stderr"] == "1\n2\n3\n"
    assert merged["wall_s"] == 3.0 and "failure" not in merged
    assert len(merge_passes([child(1, 30, [])])["cells"]) == 0


def test_summarise_tells_a_heartbeat_that_never_woke_from_none():
    never = [{"ops": 10, "bytes": 0, "seconds": 1.0, "heartbeat": {"n": 0}}] * 3
    serial = [{"ops": 10, "bytes": 0, "seconds": 1.0, "heartbeat": None}] * 3
    s = summarise(Job("python", "c", result={"cells": {"openclose": {"rounds": never},
                                                        "lines": {"rounds": serial}}}))
    assert s["openclose"]["heartbeat"] == {"samples": 0}
    assert "heartbeat" not in s["lines"]


PEERS = ["aiofiles", "aiofile caio/linux_aio", "run_in_executor", "anyio.Path"]


def _figures(overrides=None):
    """Figures for every goal, each velostrom figure just meeting its target, except the
    {(contender, workload): figures} overrides."""
    f = {
        goals.URING: {
            "read4k@1": {"ops_per_s": 400.0, "heartbeat": {"max_ms": 1.0}},
            "read4k@64": {"ops_per_s": 2000.0, "heartbeat": {"max_ms": 1.5}},
            "read4k@64x2": {"ops_per_s": 3400.0},
            "cold4k@16": {"ops_per_s": 50.0, "heartbeat": {"p99_ms": 0.9, "max_ms": 1.2}},
            "seqread1m@1": {"ops_per_s": 1.0, "mb_per_s": 800.0},
            "write1m@1": {"ops_per_s": 1.0, "mb_per_s": 500.0},
            "stall64m": {"ops_per_s": 10.0, "stall_ms": 1.9},
            "openclose": {"ops_per_s": 100.0},
            "lines": {"ops_per_s": 1000.0},
        },
        goals.THREADS: {"read4k@1": {"ops_per_s": 300.0}},
        "aiofiles": {"read4k@1": {"ops_per_s": 50.0}, "lines": {"ops_per_s": 50.0},
                     "read4k@64": {"ops_per_s": 500.0}},
        "aiofile caio/linux_aio": {"read4k@1": {"ops_per_s": 100.0}, "read4k@64": {"ops_per_s": 1000.0},
                                   "cold4k@16": {"ops_per_s": 50.0}, "write1m@1": {"mb_per_s": 500.0}},
        "run_in_executor": {"read4k@1": {"ops_per_s": 80.0}, "read4k@64": {"ops_per_s": 900.0}},
        goals.SYNC_FLOOR: {"read4k@1": {"ops_per_s": 600.0}, "seqread1m@1": {"mb_per_s": 1000.0}},
        goals.BUILTIN: {"openclose": {"ops_per_s": 150.0}, "lines": {"ops_per_s": 2000.0}},
    }
    fs_peer = {"stat@1": 10.0, "stat@64": 100.0, "unlink@64": 100.0, "rename@64": 100.0}
    fs_floor = {"stat@1": 500.0, "unlink@64": 300.0, "rename@64": 300.0, "listdir1k": 1000.0,
                "scandir1k": 1000.0}
    beat = {"p99_ms": 1.0, "max_ms": 1.0}
    f[goals.URING].update({"stat@1": {"ops_per_s": 200.0, "heartbeat": beat},
                           "stat@64": {"ops_per_s": 1000.0, "heartbeat": beat},
                           "unlink@64": {"ops_per_s": 300.0}, "rename@64": {"ops_per_s": 300.0},
                           "listdir1k": {"ops_per_s": 800.0}, "scandir1k": {"ops_per_s": 800.0},
                           "copyfile1g": {"ops_per_s": 1.0, "mb_per_s": 2000.0},
                           "coldstat10k": {"ops_per_s": 5.0, "heartbeat": {"p99_ms": 0.5}}})
    f["run_in_executor"].update({k: {"ops_per_s": v} for k, v in fs_peer.items()})
    f["anyio.Path"] = {k: {"ops_per_s": v / 2} for k, v in fs_peer.items()}
    f[goals.FS_FLOOR] = {k: {"ops_per_s": v} for k, v in fs_floor.items()}
    f[goals.FS_FLOOR]["copyfile1g"] = {"ops_per_s": 1.0, "mb_per_s": 2000.0}
    for (who, wl), fig in (overrides or {}).items():
        f.setdefault(who, {})[wl] = fig
    return f


def _by_goal(rows):
    return {r["goal"]: r for r in rows}


def test_goals_all_met_at_their_targets_with_best_peer_ratios():
    rows = _by_goal(goals.evaluate(_figures(), PEERS, free_threaded=True))
    assert len(rows) == len(goals.GOALS)
    assert {r["status"] for r in rows.values()} == {"met"}
    one = rows["page-cached 4 KiB reads, 1 in flight: vs best peer"]
    assert one["measured"] == pytest.approx(4.0)  # against aiofile, the best of the three peers
    assert "aiofile caio/linux_aio" in one["detail"]
    assert rows["open+close of a small file: time vs built-in"]["measured"] == pytest.approx(1.5)
    assert rows["max heartbeat lateness, worst workload"]["measured"] == pytest.approx(1.5)
    assert "less CPU waits" not in rows["max heartbeat lateness, worst workload"]["detail"]


def test_worst_heartbeat_names_the_part_the_loop_held():
    fig = _figures({(goals.URING, "read4k@64x2"): {"ops_per_s": 3400.0,
                                                   "heartbeat": {"max_ms": 4.6, "held_max_ms": 1.2}},
                    (goals.URING, "seqread1m@1"): {"mb_per_s": 800.0,
                                                   "heartbeat": {"max_ms": 2.4, "held_max_ms": 2.3}}})
    row = _by_goal(goals.evaluate(fig, PEERS, free_threaded=True))["max heartbeat lateness, worst workload"]
    assert (row["measured"], row["status"]) == (pytest.approx(4.6), "missed")
    assert row["detail"].endswith("worst in read4k@64x2; less CPU waits and collections 2.30 ms, in seqread1m@1")


@pytest.mark.parametrize(("who", "wl", "fig", "goal"), [
    (goals.URING, "read4k@1", {"ops_per_s": 399.0}, "page-cached 4 KiB reads, 1 in flight: vs best peer"),
    (goals.URING, "cold4k@16", {"ops_per_s": 50.0, "heartbeat": {"p99_ms": 1.1}},
     "cold cache 4 KiB reads, 16 in flight: heartbeat p99"),
    (goals.URING, "stall64m", {"ops_per_s": 10.0, "stall_ms": 2.5, "heartbeat": {"max_ms": 2.5}},
     "max heartbeat lateness, worst workload"),
    (goals.URING, "openclose", {"ops_per_s": 99.0}, "open+close of a small file: time vs built-in"),
    ("aiofiles", "lines", {"ops_per_s": 51.0}, "lines: iteration vs aiofiles"),
    ("anyio.Path", "stat@1", {"ops_per_s": 10.1}, "stat, 1 in flight: vs best peer"),
    (goals.URING, "rename@64", {"ops_per_s": 209.0}, "rename, 64 in flight: vs sync os.rename"),
    (goals.URING, "copyfile1g", {"ops_per_s": 1.0, "mb_per_s": 1999.0}, "copyfile of 1 GiB: vs shutil.copyfile"),
    (goals.URING, "walk10k", {"ops_per_s": 1.0, "heartbeat": {"p99_ms": 1.01}},
     "filesystem workloads: heartbeat p99, worst workload"),
    (goals.URING, "coldstat10k", {"ops_per_s": 5.0, "heartbeat": {"p99_ms": 1.01}},
     "cold metadata, stat of 10,000 paths: heartbeat p99"),
])
def test_goal_missed_just_past_its_target(who, wl, fig, goal):
    rows = _by_goal(goals.evaluate(_figures({(who, wl): fig}), PEERS, free_threaded=True))
    assert rows[goal]["status"] == "missed"


def test_goal_without_figure_says_why():
    rows = _by_goal(goals.evaluate(_figures({(goals.URING, "lines"): {"unsupported": "no text mode"}}),
                                   PEERS, free_threaded=True))
    row = rows["lines: iteration vs sync built-in"]
    assert row["status"] == "no figure" and row["measured"] is None
    assert "no text mode" in row["detail"]


def test_filesystem_heartbeat_goal_is_kept_apart_from_the_file_workloads_one():
    # The cold-metadata round's heartbeat counts in the filesystem goal, not in the older
    # goal over the file workloads, whose meaning stays as it was.
    rows = _by_goal(goals.evaluate(_figures({(goals.URING, "coldstat10k"): {
        "ops_per_s": 5.0, "heartbeat": {"p99_ms": 0.9, "max_ms": 40.0}}}), PEERS, free_threaded=True))
    assert rows["max heartbeat lateness, worst workload"]["measured"] == pytest.approx(1.5)
    fs = rows["filesystem workloads: heartbeat p99, worst workload"]
    assert fs["measured"] == pytest.approx(1.0) and fs["status"] == "met"


def test_goals_of_workloads_not_run_have_no_row():
    only_fs = {who: {k: v for k, v in figs.items() if k in FS_KEYS} for who, figs in _figures().items()}
    rows = goals.evaluate(only_fs, PEERS, free_threaded=True)
    assert rows and all(r["goal"].startswith(("stat", "unlink", "rename", "listdir", "scandir", "copyfile",
                                              "filesystem", "cold metadata")) for r in rows)
    assert {r["status"] for r in rows} == {"met"}


def test_stock_interpreter_has_no_two_loop_goal():
    rows = goals.evaluate(_figures(), PEERS, free_threaded=False)
    assert len(rows) == len(goals.GOALS) - 1
    assert not any("two loops" in r["goal"] for r in rows)


def test_thread_pool_stands_in_for_velostrom_without_io_uring():
    figures = _figures()
    figures[goals.URING] = {}
    figures[goals.THREADS]["read4k@64"] = {"ops_per_s": 4000.0}
    rows = _by_goal(goals.evaluate(figures, PEERS, free_threaded=True))
    row = rows["page-cached 4 KiB reads, 64 in flight: vs best peer"]
    assert row["measured"] == pytest.approx(4.0) and goals.THREADS in row["detail"]


def test_goals_chart_scores_each_goal_against_its_target(tmp_path):
    # Met goals score at least 1 either way round; a missing figure, or a goal that does not
    # apply on the stock interpreter, is drawn as text, not as a bar.
    fig = _figures({(goals.URING, "lines"): {"unsupported": "no text mode"},
                    (goals.URING, "stall64m"): {"ops_per_s": 10.0, "stall_ms": 4.0}})
    rows = {"3.13t": goals.evaluate(fig, PEERS, free_threaded=True),
            "3.11": goals.evaluate(fig, PEERS, free_threaded=False)}
    scores = {r["goal"]: goal_score(r) for r in rows["3.13t"]}
    assert scores["page-cached 4 KiB reads, 1 in flight: vs best peer"] == pytest.approx(1.0)
    assert scores["longest loop stall during a 64 MiB cached read"] == pytest.approx(0.5)
    assert scores["lines: iteration vs sync built-in"] is None
    draw_goals_chart(tmp_path / "goals.png", {"cores": 2, "kernel": "6.1", "rounds": 5}, rows)
    assert (tmp_path / "goals.png").read_bytes().startswith(b"\x89PNG")


def test_refill_page_cache_reads_back_what_was_dropped(tmp_path):
    path = tmp_path / "data.bin"
    with open(path, "wb") as f:
        f.write(os.urandom(256 * 4096))
        f.flush()
        os.fsync(f.fileno())  # clean pages: dropping them works
    drop_from_page_cache(str(path))
    missing = round((1 - page_cache_residency(str(path))) * 256)
    if missing == 0:
        pytest.skip("this file system keeps the pages of a dropped file")
    assert refill_page_cache(str(path)) == missing
    assert page_cache_residency(str(path)) == 1.0
    assert refill_page_cache(str(path)) == 0


def test_workload_selection_by_key_and_group_in_the_benchmark_order():
    assert select_workloads(None) is None
    assert select_workloads("fs") == FS_KEYS
    assert select_workloads(" lines, stat@1 ,fs") == ["lines"] + FS_KEYS
    assert select_workloads("files,fs") == list(WORKLOADS_BY_KEY)
    assert not set(WORKLOAD_GROUPS["files"]) & set(FS_KEYS)
    with pytest.raises(KeyError):
        select_workloads("stat@2")
    assert default_duration(None, quick=False) == 480.0
    assert default_duration(["read4k@1"], quick=False) == 300.0
    assert default_duration(FS_KEYS, quick=True) == 10.0


@pytest.mark.parametrize(("cls", "runs", "skips"), [
    (FsFloor, FS_KEYS, ["read4k@1", "openclose"]),
    (ToThread, ["stat@64"], ["stat@1", "coldstat10k", "unlink@64"]),
    (Aiofiles, ["stat@1", "copyfile1g", "read4k@1"], []),
    (VelostromUring, FS_KEYS, []),
])
def test_which_contender_runs_which_filesystem_workload(cls, runs, skips):
    assert all(cls.runs(WORKLOADS_BY_KEY[k]) for k in runs)
    assert not any(cls.runs(WORKLOADS_BY_KEY[k]) for k in skips)


# ----------------------------------------------------------------------------------------------
# The filesystem driver, on a temporary data directory


@pytest.fixture(scope="module")
def fs_files(tmp_path_factory):
    from velobench.data import DataFiles

    root = tmp_path_factory.mktemp("fsdata")
    data = root / "data.bin"
    data.write_bytes(os.urandom(3 << 20))
    small = root / "small"
    small.mkdir()
    return DataFiles(data=str(data), scratch="", cold="", big="", small_dir=str(small), lines="",
                     lines_count=0, lines_bytes=0, lines_out="", fs_dir=_prepare_fs(root / "fs"))


def _run_rounds(cls, key, files, rounds=2, round_time=0.02):
    """What measure() does with a driver, without the threads and the heartbeat: start, the
    warm-up, the rounds (each after its preparation), stop."""
    wl = WORKLOADS_BY_KEY[key]

    async def main():
        c = cls()
        driver = wl.driver(files, 0)
        await driver.start(c)
        got = []
        try:
            await asyncio.wait_for(driver.warm_up(c, time.perf_counter() + round_time), 30)
            for _ in range(rounds):
                driver.before_round()
                got.append(await asyncio.wait_for(driver.round(c, time.perf_counter() + round_time), 30))
        finally:
            await driver.stop(c)
        return got

    return asyncio.run(main())


@pytest.mark.parametrize("cls", [FsFloor, Executor])
@pytest.mark.parametrize("key", ["stat@64", "exists@64", "create@64", "unlink@64", "rename@64",
                                 "listdir1k", "scandir1k", "walk10k", "copyfile1g", "rmtree10k"])
def test_filesystem_rounds_do_the_work_they_count(fs_files, cls, key):
    wl = WORKLOADS_BY_KEY[key]
    got = _run_rounds(cls, key, fs_files)
    for r in got:
        assert r["seconds"] > 0
        if wl.per_round:
            assert r["ops"] == wl.per_round
        else:
            assert r["ops"] > 0
    if key == "copyfile1g":
        assert got[0]["bytes"] == 3 << 20
    layout = FsLayout(fs_files.fs_dir)
    # stop() leaves no scratch behind, and the read-only trees as they were
    assert os.listdir(layout.scratch("")) == []
    assert len(os.listdir(layout.listing_dir)) == 1000
    assert sum(len(d) + len(f) for _, d, f in os.walk(layout.tree)) == 10_000


def test_renames_go_back_and_forth_between_rounds(fs_files):
    # A warm-up of a tenth, renamed back; then a to b, b to a, a to b: the driver's check
    # after each finds every file.
    got = _run_rounds(FsFloor, "rename@64", fs_files, rounds=3)
    assert [r["ops"] for r in got] == [WORKLOADS_BY_KEY["rename@64"].per_round] * 3


class _Careless(FsFloor):
    """A floor that gets the work wrong: every 100th file is not created, unlinked or
    renamed, rmtree leaves the top, the copy stops short, a listing misses an entry."""

    def fs_functions(self):
        real = super().fs_functions()
        seen = {"n": 0}

        def skip_some(function):
            def call(*args):
                seen["n"] += 1
                if seen["n"] % 100:
                    function(*args)
            return call

        def short_copy(src, dst):
            with open(src, "rb") as f, open(dst, "wb") as g:
                g.write(f.read()[:-1] or b"x")

        return {**real, "create": skip_some(real["create"]), "unlink": skip_some(real["unlink"]),
                "rename": skip_some(real["rename"]), "copyfile": short_copy,
                "rmtree": lambda p: [shutil.rmtree(os.path.join(p, n)) for n in os.listdir(p)],
                "listdir": lambda p: os.listdir(p)[1:]}


@pytest.mark.parametrize("key", ["create@64", "unlink@64", "rename@64", "copyfile1g", "rmtree10k",
                                 "listdir1k"])
def test_filesystem_driver_catches_work_done_wrong(fs_files, key):
    with pytest.raises(RuntimeError):
        _run_rounds(_Careless, key, fs_files, rounds=1)
    for leftover in Path(FsLayout(fs_files.fs_dir).scratch("")).iterdir():
        shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()


def test_a_missing_function_is_unsupported_with_the_reason(fs_files):
    with pytest.raises(Unsupported, match="aiofiles has no walk"):
        _run_rounds(Aiofiles, "walk10k", fs_files)
    if not hasattr(__import__("pathlib").Path, "walk"):
        with pytest.raises(Unsupported, match="no walk before Python 3.12"):
            _run_rounds(AnyioPath, "walk10k", fs_files)
