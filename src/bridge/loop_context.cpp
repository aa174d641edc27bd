// Per-loop contexts: binding, hand-over, the harvest on the loop thread, fairness, teardown and
// fork (see loop_context.h).
#include "bridge/loop_context.h"

#include "base/interpreter.h"
#include "op/result_sink.h"
#include "bridge/loop_registry.h"
#include "base/never_freed.h"
#include "base/python_globals.h"
#include "thread_backend/global_thread_pool.h"
#include "uring_backend/uring_instance.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velostrom {

namespace {

unsigned long current_thread() noexcept { return static_cast<unsigned long>(::pthread_self()); }

// How long reap() may hold the loop waiting for a result a worker said is due shortly
// (expect): until it is due, and a little more, since the due time is an estimate; a result
// due later than kMaxExpectWaitNs from now is not waited for (it wakes the loop when it comes).
// The loop holds its CPU meanwhile, as it would have slept: at most 0.5 ms per wait.
constexpr int64_t kMaxExpectWaitNs = 450000;
constexpr int64_t kExpectSlackNs = 50000;

// At most this many results of native tasks (filesystem calls) are delivered per reap the
// loop calls. Each resumes a coroutine that typically makes its next call at once (a try at
// the call, a hand-over to the pool): some 10 us of the loop's time, all in the loop's next
// turn, so 64 at once held a heartbeat's timer 1-1.5 ms (p99 of a cold stat round 2-3 ms; 0.3
// p50 and 1-1.6 p99 with 8, and no fewer stats per second). The rest go back to the mailbox,
// which wakes the loop for them: a turn later, after the timers due meanwhile.
constexpr unsigned kMaxTaskResultsPerReap = 8;

void report_closed_loop() {
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    PyErr_Print();
}

// Ends an operation's I/O on the thread that finished it: settles its file's append and write
// bookkeeping (the next waiting append and the flushes this write held up go to the pool) and
// lets go of the descriptor. The in-flight count is decremented by the caller through the
// returned reference, at the point its own ordering needs (see InflightCount).
std::shared_ptr<InflightCount> io_finished(PendingOp &op) noexcept {
    std::shared_ptr<InflightCount> inflight = std::move(op.inflight);
    if (op.append && inflight) {
        op.append = false;
        if (PendingOp *next = inflight->end_append())
            GlobalThreadPool::instance().submit(next); // from here the pool owns it
    }
    // The write's data is in the file now: the flushes that waited for it may go.
    if (op.counted_write && inflight) {
        op.counted_write = false;
        if (PendingOp *ready = inflight->end_write(op))
            GlobalThreadPool::instance().submit_all(ready);
    }
    op.descriptor.reset();
    return inflight;
}

// Counts a harvested ring operation out of its file's operations in flight, before its
// references go: releasing them may close its file, and that close must not wait for this
// very operation.
void count_out(PendingOp &op) noexcept {
    if (std::shared_ptr<InflightCount> inflight = io_finished(op))
        inflight->count.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace

void LoopContext::make_callback_type() { loop_callback::make_type(); }

// ---- binding ------------------------------------------------------------------------------

std::shared_ptr<LoopContext> LoopContext::for_loop(nb::handle loop) {
    if (std::shared_ptr<LoopContext> known = loop_registry::last_bound(loop.ptr());
        known && known->alive()) {
        known->loop_thread_.store(current_thread(), std::memory_order_relaxed);
        return known;
    }
    std::shared_ptr<LoopContext> context = loop_registry::find(loop.ptr());
    if (!context || !context->alive()) {
        // Only the loop's own thread binds to a running loop, so no other thread can be
        // making this loop's context meanwhile.
        context.reset(new LoopContext());
        context->loop_ = loop.ptr();
        nb::object call_soon = nb::steal(PyObject_GetAttr(loop.ptr(), globals.name_call_soon_threadsafe));
        if (!call_soon) {
            PyErr_Clear();
            throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
        }
        PyObject *weak = PyWeakref_NewRef(loop.ptr(), nullptr);
        if (!weak)
            PyErr_Clear();
        context->loop_ref_ = weak ? nb::steal(weak) : nb::borrow(loop);

        if (EventFd wake = EventFd::make()) {
            nb::object reader = loop_callback::make_lifeline(context);
            nb::object fd = nb::int_(wake.fd());
            PyObject *added = PyObject_CallMethodObjArgs(loop.ptr(), globals.name_add_reader,
                                                         fd.ptr(), reader.ptr(), nullptr);
            if (added) {
                Py_DECREF(added);
                context->mailbox_.use_event_fd(std::move(wake));
            } else {
                // A loop without readers (or out of descriptors in its selector): wake it
                // through call_soon_threadsafe instead (`wake` is closed on leaving).
                PyErr_Clear();
                loop_callback::cut_lifeline(reader);
            }
        }
        if (!context->mailbox_.wakes_by_event_fd()) {
            context->call_soon_threadsafe_ = std::move(call_soon);
            context->callbacks_.made(Callback::reap, *context);
        }
        loop_registry::add(loop.ptr(), context);
    }
    context->loop_thread_.store(current_thread(), std::memory_order_relaxed);
    loop_registry::remember_bound(loop.ptr(), context);
    return context;
}

bool LoopContext::on_loop_thread() const noexcept {
    return loop_thread_.load(std::memory_order_relaxed) == current_thread();
}

// ---- hand-over and completion -------------------------------------------------------------

void LoopContext::hand_over(PendingOpPtr op, Route route) {
    op->context = shared_from_this();
    op->inflight->count.fetch_add(1, std::memory_order_seq_cst);
    // A flush waits for the file's writes issued before it; the end of the last of them
    // starts it on the pool.
    if (op->kind == OpKind::flush && op->inflight->defer_flush(op))
        return; // from here the file's writes in flight own op
    if (std::shared_ptr<UringInstance> ring = rings_.choose(route, alive())) {
        PendingOp *raw = op.release(); // from here the ring owns op
        // On the loop thread, the requests of one loop turn go to the kernel together, at
        // the start of the next turn: one system call for all of them. A polled ring's
        // thread takes each request as it comes, at no cost to this thread.
        const bool later = !ring->polled() && schedule_submit();
        if (ring->submit(raw, later))
            return;
        op.reset(raw); // the ring takes no more requests: the pool does this one
    }
    await_from_pool(*op);
    GlobalThreadPool::instance().submit(op.release()); // from here the pool owns op
}

void LoopContext::hand_task_to_pool(PendingOpPtr op) noexcept {
    op->context = shared_from_this();
    await_from_pool(*op);
    GlobalThreadPool::instance().submit(op.release()); // from here the pool owns op
}

void LoopContext::finish(PendingOp *op) noexcept { post(op, io_finished(*op)); }

void finish_on_loop(PendingOp *op) noexcept { op->context->finish(op); }

void expect_on_loop(const PendingOp &op, int64_t due_ns) noexcept { op.context->expect(due_ns); }

void LoopContext::post(PendingOp *op, std::shared_ptr<InflightCount> inflight, bool quiet) noexcept {
    std::shared_ptr<LoopContext> self = op->context; // `this` outlives a dropped op
    const Mailbox::Posted posted = mailbox_.post(op, quiet); // from here the mailbox owns op
    // Counted out once the result is in the mailbox (a close that sees zero finds every result
    // ready to deliver), and before anything can release the op's references: dropping them
    // may close its file, and that close must not wait for this very operation.
    if (inflight)
        inflight->count.fetch_sub(1, std::memory_order_seq_cst);
    if (posted == Mailbox::Posted::closed)
        op->next = nullptr; // alone: the mailbox would not take it
    after_post(posted, op);
}

void LoopContext::after_post(Mailbox::Posted posted, PendingOp *list) noexcept {
    if (posted == Mailbox::Posted::wake_loop) {
        signal_threadsafe();
    } else if (posted == Mailbox::Posted::closed) {
        while (list) {
            PendingOp *next = list->next;
            drop_orphan(list);
            list = next;
        }
    }
}

void LoopContext::signal_threadsafe() noexcept {
    AttachScope attached;
    if (!attached)
        return; // the interpreter is going away; nothing will run the loop again
    PyObject *result =
        PyObject_CallOneArg(call_soon_threadsafe_.ptr(), callbacks_.get(Callback::reap).ptr());
    if (result) {
        Py_DECREF(result);
        return;
    }
    // Typically a loop closed while operations were in flight: nothing can deliver these.
    PyErr_Print();
    PendingOp *lost = mailbox_.take();
    while (lost) {
        PendingOp *next = lost->next;
        drop(PendingOpPtr(lost));
        lost = next;
    }
}

void LoopContext::drop_orphan(PendingOp *op) noexcept {
    AttachScope attached;
    if (!attached) {
        abandon(PendingOpPtr(op));
        return;
    }
    if (!drop(PendingOpPtr(op)))
        return; // cancelled or already done: nobody waits for it
    if (mailbox_.first_loss())
        report_closed_loop();
}

void LoopContext::expect(int64_t due_ns) noexcept {
    if (due_ns > monotonic_ns() + kMaxExpectWaitNs)
        return; // too far off to be waited for: the result wakes the loop when it comes
    mailbox_.wake_ahead(due_ns);
}

void LoopContext::await_from_pool(const PendingOp &op) noexcept {
    if (!mailbox_.wakes_by_event_fd() || !alive() || !on_loop_thread())
        return;
    const int64_t ahead = GlobalThreadPool::instance().expected_ns(op);
    if (ahead <= 0 || ahead > kMaxExpectWaitNs || !schedule_poll(borrowed_loop()))
        return;
    // The worker, starting on it while this turn runs on, is then spared the eventfd write,
    // and the loop its wake-up (tens of microseconds each on a virtual machine).
    mailbox_.expect_unwoken(monotonic_ns() + ahead);
}

bool LoopContext::schedule_poll(PyObject *loop) noexcept {
    if (!poll_scheduled_)
        poll_scheduled_ = call_from_loop(loop, Callback::poll, false);
    return poll_scheduled_;
}

PendingOp *LoopContext::wait_for_expected(bool in_turn) noexcept {
    const int64_t due = mailbox_.take_expected_due();
    if (due == 0)
        return nullptr;
    int64_t now = monotonic_ns();
    if (due > now + kMaxExpectWaitNs || due + kExpectSlackNs <= now)
        return nullptr; // not worth holding the loop for: the result wakes it when it comes
    if (rings_.busy())
        return nullptr; // their completions must not wait for this one's
    PyObject *loop = borrowed_loop();
    if (!loop)
        return nullptr;
    // Nor past a timer's due time (the task waiting on it would wait for this result too),
    // nor while the loop has other callbacks to run, when it runs them.
    const int64_t until =
        in_turn && asyncio_internals::has_ready_callbacks(loop)
            ? now
            : std::min(due + kExpectSlackNs, budget_.next_timer_ns(loop, now, own_timer_callback()));
    mailbox_.mark_looking(); // a result posted meanwhile need not wake the loop
    if (until > now) {
        DetachScope detached; // other threads may need to attach meanwhile
        while (!mailbox_.has_mail() && (now = monotonic_ns()) < until)
            cpu_relax();
    }
    if (in_turn && !mailbox_.has_mail() && now < due + kExpectSlackNs && schedule_poll(loop)) {
        // The loop's other work goes first; the result is looked for again after it, still
        // without a wake-up (the mailbox stays marked as looked at).
        mailbox_.keep_expecting(due);
        return nullptr;
    }
    return mailbox_.take(); // and a result from now on wakes the loop
}

bool LoopContext::reap(bool in_turn) noexcept {
    loop_thread_.store(current_thread(), std::memory_order_relaxed);
    mailbox_.clear_signal();
    const std::vector<PendingOp *> harvested = rings_.harvest();
    for (size_t i = 0; i < harvested.size(); ++i) {
        count_out(*harvested[i]);
        if (!deliver(PendingOpPtr(harvested[i]))) {
            // The rest go to the mailbox, as the pool's results do, counted out once there.
            std::vector<std::shared_ptr<InflightCount>> counts;
            PendingOp *rest = nullptr, **tail = &rest;
            for (size_t j = i + 1; j < harvested.size(); ++j) {
                counts.push_back(io_finished(*harvested[j]));
                *tail = harvested[j];
                tail = &harvested[j]->next;
            }
            *tail = nullptr;
            put_back(rest);
            for (const std::shared_ptr<InflightCount> &inflight : counts)
                if (inflight)
                    inflight->count.fetch_sub(1, std::memory_order_seq_cst);
            return false;
        }
    }
    PendingOp *list = mailbox_.take();
    if (!list)
        list = wait_for_expected(in_turn);
    unsigned tasks = 0;
    while (list) {
        PendingOp *next = list->next;
        if (in_turn && list->task && ++tasks > kMaxTaskResultsPerReap) {
            // The rest wait for the loop's next turn (the mailbox wakes it for them): the
            // coroutines resumed by these run in one turn, timers held meanwhile.
            after_post(mailbox_.put_back(list), list);
            return true;
        }
        if (!deliver(PendingOpPtr(list))) {
            put_back(next);
            return false;
        }
        list = next;
    }
    return true;
}

void LoopContext::put_back(PendingOp *list) noexcept {
    // A signal handler has raised in the middle of a batch, and its exception is on its way
    // out of the loop: what is left of the batch must not go with it. It goes back to the head
    // of the mailbox, in order, and the loop is woken for it, so that it is delivered once the
    // loop runs again (or by a close of its file on the loop thread).
    PyObject *error = take_pending_exception(); // set aside while Python is called here
    after_post(mailbox_.put_back(list), list);
    restore_pending_exception(error);
}

void LoopContext::collect() noexcept {
    for (PendingOp *op : rings_.harvest())
        finish(op);
}

void LoopContext::wait_for_signal(int ms) noexcept { mailbox_.wait_for_signal(ms); }

PyObject *LoopContext::borrowed_loop() noexcept {
    // Borrowed: this thread runs the loop, so it is alive.
    PyObject *loop = PyWeakref_Check(loop_ref_.ptr()) ? PyWeakref_GetObject(loop_ref_.ptr())
                                                       : loop_ref_.ptr();
    if (!loop || loop == Py_None) {
        PyErr_Clear();
        return nullptr;
    }
    return loop;
}

bool LoopContext::schedule_submit() noexcept {
    if (!on_loop_thread() || !mailbox_.wakes_by_event_fd())
        return false;
    if (!submit_scheduled_)
        submit_scheduled_ = call_from_loop(borrowed_loop(), Callback::submit, false);
    return submit_scheduled_; // if not, submit at once
}

void LoopContext::submit_queued() noexcept {
    submit_scheduled_ = false;
    rings_.flush_batched();
}

// ---- fairness -----------------------------------------------------------------------------

bool LoopContext::must_yield(nb::handle loop) noexcept {
    if (!on_loop_thread())
        return false;
    const int64_t now = monotonic_ns();
    if (!budget_.streaking()) {
        // A streak starts: a callback tells us when the loop next runs and ends it. A loop that
        // cannot take it is closed: nothing to be fair to.
        if (!call_from_loop(loop.ptr(), Callback::end_streak, false))
            return false;
        budget_.start_streak(loop.ptr(), now, own_timer_callback());
        return false;
    }
    return budget_.spent(now);
}

int64_t LoopContext::run_deadline_ns(nb::handle loop, int64_t now) noexcept {
    return budget_.run_deadline_ns(loop.ptr(), now, own_timer_callback());
}

void LoopContext::deliver_later(PendingOpPtr op) noexcept {
    op->context = shared_from_this();
    op->inflight.reset(); // its I/O is over; nothing counts it
    op->descriptor.reset();
    // Quiet: must_yield has had the loop call end_streak() at its next turn, which sends it on.
    post(op.release(), nullptr, true); // from here the mailbox owns op
    deferred_pending_ = true;
}

bool LoopContext::end_streak() noexcept {
    budget_.end_streak();
    if (!deferred_pending_)
        return true;
    deferred_pending_ = false;
    if (!schedule_deferred())
        return reap(true); // the loop takes no timer: deliver them now
    return true;
}

// Results held back by must_yield come back through a timer of no delay, set at the loop's
// first turn after the streak. The timers that fell due during the streak (a heartbeat's
// sleep, say) have been taken up by then, so their tasks resume before the coroutines that
// held the loop do.
bool LoopContext::schedule_deferred() noexcept {
    if (!deferred_scheduled_)
        deferred_scheduled_ = call_from_loop(borrowed_loop(), Callback::deliver_deferred, true);
    return deferred_scheduled_;
}

// ---- lifetime -----------------------------------------------------------------------------

void LoopContext::teardown() noexcept {
    PendingOp *queued = nullptr;
    if (!mailbox_.close(queued))
        return;
    loop_registry::remove(loop_, this);
    bool lost = false;
    for (std::shared_ptr<UringInstance> &ring : rings_.take(std::numeric_limits<int64_t>::max()))
        for (PendingOp *op : RingSet::drain(std::move(ring))) {
            count_out(*op);
            lost |= drop(PendingOpPtr(op));
        }
    while (queued) {
        PendingOp *next = queued->next;
        lost |= drop(PendingOpPtr(queued));
        queued = next;
    }
    mailbox_.close_event_fd(lost);
    if (lost)
        report_closed_loop();
    loop_ref_.reset();
    call_soon_threadsafe_.reset();
    callbacks_.reset();
}

LoopContext::~LoopContext() {
    alive_count.fetch_sub(1, std::memory_order_relaxed);
    AttachScope attached;
    if (!attached) {
        loop_ref_.release();
        call_soon_threadsafe_.release();
        callbacks_.release();
    }
}

void LoopContext::stop_all_rings() {
    for (std::shared_ptr<LoopContext> &context : loop_registry::live()) {
        // A dead context never makes a ring again.
        const int64_t retry = context->alive() ? 0 : std::numeric_limits<int64_t>::max();
        for (std::shared_ptr<UringInstance> &ring : context->rings_.take(retry))
            for (PendingOp *op : RingSet::drain(std::move(ring)))
                context->finish(op);
    }
}

void LoopContext::forget_after_fork() noexcept {
    // Only this thread exists in the child: the locks may have been held by threads that are
    // gone, so they start afresh; what they guarded is left behind untouched.
    mailbox_.forget_after_fork();
    rings_.forget_after_fork();
}

void LoopContext::forget_all_after_fork() noexcept {
    // The references taken here are kept for good: letting one go could run a context's
    // destructor, which needs the interpreter, before the interpreter has recovered from fork.
    std::vector<std::shared_ptr<LoopContext>> kept = loop_registry::take_all_after_fork();
    for (std::shared_ptr<LoopContext> &context : kept)
        context->forget_after_fork();
    never_free(std::move(kept));
}

} // namespace velostrom
