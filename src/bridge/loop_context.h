// LoopContext: what velostrom keeps for one event loop, and the one road by which results of
// operations that could not finish on the calling thread reach that loop's thread. It
// composes the parts of that road, each in its own file, and runs the harvest:
//   - Mailbox (mailbox.h): results whose I/O is over, and the wake-ups of the loop, through
//     the loop's EventFd (event_fd.h), which the loop watches with add_reader;
//   - RingSet (ring_set.h): the loop's io_uring rings, made when first needed, and the choice
//     of where an operation goes (polled ring, batched ring, or the thread pool);
//   - TurnBudget (turn_budget.h): how long results at once may keep the loop from running,
//     with every look into asyncio's private state;
//   - LoopCallbacks (loop_callback.h): the callables the loop calls, one of them the
//     context's lifeline;
//   - the registry of contexts by loop (loop_registry.h).
//
// Pool workers put finished operations in the mailbox and write the eventfd; the kernel writes
// the eventfd for every completion on a ring. The loop then runs `reap` on its own thread,
// which takes the rings' completions and the mailbox and resolves the futures directly: one
// wake-up, no other thread hop. Resolving a future schedules its done callbacks through
// loop.call_soon, Python code in which a signal handler may run and raise: a KeyboardInterrupt
// or SystemExit stops the batch there, the rest goes back to the head of the mailbox with the
// loop woken for it, and the exception leaves the callback the loop called, as asyncio lets it
// out of any callback (other exceptions go to the loop's handler).
// A worker that expects its transfer to be over shortly wakes the loop ahead of the result
// (expect), and reap, finding nothing yet, waits for it a moment (at most 0.5 ms, detached and
// polling), so that the loop's wake-up overlaps the transfer instead of following it. When the
// loop's own thread hands such a transfer to the pool, it need not be woken at all: it looks
// for the result itself once the callbacks of its turn have run (poll_expected), and the
// worker, finding it looking, writes no eventfd.
// A loop whose add_reader cannot be used (or when no eventfd can be made) falls back to
// waking the loop with call_soon_threadsafe, without a ring.
//
// Lifetime: the reader callback the loop holds is the context's lifeline. When the loop is
// closed (its selector drops its readers) or collected, the callback goes, and the context is
// torn down there: the rings are drained (bounded) and closed, finished results are dropped
// and freed, the eventfd is closed, and the registry forgets the loop. Files bound to the loop
// keep a reference to the dead context; their later operations behave as operations for a
// closed loop always have: the I/O runs on the pool and its result, undeliverable, is dropped
// with the loop's "Event loop is closed" error printed.
//
// Guarding: the mailbox's mutex guards the mailbox, its wake-ups, the context's `alive`
// transitions and the eventfd; the ring set's mutex guards its rings. Both are leaves and
// never held together. The registry's mutex is a leaf too; contexts are made without holding
// it. Everything else (the streak, the scheduled flags, the callbacks) is the loop thread's.
// Threads: for_loop and reap on the loop thread (attached); hand_over on any thread that calls
// a file's operation, hand_task_to_pool on the thread that makes a filesystem call; finish on pool workers and harvesting threads, expect on pool workers
// (not attached); teardown wherever the loop lets go of the callback (attached).
#pragma once

#include "base/clock.h"
#include "bridge/loop_callback.h"
#include "bridge/mailbox.h"
#include "op/pending_op.h"
#include "bridge/ring_set.h"
#include "bridge/turn_budget.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

class UringInstance;

class LoopContext : public std::enable_shared_from_this<LoopContext> {
public:
    /// The context of `loop`, made on first use. Attached, on the loop's thread. Throws
    /// std::runtime_error("Failed to get call_soon_threadsafe from loop") for an object that
    /// is not a usable event loop.
    static std::shared_ptr<LoopContext> for_loop(nb::handle loop);

    ~LoopContext();
    LoopContext(const LoopContext &) = delete;
    LoopContext &operator=(const LoopContext &) = delete;

    /// More than one context is alive (any thread): loops may be running in several threads
    /// at once. A hint, read without ordering.
    static bool several_alive() noexcept { return alive_count.load(std::memory_order_relaxed) > 1; }

    /// False once the loop has let go of this context (closed or collected), or after a fork
    /// in the child.
    bool alive() const noexcept { return mailbox_.open(); }

    /// Hands `op` to the loop's ring for `route`, or to the thread pool when the caller asks
    /// for it (a transfer of more than kInlineLimit bytes, a write the file system cannot
    /// take without blocking), this process does not use io_uring, the loop cannot have a
    /// ring, or the context is dead. A polled ring that cannot be made leaves its requests to
    /// the other ring. From here they own op.
    void hand_over(PendingOpPtr op, Route route);

    /// Hands `op`, a record carrying a native task (no file, no ring), to the pool: from here
    /// the pool owns it. On the loop thread, one that should be over shortly is looked for
    /// after this turn's callbacks instead of waking the loop (as a transfer's, see
    /// await_from_pool). Attached.
    void hand_task_to_pool(PendingOpPtr op) noexcept;

    /// A read of this loop looked in the page cache on the calling thread and found its data
    /// there, or not (then it goes on by Route::polled). Any thread: a lost update between
    /// two threads only nudges a running share.
    void note_cache_lookup(bool found) noexcept { rings_.note_cache_lookup(found); }

    /// The I/O of `op` is over, on the thread that finished it: its result goes to the loop.
    void finish(PendingOp *op) noexcept;

    /// A worker expects the I/O it runs to be over at `due_ns` (CLOCK_MONOTONIC, shortly):
    /// wakes the loop now, unless it is awake already, so that its wake-up overlaps the
    /// transfer, and lets reap() wait for the result until then. Any thread, not attached.
    void expect(int64_t due_ns) noexcept;

    /// Delivers every finished result. The loop's thread, attached. `in_turn`: called by the
    /// loop, whose other callbacks then go before any wait for an expected result, and which
    /// is given at most kMaxTaskResultsPerReap results of native tasks per call (the rest wait
    /// in the mailbox, which wakes the loop for them).
    /// False, with the error pending, when a delivery raised KeyboardInterrupt or SystemExit
    /// (see deliver): the results not yet delivered are back in the mailbox and the loop is
    /// woken for them; the caller lets the error through (out of the loop's callback).
    [[nodiscard]] bool reap(bool in_turn = false) noexcept;

    /// The loop has run the callbacks queued before this one: looks for a result the loop
    /// thread expects from the pool (see hand_over), waiting for it if nothing else is queued.
    /// As reap().
    [[nodiscard]] bool poll_expected() noexcept {
        poll_scheduled_ = false;
        return reap(true);
    }

    /// True on the thread that last ran this loop's reader or bound a file to it.
    bool on_loop_thread() const noexcept;

    /// Moves the ring's finished operations to the mailbox (any thread): a close waiting off
    /// the loop thread sees its operations end even while the loop does not run.
    void collect() noexcept;

    /// Waits, detached, until a completion may be waiting or `ms` milliseconds pass.
    void wait_for_signal(int ms) noexcept;

    /// Drains and closes every context's ring, bounded; contexts make a new ring when their
    /// loop next needs one. For cleanup(). Any thread, attached.
    static void stop_all_rings();

    /// Creates the type of the callbacks contexts give their loops. Once, from the module's
    /// execution step: made on first use instead, a thread binding its first loop would wait,
    /// attached, for another one making it.
    static void make_callback_type();

    /// In the child after fork (from the fork handler, no Python): every context is
    /// forgotten, with this process's copies of its ring and eventfd closed.
    static void forget_all_after_fork() noexcept;

    /// The loop has let go of the reader callback (closed, or collected): teardown. Attached.
    void teardown_from_reader() noexcept { teardown(); }

    /// Whether a result that is ready at once should rather reach its caller through the loop.
    /// Results that come back at once let a coroutine run on without ever giving the loop
    /// control (awaiting a done future does not yield); once they have done so for about a
    /// millisecond, they wait for the loop's next turn, so other tasks and timers run. Loop
    /// thread, attached; elsewhere always false.
    bool must_yield(nb::handle loop) noexcept;

    /// How long work may go on without giving the loop control (see TurnBudget).
    static constexpr int64_t kRunNs = TurnBudget::kRunNs;

    /// When work that starts `now` (CLOCK_MONOTONIC ns) without giving the loop control should
    /// give it back: after kRunNs, or when the earliest of the loop's timers falls due if that
    /// comes first, but not within TurnBudget::kMinRunNs. Loop thread, attached.
    int64_t run_deadline_ns(nb::handle loop, int64_t now) noexcept;

    /// Delivers `op`, whose I/O is over, once the loop has run again and then its timers due by
    /// then (from here the mailbox owns it). Loop thread, after must_yield said so.
    void deliver_later(PendingOpPtr op) noexcept;

    /// Results are being held back until the loop runs (deliver_later since end_streak), and
    /// so the next ones will be. False off the loop thread.
    bool holding_back() const noexcept { return on_loop_thread() && deferred_pending_; }

    /// The loop has run since results started coming back at once (see must_yield): the
    /// results held back go out after the timers due by now. As reap() when it delivers them.
    [[nodiscard]] bool end_streak() noexcept;

    /// The loop's timers due at deliver_later() have run: the held-back results go out.
    /// As reap().
    [[nodiscard]] bool deliver_deferred() noexcept {
        deferred_scheduled_ = false;
        return reap(true);
    }

    /// Submits the ring requests queued during the last loop turn. Loop thread.
    void submit_queued() noexcept;

    /// What a callback object of the context does when the loop calls it.
    using Callback = LoopCall;

private:
    LoopContext() noexcept : rings_(mailbox_.completion_signal()) {
        alive_count.fetch_add(1, std::memory_order_relaxed);
    }

    // Contexts made and not yet destroyed; changed by their constructor and destructor only.
    static inline std::atomic<int> alive_count{0};

    void teardown() noexcept;
    /// Puts `op` in the mailbox (or drops it, for a dead context) and counts it out of
    /// `inflight`, if given. `quiet`: without waking the loop, which has been told otherwise.
    void post(PendingOp *op, std::shared_ptr<InflightCount> inflight = nullptr,
              bool quiet = false) noexcept;
    /// After the mailbox answered a post or put_back: wakes a loop that has no eventfd, or
    /// drops the records (`list`, linked by next) a closed mailbox would not take.
    void after_post(Mailbox::Posted posted, PendingOp *list) noexcept;
    /// On the loop thread: makes sure reap() runs once the timers now due have run, and
    /// returns true; false if the loop cannot take the callback.
    bool schedule_deferred() noexcept;
    /// Has the loop call the context's callback `action` (see LoopCallbacks::schedule).
    bool call_from_loop(PyObject *loop, Callback action, bool after_due_timers) noexcept {
        return callbacks_.schedule(loop, action, *this, after_due_timers);
    }
    /// This context's loop, borrowed; null (no error set) when it is gone. Loop thread.
    PyObject *borrowed_loop() noexcept;
    /// Puts `list` (the rest of a batch whose delivery raised; may be null) back at the head
    /// of the mailbox and wakes the loop for it. The pending Python error is kept.
    void put_back(PendingOp *list) noexcept;
    /// The callback of this context's zero-delay timer while it is set (schedule_deferred),
    /// for the turn budget to leave out of the loop's timers; null otherwise.
    PyObject *own_timer_callback() const noexcept {
        return deferred_scheduled_ ? callbacks_.get(Callback::deliver_deferred).ptr() : nullptr;
    }
    /// reap() found nothing: if a result is due shortly (expect, await_from_pool), waits for
    /// it, detached and polling, and returns the mailbox then. `in_turn` (called by the loop):
    /// if other callbacks are queued, has poll_expected() run after them instead of waiting.
    PendingOp *wait_for_expected(bool in_turn) noexcept;
    /// On the loop thread, as `op` goes to the pool: if it should be over shortly, the loop
    /// will look for its result after the callbacks of this turn (poll_expected) rather than
    /// be woken for it.
    void await_from_pool(const PendingOp &op) noexcept;
    /// Makes sure poll_expected() runs at the loop's next turn; false if the loop cannot take
    /// the callback.
    bool schedule_poll(PyObject *loop) noexcept;
    void signal_threadsafe() noexcept;
    void drop_orphan(PendingOp *op) noexcept;
    void forget_after_fork() noexcept;
    /// On the loop thread: makes sure submit_queued() runs at the loop's next turn and
    /// returns true; elsewhere (or if the loop cannot take the callback) false.
    bool schedule_submit() noexcept;

    PyObject *loop_ = nullptr; // identity only (registry key); never dereferenced after teardown
    nb::object loop_ref_;      // weak reference to the loop (a strong one if it takes no weak ones)
    std::atomic<unsigned long> loop_thread_{0};
    nb::object call_soon_threadsafe_; // the fallback without an eventfd only

    Mailbox mailbox_;   // declared before rings_: its eventfd outlives them
    RingSet rings_;
    TurnBudget budget_; // loop thread only
    LoopCallbacks callbacks_;

    // Loop thread only: ring requests wait for submit_queued(), which the loop will call.
    bool submit_scheduled_ = false;
    // Loop thread only: results held back by must_yield wait in the mailbox for end_streak()
    // (deferred_pending_), then for the deliver_deferred callback, which the loop calls after
    // its due timers (deferred_scheduled_).
    bool deferred_pending_ = false;
    bool deferred_scheduled_ = false;
    // Loop thread only: poll_expected() will run at the loop's next turn.
    bool poll_scheduled_ = false;
};

} // namespace velostrom
