"""Running contenders: the child process that measures one contender, and the parent's side
that starts children and collects what they report.

Child: child_main() runs the contender's workloads one after the other. A workload runs on
wl.loops event loops, each in a thread of its own (measure()); after an untimed warm-up the
loops start every round together at a threading.Barrier, whose action sets the round's shared
deadline. While a round runs, a heartbeat task watches each loop (loopwatch.Heartbeat). Results
go to the parent as JSON lines on stdout (Reporter, whose lock lets every loop thread report).
`shared`, `per_loop` and `failures` in measure() are written by the loop threads: `shared` only
by the barrier's action while every other loop thread waits, each `per_loop` slot by its own
thread only, `failures` by list.append (atomic); the measuring thread reads them after join().

Reporter.lock and LoopErrors.lock are leaf locks, never held together, so they have no order.

Parent: run_child() starts one child, reads its lines on the parent's main thread and kills it
if it outlives its timeout (a threading.Timer thread only calls proc.kill()).
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

from .common import (BENCH_SCRIPT, DENY_IO_URING, KiB, MiB, PROTOCOL_PREFIX, ROUND_TIMEOUT_GRACE,
                     gil_enabled, lateness_summary, peak_rss_bytes, rss_bytes)
from .contenders import CONTENDERS, Contender, Unavailable
from .data import DataFiles
from .loopwatch import Heartbeat
from .workloads import WORKLOADS, WORKLOADS_BY_KEY, OffsetSource, Unsupported, Workload

# ----------------------------------------------------------------------------------------------
# Child side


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
    """Collects whatever reaches an event loop's exception handler, from every loop thread."""

    def __init__(self):
        self.messages: list[str] = []
        self.lock = threading.Lock()

    def __call__(self, loop, context) -> None:
        exc = context.get("exception")
        with self.lock:
            self.messages.append(f"{context.get('message')}: {exc!r}" if exc else str(context.get("message")))


def measure(cls: type[Contender], wl: Workload, files: DataFiles, rounds: int, round_time: float,
            report: Reporter, errors: LoopErrors) -> list[dict]:
    """Runs `rounds` timed rounds (after an untimed warm-up) of a workload on wl.loops event
    loops; returns one dict per round: operations and bytes of all loops together, the time
    from the common start to the last loop's end (or the rounds' own measured time), the
    heartbeat's lateness figures and whatever else the driver reported."""
    shared = {"deadline": 0.0}
    barrier = threading.Barrier(wl.loops, action=lambda: shared.update(
        deadline=time.perf_counter() + round_time))
    per_loop: list[list[dict]] = [[] for _ in range(wl.loops)]
    failures: list[BaseException] = []

    async def run_loop(index: int) -> None:
        asyncio.get_running_loop().set_exception_handler(errors)
        c = cls()
        driver = wl.driver(files, index)
        await driver.start(c)
        try:
            await asyncio.wait_for(driver.warm_up(c, time.perf_counter() + max(0.3 * round_time, 0.02)),
                                   timeout=round_time + ROUND_TIMEOUT_GRACE)
            for _ in range(rounds):
                prepared = driver.before_round()
                barrier.wait(timeout=round_time + ROUND_TIMEOUT_GRACE)
                deadline = shared["deadline"]
                heartbeat = None if c.serial else Heartbeat()
                if heartbeat:
                    heartbeat.start()
                try:
                    got = await asyncio.wait_for(driver.round(c, deadline),
                                                 timeout=deadline - time.perf_counter() + ROUND_TIMEOUT_GRACE)
                finally:
                    end = time.perf_counter()
                    if heartbeat:
                        await heartbeat.stop()
                per_loop[index].append({**prepared, **got, "start": deadline - round_time, "end": end,
                                        "lateness": heartbeat.lateness if heartbeat else None,
                                        "held": heartbeat.held if heartbeat else None})
                if index == 0:
                    report("tick")
        finally:
            await driver.stop(c)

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
        unsupported = [f for f in failures if isinstance(f, Unsupported)]
        raise (unsupported or failures)[0]
    results = []
    for r in range(rounds):
        cells = [loop_rounds[r] for loop_rounds in per_loop]
        first = cells[0]
        lateness = None if first["lateness"] is None else [x for c in cells for x in c["lateness"]]
        held = None if first["held"] is None else [x for c in cells for x in c["held"]]
        row = {k: v for k, v in first.items() if k not in ("start", "end", "lateness", "held")}
        row.update(ops=sum(c["ops"] for c in cells), bytes=sum(c["bytes"] for c in cells),
                   seconds=first.get("seconds", max(c["end"] for c in cells) - first["start"]),
                   # n 0: the round never let the loop run its timers (it never suspended)
                   heartbeat=None if lateness is None else (lateness_summary(lateness, held) or {"n": 0}))
        results.append(row)
    return results


def child_benchmark(cls: type[Contender], args, files: DataFiles, report: Reporter) -> None:
    errors = LoopErrors()
    # The offset workloads come first: the peak resident set after them is the contender's
    # own, before the 64 MiB reads and the line pool add their buffers.
    keys = [k for k in args.workloads.split(",") if k]
    for wl in (WORKLOADS_BY_KEY[k] for k in keys):
        if not cls.runs(wl):
            continue
        began = time.perf_counter()
        try:
            rounds = measure(cls, wl, files, args.rounds, args.round_time, report, errors)
            report("cell", workload=wl.key, rounds=rounds, wall_s=round(time.perf_counter() - began, 3))
        except Unsupported as exc:
            report("cell", workload=wl.key, unsupported=str(exc))
        except BaseException as exc:
            report("cell", workload=wl.key, error=f"{type(exc).__name__}: {exc}")
        if wl.kind == "io" and not any(WORKLOADS_BY_KEY[k].kind == "io" for k in keys[keys.index(wl.key) + 1:]):
            report("memory", maxrss_io=peak_rss_bytes())
    cls.finish()
    report("loop_errors", messages=errors.messages)


# Reads keep nothing once delivered: over a long run the resident set may grow by no more than
# the reads in flight and the allocator's own slack.
STEADY_GROWTH_BOUND = 4 * MiB


def child_steady(cls: type[Contender], args, files: DataFiles, report: Reporter) -> None:
    """A long run of small reads at 64 in flight on one loop, watching the resident set."""
    total, depth, size = args.steady, 64, 4 * KiB
    wl = Workload("steady", "steady", "io", "read", size, depth)
    samples: list[dict] = []
    errors = LoopErrors()
    step = max(total // 20, 1)

    async def main():
        asyncio.get_running_loop().set_exception_handler(errors)
        c = cls()
        await c.open(files.data, wl)
        offsets = OffsetSource(wl, os.path.getsize(files.data), seed=11)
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
    report("steady", samples=samples, rss_after_close=rss_bytes(), bound=STEADY_GROWTH_BOUND)
    cls.finish()
    report("loop_errors", messages=errors.messages)


def child_main(args) -> int:
    report = Reporter()
    cls = CONTENDERS[args.child]
    files = DataFiles.from_json(args.files)
    try:
        info = cls.probe()
    except Unavailable as exc:
        report("unavailable", reason=str(exc))
        return 0
    report("start", info=info, rss=rss_bytes(), gil_enabled=gil_enabled())
    (child_steady if args.steady else child_benchmark)(cls, args, files, report)
    report("done", maxrss=peak_rss_bytes(), gil_enabled=gil_enabled())
    return 0


# ----------------------------------------------------------------------------------------------
# Parent side


@dataclass
class Job:
    python: str
    contender: str
    steady: int = 0  # number of reads of a steady-state run, 0 for the benchmark
    result: dict | None = None

    @property
    def interpreter(self) -> str:
        return interpreter_label(self.python)


_FACTS: dict[str, dict] = {}


def interpreter_facts(python: str) -> dict:
    if python not in _FACTS:
        code = ("import sys, sysconfig, json; print(json.dumps({'version': sys.version.split()[0], "
                "'free_threaded': bool(sysconfig.get_config_var('Py_GIL_DISABLED'))}))")
        facts = json.loads(subprocess.run([python, "-c", code], capture_output=True, text=True,
                                          check=True).stdout)
        facts["label"] = f"{facts['version']}{'t' if facts['free_threaded'] else ''}"
        _FACTS[python] = facts
    return _FACTS[python]


def interpreter_label(python: str) -> str:
    return interpreter_facts(python)["label"]


def planned_workloads(job: Job, selected: list[str] | None = None) -> list[Workload]:
    ft = interpreter_facts(job.python)["free_threaded"]
    return [w for w in WORKLOADS if CONTENDERS[job.contender].runs(w) and (w.loops == 1 or ft)
            and (selected is None or w.key in selected)]


def child_command(job: Job, args, files: DataFiles, round_time: float, rounds: int) -> list[str]:
    cmd = [job.python, str(BENCH_SCRIPT), "--child", job.contender, "--files", files.to_json()]
    if job.steady:
        cmd += ["--steady", str(job.steady)]
    else:
        cmd += ["--workloads", ",".join(w.key for w in planned_workloads(job, args.workloads)),
                "--rounds", str(rounds), "--round-time", f"{round_time:.4f}"]
    if CONTENDERS[job.contender].needs_deny:
        cmd = [job.python, str(DENY_IO_URING)] + cmd
    return cmd


def merge_passes(results: list[dict]) -> dict:
    """One contender's report from the children of several passes: each workload's rounds
    together (a workload that failed or was refused in any pass keeps that instead), the
    highest peak memory, every loop error and every line of stderr; the first child's
    start-up facts; the first failure."""
    if len(results) == 1:
        return results[0]
    merged = {**results[0], "cells": {}, "stdout_other": [], "stderr": "",
              "wall_s": round(sum(r.get("wall_s", 0.0) for r in results), 2)}
    loop_errors: list[str] = []
    for res in results:
        for key, cell in res.get("cells", {}).items():
            have = merged["cells"].get(key)
            if "rounds" not in cell:  # failed or refused: that stands for the whole run
                merged["cells"][key] = cell
            elif have is None:
                merged["cells"][key] = {**cell, "rounds": list(cell["rounds"])}
            elif "rounds" in have:
                have["rounds"] += cell["rounds"]
                have["wall_s"] = round(have.get("wall_s", 0.0) + cell.get("wall_s", 0.0), 3)
        merged["stdout_other"] += res.get("stdout_other", [])
        merged["stderr"] += res.get("stderr", "")
        loop_errors += res.get("loop_errors", {}).get("messages", [])
        for event, key in (("memory", "maxrss_io"), ("done", "maxrss")):
            if key in res.get(event, {}):
                merged[event] = {**res[event], key: max(res[event][key], merged.get(event, {}).get(key, 0))}
        if res.get("failure") and not merged.get("failure"):
            merged.update(failure=res["failure"], returncode=res["returncode"])
    if any("loop_errors" in r for r in results):
        merged["loop_errors"] = {"messages": loop_errors}
    return merged


def run_child(cmd: list[str], env: dict, timeout: float, bar) -> dict:
    """Runs one child, feeding its progress to the bar; returns its collected report."""
    result: dict = {"cells": {}, "stdout_other": [], "stderr": ""}
    began = time.perf_counter()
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
    result["wall_s"] = round(time.perf_counter() - began, 2)
    if proc.returncode and "done" not in result:
        result["failure"] = (f"child timed out after {timeout:.0f} s and was killed"
                             if proc.returncode == -9 else f"child exited with {proc.returncode}")
    return result
