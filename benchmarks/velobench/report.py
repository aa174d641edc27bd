"""What the parent makes of the children's reports: median figures, the text tables, the
goals table, the JSON document and the chart.

Everything here runs on the parent's main thread after every child has finished; the functions
take the jobs (runner.Job, each with the child's collected report) and their summaries, a dict
from id(job) to {workload key: figures}.
"""

from __future__ import annotations

import statistics
from dataclasses import asdict
from pathlib import Path

from . import goals
from .common import MiB, median_of
from .contenders import CONTENDERS, REFERENCE
from .runner import Job, interpreter_facts, interpreter_label
from .workloads import FS_KEYS, WORKLOADS, WORKLOADS_BY_KEY

IO_KEYS = [w.key for w in WORKLOADS if w.kind == "io"]


# ----------------------------------------------------------------------------------------------
# Figures


def summarise(job: Job) -> dict:
    """Median figures per workload for one contender's child: rates over the rounds, the
    heartbeat's p50 / p99 / max lateness (each the median over the rounds of that round's
    figure, plus the worst round's max), and the workload's own figures."""
    out = {}
    for key, cell in (job.result or {}).get("cells", {}).items():
        wl = WORKLOADS_BY_KEY[key]
        if "error" in cell or "unsupported" in cell:
            out[key] = {k: cell[k] for k in ("error", "unsupported") if k in cell}
            continue
        rounds = cell["rounds"]
        rates = [r["ops"] / r["seconds"] for r in rounds]
        fig = {"ops_per_s": statistics.median(rates),
               "mb_per_s": statistics.median(r["bytes"] / r["seconds"] / 1e6 for r in rounds),
               "rounds_ops_per_s": rates, "rounds": len(rounds), "depth": wl.depth, "loops": wl.loops}
        beats = [r["heartbeat"] for r in rounds if (r.get("heartbeat") or {}).get("n")]
        if not beats and any(r.get("heartbeat") for r in rounds):
            fig["heartbeat"] = {"samples": 0}  # the rounds never suspended: no wake-up to time
        elif beats:
            fig["heartbeat"] = {"p50_ms": median_of(beats, "p50_ms"), "p99_ms": median_of(beats, "p99_ms"),
                                "max_ms": median_of(beats, "max_ms"),
                                "worst_ms": max(b["max_ms"] for b in beats),
                                "held_max_ms": median_of(beats, "held_max_ms"),
                                "samples": sum(b["n"] for b in beats), "per_round": beats}
        if wl.kind == "bigread":
            stalls = [r["stall_s"] * 1e3 for r in rounds]
            fig.update(stall_ms=statistics.median(stalls), stall_worst_ms=max(stalls),
                       read_ms=statistics.median(r["seconds"] * 1e3 for r in rounds), rounds_stall_ms=stalls)
        if wl.kind == "openclose":
            fig["us_per_file"] = 1e6 / fig["ops_per_s"]
        if wl.cold:
            fig["cached_after_drop"] = max(r.get("cached_after_drop", 0.0) for r in rounds)
        out[key] = fig
    return out


def add_ratios(jobs: list[Job], summaries: dict) -> None:
    """Ratios to the reference contender (throughput), to the built-in (open/close time and
    lines) and to the synchronous floor (filesystem workloads), all on the same interpreter."""
    for python in dict.fromkeys(j.python for j in jobs if not j.steady):
        same = [j for j in jobs if j.python == python and not j.steady]
        ref = next((summaries[id(j)] for j in same if j.contender == REFERENCE), {})
        builtin = next((summaries[id(j)] for j in same if j.contender == goals.BUILTIN), {})
        floor = next((summaries[id(j)] for j in same if j.contender == goals.FS_FLOOR), {})
        for j in same:
            for key, fig in summaries[id(j)].items():
                if "ops_per_s" not in fig:
                    continue
                kind = WORKLOADS_BY_KEY[key].kind
                r = ref.get(key, {})
                if kind == "io" and r.get("ops_per_s"):
                    fig["ratio_to_reference"] = fig["ops_per_s"] / r["ops_per_s"]
                f = floor.get(key, {})
                if kind == "fs" and f.get("ops_per_s"):
                    fig["ratio_to_floor"] = fig["ops_per_s"] / f["ops_per_s"]
                b = builtin.get(key, {})
                if kind in ("openclose", "lines", "writelines") and b.get("ops_per_s"):
                    # open/close: a ratio of times (above 1 is slower); lines: of speeds
                    fig["ratio_to_builtin"] = (b["ops_per_s"] / fig["ops_per_s"] if kind == "openclose"
                                               else fig["ops_per_s"] / b["ops_per_s"])


def evaluate_goals(jobs: list[Job], summaries: dict) -> dict[str, list[dict]]:
    peers = [c.name for c in CONTENDERS.values() if c.peer]
    out = {}
    for python in dict.fromkeys(j.python for j in jobs if not j.steady):
        figures = {j.contender: summaries[id(j)] for j in jobs if j.python == python and not j.steady}
        out[interpreter_label(python)] = goals.evaluate(figures, peers,
                                                        interpreter_facts(python)["free_threaded"])
    return out


def steady_verdict(st: dict) -> dict:
    samples = st["samples"]
    start = samples[1] if len(samples) > 2 else samples[0]
    middle = min(samples, key=lambda s: abs(s["ops"] - samples[-1]["ops"] / 2))
    end = samples[-1]
    growth = end["rss"] - start["rss"]
    return {"reads": end["ops"], "ops_per_s": end["ops"] / end["t"], "rss_start": start["rss"],
            "rss_middle": middle["rss"], "rss_end": end["rss"], "growth": growth,
            "max_rss": max(s["rss"] for s in samples), "bound": st["bound"],
            "rss_after_close": st["rss_after_close"], "ok": growth <= st["bound"]}


# ----------------------------------------------------------------------------------------------
# Text


def fmt_rate(x: float) -> str:
    for div, suffix in ((1e6, "M"), (1e3, "k")):
        if x >= div:
            v = x / div
            return f"{v:.3g}{suffix}" if v < 100 else f"{v:.0f}{suffix}"
    return f"{x:.3g}"


def fmt_ms(x: float) -> str:
    return f"{x:.2f}" if x < 10 else f"{x:.1f}" if x < 100 else f"{x:.0f}"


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
    if info.get("uses_offset_api"):
        parts.append("random transfers by " + "/".join(m for m, ok in info["offset_api"].items() if ok))
    elif info.get("seek_variant"):
        parts.append("random transfers by seek+read")
    elif "offset_api" in info:
        parts.append("no read_at yet: seek+read")
    if "caio_impl" in info:
        parts.append(f"caio {info['caio']} {info['caio_impl']}")
    if res.get("done", {}).get("gil_enabled") and interpreter_facts(j.python)["free_threaded"]:
        parts.append("GIL re-enabled by an import")
    return ", ".join(parts)


def _cell_text(fig: dict | None, value, ratio_key: str | None = None) -> str:
    if fig is None:
        return "-"
    if "error" in fig:
        return "error"
    if "unsupported" in fig:
        return "-"
    text = value(fig)
    if ratio_key and ratio_key in fig:
        text += f" x{fig[ratio_key]:.2f}"
    return text


def _tables_by_workload(lines: list[str], title: str, keys: list[str], per_table: int, cell_width: int,
                        cell, rows: list[Job], width: int, summaries: dict) -> None:
    """One column per workload key (cell(key) -> cell(job) -> str), per_table of them to a table."""
    for part in range(0, len(keys), per_table):
        _table(lines, f"== {title}{' (continued)' if part else ''} ==", rows,
               [(k, cell_width, cell(k)) for k in keys[part:part + per_table]], width, summaries, status=False)


def _table(lines: list[str], title: str, rows: list[Job], columns: list[tuple[str, int, object]],
           width: int, summaries: dict, status: bool = True) -> None:
    """A table with one line per job; columns are (heading, width, cell(job) -> str)."""
    lines.append("")
    lines.append(title)
    head = "contender".ljust(width) + "".join(h.rjust(w) for h, w, _ in columns)
    lines.append(head)
    lines.append("-" * len(head))
    for j in rows:
        tail = "  " + _job_status(j) if status and not summaries[id(j)] else ""
        lines.append(j.contender.ljust(width) + "".join(cell(j).rjust(w) for _, w, cell in columns) + tail)


def _passes(header: dict) -> str:
    passes = header.get("passes", 1)
    return "each contender's rounds back to back" if passes == 1 else f"in {passes} passes over the contenders"


def render_tables(header: dict, jobs: list[Job], summaries: dict, goal_rows: dict,
                  notes: list[str]) -> str:
    lines = []
    interp = ", ".join(f"Python {i['label']}{' (free-threaded, GIL off)' if i['free_threaded'] else ''}"
                       for i in header["interpreters"])
    lines.append(f"velostrom benchmark: {header['cores']} cores ({header['cpu']}), "
                 f"Linux {header['kernel']}, {header['memory_gib']} GiB RAM; {interp}")
    bench_jobs = [j for j in jobs if not j.steady]
    if bench_jobs:
        lines.append(f"median of {header['rounds']} rounds of {header['round_seconds']} s per figure "
                     f"({_passes(header)}); "
                     f"reads from a page-cached {header['file_mib']} MiB file; MB = 10^6 bytes; "
                     f"x = ratio to {REFERENCE} on the same interpreter (higher is faster)")
        idle = header.get("idle_heartbeat")
        if idle:
            lines.append(f"heartbeat: a task sleeping 1 ms at a time, lateness of its wake-ups in ms; "
                         f"on an idle loop here p50 {fmt_ms(idle['p50_ms'])}, p99 {fmt_ms(idle['p99_ms'])}, "
                         f"max {fmt_ms(idle['max_ms'])}"
                         + (f" (of which the loop held at most {fmt_ms(idle['held_max_ms'])})"
                            if idle.get("held_max_ms") is not None else ""))
    lines.append(f"run {header['date']}, {header['elapsed_seconds']} s; load average at start "
                 f"{' '.join(map(str, header['load_average_at_start']))}, at end "
                 f"{' '.join(map(str, header['load_average_at_end']))}"
                 + (f"; steal time (the host's other work on these CPUs) {header['host_steal_ms']} ms"
                    if header.get("host_steal_ms") is not None else "")
                 + " (other work skews the figures)")
    for python in dict.fromkeys(j.python for j in bench_jobs):
        label = interpreter_label(python)
        rows = [j for j in bench_jobs if j.python == python]
        width = max(len(j.contender) for j in rows) + 2

        def fig(j, key):
            return summaries[id(j)].get(key)

        io_keys = [k for k in IO_KEYS if any(k in summaries[id(j)] for j in rows)]

        def throughput(key):
            big = WORKLOADS_BY_KEY[key].big
            return lambda j: _cell_text(fig(j, key), (lambda f: f"{f['mb_per_s']:,.0f}") if big
                                        else (lambda f: fmt_rate(f["ops_per_s"])), "ratio_to_reference")

        io_rows = [j for j in rows if not summaries[id(j)] or any(k in summaries[id(j)] for k in io_keys)]
        if io_keys:
            _table(lines, f"== Python {label}: throughput (ops/s; MB/s for the 1 MiB workloads) and x ref ==",
                   io_rows, [(k, 14, throughput(k)) for k in io_keys], width, summaries)

        fs_keys = [k for k in FS_KEYS if any(k in summaries[id(j)] for j in rows)]
        fs_rows = [j for j in rows if any(k in summaries[id(j)] for k in fs_keys)]

        def fs_rate(key):
            big = WORKLOADS_BY_KEY[key].big
            return lambda j: _cell_text(fig(j, key), (lambda f: f"{f['mb_per_s']:,.0f}") if big
                                        else (lambda f: fmt_rate(f["ops_per_s"])), "ratio_to_floor")

        _tables_by_workload(lines, f"Python {label}: filesystem, ops/s (entries/s for listdir, scandir, walk "
                                   f"and rmtree; MB/s for copyfile) and x {goals.FS_FLOOR}", fs_keys, 6, 15,
                            fs_rate, fs_rows, width, summaries)
        if fs_keys:
            lines.append("(x = ratio to the synchronous floor, the os / shutil call on the loop's thread, "
                         "on the same interpreter; \"-\": not run, see the notes)")

        others = [
            ("stall ms", 10, lambda j: _cell_text(fig(j, "stall64m"), lambda f: fmt_ms(f["stall_ms"]))),
            ("worst", 8, lambda j: _cell_text(fig(j, "stall64m"), lambda f: fmt_ms(f["stall_worst_ms"]))),
            ("read ms", 9, lambda j: _cell_text(fig(j, "stall64m"), lambda f: fmt_ms(f["read_ms"]))),
            ("open+close", 12, lambda j: _cell_text(fig(j, "openclose"), lambda f: f"{f['us_per_file']:.1f} us")),
            ("/built-in", 10, lambda j: _cell_text(fig(j, "openclose"), lambda f: (
                f"x{f['ratio_to_builtin']:.2f}" if "ratio_to_builtin" in f else ""))),
            ("lines/s", 10, lambda j: _cell_text(fig(j, "lines"), lambda f: fmt_rate(f["ops_per_s"]))),
            ("/built-in", 10, lambda j: _cell_text(fig(j, "lines"), lambda f: (
                f"x{f['ratio_to_builtin']:.3f}" if "ratio_to_builtin" in f else ""))),
            ("write lines/s", 14, lambda j: _cell_text(fig(j, "writelines"), lambda f: fmt_rate(f["ops_per_s"]))),
            ("/built-in", 10, lambda j: _cell_text(fig(j, "writelines"), lambda f: (
                f"x{f['ratio_to_builtin']:.3f}" if "ratio_to_builtin" in f else ""))),
        ]
        other_rows = [j for j in rows if any(k in summaries[id(j)] for k in ("stall64m", "openclose", "lines",
                                                                          "writelines"))]
        if other_rows:
            _table(lines, f"== Python {label}: one 64 MiB read (longest loop stall, median and worst; "
                          f"the read's time), open+close of a 4 KiB file, lines of a text file ==",
                   other_rows, others, width, summaries, status=False)

        def mb(key):
            return lambda j: (f"{f['mb_per_s']:.1f}" if (f := fig(j, key)) and f.get("mb_per_s") else "-")

        def scale(j):
            one, two = fig(j, "read4k@64") or {}, fig(j, "read4k@64x2") or {}
            return (f"{two['ops_per_s'] / one['ops_per_s']:.2f}"
                    if "ops_per_s" in one and "ops_per_s" in two else "-")

        def rss(key, event):
            def cell(j):
                v = (j.result or {}).get(event, {}).get(key)
                return f"{v / MiB:.1f} MiB" if v else "-"
            return cell

        mem_rows = [j for j in rows if any(k in summaries[id(j)] for k in io_keys)]
        if mem_rows:
            _table(lines, f"== Python {label}: 4 KiB random reads, MB/s; two loops against one; memory ==", mem_rows,
                   [("MB/s @1", 10, mb("read4k@1")), ("MB/s @64", 10, mb("read4k@64")),
                    ("2 loops/1", 11, scale), ("peak RSS", 11, rss("maxrss_io", "memory")),
                    ("start RSS", 11, rss("rss", "start")), ("  notes", 0, lambda j: "  " + _job_note(j))],
                   width, summaries, status=False)
            lines.append("(peak RSS: the contender's process at the end of its offset workloads, before the "
                         "64 MiB reads and the text workloads)")

        beat_keys = [w.key for w in WORKLOADS
                     if any("heartbeat" in (summaries[id(j)].get(w.key) or {}) for j in rows)]
        beat_rows = [j for j in rows if any("heartbeat" in f for f in summaries[id(j)].values())]

        def beat(key):
            return lambda j: _cell_text(fig(j, key), lambda f: (
                "-" if "heartbeat" not in f else "never woke" if not f["heartbeat"]["samples"] else
                "/".join(fmt_ms(f["heartbeat"][m]) for m in ("p50_ms", "p99_ms", "max_ms"))))

        _tables_by_workload(lines, f"Python {label}: heartbeat lateness, ms: p50/p99/max", beat_keys, 6, 18,
                            beat, beat_rows, width, summaries)
        if beat_keys:
            lines.append("(each the median over the rounds of that round's figure; synchronous contenders "
                         "block their loop and have none, except the filesystem floor, whose heartbeat "
                         "wakes once, as late as the round is long; \"never woke\": the round never "
                         "suspended, as when every call completes at once)")

        def held(key):
            return lambda j: _cell_text(fig(j, key), lambda f: (
                "-" if (f.get("heartbeat") or {}).get("held_max_ms") is None
                else fmt_ms(f["heartbeat"]["held_max_ms"])))

        held_keys = [k for k in beat_keys
                     if any((fig(j, k) or {}).get("heartbeat", {}).get("held_max_ms") is not None
                            for j in beat_rows)]
        _tables_by_workload(lines, f"Python {label}: heartbeat max lateness less CPU waits and garbage "
                                   "collections, ms", held_keys, 11, 14, held, beat_rows, width, summaries)
        if held_keys:
            lines.append("(the most the loop itself held a wake-up: its lateness less the time the loop's "
                         "thread waited for a CPU after the wake-up fell due and less the interpreter's "
                         "garbage collections meanwhile; a pause of the virtual CPU by its host still "
                         "counts; median over the rounds)")

        goal_list = goal_rows.get(label, [])
        if goal_list:
            lines.append("")
            lines.append(f"== Python {label}: goals ==")
            gw = max(len(g["goal"]) for g in goal_list) + 2
            head = "goal".ljust(gw) + "measured".rjust(10) + "target".rjust(10) + "  status     detail"
            lines.append(head)
            lines.append("-" * len(head))
            for g in goal_list:
                unit = g["unit"]
                measured = ("-" if g["measured"] is None else
                            f"{g['measured']:.2f}x" if unit == "x" else f"{fmt_ms(g['measured'])} ms")
                target = f"{g['sense']} {g['target']:g}{'x' if unit == 'x' else ' ms'}"
                lines.append(g["goal"].ljust(gw) + measured.rjust(10) + target.rjust(10)
                             + f"  {g['status']:<9}  {g['detail']}")
            met = sum(g["status"] == "met" for g in goal_list)
            lines.append(f"({met} of {len(goal_list)} met; best peer = the best of aiofiles, every aiofile/caio "
                         "backend, run_in_executor, anyio.Path and asyncio.to_thread measured on that "
                         "workload)")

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
                     "the growth allowed: reads keep nothing once delivered)")
    if notes:
        lines.append("")
        lines.append("== noticed ==")
        lines.extend(f"- {n}" for n in notes)
    return "\n".join(lines)


def collect_notes(jobs: list[Job], summaries: dict) -> list[str]:
    """Anything a child printed or reported that a clean run would not show, and why cells are
    empty."""
    notes = []
    for j in jobs:
        res = j.result or {}
        tag = f"{j.contender} [{j.interpreter}{', steady state' if j.steady else ''}]"
        if res.get("failure"):
            notes.append(f"{tag}: {res['failure']}")
        for key, fig in summaries.get(id(j), {}).items():
            if "error" in fig:
                notes.append(f"{tag}: {key} failed: {fig['error']}")
            if "unsupported" in fig:
                notes.append(f"{tag}: {key} not run: {fig['unsupported']}")
            if fig.get("cached_after_drop", 0) > 0.05:
                notes.append(f"{tag}: {key}: {fig['cached_after_drop']:.0%} of the file stayed cached after "
                             "dropping it; the figure is not a cold-cache one")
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


# ----------------------------------------------------------------------------------------------
# JSON


def document(header: dict, jobs: list[Job], summaries: dict, goal_rows: dict, notes: list[str],
             table: str) -> dict:
    return {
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
            "peak_rss_io": (j.result or {}).get("memory", {}).get("maxrss_io"),
            "peak_rss": (j.result or {}).get("done", {}).get("maxrss"),
            "gil_enabled_at_end": (j.result or {}).get("done", {}).get("gil_enabled"),
            "figures": summaries[id(j)],
            "steady": ({**j.result["steady"], "verdict": steady_verdict(j.result["steady"])}
                       if j.result and "steady" in j.result else None),
            "wall_seconds": (j.result or {}).get("wall_s"),
            "cell_wall_seconds": {k: c.get("wall_s") for k, c in (j.result or {}).get("cells", {}).items()},
            "stderr": (j.result or {}).get("stderr", ""),
            "loop_errors": (j.result or {}).get("loop_errors", {}).get("messages", []),
        } for j in jobs],
        "goals": goal_rows,
        "notes": notes,
        "table": table,
    }


# ----------------------------------------------------------------------------------------------
# Chart


def _headline(key: str) -> tuple[str, str, bool, object, str]:
    """(figure, axis unit, log scale, label format, direction) for one workload's panel."""
    wl = WORKLOADS_BY_KEY[key]
    if wl.kind == "bigread":
        return "stall_ms", "longest loop stall, ms", True, fmt_ms, "lower is better"
    if wl.kind == "openclose":
        return "us_per_file", "microseconds per file", True, lambda v: f"{v:.1f}", "lower is better"
    if wl.kind in ("lines", "writelines"):
        return "ops_per_s", "lines/s", True, fmt_rate, "higher is better"
    if wl.big:
        return "mb_per_s", "MB/s", True, lambda v: f"{v:,.0f}", "higher is better"
    return "ops_per_s", "operations/s", True, fmt_rate, "higher is better"


def draw_chart(path: Path, header: dict, jobs: list[Job], summaries: dict) -> None:
    """One panel of bars per workload, then peak memory per contender and, when there was a
    steady-state run, its resident set over the reads."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bench_jobs = [j for j in jobs if not j.steady and summaries[id(j)]]
    steady_jobs = [j for j in jobs if j.steady and "steady" in (j.result or {})]
    keys = [w.key for w in WORKLOADS
            if any(_headline(w.key)[0] in summaries[id(j)].get(w.key, {}) for j in bench_jobs)]
    multi = len({j.interpreter for j in bench_jobs}) > 1
    colours = plt.get_cmap("tab20").colors
    colour = {(j.contender, j.interpreter): colours[n % len(colours)] for n, j in enumerate(bench_jobs)}

    def label(j: Job) -> str:
        return f"{j.contender} [{j.interpreter}]" if multi else j.contender

    def bars(ax, rows: list[tuple[Job, float]], title: str, unit: str, log: bool, fmt) -> None:
        rows = [(j, v) for j, v in rows if v > 0 or not log]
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
        metric, unit, log, fmt, direction = _headline(key)
        rows = [(j, summaries[id(j)][key][metric]) for j in bench_jobs
                if metric in summaries[id(j)].get(key, {})]
        bars(ax, rows, f"{WORKLOADS_BY_KEY[key].label} ({direction})", unit, log, fmt)
    rows = [(j, j.result["memory"]["maxrss_io"] / MiB) for j in bench_jobs if "memory" in (j.result or {})]
    bars(flat[len(keys)], rows, "peak resident set after the offset workloads", "MiB", False,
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
    fig.tight_layout(rect=(0, 0, 1, 1 - 0.35 / fig.get_figheight()))  # room for the title
    fig.savefig(path, dpi=110)
    plt.close(fig)


def goal_score(row: dict) -> float | None:
    """How far a goal's figure is from its target, as a factor: above 1 met, below 1 missed
    (the measured ratio over the target, or the target over the measured time for a bound)."""
    value = row["measured"]
    if value is None or value <= 0:
        return None
    return value / row["target"] if row["sense"] == ">=" else row["target"] / value


def draw_goals_chart(path: Path, header: dict, goal_rows: dict[str, list[dict]]) -> None:
    """The goals of one run, a panel per interpreter: each goal's figure against its target,
    on one scale (see goal_score), small enough to show beside the README's tables."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    texts = list(dict.fromkeys(r["goal"] for rows in goal_rows.values() for r in rows))
    scores = [s for rows in goal_rows.values() for r in rows if (s := goal_score(r)) is not None]
    fig, axes = plt.subplots(1, len(goal_rows), squeeze=False, sharey=True,
                             figsize=(4.6 * len(goal_rows) + 3.2, 0.34 * len(texts) + 1.3))
    for ax, (interp, rows) in zip(axes[0], goal_rows.items()):
        by_text = {r["goal"]: r for r in rows}
        for y, text in enumerate(texts):
            row = by_text.get(text)
            score = goal_score(row) if row else None
            if score is None:
                ax.text(1, y, "no figure" if row else "not a goal here", va="center", ha="center",
                        fontsize=6, color="grey")
                continue
            colour = "tab:green" if row["status"] == "met" else "tab:red"
            ax.barh(y, score, left=0, color=colour, height=0.6)
            unit = "x" if row["unit"] == "x" else " ms"
            sense = "\u2265" if row["sense"] == ">=" else "\u2264"
            ax.text(score, y, f" {row['measured']:.2f}{unit} (target {sense} {row['target']:g}{unit})",
                    va="center", fontsize=6)
        ax.axvline(1, color="black", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_xlim(min(scores + [0.5]) / 2, max(scores + [2.0]) * 8)  # room for the labels
        ax.set_title(f"Python {interp}", fontsize=8)
        ax.set_xlabel("figure against target (right of the line: met)", fontsize=7)
        ax.tick_params(labelsize=7)
    axes[0][0].set_yticks(range(len(texts)), texts, fontsize=7)
    axes[0][0].invert_yaxis()
    fig.suptitle(f"velostrom's goals, one run: {header['cores']} cores, Linux {header['kernel']}; "
                 f"median of {header['rounds']} rounds", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
