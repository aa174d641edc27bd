// Rings, their completion threads and the ring registry (see uring_instance.h).
#include "uring_backend/uring_instance.h"

#include "backend/io_backend.h"
#include "bridge/interpreter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace velostrom {

namespace {

// User data of the two kinds of requests that are not operations. PendingOp addresses are
// aligned, so they are never 0 or 1.
constexpr uint64_t kWakeupTag = 0;
constexpr uint64_t kCancelTag = 1;

// How long a stopping ring waits for its requests before cancelling what the kernel still
// holds. Regular files always complete; this only bounds a write stuck on, say, a full pipe.
constexpr auto kStopGrace = std::chrono::seconds(5);

// Bounded spinning before the completion thread sleeps in the kernel.
//
// A completion thread that has just delivered results is likely to see the next completion
// within microseconds: the coroutine it resumed issues its next read, which the kernel often
// completes during the submission itself. Looking for it for a short while costs far less
// than being woken up from sleep, and lets the result reach the loop before the loop itself
// goes to sleep. At most half the cores spin at once, so spinning threads never crowd out the
// loops they serve. (The worker pool does not spin: its workers share one queue lock, and
// spinning on it cost more than it saved.) Lock-free.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Spins until `ready()` is true (returns true) or kSpinBeforeSleep has passed or no spinning
// slot is free (returns false).
template <class Ready> bool spin_until(Ready &&ready) {
    static std::atomic<int> spinning{0};
    static const int limit = static_cast<int>(std::max(std::thread::hardware_concurrency() / 2, 1u));
    int held = spinning.load(std::memory_order_relaxed);
    do {
        if (held >= limit)
            return false;
    } while (!spinning.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    struct Release {
        ~Release() { spinning.fetch_sub(1, std::memory_order_relaxed); }
    } release;

    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

uint64_t request_length(const PendingOp &op) {
    return op.kind == OpKind::flush ? 0 : std::min(op.size - op.done, kMaxSingleTransfer);
}

void release_loop(PyObject *&loop) {
    if (!loop)
        return;
    // At process exit, once the interpreter is shutting down, it can only be left behind.
    if (AttachScope attached; attached)
        Py_DECREF(loop);
    loop = nullptr;
}

} // namespace

bool probe_io_uring() {
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) < 0)
        return false;
    io_uring_queue_exit(&ring);
    return true;
}

// ---- one ring -----------------------------------------------------------------------------

bool UringInstance::set_up() {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0)
        return false;
    if (io_uring_queue_init(queue_depth_, &ring_, sqpoll_ ? IORING_SETUP_SQPOLL : 0) < 0) {
        ::close(event_fd_);
        event_fd_ = -1;
        return false;
    }
    ring_ready_ = true;
    bool armed;
    {
        ScopedLock guard(submit_mutex_);
        armed = arm_wakeup_locked();
    }
    if (!armed) {
        io_uring_queue_exit(&ring_);
        ring_ready_ = false;
        ::close(event_fd_);
        event_fd_ = -1;
    }
    return armed;
}

UringInstance::~UringInstance() {
    stop();
    if (ring_ready_)
        io_uring_queue_exit(&ring_);
    if (event_fd_ >= 0)
        ::close(event_fd_);
}

bool UringInstance::arm_wakeup_locked() {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (!sqe)
        return false;
    io_uring_prep_poll_add(sqe, event_fd_, POLLIN);
    sqe->user_data = kWakeupTag;
    return io_uring_submit(&ring_) >= 0;
}

bool UringInstance::queue_request_locked(PendingOp *op) {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (!sqe) {
        // With SQPOLL the kernel may not have taken earlier entries yet: push and look again.
        io_uring_submit(&ring_);
        sqe = io_uring_get_sqe(&ring_);
        if (!sqe)
            return false;
    }
    const int fd = op->descriptor->fd;
    const unsigned length = static_cast<unsigned>(request_length(*op));
    const uint64_t offset = op->offset + op->done;
    switch (op->kind) {
    case OpKind::read:
        io_uring_prep_read(sqe, fd, op->data() + op->done, length, offset);
        break;
    case OpKind::write:
        io_uring_prep_write(sqe, fd, op->data() + op->done, length, offset);
        break;
    case OpKind::flush:
        io_uring_prep_fsync(sqe, fd, 0);
        break;
    }
    sqe->user_data = reinterpret_cast<uintptr_t>(op);
    return true;
}

UringInstance::Submit UringInstance::submit(PendingOp *op) {
    ScopedLock guard(submit_mutex_);
    if (!accepting_)
        return Submit::stopped;
    if (!queue_request_locked(op))
        return Submit::full;
    in_ring_.fetch_add(1, std::memory_order_seq_cst);
    // From here the ring owns op. A failed enter leaves the entry queued; the completion
    // thread pushes queued entries after every batch.
    io_uring_submit(&ring_);
    return Submit::submitted;
}

void UringInstance::start_completion_thread() {
    ScopedLock guard(start_mutex_);
    if (thread_started_.exchange(true))
        return;
    try {
        thread_ = std::thread(&UringInstance::completion_loop, this);
    } catch (...) {
        thread_started_.store(false); // let a later binding try again
        throw;
    }
    ScopedLock submit_guard(submit_mutex_);
    accepting_ = !stopping_.load();
}

void UringInstance::stop() {
    {
        ScopedLock guard(submit_mutex_);
        accepting_ = false;
    }
    running_.store(false, std::memory_order_release);
    stopping_.store(true, std::memory_order_seq_cst);
    if (event_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
    }
    std::thread thread;
    {
        ScopedLock guard(start_mutex_);
        thread.swap(thread_);
    }
    if (thread.joinable()) {
        DetachScope detached; // its last completions attach to deliver
        thread.join();
    }
}

void UringInstance::handle_completion(const io_uring_cqe &cqe) {
    if (cqe.user_data == kWakeupTag) {
        if (!stopping_.load()) {
            ScopedLock guard(submit_mutex_);
            arm_wakeup_locked();
        }
        return;
    }
    if (cqe.user_data == kCancelTag)
        return;

    auto *op = reinterpret_cast<PendingOp *>(static_cast<uintptr_t>(cqe.user_data));
    if (cqe.res < 0) {
        in_ring_.fetch_sub(1, std::memory_order_seq_cst);
        if (op->done > 0)
            complete_op(op, static_cast<int64_t>(op->done)); // report the bytes that moved
        else
            fail_op(op, -cqe.res);
        return;
    }
    const uint64_t requested = request_length(*op);
    op->done += static_cast<uint64_t>(cqe.res);
    if (op->kind != OpKind::flush && static_cast<uint64_t>(cqe.res) == requested &&
        op->done < op->size) {
        // A transfer longer than one request moves: carry on where this one ended.
        ScopedLock guard(submit_mutex_);
        if (queue_request_locked(op)) {
            io_uring_submit(&ring_);
            return;
        }
    }
    in_ring_.fetch_sub(1, std::memory_order_seq_cst);
    complete_op(op, static_cast<int64_t>(op->done));
}

int UringInstance::wait_for_completion(io_uring_cqe **cqe, bool busy) {
    if (busy && spin_until([&] { return stopping_.load(std::memory_order_relaxed) ||
                                        (io_uring_peek_cqe(&ring_, cqe) == 0 && *cqe); })) {
        if (*cqe)
            return 0;
    }
    return io_uring_wait_cqe(&ring_, cqe);
}

void UringInstance::completion_loop() {
    NativeThreadScope native;
    std::optional<std::chrono::steady_clock::time_point> stop_seen;
    bool cancel_sent = false;
    bool busy = false; // the last batch completed operations
    for (;;) {
        const bool stopping = stopping_.load(std::memory_order_seq_cst);
        if (stopping && in_ring_.load() == 0)
            return;
        io_uring_cqe *cqe = nullptr;
        int rc;
        if (stopping) {
            // Deliver what is still in the ring, but do not wait for ever on a request that
            // cannot finish by itself.
            if (!stop_seen)
                stop_seen = std::chrono::steady_clock::now();
            if (!cancel_sent && std::chrono::steady_clock::now() - *stop_seen > kStopGrace) {
                ScopedLock guard(submit_mutex_);
                if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
                    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                    sqe->user_data = kCancelTag;
                    io_uring_submit(&ring_);
                    cancel_sent = true;
                }
            }
            __kernel_timespec timeout{0, 100 * 1000 * 1000};
            rc = io_uring_wait_cqe_timeout(&ring_, &cqe, &timeout);
        } else {
            rc = wait_for_completion(&cqe, busy);
        }
        if (rc < 0) {
            if (rc == -EINTR || rc == -EAGAIN || rc == -EEXIST || rc == -ETIME || rc == -EBUSY)
                continue;
            // An unexpected wait failure: take no new requests (the registry gives the loop a
            // new ring), but keep delivering those already in this one.
            running_.store(false, std::memory_order_release);
            {
                ScopedLock guard(submit_mutex_);
                accepting_ = false;
            }
            if (in_ring_.load() == 0)
                return;
            ::usleep(1000);
            continue;
        }

        AttachScope attached; // one attach for the whole batch (completions nest inside it)
        unsigned head, seen = 0;
        busy = false;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            busy |= cqe->user_data > kCancelTag;
            handle_completion(*cqe);
        }
        io_uring_cq_advance(&ring_, seen);
        {
            ScopedLock guard(submit_mutex_);
            if (io_uring_sq_ready(&ring_) > 0)
                io_uring_submit(&ring_);
        }
    }
}

// ---- the registry -------------------------------------------------------------------------

UringRegistry &UringRegistry::instance() {
    static UringRegistry registry; // torn down at process exit
    return registry;
}

UringRegistry::~UringRegistry() { shutdown_all(); }

std::shared_ptr<UringInstance> UringRegistry::acquire_ring(nb::handle loop, unsigned queue_depth,
                                                           bool sqpoll) {
    ScopedLock guard(mutex_);
    if (auto it = rings_.find(loop.ptr()); it != rings_.end()) {
        if (it->second->running())
            return it->second;
        release_loop(it->second->loop_); // a ring whose completion thread failed
        rings_.erase(it);
    }
    std::shared_ptr<UringInstance> ring(new UringInstance(queue_depth, sqpoll));
    ring->loop_ = Py_NewRef(loop.ptr());
    if (!ring->set_up()) {
        release_loop(ring->loop_);
        return nullptr;
    }
    rings_.emplace(loop.ptr(), ring);
    return ring;
}

void UringRegistry::shutdown_all() {
    ScopedLock guard(mutex_);
    for (auto &[loop, ring] : rings_) {
        std::shared_ptr<UringInstance> keep = ring;
        keep->stop();
        release_loop(keep->loop_);
    }
    rings_.clear(); // rings no backend holds any more are destroyed here
}

} // namespace velostrom
