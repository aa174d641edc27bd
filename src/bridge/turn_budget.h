// TurnBudget: how long results that come back at once may keep a loop's coroutines running
// without giving the loop control, and asyncio_internals, every look this module takes into
// the private state of asyncio's own loop (its ready queue and its timer heap).
//
// One budget per LoopContext, used on its loop thread only (attached); nothing in it is
// shared. asyncio_internals reads the loop's `_ready` and `_scheduled` and its handles'
// `_when` and `_callback`, never writes them, and treats a loop that does not show them (not
// asyncio's own, uvloop say) as one that has none.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velostrom {

namespace asyncio_internals {

/// Whether `loop` has callbacks queued to run (false when it does not show them). Attached.
bool has_ready_callbacks(PyObject *loop) noexcept;

/// When the earliest of the loop's timers falls due (CLOCK_MONOTONIC ns, `now` the current
/// time), leaving out a timer whose callback is `own_callback` (may be null); INT64_MAX when
/// there is none or it cannot be read. `unreadable` is set when the loop does not show its
/// timers at all (then there is no point asking again). Attached, no error left set.
int64_t next_timer_ns(PyObject *loop, int64_t now, PyObject *own_callback, bool &unreadable) noexcept;

} // namespace asyncio_internals

class TurnBudget {
public:
    /// How long work may go on without giving the loop control: results that come back at
    /// once (LoopContext::must_yield), and in Python the read-ahead window's refills and the
    /// lines read from it. Measured with 64 reads in flight: every task that then runs in the
    /// same turn has its next result wait for the loop too, which costs some 20% of such a
    /// stream at 0.5 ms and 10% at 1 ms; timers then run up to about as late as this.
    static constexpr int64_t kRunNs = 750000;
    /// A timer that falls due sooner cuts the run short (the task waiting on it should not
    /// wait for the whole run), but not below this: the loop's turn has a cost of its own.
    static constexpr int64_t kMinRunNs = 100000;

    /// Whether a streak of results at once is running (started, and the loop has not run since).
    bool streaking() const noexcept { return deadline_ns_ != 0; }
    /// A streak starts at `now`: it may run until run_deadline_ns().
    void start_streak(PyObject *loop, int64_t now, PyObject *own_timer_callback) noexcept {
        deadline_ns_ = run_deadline_ns(loop, now, own_timer_callback);
    }
    /// Whether the running streak has had its time.
    bool spent(int64_t now) const noexcept { return now >= deadline_ns_; }
    /// The loop has run: the streak is over.
    void end_streak() noexcept { deadline_ns_ = 0; }

    /// When work that starts `now` without giving the loop control should give it back: after
    /// kRunNs, or when the earliest of the loop's timers (other than the one whose callback
    /// is `own_timer_callback`) falls due if that comes first, but not within kMinRunNs.
    int64_t run_deadline_ns(PyObject *loop, int64_t now, PyObject *own_timer_callback) noexcept;

    /// asyncio_internals::next_timer_ns, not asked again once the loop showed no timers.
    int64_t next_timer_ns(PyObject *loop, int64_t now, PyObject *own_timer_callback) noexcept;

private:
    int64_t deadline_ns_ = 0;        // when the running streak must end; 0: no streak
    bool timers_unreadable_ = false; // the loop does not show its timers
};

} // namespace velostrom
