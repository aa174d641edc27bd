// Per-loop contexts, their registry and the delivery of results on loop threads (see
// loop_context.h).
#include "bridge/loop_context.h"

#include "bridge/interpreter.h"
#include "config/runtime_config.h"
#include "module/python_globals.h"
#include "thread_backend/global_thread_pool.h"
#include "uring_backend/uring_instance.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace velostrom {

namespace {

// How long a loop's teardown (or cleanup()) waits for the requests in its ring before asking
// the kernel to cancel them. Regular files always complete; this only bounds requests that
// cannot finish by themselves, such as a read of a pipe nobody writes to.
constexpr auto kRingDrainGrace = std::chrono::seconds(5);

// After the kernel refused a ring for a loop (descriptor or memory-lock limit, polling not
// permitted), its operations go to the pool, and a new ring is tried no sooner than this.
constexpr int64_t kRingRetryMs = 1000;

// Every live context by loop address. A context is alive only while its loop holds its
// reader (or, in the call_soon_threadsafe fallback, while the context holds the loop), so a
// live entry's address always names its own loop. Replaced, the old one left behind, in a
// forked child.
struct Registry {
    std::mutex mutex;
    std::unordered_map<PyObject *, std::weak_ptr<LoopContext>> contexts;
};
Registry *registry = new Registry();

// The context the calling thread last bound a file to: most binds look no further.
thread_local PyObject *last_loop = nullptr;
thread_local std::weak_ptr<LoopContext> last_context;

unsigned long current_thread() noexcept { return static_cast<unsigned long>(::pthread_self()); }

// How long reap() may hold the loop waiting for a result a worker said is due shortly
// (expect): until it is due, and a little more, since the due time is an estimate; a result
// due later than kMaxExpectWaitNs from now is not waited for (it wakes the loop when it comes).
// The loop holds its CPU meanwhile, as it would have slept: at most 0.5 ms per wait.
constexpr int64_t kMaxExpectWaitNs = 450000;
constexpr int64_t kExpectSlackNs = 50000;

int64_t now_ms() noexcept { return monotonic_ns() / 1000000; }

void report_closed_loop() {
    PyErr_SetString(PyExc_RuntimeError, "Event loop is closed");
    PyErr_Print();
}

} // namespace

// The callable a loop runs when its eventfd is readable: a plain Python object of a type of
// its own (nanobind's function objects are never freed, and the context must learn when the
// loop lets go of it). Holding the context strongly, its deallocation, when the loop closes its
// selector or is collected, tears the context down. The call_soon_threadsafe fallback holds a
// weak reference instead: there the context owns the callable.
//
// The same type serves as the context's other loop callbacks: the one that tells it its loop
// has run (see must_yield) and the one that submits the requests of a loop turn at once.
struct ReaderObject {
    PyObject_HEAD
    std::shared_ptr<LoopContext> *owner; // strong, or null
    std::weak_ptr<LoopContext> *weak;    // weak, or null
    LoopContext::Callback action;
};

namespace {

PyObject *reader_call(PyObject *self, PyObject *, PyObject *) {
    auto *reader = reinterpret_cast<ReaderObject *>(self);
    std::shared_ptr<LoopContext> context;
    if (reader->owner)
        context = *reader->owner;
    else if (reader->weak)
        context = reader->weak->lock();
    bool delivered = true;
    if (context) {
        switch (reader->action) {
        case LoopContext::Callback::reap:
            delivered = context->reap(true);
            break;
        case LoopContext::Callback::end_streak:
            delivered = context->end_streak();
            break;
        case LoopContext::Callback::submit:
            context->submit_queued();
            break;
        case LoopContext::Callback::deliver_deferred:
            delivered = context->deliver_deferred();
            break;
        case LoopContext::Callback::poll:
            delivered = context->poll_expected();
            break;
        }
    }
    if (!delivered)
        return nullptr; // KeyboardInterrupt or SystemExit: asyncio's handle lets it out of the loop
    Py_RETURN_NONE;
}

void reader_dealloc(PyObject *self) {
    auto *reader = reinterpret_cast<ReaderObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    if (reader->owner) {
        std::shared_ptr<LoopContext> context = std::move(*reader->owner);
        delete reader->owner;
        reader->owner = nullptr;
        if (context)
            context->teardown_from_reader();
    }
    delete reader->weak;
    reader->weak = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyTypeObject *reader_type() {
    static PyTypeObject *type = [] {
        PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(&reader_call)},
            {Py_tp_dealloc, reinterpret_cast<void *>(&reader_dealloc)},
            {0, nullptr},
        };
        PyType_Spec reader_type = {"_velostrom._LoopReader", sizeof(ReaderObject), 0,
                                   Py_TPFLAGS_DEFAULT, slots};
        PyObject *made = PyType_FromSpec(&reader_type);
        if (!made)
            throw nb::python_error();
        return reinterpret_cast<PyTypeObject *>(made); // kept for the life of the process
    }();
    return type;
}

} // namespace

void LoopContext::make_callback_type() { reader_type(); }

namespace {

nb::object make_reader(std::shared_ptr<LoopContext> strong, std::weak_ptr<LoopContext> weak,
                       LoopContext::Callback action = LoopContext::Callback::reap) {
    PyTypeObject *type = reader_type();
    PyObject *made = type->tp_alloc(type, 0);
    if (!made)
        throw nb::python_error();
    auto *reader = reinterpret_cast<ReaderObject *>(made);
    reader->owner = nullptr;
    reader->weak = nullptr;
    reader->action = action;
    nb::object object = nb::steal(made);
    if (strong)
        reader->owner = new std::shared_ptr<LoopContext>(std::move(strong));
    else
        reader->weak = new std::weak_ptr<LoopContext>(std::move(weak));
    return object;
}

} // namespace

// ---- binding ------------------------------------------------------------------------------

std::shared_ptr<LoopContext> LoopContext::for_loop(nb::handle loop) {
    if (last_loop == loop.ptr()) {
        if (std::shared_ptr<LoopContext> known = last_context.lock(); known && known->alive()) {
            known->loop_thread_.store(current_thread(), std::memory_order_relaxed);
            return known;
        }
    }
    std::shared_ptr<LoopContext> context;
    {
        ScopedLock guard(registry->mutex);
        if (auto it = registry->contexts.find(loop.ptr()); it != registry->contexts.end())
            context = it->second.lock();
    }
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

        context->event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (context->event_fd_ >= 0) {
            nb::object reader = make_reader(context, {});
            nb::object fd = nb::int_(context->event_fd_);
            PyObject *added = PyObject_CallMethodObjArgs(loop.ptr(), globals.name_add_reader,
                                                         fd.ptr(), reader.ptr(), nullptr);
            if (added) {
                Py_DECREF(added);
            } else {
                // A loop without readers (or out of descriptors in its selector): wake it
                // through call_soon_threadsafe instead.
                PyErr_Clear();
                reinterpret_cast<ReaderObject *>(reader.ptr())->owner->reset();
                ::close(context->event_fd_);
                context->event_fd_ = -1;
            }
        }
        if (context->event_fd_ < 0) {
            context->call_soon_threadsafe_ = std::move(call_soon);
            context->reaper_ = make_reader(nullptr, context);
        }
        ScopedLock guard(registry->mutex);
        registry->contexts[loop.ptr()] = context;
    }
    context->loop_thread_.store(current_thread(), std::memory_order_relaxed);
    last_loop = loop.ptr();
    last_context = context;
    return context;
}

bool LoopContext::on_loop_thread() const noexcept {
    return loop_thread_.load(std::memory_order_relaxed) == current_thread();
}

// ---- hand-over and completion -------------------------------------------------------------

std::array<std::shared_ptr<UringInstance>, kRingKinds> LoopContext::current_rings() {
    ScopedLock guard(ring_mutex_);
    return rings_;
}

std::array<std::shared_ptr<UringInstance>, kRingKinds> LoopContext::take_rings(int64_t retry_ms) {
    std::array<std::shared_ptr<UringInstance>, kRingKinds> taken;
    ScopedLock guard(ring_mutex_);
    taken.swap(rings_);
    ring_retry_ms_.fill(retry_ms);
    return taken;
}

template <typename Done>
void LoopContext::drain_ring(std::shared_ptr<UringInstance> ring, Done done) {
    if (!ring)
        return;
    std::vector<PendingOp *> finished;
    const bool empty = ring->drain(finished, kRingDrainGrace);
    for (PendingOp *op : finished) {
        if (op->to_pool) { // see harvest_rings
            op->to_pool = false;
            op->error = 0;
            op->cancels = 0;
            GlobalThreadPool::instance().submit(op); // from here the pool owns op
        } else {
            done(op);
        }
    }
    if (!empty)
        new std::shared_ptr<UringInstance>(std::move(ring)); // the kernel still writes there
}

std::shared_ptr<UringInstance> LoopContext::ring_for_submit(Route route) {
    ScopedLock guard(ring_mutex_);
    if (route == Route::polled && miss_share_.load(std::memory_order_relaxed) < kMissShareOne / 2)
        route = Route::batched; // see miss_share_
    const size_t kind = static_cast<size_t>(route);
    if (rings_[kind] || event_fd_ < 0 || now_ms() < ring_retry_ms_[kind])
        return rings_[kind];
    const RuntimeConfig &config = RuntimeConfig::instance();
    int error = 0;
    std::unique_ptr<UringInstance> made = UringInstance::create(
        config.get(&ConfigValues::io_uring_queue_depth),
        route == Route::polled || config.get(&ConfigValues::io_uring_sqpoll), event_fd_, error);
    if (!made) {
        ring_retry_ms_[kind] = now_ms() + kRingRetryMs;
        return nullptr;
    }
    rings_[kind] = std::move(made);
    return rings_[kind];
}

void LoopContext::hand_over(PendingOpPtr op, Route route) {
    if (route == Route::polled)
        note_cache_lookup(false);
    op->context = shared_from_this();
    op->inflight->count.fetch_add(1, std::memory_order_seq_cst);
    // A flush waits for the file's writes issued before it; the end of the last of them
    // starts it on the pool.
    if (op->kind == OpKind::flush && op->inflight->defer_flush(op))
        return; // from here the file's writes in flight own op
    // A large transfer is a long copy: done inside the submitting call it would stall the loop,
    // and the kernel's own workers, woken for it, push the loop thread off its CPU. The pool's
    // workers are batch threads that do not, and for such sizes their wake-up costs nothing.
    if (route != Route::pool && alive() && io_uring_usable()) {
        std::shared_ptr<UringInstance> ring = ring_for_submit(route);
        if (!ring && route == Route::polled) // polling refused (or not yet retried)
            ring = ring_for_submit(Route::batched);
        if (ring) {
            PendingOp *raw = op.release(); // from here the ring owns op
            // On the loop thread, the requests of one loop turn go to the kernel together, at
            // the start of the next turn: one system call for all of them. A polled ring's
            // thread takes each request as it comes, at no cost to this thread.
            const bool later = !ring->polled() && schedule_submit();
            if (ring->submit(raw, later))
                return;
            op.reset(raw); // the ring takes no more requests: the pool does this one
        }
    }
    await_from_pool(*op);
    GlobalThreadPool::instance().submit(op.release()); // from here the pool owns op
}

void LoopContext::finish(PendingOp *op) noexcept { post(op, io_finished(*op)); }

void LoopContext::post(PendingOp *op, std::shared_ptr<InflightCount> inflight, bool quiet) noexcept {
    std::shared_ptr<LoopContext> self = op->context; // `this` outlives a dropped op
    bool orphan = false, wake_threadsafe = false;
    {
        ScopedLock guard(mailbox_mutex_);
        if (!alive_.load(std::memory_order_relaxed)) {
            orphan = true;
        } else {
            op->next = nullptr;
            (mailbox_tail_ ? mailbox_tail_->next : mailbox_head_) = op;
            mailbox_tail_ = op;
            has_mail_.store(true, std::memory_order_release);
            if (!signalled_ && !quiet) {
                signalled_ = true;
                if (event_fd_ >= 0) {
                    const uint64_t one = 1;
                    [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
                } else {
                    wake_threadsafe = true;
                }
            }
        }
    }
    // Counted out once the result is in the mailbox (a close that sees zero finds every result
    // ready to deliver), and before anything can release the op's references: dropping them
    // may close its file, and that close must not wait for this very operation.
    if (inflight)
        inflight->count.fetch_sub(1, std::memory_order_seq_cst);
    if (orphan)
        drop_orphan(op);
    else if (wake_threadsafe)
        signal_threadsafe();
}

void LoopContext::signal_threadsafe() noexcept {
    AttachScope attached;
    if (!attached)
        return; // the interpreter is going away; nothing will run the loop again
    PyObject *result = PyObject_CallOneArg(call_soon_threadsafe_.ptr(), reaper_.ptr());
    if (result) {
        Py_DECREF(result);
        return;
    }
    // Typically a loop closed while operations were in flight: nothing can deliver these.
    PyErr_Print();
    PendingOp *lost = take_mailbox();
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
    {
        ScopedLock guard(mailbox_mutex_);
        if (closed_reported_)
            return;
        closed_reported_ = true;
    }
    report_closed_loop();
}

PendingOp *LoopContext::take_mailbox() noexcept {
    ScopedLock guard(mailbox_mutex_);
    PendingOp *list = mailbox_head_;
    mailbox_head_ = mailbox_tail_ = nullptr;
    has_mail_.store(false, std::memory_order_relaxed);
    signalled_ = false; // the next post wakes the loop again
    return list;
}

void LoopContext::expect(int64_t due_ns) noexcept {
    if (due_ns > monotonic_ns() + kMaxExpectWaitNs)
        return; // too far off to be waited for: the result wakes the loop when it comes
    ScopedLock guard(mailbox_mutex_);
    if (signalled_ || event_fd_ < 0 || !alive_.load(std::memory_order_relaxed))
        return; // the loop is awake already, or is not woken this way
    expected_due_ns_.store(due_ns, std::memory_order_relaxed);
    signalled_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
}

void LoopContext::await_from_pool(const PendingOp &op) noexcept {
    if (event_fd_ < 0 || !alive() || !on_loop_thread())
        return;
    const int64_t ahead = GlobalThreadPool::instance().expected_ns(op);
    if (ahead <= 0 || ahead > kMaxExpectWaitNs || !schedule_poll(borrowed_loop()))
        return;
    // The worker, starting on it while this turn runs on, is then spared the eventfd write,
    // and the loop its wake-up (tens of microseconds each on a virtual machine).
    expected_due_ns_.store(monotonic_ns() + ahead, std::memory_order_relaxed);
    ScopedLock guard(mailbox_mutex_);
    signalled_ = true; // the loop looks at the mailbox at its next turn
}

bool LoopContext::schedule_poll(PyObject *loop) noexcept {
    if (!poll_scheduled_)
        poll_scheduled_ = call_from_loop(loop, poller_, Callback::poll, false);
    return poll_scheduled_;
}

bool LoopContext::has_ready_callbacks(PyObject *loop) noexcept {
    nb::object ready = nb::steal(PyObject_GetAttr(loop, globals.name_ready));
    const Py_ssize_t queued = ready ? PyObject_Length(ready.ptr()) : -1;
    if (queued < 0)
        PyErr_Clear(); // not asyncio's own loop: its queue cannot be seen
    return queued > 0;
}

PendingOp *LoopContext::wait_for_expected(bool in_turn) noexcept {
    const int64_t due = expected_due_ns_.exchange(0, std::memory_order_relaxed);
    if (due == 0)
        return nullptr;
    int64_t now = monotonic_ns();
    if (due > now + kMaxExpectWaitNs || due + kExpectSlackNs <= now)
        return nullptr; // not worth holding the loop for: the result wakes it when it comes
    for (const std::shared_ptr<UringInstance> &ring : current_rings())
        if (ring && ring->in_ring() > 0)
            return nullptr; // their completions must not wait for this one's
    PyObject *loop = borrowed_loop();
    if (!loop)
        return nullptr;
    // Nor past a timer's due time (the task waiting on it would wait for this result too),
    // nor while the loop has other callbacks to run, when it runs them.
    const int64_t until = in_turn && has_ready_callbacks(loop)
                              ? now
                              : std::min(due + kExpectSlackNs, next_timer_ns(loop, now));
    {
        // The loop is awake and looking: a result posted meanwhile need not wake it.
        ScopedLock guard(mailbox_mutex_);
        signalled_ = true;
    }
    if (until > now) {
        DetachScope detached; // other threads may need to attach meanwhile
        while (!has_mail_.load(std::memory_order_acquire) && (now = monotonic_ns()) < until)
            cpu_relax();
    }
    if (in_turn && !has_mail_.load(std::memory_order_acquire) && now < due + kExpectSlackNs &&
        schedule_poll(loop)) {
        // The loop's other work goes first; the result is looked for again after it, still
        // without a wake-up (signalled_ stays set).
        expected_due_ns_.store(due, std::memory_order_relaxed);
        return nullptr;
    }
    return take_mailbox(); // and a result from now on wakes the loop
}

bool LoopContext::reap(bool in_turn) noexcept {
    loop_thread_.store(current_thread(), std::memory_order_relaxed);
    if (event_fd_ >= 0) {
        uint64_t signals;
        [[maybe_unused]] ssize_t n = ::read(event_fd_, &signals, sizeof signals);
    }
    const std::vector<PendingOp *> harvested = harvest_rings();
    for (size_t i = 0; i < harvested.size(); ++i) {
        // Counted out before its references go: releasing them may close its file, and that
        // close must not wait for this very operation.
        if (std::shared_ptr<InflightCount> inflight = io_finished(*harvested[i]))
            inflight->count.fetch_sub(1, std::memory_order_seq_cst);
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
    PendingOp *list = take_mailbox();
    if (!list)
        list = wait_for_expected(in_turn);
    while (list) {
        PendingOp *next = list->next;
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
    bool orphan = false, wake_threadsafe = false;
    {
        ScopedLock guard(mailbox_mutex_);
        if (!alive_.load(std::memory_order_relaxed)) {
            orphan = true;
        } else {
            if (list) {
                PendingOp *last = list;
                while (last->next)
                    last = last->next;
                last->next = mailbox_head_;
                mailbox_head_ = list;
                if (!mailbox_tail_)
                    mailbox_tail_ = last;
                has_mail_.store(true, std::memory_order_release);
            }
            // Woken even if a wake-up seems pending: this reap took the eventfd's count, and
            // results posted since (or held back for the loop's next turn) must not wait.
            if (mailbox_head_) {
                signalled_ = true;
                if (event_fd_ >= 0) {
                    const uint64_t one = 1;
                    [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
                } else {
                    wake_threadsafe = true;
                }
            }
        }
    }
    if (orphan) {
        while (list) {
            PendingOp *next = list->next;
            drop_orphan(list);
            list = next;
        }
    } else if (wake_threadsafe) {
        signal_threadsafe();
    }
    restore_pending_exception(error);
}

std::vector<PendingOp *> LoopContext::harvest_rings() {
    std::vector<PendingOp *> finished;
    for (const std::shared_ptr<UringInstance> &ring : current_rings())
        if (ring)
            ring->harvest(finished);
    // Requests the rings gave up on (the kernel could start no worker for them) run on the
    // pool; still counted in flight, they are not finished yet.
    std::erase_if(finished, [](PendingOp *op) {
        if (!op->to_pool)
            return false;
        op->to_pool = false;
        op->error = 0;
        op->cancels = 0;
        GlobalThreadPool::instance().submit(op); // from here the pool owns op
        return true;
    });
    return finished;
}

void LoopContext::collect() noexcept {
    for (PendingOp *op : harvest_rings())
        finish(op);
}

void LoopContext::wait_for_signal(int ms) noexcept {
    DetachScope detached;
    if (event_fd_ >= 0) {
        pollfd waiter{event_fd_, POLLIN, 0};
        ::poll(&waiter, 1, ms);
    } else {
        timespec pause{ms / 1000, (ms % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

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

bool LoopContext::call_from_loop(PyObject *loop, nb::object &callback, Callback action,
                                 bool after_due_timers) noexcept {
    if (!loop)
        return false;
    PyObject *handle;
    try {
        if (!callback)
            callback = make_reader(nullptr, weak_from_this(), action);
    } catch (const nb::python_error &) {
        return false; // the error is held (and dropped) by the exception
    }
    if (after_due_timers) {
        PyObject *args[] = {loop, globals.zero, callback.ptr()};
        handle = PyObject_VectorcallMethod(globals.name_call_later, args, 3, nullptr);
    } else {
        handle = PyObject_CallMethodOneArg(loop, globals.name_call_soon, callback.ptr());
    }
    if (!handle) {
        PyErr_Clear(); // typically a closed loop
        return false;
    }
    Py_DECREF(handle);
    return true;
}

bool LoopContext::schedule_submit() noexcept {
    if (!on_loop_thread() || event_fd_ < 0)
        return false;
    if (!submit_scheduled_)
        submit_scheduled_ = call_from_loop(borrowed_loop(), submitter_, Callback::submit, false);
    return submit_scheduled_; // if not, submit at once
}

void LoopContext::submit_queued() noexcept {
    submit_scheduled_ = false;
    if (std::shared_ptr<UringInstance> ring = current_rings()[static_cast<size_t>(Route::batched)])
        ring->flush();
}

// ---- fairness -----------------------------------------------------------------------------

bool LoopContext::must_yield(nb::handle loop) noexcept {
    if (!on_loop_thread())
        return false;
    const int64_t now = monotonic_ns();
    if (streak_deadline_ns_ == 0) {
        // A streak starts: a callback tells us when the loop next runs and ends it. A loop that
        // cannot take it is closed: nothing to be fair to.
        if (!call_from_loop(loop.ptr(), streak_ender_, Callback::end_streak, false))
            return false;
        streak_deadline_ns_ = run_deadline_ns(loop, now);
        return false;
    }
    return now >= streak_deadline_ns_;
}

int64_t LoopContext::run_deadline_ns(nb::handle loop, int64_t now) noexcept {
    const int64_t timer = next_timer_ns(loop.ptr(), now);
    if (timer < now + kRunNs)
        return std::max(timer, now + kMinRunNs);
    return now + kRunNs;
}

bool LoopContext::is_own_timer(PyObject *handle) noexcept {
    if (!deferred_scheduled_ || !deferred_reaper_)
        return false;
    PyObject *callback = PyObject_GetAttr(handle, globals.name_callback);
    if (!callback)
        PyErr_Clear();
    Py_XDECREF(callback);
    return callback == deferred_reaper_.ptr();
}

int64_t LoopContext::next_timer_ns(PyObject *loop, int64_t now) noexcept {
    constexpr int64_t none = std::numeric_limits<int64_t>::max();
    if (timers_unreadable_)
        return none;
    nb::object ready = nb::steal(PyObject_GetAttr(loop, globals.name_ready));
    nb::object heap = ready ? nb::steal(PyObject_GetAttr(loop, globals.name_scheduled)) : nb::object();
    if (!heap || !PyList_Check(heap.ptr())) {
        // Not asyncio's own loop (uvloop keeps its timers to itself): streaks run their length.
        PyErr_Clear();
        timers_unreadable_ = true;
        return none;
    }
    // A timer that fell due when this turn began waits in the ready queue, behind callbacks
    // queued before it (the task now streaking, say): it is due now.
    nb::object queued = nb::steal(PyObject_GetIter(ready.ptr()));
    if (!queued) {
        PyErr_Clear();
        return none;
    }
    auto *timer_type = reinterpret_cast<PyTypeObject *>(globals.timer_handle_type);
    while (PyObject *handle = PyIter_Next(queued.ptr())) {
        const bool due = PyObject_TypeCheck(handle, timer_type) && !is_own_timer(handle);
        Py_DECREF(handle);
        if (due)
            return now;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return none;
    }
    // The heap's first handle is the earliest; if it is this context's own zero-delay timer,
    // the earliest other one is the first of its two children.
    double when = std::numeric_limits<double>::infinity();
    const Py_ssize_t size = PyList_Size(heap.ptr());
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(size, 3); ++i) {
        nb::object handle = nb::steal(PySequence_GetItem(heap.ptr(), i));
        if (!handle) {
            PyErr_Clear();
            return none;
        }
        if (i == 0 && is_own_timer(handle.ptr()))
            continue;
        nb::object due = nb::steal(PyObject_GetAttr(handle.ptr(), globals.name_when));
        const double value = due ? PyFloat_AsDouble(due.ptr()) : -1.0;
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return none;
        }
        when = std::min(when, value);
        if (i == 0)
            break; // not ours: it is the earliest
    }
    if (when == std::numeric_limits<double>::infinity())
        return none;
    // Due times are on the loop's clock, which need not be this one.
    nb::object clock = nb::steal(PyObject_CallMethodNoArgs(loop, globals.name_time));
    const double loop_now = clock ? PyFloat_AsDouble(clock.ptr()) : -1.0;
    if (loop_now == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return none;
    }
    const double ahead_ns = (when - loop_now) * 1e9;
    if (ahead_ns >= static_cast<double>(none - now))
        return none;
    return now + static_cast<int64_t>(std::max(ahead_ns, 0.0));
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
    streak_deadline_ns_ = 0;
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
        deferred_scheduled_ =
            call_from_loop(borrowed_loop(), deferred_reaper_, Callback::deliver_deferred, true);
    return deferred_scheduled_;
}

// ---- lifetime -----------------------------------------------------------------------------

void LoopContext::teardown() noexcept {
    PendingOp *queued;
    {
        ScopedLock guard(mailbox_mutex_);
        if (!alive_.load(std::memory_order_relaxed))
            return;
        alive_.store(false, std::memory_order_release);
        queued = mailbox_head_;
        mailbox_head_ = mailbox_tail_ = nullptr;
        has_mail_.store(false, std::memory_order_relaxed);
        signalled_ = false;
    }
    {
        ScopedLock guard(registry->mutex);
        auto it = registry->contexts.find(loop_);
        if (it != registry->contexts.end() && it->second.lock().get() == this)
            registry->contexts.erase(it);
    }
    bool lost = false;
    for (std::shared_ptr<UringInstance> &ring : take_rings(std::numeric_limits<int64_t>::max()))
        drain_ring(std::move(ring), [&](PendingOp *op) {
            if (std::shared_ptr<InflightCount> inflight = io_finished(*op))
                inflight->count.fetch_sub(1, std::memory_order_seq_cst);
            lost |= drop(PendingOpPtr(op));
        });
    while (queued) {
        PendingOp *next = queued->next;
        lost |= drop(PendingOpPtr(queued));
        queued = next;
    }
    {
        ScopedLock guard(mailbox_mutex_);
        if (event_fd_ >= 0)
            ::close(event_fd_);
        event_fd_ = -1;
        closed_reported_ |= lost;
    }
    if (lost)
        report_closed_loop();
    loop_ref_.reset();
    call_soon_threadsafe_.reset();
    reaper_.reset();
    streak_ender_.reset();
    submitter_.reset();
    deferred_reaper_.reset();
    poller_.reset();
}

LoopContext::~LoopContext() {
    alive_count.fetch_sub(1, std::memory_order_relaxed);
    AttachScope attached;
    if (!attached) {
        loop_ref_.release();
        call_soon_threadsafe_.release();
        reaper_.release();
        streak_ender_.release();
        submitter_.release();
        deferred_reaper_.release();
        poller_.release();
    }
    if (event_fd_ >= 0)
        ::close(event_fd_);
}

void LoopContext::stop_all_rings() {
    std::vector<std::shared_ptr<LoopContext>> live;
    {
        ScopedLock guard(registry->mutex);
        for (auto &[loop, weak] : registry->contexts)
            if (std::shared_ptr<LoopContext> context = weak.lock())
                live.push_back(std::move(context));
    }
    for (std::shared_ptr<LoopContext> &context : live) {
        // A dead context never makes a ring again.
        const int64_t retry = context->alive() ? 0 : std::numeric_limits<int64_t>::max();
        for (std::shared_ptr<UringInstance> &ring : context->take_rings(retry))
            drain_ring(std::move(ring), [&](PendingOp *op) { context->finish(op); });
    }
}

void LoopContext::forget_after_fork() noexcept {
    // Only this thread exists in the child: the locks may have been held by threads that are
    // gone, so they start afresh; what they guarded is left behind untouched.
    new (&mailbox_mutex_) std::mutex();
    new (&ring_mutex_) std::mutex();
    alive_.store(false, std::memory_order_relaxed);
    mailbox_head_ = mailbox_tail_ = nullptr;
    has_mail_.store(false, std::memory_order_relaxed);
    for (std::shared_ptr<UringInstance> &ring : rings_)
        if (ring) {
            ring->forget_after_fork();
            new std::shared_ptr<UringInstance>(std::move(ring)); // its requests are the parent's
        }
    if (event_fd_ >= 0)
        ::close(event_fd_);
    event_fd_ = -1;
    ring_retry_ms_.fill(std::numeric_limits<int64_t>::max());
}

void LoopContext::forget_all_after_fork() noexcept {
    // Entries change only under the registry mutex, by attached threads, and the fork happened
    // with no attached thread inside such a change, so the table is whole; only its mutex may
    // be held by a thread that no longer exists.
    // The references taken here are kept for good: letting one go could run a context's
    // destructor, which needs the interpreter, before the interpreter has recovered from fork.
    Registry *old = registry;
    auto *kept = new std::vector<std::shared_ptr<LoopContext>>();
    for (auto &[loop, weak] : old->contexts)
        if (std::shared_ptr<LoopContext> context = weak.lock()) {
            context->forget_after_fork();
            kept->push_back(std::move(context));
        }
    registry = new Registry();
    last_loop = nullptr;
    last_context.reset();
}

} // namespace velostrom
