#!/usr/bin/env python3
"""velostrom against the ways asyncio programs read and write regular files today.

    python benchmarks/bench.py                 # about eight minutes
    python benchmarks/bench.py --quick         # a smoke run of about three minutes
    python benchmarks/bench.py --steady-state  # a million small reads per velostrom backend
    python benchmarks/bench.py --also-stock    # the same on the stock interpreter too
    python benchmarks/bench.py --workloads fs  # only the filesystem workloads (files: the others)

The parent process prepares the data files (velobench/data.py: made once, then reused), then
runs every contender in a child process of its own (``--child NAME``), one after the other:
peak memory is then the contender's own, and no contender's threads or rings disturb another's.
It does so in passes (by default one per round): each pass gives every contender a child that
runs its share of the rounds, in the opposite order to the pass before, so that contenders
compared with each other see the same spells of the host's load.
velostrom's thread-pool backend is measured in a child started under scripts/deny_io_uring.py.
Children report JSON lines on stdout; the parent shows a progress bar, prints the tables and
the goals, and writes benchmarks/results/bench.json and benchmarks/results/bench.png.

Every figure is the median of several timed rounds. A round runs a workload for a fixed time
(the 64 MiB read: one read; the filesystem workloads of fixed work, such as creating 10,000
files or one copy: that work once) on one event loop, or two in two threads, while a heartbeat
task on each loop records how late its 1 ms sleeps wake up. MB are 10**6 bytes.

The pieces, in benchmarks/velobench/: workloads.py (what a round does), contenders.py (who
does it), runner.py (children, rounds, timing), report.py (tables, JSON, chart), goals.py (the
goals table), data.py (the data files), loopwatch.py (heartbeat and stall watchers).

This module is the entry point only: it parses the arguments, and in the parent it plans the
jobs, shares the time budget among their rounds and runs them; its main thread does all that.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import platform
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velobench import report  # noqa: E402
from velobench.common import PAGE, REPO, STOCK_PYTHON, lateness_summary, steal_ms  # noqa: E402
from velobench.contenders import CONTENDERS, VelostromThreads, VelostromUring  # noqa: E402
from velobench.data import prepare  # noqa: E402
from velobench.loopwatch import Heartbeat  # noqa: E402
from velobench.runner import (Job, child_command, child_main, interpreter_facts,  # noqa: E402
                              merge_passes, planned_workloads, run_child)
from velobench.workloads import WORKLOAD_GROUPS, WORKLOADS_BY_KEY  # noqa: E402

JOB_OVERHEAD = 1.0  # seconds per child: start, imports, opening files, warm-up rounds' slack
# The default measuring budget per interpreter, in seconds (with --quick), for the file
# workloads and for the filesystem ones; a run of both has the sum.
FILES_BUDGET, FS_BUDGET = (300.0, 15.0), (180.0, 10.0)


def select_workloads(text: str | None) -> list[str] | None:
    """The workload keys of a --workloads argument (keys and group names, comma-separated,
    in the benchmark's order), None for all; raises KeyError naming an unknown one."""
    if text is None:
        return None
    wanted = set()
    for part in (p.strip() for p in text.split(",")):
        if part in WORKLOAD_GROUPS:
            wanted.update(WORKLOAD_GROUPS[part])
        elif part in WORKLOADS_BY_KEY:
            wanted.add(part)
        elif part:
            raise KeyError(part)
    return [k for k in WORKLOADS_BY_KEY if k in wanted]


def default_duration(selected: list[str] | None, quick: bool) -> float:
    """The measuring budget of one interpreter for the selected workloads."""
    keys = WORKLOADS_BY_KEY if selected is None else selected
    fs = set(WORKLOAD_GROUPS["fs"])
    return (FILES_BUDGET[quick] * any(k not in fs for k in keys)
            + FS_BUDGET[quick] * any(k in fs for k in keys))


def plan(args, pythons: list[str]) -> list[Job]:
    jobs = []
    if not args.steady_state:
        for python in pythons:
            jobs += [job for name in CONTENDERS if name in args.contenders
                     if planned_workloads(job := Job(python, name), args.workloads)]
    if args.steady_reads:
        for python in pythons:
            jobs += [Job(python, c.name, steady=args.steady_reads) for c in (VelostromUring, VelostromThreads)]
    return jobs


def idle_heartbeat(seconds: float = 0.5) -> dict | None:
    """The heartbeat of a loop with nothing else to do: what the timer alone costs here."""
    async def main():
        beat = Heartbeat()
        beat.start()
        await asyncio.sleep(seconds)
        await beat.stop()
        return lateness_summary(beat.lateness, beat.held)

    return asyncio.run(main())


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
        "rounds": args.rounds, "passes": args.passes, "round_seconds": round(round_time, 3),
        "file_mib": args.file_mib,
        "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
        "load_average_at_start": [round(x, 2) for x in os.getloadavg()],
        "steal_ms_at_start": steal_ms(),
    }


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a smoke run of about three minutes: every "
                    "contender and workload, shortest rounds")
    ap.add_argument("--duration", type=float, help="target length of the measured part in seconds "
                    "(default per interpreter: 300 for the file workloads, 15 with --quick, and "
                    "180 for the filesystem ones, 10 with --quick)")
    ap.add_argument("--rounds", type=int, help="timed rounds per figure (default 5, 3 with --quick)")
    ap.add_argument("--passes", type=int, help="passes over the contenders, the rounds shared among "
                    "them (default: one per round; 1 runs each contender's rounds back to back)")
    ap.add_argument("--steady-state", action="store_true",
                    help="only the steady-state run, with a million reads per velostrom backend")
    ap.add_argument("--steady-reads", type=int, help="reads of the steady-state run (default 1000000 "
                    "with --steady-state, 150000 in the default run, 30000 with --quick, 0 skips it)")
    ap.add_argument("--also-stock", action="store_true",
                    help=f"also run every contender on the stock interpreter ({STOCK_PYTHON})")
    ap.add_argument("--python", action="append", default=None, metavar="PATH",
                    help="interpreter(s) for the children (default: this one)")
    ap.add_argument("--contenders", default=",".join(CONTENDERS),
                    help="comma-separated contender names (default: all): " + ", ".join(CONTENDERS))
    ap.add_argument("--workloads", default=None,
                    help="comma-separated workload keys or groups (default: all): fs (the filesystem "
                    "ones), files (the others), " + ", ".join(WORKLOADS_BY_KEY))
    ap.add_argument("--file-mib", type=int, default=1024, help="size of the read file (default 1024)")
    ap.add_argument("--data-dir", default=str(REPO / "benchmarks" / "data"))
    ap.add_argument("--results-dir", default=str(REPO / "benchmarks" / "results"))
    # child mode
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--files", help=argparse.SUPPRESS)
    ap.add_argument("--round-time", type=float, help=argparse.SUPPRESS)
    ap.add_argument("--steady", type=int, default=0, help=argparse.SUPPRESS)
    return ap, ap.parse_args(argv)


def main(argv=None) -> int:
    ap, args = parse_args(argv)
    if args.child:
        return child_main(args)

    from tqdm import tqdm

    args.rounds = args.rounds or (3 if args.quick else 5)
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    args.passes = args.passes or args.rounds
    if not 1 <= args.passes <= args.rounds:
        ap.error("--passes must be between 1 and --rounds")
    args.steady_reads_default = args.steady_reads is None
    if args.steady_reads is None:
        args.steady_reads = 1_000_000 if args.steady_state else (30_000 if args.quick else 150_000)
    args.contenders = {n.strip() for n in args.contenders.split(",") if n.strip()}
    unknown = args.contenders - set(CONTENDERS)
    if unknown:
        ap.error(f"unknown contender(s) {sorted(unknown)}; known: {list(CONTENDERS)}")
    try:
        args.workloads = select_workloads(args.workloads)
    except KeyError as exc:
        ap.error(f"unknown workload {exc}; known: {list(WORKLOAD_GROUPS)} and {list(WORKLOADS_BY_KEY)}")
    if args.steady_reads_default and not args.steady_state and args.workloads is not None and not any(
            WORKLOADS_BY_KEY[k].kind == "io" for k in args.workloads):
        args.steady_reads = 0  # a run of no read workloads is not about reads
    pythons = args.python or [sys.executable]
    if args.also_stock:
        pythons.append(str(STOCK_PYTHON))
    pythons = [str(Path(p).absolute()) for p in pythons]
    # Each interpreter gets the default budget, so rounds are as long with --also-stock.
    args.duration = args.duration or default_duration(args.workloads, args.quick) * len(pythons)

    print("preparing the data files (made once, then reused)...", file=sys.stderr)
    files = prepare(Path(args.data_dir), args.file_mib)
    jobs = plan(args, pythons)
    bench_jobs = [j for j in jobs if not j.steady]
    planned = {id(j): planned_workloads(j, args.workloads) for j in bench_jobs}
    timed_cells = sum(w.timed for ws in planned.values() for w in ws)
    # rounds of fixed work: the timed ones, and a warm-up per pass (a filesystem one does a
    # tenth of the work)
    fixed_time = sum(w.estimate * (args.rounds + args.passes * (0.2 if w.kind == "fs" else 1))
                     for ws in planned.values() for w in ws if not w.timed)
    # Fixed costs per child and the steady-state runs come out of the budget before the timed
    # rounds (and each workload's shorter warm-up round, one per pass) share what is left.
    steady_estimate = sum(j.steady / 40_000 for j in jobs if j.steady)
    children = len(bench_jobs) * args.passes + len(jobs) - len(bench_jobs)
    budget = args.duration - JOB_OVERHEAD * children - steady_estimate - fixed_time
    round_time = max(budget / max(timed_cells * (args.rounds + 0.3 * args.passes), 1), 0.05)
    header = machine_header(args, pythons, round_time)
    header["idle_heartbeat"] = idle_heartbeat()
    header["data"] = {"lines": files.lines_count, "lines_bytes": files.lines_bytes}

    # The host's load drifts over minutes, so a contender's rounds are spread over the run: each
    # pass runs every contender once, in the opposite order to the pass before, and a figure is
    # the median of the rounds of all passes.
    share = [args.rounds // args.passes + (p < args.rounds % args.passes) for p in range(args.passes)]
    schedule = [(rounds, job) for p, rounds in enumerate(share)
                for job in (bench_jobs if p % 2 == 0 else bench_jobs[::-1])]
    schedule += [(0, j) for j in jobs if j.steady]
    outcomes: dict[int, list[dict]] = {id(j): [] for j in jobs}
    env = dict(os.environ)
    ticks = sum(len(ws) for ws in planned.values()) * args.rounds + sum(20 for j in jobs if j.steady)
    started = time.perf_counter()
    with tqdm(total=ticks, unit="round", desc="bench", dynamic_ncols=True,
              bar_format="{l_bar}{bar}| {n_fmt}/{total_fmt} [{elapsed}<{remaining}] {postfix}") as bar:
        for rounds, job in schedule:
            done = outcomes[id(job)]
            if done and ("unavailable" in done[0] or done[-1].get("failure")):
                bar.update(len(planned[id(job)]) * rounds)  # what it would have run
                continue
            bar.set_postfix_str(f"{job.contender} [{job.interpreter}]{' steady' if job.steady else ''}")
            cls = CONTENDERS[job.contender]
            expected = (job.steady / 5_000 if job.steady
                        else sum((rounds + 1) * (round_time if w.timed else 2 * w.estimate)
                                 for w in planned[id(job)]))
            result = run_child(child_command(job, args, files, round_time, rounds),
                               {**env, **cls.env}, timeout=60 + 4 * expected, bar=bar)
            done.append(result)
            if not job.steady:  # keep the bar honest for contenders that ran less than planned
                bar.update(len(planned[id(job)]) * rounds - sum(
                    len(c.get("rounds", [])) for c in result["cells"].values()))
    for job in jobs:
        job.result = merge_passes(outcomes[id(job)])
    elapsed = time.perf_counter() - started

    summaries = {id(j): report.summarise(j) for j in jobs}
    report.add_ratios(jobs, summaries)
    goal_rows = report.evaluate_goals(jobs, summaries)
    notes = report.collect_notes(jobs, summaries)
    header["elapsed_seconds"] = round(elapsed, 1)
    header["load_average_at_end"] = [round(x, 2) for x in os.getloadavg()]
    stolen_then, stolen = header.pop("steal_ms_at_start"), steal_ms()
    header["host_steal_ms"] = None if None in (stolen_then, stolen) else round(stolen - stolen_then)
    table = report.render_tables(header, jobs, summaries, goal_rows, notes)
    print(table)

    results = Path(args.results_dir)
    results.mkdir(parents=True, exist_ok=True)
    doc = report.document(header, jobs, summaries, goal_rows, notes, table)
    (results / "bench.json").write_text(json.dumps(doc, indent=1))
    if bench_jobs:
        report.draw_chart(results / "bench.png", header, jobs, summaries)
        report.draw_goals_chart(results / "goals.png", header, goal_rows)
    charts = f", charts: {results / 'bench.png'}, {results / 'goals.png'}" if bench_jobs else ""
    print(f"\nfigures: {results / 'bench.json'}{charts}; measured for {elapsed:.0f} s")
    return 1 if any((j.result or {}).get("failure") for j in jobs) else 0


if __name__ == "__main__":
    sys.exit(main())
