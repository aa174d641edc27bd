"""Watching an event loop's responsiveness while a workload runs on it.

Heartbeat: a task that sleeps 1 ms at a time and records how late each wake-up is, the delay a
timer-driven task of the program would see. BusyTurns: times every turn of the loop, less the
time it waits in its selector, so its longest turn is the longest the loop was held up in one
go by callbacks (its own work, or a call that blocked it): the loop's longest stall. Measuring
turns rather than gaps between the turns of a spinning task keeps the loop idle while it waits,
as it is in a real program; a spinning thread is preempted on a busy machine, and its gaps then
measure the machine's load.

Each object belongs to the one event loop (and thread) that runs it; nothing is shared.
BusyTurns wraps the stock asyncio loop's private _run_once and its selector's select on that
loop instance only, and removes both when stopped.
"""

from __future__ import annotations

import asyncio
import contextlib
import time

from .common import HEARTBEAT_PERIOD


class Heartbeat:
    def __init__(self, period: float = HEARTBEAT_PERIOD):
        self.period = period
        self.lateness: list[float] = []  # seconds past each due time

    def start(self) -> None:
        self.task = asyncio.get_running_loop().create_task(self._run())

    async def stop(self) -> None:
        self.task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await self.task

    async def _run(self) -> None:
        clock, period, record = time.perf_counter, self.period, self.lateness.append
        while True:
            due = clock() + period
            await asyncio.sleep(period)
            record(clock() - due)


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
