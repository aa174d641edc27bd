"""Watching an event loop's responsiveness while a workload runs on it.

Heartbeat: a task that sleeps 1 ms at a time and records how late each wake-up is, the delay a
timer-driven task of the program would see. Beside each lateness it records the most of it
that the loop can have been held by its own work or a call that blocked it, as far as the
kernel and the interpreter can tell: the lateness less the time the loop's thread waited for
a CPU after the wake-up fell due (its run-queue wait from /proc/thread-self/schedstat, less
the sleep itself) and less the garbage collections in that time (gc.callbacks). What remains
still holds what neither can see, such as the host pausing the virtual CPU.

BusyTurns: times every turn of the loop, less the time it waits in its selector, so its
longest turn is the longest the loop was held up in one go by callbacks (its own work, or a
call that blocked it): the loop's longest stall. Measuring turns rather than gaps between the
turns of a spinning task keeps the loop idle while it waits, as it is in a real program; a
spinning thread is preempted on a busy machine, and its gaps then measure the machine's load.

Each object belongs to the one event loop (and thread) that runs it; nothing is shared but the
record of garbage collections, which the collecting thread appends to under its lock.
BusyTurns wraps the stock asyncio loop's private _run_once and its selector's select on that
loop instance only, and removes both when stopped.
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import threading
import time

from .common import HEARTBEAT_PERIOD


class _Collections:
    """When the interpreter collected garbage (perf_counter spans), from gc.callbacks: every
    thread's tasks stand still meanwhile on the free-threaded interpreter, and the collecting
    thread's on the stock one."""

    def __init__(self):
        self.lock = threading.Lock()
        self.spans: list[tuple[float, float]] = []
        self.started = 0.0
        gc.callbacks.append(self._note)

    def _note(self, phase: str, info: dict) -> None:
        now = time.perf_counter()
        with self.lock:
            if phase == "start":
                self.started = now
            elif self.started:
                self.spans.append((self.started, now))
                self.started = 0.0

    def within(self, begin: float, end: float) -> float:
        """Seconds of collection between begin and end."""
        total = 0.0
        with self.lock:
            for a, b in reversed(self.spans):
                if b <= begin:
                    break
                total += max(0.0, min(b, end) - max(a, begin))
        return total


_collections = _Collections()


def _cpu_wait_clock():
    """(a function giving the calling thread's total run-queue wait in seconds, the time it was
    ready to run but had no CPU; the descriptor it reads, for the caller to close), or None
    where the kernel keeps no such count."""
    try:
        fd = os.open("/proc/thread-self/schedstat", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None

    def waited() -> float:
        return int(os.pread(fd, 128, 0).split()[1]) / 1e9

    try:
        waited()
    except (OSError, IndexError, ValueError):
        os.close(fd)
        return None
    return waited, fd


def held_lateness(lateness: float, cpu_wait: float, before_due: float, collecting: float) -> float:
    """The most of one wake-up's lateness that the loop itself can have held it: of the
    run-queue wait counted over the sleep and the lateness together (cpu_wait), all but the
    before_due seconds of the sleep fell after the due time; collections in the lateness are
    the interpreter's."""
    return max(0.0, lateness - max(0.0, cpu_wait - before_due) - collecting)


class Heartbeat:
    def __init__(self, period: float = HEARTBEAT_PERIOD):
        self.period = period
        self.lateness: list[float] = []  # seconds past each due time
        self.held: list[float] = []  # of each, the most the loop itself held it (see held_lateness)

    def start(self) -> None:
        self.task = asyncio.get_running_loop().create_task(self._run())

    async def stop(self) -> None:
        self.task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self.task

    async def _run(self) -> None:
        clock, period, record = time.perf_counter, self.period, self.lateness.append
        watch = _cpu_wait_clock()  # opened here: the file is this (the loop's) thread's
        waited, fd = watch or (None, -1)
        try:
            while True:
                # In this order the wait counted lies within the sleep and the lateness: read
                # after the due time is set, and before the wake-up is timed.
                due = clock() + period
                before = waited() if waited else 0.0
                await asyncio.sleep(period)
                after = waited() if waited else 0.0
                woke = clock()
                late = woke - due
                record(late)
                if waited:  # without the kernel's count there is no bound to give
                    self.held.append(held_lateness(late, after - before, period,
                                                   _collections.within(due, woke)))
        finally:
            if fd >= 0:
                os.close(fd)


class BusyTurns:
    def __init__(self):
        self.longest = 0.0

    def start(self) -> None:
        loop = asyncio.get_running_loop()
        selector, run_once = loop._selector, loop._run_once
        select, clock = selector.select, time.perf_counter
        waited = [0.0]

        def timed_select(timeout=None):
            began = clock()
            try:
                return select(timeout)
            finally:
                waited[0] += clock() - began

        def timed_run_once():
            waited[0] = 0.0
            began = clock()
            run_once()
            busy = clock() - began - waited[0]
            if busy > self.longest:
                self.longest = busy

        self.loop, self.selector = loop, selector
        selector.select = timed_select
        loop._run_once = timed_run_once

    def stop(self) -> None:
        del self.loop._run_once
        del self.selector.select
