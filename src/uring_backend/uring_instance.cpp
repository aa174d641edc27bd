// One io_uring ring of an event loop: setup, submission, harvest and draining (see
// uring_instance.h).
#include "uring_backend/uring_instance.h"

#include "base/interpreter.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velostrom {

// A request's record is handed to the kernel with the request and comes back with its
// completion: a hand-over between threads that ThreadSanitizer cannot see, so it is told.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define HANDED_TO_KERNEL(op) __tsan_release(op)
#define BACK_FROM_KERNEL(op) __tsan_acquire(op)
#else
#define HANDED_TO_KERNEL(op) ((void)0)
#define BACK_FROM_KERNEL(op) ((void)0)
#endif

namespace {

// User data of the cancel request sent by drain(). Operation addresses are aligned, so never 1.
constexpr uint64_t kCancelTag = 1;

// A request the kernel cancels this many times in a row, unasked, goes to the pool instead.
constexpr uint8_t kCancelsBeforePool = 3;

// How long drain() waits after asking the kernel to cancel what is left.
constexpr auto kCancelGrace = std::chrono::milliseconds(1000);

uint64_t request_length(const PendingOp &op) {
    return op.kind == OpKind::flush ? 0 : std::min(op.size - op.done, kMaxSingleTransfer);
}

// Refusals that will not pass while this process lives.
bool final_refusal(int error) {
    return error == ENOSYS || error == EPERM || error == EACCES || error == EINVAL ||
           error == EOPNOTSUPP;
}

} // namespace

bool io_uring_usable() {
    // 1: usable, -1: refused for good, 0: not known yet, or refused for a reason that may pass
    // (then asked again next time: a refused setup costs one quick system call).
    static std::atomic<int> verdict{0};
    const int known = verdict.load(std::memory_order_acquire);
    if (known != 0)
        return known > 0;
    io_uring ring;
    const int rc = io_uring_queue_init(8, &ring, 0);
    if (rc == 0) {
        io_uring_queue_exit(&ring);
        verdict.store(1, std::memory_order_release);
        return true;
    }
    if (final_refusal(-rc))
        verdict.store(-1, std::memory_order_release);
    return false;
}

std::unique_ptr<UringInstance> UringInstance::create(unsigned queue_depth, bool sqpoll,
                                                     int event_fd, int &error) {
    std::unique_ptr<UringInstance> ring(new UringInstance());
    ring->event_fd_ = ::fcntl(event_fd, F_DUPFD_CLOEXEC, 0);
    if (ring->event_fd_ < 0) {
        error = errno;
        return nullptr;
    }
    ring->sqpoll_ = sqpoll;
    io_uring_params params{};
    if (sqpoll) {
        params.flags = IORING_SETUP_SQPOLL;
        params.sq_thread_idle = kPollIdleMs;
    }
    int rc = io_uring_queue_init_params(queue_depth, &ring->ring_, &params);
    if (rc < 0) {
        error = -rc;
        return nullptr;
    }
    ring->ring_ready_ = true;
    rc = io_uring_register_eventfd(&ring->ring_, ring->event_fd_);
    if (rc < 0) {
        error = -rc;
        return nullptr; // the destructor exits the ring
    }
    return ring;
}

UringInstance::~UringInstance() {
    if (ring_ready_)
        io_uring_queue_exit(&ring_);
    if (event_fd_ >= 0)
        ::close(event_fd_);
}

void UringInstance::forget_after_fork() noexcept {
    // The parent's requests live on in the parent; this copy of the ring must never be used.
    if (ring_ready_)
        io_uring_queue_exit(&ring_);
    ring_ready_ = false;
    accepting_ = false;
    if (event_fd_ >= 0)
        ::close(event_fd_);
    event_fd_ = -1;
}

void UringInstance::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event_fd_, &one, sizeof one);
}

bool UringInstance::queue_locked(PendingOp *op) {
    io_uring_sqe *sqe = io_uring_get_sqe(&ring_);
    if (!sqe)
        return false;
    const int fd = op->descriptor->fd;
    const unsigned length = static_cast<unsigned>(request_length(*op));
    const uint64_t offset = op->offset + op->done;
    switch (op->kind) {
    case OpKind::read:
        io_uring_prep_read(sqe, fd, op->data + op->done, length, offset);
        break;
    case OpKind::write:
        io_uring_prep_write(sqe, fd, op->data + op->done, length, offset);
        break;
    case OpKind::flush:
        io_uring_prep_fsync(sqe, fd, 0);
        break;
    }
    io_uring_sqe_set_data(sqe, op);
    HANDED_TO_KERNEL(op);
    return true;
}

void UringInstance::submit_locked() {
    for (int rounds = 0; io_uring_sq_ready(&ring_) > 0 && rounds < 64; ++rounds) {
        const int rc = io_uring_submit(&ring_);
        if (rc > 0)
            continue; // the kernel may stop early (a request it failed at once): go on
        if (rc == 0 || rc == -EINTR)
            continue;
        if (rc == -EAGAIN || rc == -EBUSY) {
            // Out of kernel resources, or completions must be taken first: the requests stay
            // queued and go out at the next harvest, which this wake-up brings about.
            wake();
            return;
        }
        fail_unconsumed_locked(-rc);
        return;
    }
}

void UringInstance::fail_unconsumed_locked(int error) {
    // The kernel cannot take requests any more: those it has not consumed fail, each with
    // its own future, and the ring takes nothing new (files of this loop go to the pool).
    broken_ = true;
    accepting_ = false;
    io_uring_sq *sq = &ring_.sq;
    const unsigned head = __atomic_load_n(sq->khead, __ATOMIC_ACQUIRE);
    for (unsigned i = head; i != sq->sqe_tail; ++i) {
        io_uring_sqe *sqe = &sq->sqes[i & *sq->kring_mask];
        auto *op = reinterpret_cast<PendingOp *>(static_cast<uintptr_t>(sqe->user_data));
        if (!op || reinterpret_cast<uintptr_t>(op) == kCancelTag)
            continue;
        op->error = error;
        failed_.push_back(op);
    }
    __atomic_store_n(sq->ktail, head, __ATOMIC_RELEASE);
    sq->sqe_head = sq->sqe_tail = head;
    for (PendingOp *op = backlog_head_; op;) {
        PendingOp *next = op->next;
        op->next = nullptr;
        op->error = error;
        failed_.push_back(op);
        op = next;
    }
    backlog_head_ = backlog_tail_ = nullptr;
    wake();
}

void UringInstance::push_locked() {
    while (backlog_head_) {
        if (!queue_locked(backlog_head_)) {
            // Make room: with polling the kernel thread may not have taken earlier entries.
            submit_locked();
            if (broken_ || !queue_locked(backlog_head_))
                break;
        }
        PendingOp *next = backlog_head_->next;
        backlog_head_->next = nullptr;
        backlog_head_ = next;
        if (!next)
            backlog_tail_ = nullptr;
    }
    submit_locked();
}

bool UringInstance::submit(PendingOp *op, bool later) {
    ScopedLock guard(sq_mutex_);
    if (!accepting_)
        return false;
    in_ring_.fetch_add(1, std::memory_order_acq_rel);
    // From here the ring owns op.
    if (backlog_head_ || !queue_locked(op)) {
        op->next = nullptr;
        (backlog_tail_ ? backlog_tail_->next : backlog_head_) = op;
        backlog_tail_ = op;
    }
    if (!later)
        push_locked();
    return true;
}

void UringInstance::flush() {
    ScopedLock guard(sq_mutex_);
    if (!broken_)
        push_locked();
}

void UringInstance::harvest(std::vector<PendingOp *> &out) {
    ScopedLock guard(cq_mutex_);
    std::vector<PendingOp *> again;
    for (;;) {
        // More requests may be in flight than the completion queue holds: the kernel keeps
        // the excess aside and posts it only when asked, a queue's worth at a time.
        const bool overflowed = io_uring_cq_has_overflow(&ring_);
        if (overflowed)
            io_uring_get_events(&ring_);
        unsigned head, seen = 0;
        io_uring_cqe *cqe;
        io_uring_for_each_cqe(&ring_, head, cqe) {
            ++seen;
            if (cqe->user_data == kCancelTag)
                continue;
            auto *op = static_cast<PendingOp *>(io_uring_cqe_get_data(cqe));
            BACK_FROM_KERNEL(op);
            const int res = cqe->res;
            if (res == -ECANCELED && !cancelling_.load(std::memory_order_acquire) &&
                ++op->cancels >= kCancelsBeforePool) {
                // The kernel cancels a request it cannot start one of its workers for: once
                // in passing while a signal is pending on the submitting thread, but every
                // time where the process may start no more threads (a pids cgroup, or
                // RLIMIT_NPROC), and asking again would never end. The pool's workers are
                // already there: they take it from here.
                op->error = ECANCELED;
                op->to_pool = true;
                in_ring_.fetch_sub(1, std::memory_order_acq_rel);
                out.push_back(op);
            } else if (res == -EINTR || (res == -ECANCELED && !cancelling_.load(std::memory_order_acquire))) {
                // Interrupted by a signal, or cancelled as above: ask again. Only drain()
                // cancels on purpose.
                again.push_back(op);
            } else if (res < 0) {
                op->error = -res;
                in_ring_.fetch_sub(1, std::memory_order_acq_rel);
                out.push_back(op);
            } else {
                const uint64_t requested = request_length(*op);
                op->done += static_cast<uint64_t>(res);
                op->cancels = 0;
                if (op->kind != OpKind::flush && static_cast<uint64_t>(res) == requested &&
                    op->done < op->size) {
                    again.push_back(op); // longer than one request moves: carry on
                } else {
                    in_ring_.fetch_sub(1, std::memory_order_acq_rel);
                    out.push_back(op);
                }
            }
        }
        io_uring_cq_advance(&ring_, seen);
        if (!overflowed && !io_uring_cq_has_overflow(&ring_))
            break;
        if (seen == 0 && !io_uring_cq_has_overflow(&ring_))
            break;
    }

    ScopedLock sq_guard(sq_mutex_);
    for (PendingOp *op : again) {
        if (broken_) {
            op->error = op->error ? op->error : EIO;
            in_ring_.fetch_sub(1, std::memory_order_acq_rel);
            out.push_back(op);
            continue;
        }
        op->next = nullptr;
        (backlog_tail_ ? backlog_tail_->next : backlog_head_) = op;
        backlog_tail_ = op;
    }
    if (!failed_.empty()) {
        in_ring_.fetch_sub(static_cast<int64_t>(failed_.size()), std::memory_order_acq_rel);
        out.insert(out.end(), failed_.begin(), failed_.end());
        failed_.clear();
    }
    if (!broken_)
        push_locked();
}

bool UringInstance::drain(std::vector<PendingOp *> &out, std::chrono::milliseconds grace) {
    {
        ScopedLock guard(sq_mutex_);
        accepting_ = false;
    }
    const auto start = std::chrono::steady_clock::now();
    bool cancel_sent = false;
    for (;;) {
        harvest(out);
        if (in_ring() == 0)
            return true;
        const auto waited = std::chrono::steady_clock::now() - start;
        if (!cancel_sent && waited >= grace) {
            // Regular files always complete; this bounds a read of a pipe nobody writes to.
            ScopedLock guard(sq_mutex_);
            if (io_uring_sqe *sqe = io_uring_get_sqe(&ring_)) {
                cancelling_.store(true, std::memory_order_release);
                io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                io_uring_sqe_set_data64(sqe, kCancelTag);
                submit_locked();
                cancel_sent = true;
            }
        } else if (cancel_sent && waited >= grace + kCancelGrace) {
            return false;
        }
        // Every completion signals the eventfd; another harvester may take the signal, so
        // the wait is short and the queue is looked at again either way.
        DetachScope detached;
        pollfd waiter{event_fd_, POLLIN, 0};
        ::poll(&waiter, 1, 10);
    }
}

} // namespace velostrom
