// The mailbox of one loop: results queued for the loop thread, and its wake-ups (see
// mailbox.h).
#include "bridge/mailbox.h"

#include "base/interpreter.h"

#include <time.h>

#include <new>

namespace velostrom {

Mailbox::Posted Mailbox::wake_locked() noexcept {
    signalled_ = true;
    if (!event_fd_)
        return Posted::wake_loop;
    event_fd_.signal();
    return Posted::done;
}

Mailbox::Posted Mailbox::post(PendingOp *op, bool quiet) noexcept {
    ScopedLock guard(mutex_);
    if (!open_.load(std::memory_order_relaxed))
        return Posted::closed;
    op->next = nullptr;
    (tail_ ? tail_->next : head_) = op;
    tail_ = op;
    has_mail_.store(true, std::memory_order_release);
    if (signalled_ || quiet)
        return Posted::done;
    return wake_locked();
}

Mailbox::Posted Mailbox::put_back(PendingOp *list) noexcept {
    ScopedLock guard(mutex_);
    if (!open_.load(std::memory_order_relaxed))
        return Posted::closed;
    if (list) {
        PendingOp *last = list;
        while (last->next)
            last = last->next;
        last->next = head_;
        head_ = list;
        if (!tail_)
            tail_ = last;
        has_mail_.store(true, std::memory_order_release);
    }
    // Woken even if a wake-up seems pending: the reap that puts these back took the EventFd's
    // count, and results posted since (or held back for the loop's next turn) must not wait.
    if (!head_)
        return Posted::done;
    return wake_locked();
}

PendingOp *Mailbox::take() noexcept {
    ScopedLock guard(mutex_);
    PendingOp *list = head_;
    head_ = tail_ = nullptr;
    has_mail_.store(false, std::memory_order_relaxed);
    signalled_ = false; // the next post wakes the loop again
    return list;
}

void Mailbox::wake_ahead(int64_t due_ns) noexcept {
    ScopedLock guard(mutex_);
    if (signalled_ || !event_fd_ || !open_.load(std::memory_order_relaxed))
        return; // the loop is awake already, or is not woken this way
    expected_due_ns_.store(due_ns, std::memory_order_relaxed);
    signalled_ = true;
    event_fd_.signal();
}

void Mailbox::expect_unwoken(int64_t due_ns) noexcept {
    expected_due_ns_.store(due_ns, std::memory_order_relaxed);
    ScopedLock guard(mutex_);
    signalled_ = true; // the loop looks at the queue at its next turn
}

void Mailbox::mark_looking() noexcept {
    ScopedLock guard(mutex_);
    signalled_ = true;
}

void Mailbox::wait_for_signal(int ms) const noexcept {
    DetachScope detached;
    if (event_fd_) {
        event_fd_.wait(ms);
    } else {
        timespec pause{ms / 1000, (ms % 1000) * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

bool Mailbox::close(PendingOp *&queued) noexcept {
    ScopedLock guard(mutex_);
    if (!open_.load(std::memory_order_relaxed))
        return false;
    open_.store(false, std::memory_order_release);
    queued = head_;
    head_ = tail_ = nullptr;
    has_mail_.store(false, std::memory_order_relaxed);
    signalled_ = false;
    return true;
}

void Mailbox::close_event_fd(bool loss_reported) noexcept {
    ScopedLock guard(mutex_);
    event_fd_.reset();
    closed_reported_ |= loss_reported;
}

bool Mailbox::first_loss() noexcept {
    ScopedLock guard(mutex_);
    if (closed_reported_)
        return false;
    closed_reported_ = true;
    return true;
}

void Mailbox::forget_after_fork() noexcept {
    // The lock may have been held by a thread that is gone: it starts afresh; what it guarded
    // (the parent's records) is left behind untouched.
    new (&mutex_) std::mutex();
    open_.store(false, std::memory_order_relaxed);
    head_ = tail_ = nullptr;
    has_mail_.store(false, std::memory_order_relaxed);
    event_fd_.reset();
}

} // namespace velostrom
