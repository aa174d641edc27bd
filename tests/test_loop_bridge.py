"""Binding files to event loops and delivering completions to the loop thread."""

import asyncio
import bisect
import json
import statistics
import threading
import time

import pytest

import _velostrom
import velostrom
from conftest import (ADDRESS_SANITIZER, FREE_THREADED, THREAD_SANITIZER, failure_of, gather, new_loop,
                      payload, run, run_python)


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the runs of reader callbacks (velostrom's wake-ups) and the wake-ups requested
    from other threads."""

    def __init__(self):
        super().__init__()
        self.threadsafe_calls = 0
        self.reader_runs = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        self.threadsafe_calls += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)

    def add_reader(self, fd, callback, *args):
        def counted(*a):
            self.reader_runs += 1
            return callback(*a)

        return super().add_reader(fd, counted, *args)


CALLS = {
    "read": lambda f: f.read(),
    "write": lambda f: f.write(b"x"),
    "readinto": lambda f: f.readinto(bytearray(4)),
    "seek": lambda f: f.seek(0),
    "tell": lambda f: f.tell(),
    "flush": lambda f: f.flush(),
    "truncate": lambda f: f.truncate(3),
}


@pytest.mark.parametrize("op", sorted(CALLS))
def test_call_outside_a_running_loop(op, make_file):
    path = make_file(b"abcdef")
    f = _velostrom.AsyncFile(path, "r+b")
    with pytest.raises(ValueError) as info:
        CALLS[op](f)
    assert type(info.value) is ValueError
    assert info.value.args == ("No running event loop",)
    assert open(path, "rb").read() == b"abcdef"

    # The failed attempt bound nothing: the first loop that uses the file gets it.
    async def main():
        fut = f.read(3)
        assert fut.get_loop() is asyncio.get_running_loop()
        return await fut

    assert run(main()) == b"abc"
    f._close_impl()


def test_call_outside_a_running_loop_keeps_asyncio_s_error_as_its_cause(make_file):
    f = _velostrom.AsyncFile(make_file(b"abcdef"), "rb")
    with pytest.raises(ValueError, match="No running event loop") as info:
        f.read_at(0, 2)
    # What asyncio.get_running_loop() raised is kept, so the reason can be seen.
    assert type(info.value.__cause__) is RuntimeError
    assert "no running event loop" in str(info.value.__cause__)
    f._close_impl()


def test_file_stays_with_its_first_loop(make_file):
    f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")
    home = new_loop()
    try:
        async def first():
            return await f.read(2)

        assert home.run_until_complete(first()) == b"01"

        async def elsewhere():
            futures = [f.read(3), f.tell(), f.seek(5)]
            assert all(fut.get_loop() is home for fut in futures)
            return futures

        futures = run(elsewhere())
        # The completions went to the first loop, which delivers them when it runs.
        results = home.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 10))
        assert results == [b"234", 5, 5]
    finally:
        home.close()
        f._close_impl()


def test_futures_complete_at_the_call_await_like_asyncio_futures(make_file, cold_file):
    """Results known at the call (a cached read, a seek, an error) come back in a future that
    is already complete; on the free-threaded interpreter, while several loops are alive, it
    is a subclass of asyncio.Future of velostrom's own. Awaited once, twice or through gather
    it gives what an asyncio future gives; an error it holds counts as retrieved once awaited
    (nothing is logged); one of its type made by hand and still pending is waited for as any
    future is. A result that has to wait comes in asyncio's own future."""
    path = make_file(b"0123456789")
    f = _velostrom.AsyncFile(path, "rb")
    cold_path, _ = cold_file()
    cold = _velostrom.AsyncFile(cold_path, "rb")
    other_loop = new_loop()
    elsewhere = _velostrom.AsyncFile(path, "rb")  # bound to another loop, kept alive

    async def first_byte():
        return await elsewhere.read_at(0, 1)

    assert other_loop.run_until_complete(asyncio.wait_for(first_byte(), 10)) == b"0"

    async def main():
        loop = asyncio.get_running_loop()
        read, seek, bad = f.read_at(2, 3), f.seek(4), f.read_at(-1, 1)
        assert (type(read) is not asyncio.Future) == FREE_THREADED
        for fut in (read, seek, bad):
            assert isinstance(fut, asyncio.Future) and fut.done() and fut.get_loop() is loop
        assert repr(read) == "<Future finished result=b'234'>"
        assert await read == b"234" and await read == b"234"
        assert await gather([read, seek]) == [b"234", 4]
        for _ in range(2):
            assert type(await failure_of(bad)) is ValueError

        ready_type = type(read)
        for value in ((1, 2), ValueError("a value"), None):  # each travels as one value
            made = ready_type(loop=loop)
            made.set_result(value)
            assert await made is value
        late = ready_type(loop=loop)
        loop.call_soon(late.set_result, (1, 2))

        async def wait_for_late():
            return await late

        assert await asyncio.wait_for(wait_for_late(), 10) == (1, 2)
        cancelled = ready_type(loop=loop)
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled

        waiting = cold.read_at(0, 1 << 20)
        assert not waiting.done() and type(waiting) is asyncio.Future
        assert len(await asyncio.wait_for(waiting, 10)) == 1 << 20

    try:
        run(main())
    finally:
        f._close_impl()
        cold._close_impl()
        elsewhere._close_impl()
        other_loop.close()


def test_burst_of_completions_wakes_the_loop_once(make_file):
    f = _velostrom.AsyncFile(make_file(b"a"), "r+b")
    g = _velostrom.AsyncFile(make_file(b"b"), "r+b")

    async def main():
        loop = asyncio.get_running_loop()
        await f.tell()
        await g.tell()
        before = loop.reader_runs, loop.threadsafe_calls
        # fsyncs always go off the loop (to the ring or the pool). cleanup() returns once every
        # one of them has finished; the loop has not run since, so one wake-up delivers all.
        futures = [h.flush() for _ in range(100) for h in (f, g)]
        _velostrom.cleanup()
        results = await gather(futures)
        return results, loop.reader_runs - before[0], loop.threadsafe_calls - before[1]

    results, runs, calls = run(main(), loop_factory=CountingLoop)
    assert results == [None] * 200
    assert (runs, calls) == (1, 0)
    f._close_impl()
    g._close_impl()


def test_two_loops_in_two_threads_never_cross(make_file):
    rounds = 150
    contents = [payload(rounds * 1000, seed=i) for i in range(2)]
    files = [_velostrom.AsyncFile(make_file(c), "rb") for c in contents]
    barrier = threading.Barrier(2)
    results = [None, None]
    errors = []

    def worker(i):
        async def main():
            loop = asyncio.get_running_loop()
            barrier.wait(10)
            futures = [files[i].read(1000) for _ in range(rounds)]
            assert all(fut.get_loop() is loop for fut in futures)
            return b"".join(await gather(futures))

        try:
            results[i] = run(main(), loop_factory=CountingLoop)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    assert results == contents
    for f in files:
        f._close_impl()


@pytest.mark.stderr_ok
def test_completion_for_a_closed_loop_is_printed(make_file, capfd):
    f = _velostrom.AsyncFile(make_file(b"abcdef"), "rb")
    loop = new_loop()

    async def bind():
        return await f.read(1)

    assert loop.run_until_complete(bind()) == b"a"
    loop.close()
    # The file is bound for good: its next operation belongs to the closed loop, and its
    # completion cannot be delivered there. cleanup() waits for that completion.
    future = f.read(2)
    assert future.get_loop() is loop
    _velostrom.cleanup()
    err = capfd.readouterr().err
    assert "Event loop is closed" in err
    assert not future.done()
    f._close_impl()


def test_cancelled_operations_are_dropped_quietly(make_file):
    path = make_file(payload(64 * 4096, seed=2))
    f = _velostrom.AsyncFile(path, "r+b")

    async def main():
        await f.tell()
        reads = [f.read(4096) for _ in range(32)]
        writes = [f.write(bytes([i]) * 4096) for i in range(32)]
        for fut in reads[::2] + writes[::2]:
            fut.cancel()
        # Let every completion reach the dispatcher before the loop runs again.
        _velostrom.cleanup()
        survivors = await gather(reads[1::2] + writes[1::2])
        # A later completion on this loop is delivered after all the earlier ones.
        later = _velostrom.AsyncFile(path, "rb")
        first = await later.read(4096)
        later._close_impl()
        return survivors, first

    survivors, first = run(main())
    original = payload(64 * 4096, seed=2)
    assert survivors[:16] == [original[i * 4096:(i + 1) * 4096] for i in range(1, 32, 2)]
    assert survivors[16:] == [4096] * 16
    assert first == original[:4096]
    f._close_impl()
    # Cancelling does not undo the transfer.
    data = open(path, "rb").read()
    assert data[32 * 4096:] == b"".join(bytes([i]) * 4096 for i in range(32))


class NoThreadsafeLoop(asyncio.SelectorEventLoop):
    """A running loop that other threads cannot wake."""

    def __getattribute__(self, name):
        if name == "call_soon_threadsafe":
            raise AttributeError(name)
        return super().__getattribute__(name)


def test_loop_without_call_soon_threadsafe(make_file):
    f = _velostrom.AsyncFile(make_file(b"abcdef"), "rb")

    async def broken():
        fut = f.read(2)  # a loop is running, so the call itself raises nothing
        assert fut.get_loop() is asyncio.get_running_loop()
        try:
            await fut
        except ValueError as exc:
            return exc.args
        pytest.fail("the read should have failed")

    assert run(broken(), loop_factory=NoThreadsafeLoop) == ("No running event loop",)

    # Nothing was bound: a usable loop gets the file, from the start.
    async def fine():
        return await f.read(2)

    assert run(fine()) == b"ab"
    f._close_impl()


def test_binding_failure_keeps_its_cause(make_file):
    f = _velostrom.AsyncFile(make_file(b"abcdef"), "rb")

    async def broken():
        fut = f.read_at(0, 2)  # a loop is running: failed at once, not raised
        assert fut.done()
        return fut.exception()

    error = run(broken(), loop_factory=NoThreadsafeLoop)
    # The message callers rely on, with the real reason chained to it.
    assert type(error) is ValueError
    assert error.args == ("No running event loop",)
    assert type(error.__cause__) is RuntimeError
    assert error.__cause__.args == ("Failed to get call_soon_threadsafe from loop",)
    f._close_impl()


# Under ThreadSanitizer each read takes many times as long: a tenth of them is still plenty.
READS_AT_ONCE = 2_000 if THREAD_SANITIZER else 20_000


def test_results_ready_at_once_still_let_other_tasks_run(make_file):
    # Awaiting a future that is already done does not yield to the loop: a coroutine reading
    # a page-cached file in a loop would starve every other task. Results ready at once wait
    # for the loop's next turn now and then, so the other task gets its turns meanwhile.
    f = _velostrom.AsyncFile(make_file(payload(1 << 20, seed=12)), "rb")

    async def main():
        turns = 0
        running = True

        async def other():
            nonlocal turns
            while running:
                turns += 1
                await asyncio.sleep(0)

        task = asyncio.ensure_future(other())
        await asyncio.sleep(0)
        turns = 0
        for i in range(READS_AT_ONCE):
            await f.read_at((i % 256) * 4096, 4096)
        running = False
        await task
        return turns

    assert run(main()) > 0
    f._close_impl()


class TurnCountingLoop(asyncio.SelectorEventLoop):
    """Counts its turns, so a coroutine can tell whether an await gave the loop control, and
    notes when the current one started."""

    turns = 0
    started = 0.0

    def _run_once(self):
        self.turns += 1
        self.started = time.perf_counter()
        super()._run_once()


# How many items each consumer below goes through: enough for a few hundred heartbeats. Under
# ThreadSanitizer each takes several times as long, so a tenth of them does.
ITEMS = 4_000 if THREAD_SANITIZER else 40_000


async def native_reads(path):
    f = _velostrom.AsyncFile(path, "rb")
    try:
        for i in range(ITEMS):
            yield await f.read_at((i % 256) * 4096, 4096)
    finally:
        f._close_impl()


async def text_lines(path):
    async with velostrom.open(path, "r", encoding="ascii") as f:
        async for line in f:
            yield line


async def text_writes(path):
    async with velostrom.open(path, "w", encoding="ascii") as f:
        for i in range(4 * ITEMS):
            yield await f.write("line %d of a text file being written\n" % i)


@pytest.mark.parametrize("consume", [native_reads, text_lines, text_writes],
                         ids=["read_at", "text_lines", "text_writes"])
def test_timers_due_during_a_run_of_ready_results_go_first(consume, make_file):
    # A coroutine whose results keep coming back at once is made to give the loop control now
    # and then; a timer that fell due meanwhile (a 1 ms heartbeat here) must then run before
    # that coroutine goes on, not after its next run of results.
    lines = b"".join(b"line %d of a page-cached file\n" % i for i in range(4 * ITEMS))
    path = make_file(lines)

    async def main():
        loop = asyncio.get_running_loop()
        # When the turns in which the consumer got control back started (a slow build may take
        # long to finish its item after that), in the order they ran.
        resumed = []
        overtaken = []  # per heartbeat: how often the consumer resumed while it was due
        running = True

        async def heartbeat():
            while running:
                due = time.perf_counter() + 0.001
                await asyncio.sleep(0.001)
                overtaken.append(len(resumed) - bisect.bisect_right(resumed, due))

        task = asyncio.ensure_future(heartbeat())
        try:
            await asyncio.sleep(0)
            items = consume(path).__aiter__()
            while True:
                turn = loop.turns
                try:
                    await items.__anext__()
                except StopAsyncIteration:
                    break
                if loop.turns != turn:
                    resumed.append(loop.started)
            running = False
            await asyncio.wait_for(task, 5)
        finally:
            task.cancel()
        return overtaken

    overtaken = run(main(), timeout=60, loop_factory=TurnCountingLoop)
    assert len(overtaken) >= 5, overtaken
    if not (THREAD_SANITIZER or ADDRESS_SANITIZER):
        # Under the sanitizers every step takes several times as long: a heartbeat is late by
        # more than one of the consumer's turns whatever the order, so only the run is checked.
        assert statistics.median(overtaken) == 0, overtaken


@pytest.mark.parametrize("consume", [native_reads, text_lines], ids=["read_at", "text_lines"])
def test_a_run_of_ready_results_ends_when_a_timer_falls_due(consume, make_file):
    # Results that come back at once (and lines read from memory) make their coroutine give
    # the loop control after a run of about 0.75 ms, or as soon as a timer falls due meanwhile:
    # a 1 ms heartbeat beside such a stream is late by a small part of a run, not by most of
    # it. (A text writer gives way only when a block goes out.)
    path = make_file(b"".join(b"line %d of a page-cached file\n" % i for i in range(4 * ITEMS)))

    async def main():
        lateness = []
        running = True

        async def heartbeat():
            while running:
                due = time.perf_counter() + 0.001
                await asyncio.sleep(0.001)
                lateness.append(time.perf_counter() - due)

        task = asyncio.ensure_future(heartbeat())
        try:
            await asyncio.sleep(0)
            stop = time.perf_counter() + 0.5
            items = consume(path)
            try:
                async for _ in items:
                    if time.perf_counter() >= stop:
                        break
            finally:
                await items.aclose()
            running = False
            await asyncio.wait_for(task, 5)
        finally:
            task.cancel()
        return lateness

    lateness = run(main(), timeout=60)
    assert len(lateness) >= 20, lateness
    if not (THREAD_SANITIZER or ADDRESS_SANITIZER):
        # Timing under the sanitizers says nothing: only the run is checked there.
        assert statistics.median(lateness) < 0.0004, sorted(lateness)


async def busy_task(stop):
    while not stop.is_set():
        await asyncio.sleep(0)


async def heartbeat_task(stop):
    while not stop.is_set():
        await asyncio.sleep(0.001)


@pytest.mark.parametrize("background", [None, busy_task, heartbeat_task],
                         ids=["idle", "busy", "heartbeat"])
def test_pool_results_reach_a_loop_that_looks_for_them_itself(background, make_file):
    # A transfer the loop's own thread hands to the pool, due shortly, is looked for by the
    # loop once its other callbacks have run, instead of waking it: with tasks that keep it
    # busy, or timers falling due, every result must still arrive, in order, on disk.
    block = (1 << 20) + 4096  # more than a non-blocking try takes: always the pool
    path = make_file(b"")
    f = _velostrom.AsyncFile(path, "r+b")
    count = 24

    async def main():
        stop = asyncio.Event()
        other = asyncio.ensure_future(background(stop)) if background else None
        for i in range(count):
            assert await asyncio.wait_for(f.write_at(i * block, payload(block, seed=i)), 10) == block
        stop.set()
        if other:
            await asyncio.wait_for(other, 10)
        assert await asyncio.wait_for(f.read_at(0, 3 * block), 10) == b"".join(
            payload(block, seed=i) for i in range(3))

    run(main(), timeout=60)
    f._close_impl()
    with open(path, "rb") as disk:
        for i in range(count):
            assert disk.read(block) == payload(block, seed=i)


INTERRUPTED_DELIVERY = r"""
import asyncio, json, signal, sys, _velostrom

path, how, where, hit, batch = sys.argv[1:6]
# Python's own handler, also where the run was started with SIGINT ignored (a background job
# of a shell without job control), which the child would inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
data = open(path, "rb").read()
SIZE = (1 << 20) + 1  # more than a non-blocking try takes: the pool, then the loop's reap
N = 16

def noop(fut):
    pass

class InterruptingLoop(asyncio.SelectorEventLoop):
    # The k-th scheduling of a done callback of the batch raises, as a signal handler that
    # raises does when its signal lands there: in the waiter's own scheduling (whose callback
    # is then lost, as it is for any asyncio callback) or in that of a second callback.
    targets = ()
    countdown = 0

    def call_soon(self, callback, *args, **kwargs):
        if args and any(args[0] is t for t in self.targets) and (callback is noop) == (hit == "extra"):
            self.countdown -= 1
            if self.countdown == 0:
                self.raised_for = args[0]
                if how == "SIGINT":
                    signal.raise_signal(signal.SIGINT)  # Python's handler raises KeyboardInterrupt
                elif how == "SystemExit":
                    raise SystemExit(3)
                else:
                    raise RuntimeError("raised in delivery")
        return super().call_soon(callback, *args, **kwargs)

errors = []
loop = InterruptingLoop()
loop.set_exception_handler(lambda loop, context: errors.append(context))
f = _velostrom.AsyncFile(path, "r+b")

futures = []

def start():
    # From a plain callback, stopping the loop at once: no result can be delivered before the
    # callbacks below are in place.
    if batch == "ring":
        futures.extend(f.flush() for i in range(N))  # each to the loop's ring, if it has one
    else:
        futures.extend(f.read_at(i * 4096, SIZE) for i in range(N))
        futures.extend([f.flush(), f.flush()])
    loop.stop()

loop.call_soon(start)
loop.run_forever()
gathered = asyncio.gather(*futures)
for fut in futures:
    fut.add_done_callback(noop)
loop.targets = futures
loop.countdown = N // 2
if batch == "mailbox":
    _velostrom.cleanup()  # every operation is over: the loop delivers them as one batch

async def close_on_the_loop():
    await f.close()  # on the loop thread, close delivers the file's results itself

try:
    if where == "close":
        loop.run_until_complete(close_on_the_loop())
    else:
        loop.run_until_complete(gathered)
    came_out = None
except BaseException as exc:
    came_out = type(exc).__name__
loop.targets = ()
# Whatever came out, every operation of the batch is delivered, or is delivered when the loop
# runs again.
loop.run_until_complete(asyncio.wait(futures, timeout=20))
expected = [None] * N if batch == "ring" else [data[i * 4096:i * 4096 + SIZE] for i in range(N)] + [None, None]
print(json.dumps({
    "came_out": came_out,
    "all_done": all(fut.done() for fut in futures),
    "right": [fut.result() for fut in futures] == expected if all(fut.done() for fut in futures) else False,
    "handled": [(type(c.get("exception")).__name__, c.get("future") is loop.raised_for)
                for c in errors],
}))
f._close_impl()
del f  # now, not during the interpreter's exit, which nanobind would report as a leak
loop.close()
"""


@pytest.mark.parametrize("batch", ["mailbox", "ring"])
@pytest.mark.parametrize("where", ["loop", "close"])
@pytest.mark.parametrize("how, hit", [("SIGINT", "waiter"), ("SIGINT", "extra"),
                                      ("SystemExit", "waiter"), ("RuntimeError", "extra")])
def test_exception_raised_while_results_are_delivered(how, hit, where, batch, make_file):
    # A signal handler may run (and raise) inside the loop.call_soon by which a future that
    # velostrom resolves schedules its done callbacks. KeyboardInterrupt and SystemExit must
    # come out of run_until_complete, as from any asyncio callback, with the rest of the batch
    # left for the loop's next run; any other exception goes to the loop's exception handler
    # and the batch goes on. Swallowed, a lost waiter hangs the loop for ever. The batch is
    # either results waiting in the mailbox or, with io_uring, flushes taken from the ring.
    path = make_file(payload(2 << 20, seed=26))
    child = run_python(INTERRUPTED_DELIVERY.replace("sys.argv[1:6]", repr([path, how, where, hit, batch])),
                       timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    report = json.loads(child.stdout.strip().splitlines()[-1])
    if how == "RuntimeError":
        assert report["came_out"] is None
        assert report["handled"] == [["RuntimeError", True]]
    else:
        assert report["came_out"] == {"SIGINT": "KeyboardInterrupt"}.get(how, how)
        assert report["handled"] == []
    assert report["all_done"] and report["right"]
