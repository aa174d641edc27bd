// Mailbox: the queue of one loop's operations whose I/O is over and whose results wait for the
// loop thread, and the decision of when the loop is woken for them.
//
// Owned by its LoopContext. It owns the loop's EventFd (registered with the loop through
// add_reader; the loop's rings signal copies of it) and the queued records, from post() until
// take() hands them to the loop thread. Whether the loop must be woken is decided here: once
// per batch (`signalled_`), ahead of a result a worker expects shortly (wake_ahead), or not at
// all while the loop is looking for it (expect_unwoken, mark_looking). A mailbox that is
// closed (its loop let go, or a fork) takes nothing: post() says so and the caller drops the
// record. Loops woken through call_soon_threadsafe have no EventFd: post() then tells the
// caller to wake them, outside the lock.
//
// Guarding: `mutex_` guards the queue, `signalled_`, `closed_reported_`, every transition of
// `open_` and every write to and the closing of the EventFd. It is a leaf: no other lock is
// taken and no Python code runs under it. `open_` and `has_mail_` are also read without it, as
// hints; `expected_due_ns_` is atomic (relaxed: only a hint of how long to wait).
// Threads: post on pool workers and harvesting threads (not attached) and the loop thread;
// take, mark_looking, clear_signal on the loop thread; wait_for_signal on a closing thread.
#pragma once

#include "bridge/event_fd.h"
#include "op/pending_op.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velostrom {

class Mailbox {
public:
    /// What the poster does next.
    enum class Posted : uint8_t {
        done,        // queued, the loop woken if it needed to be
        wake_loop,   // queued; the loop, which has no EventFd, must be woken by the caller
        closed,      // not queued: the mailbox is closed and the record stays with the caller
    };

    Mailbox() = default;
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    /// Before the context is shared: the loop is woken through `event_fd` from now on.
    void use_event_fd(EventFd event_fd) noexcept { event_fd_ = std::move(event_fd); }
    /// Whether the loop is woken through the EventFd (not through call_soon_threadsafe).
    bool wakes_by_event_fd() const noexcept { return bool(event_fd_); }
    /// The EventFd, for the loop's rings to signal (a ring keeps a copy of its descriptor).
    const EventFd &completion_signal() const noexcept { return event_fd_; }

    /// False once close() ran: the loop has let go, or this is a forked child.
    bool open() const noexcept { return open_.load(std::memory_order_acquire); }
    /// Whether something is queued (a hint, read without the lock by a polling loop thread).
    bool has_mail() const noexcept { return has_mail_.load(std::memory_order_acquire); }

    /// Queues `op` at the tail (from here the mailbox owns it) and wakes the loop unless it
    /// has been woken since it last took the queue, or `quiet` (the loop has been told
    /// otherwise). Any thread.
    Posted post(PendingOp *op, bool quiet) noexcept;

    /// Puts `list` (may be null) back at the head, in order, and wakes the loop if anything is
    /// queued, even when a wake-up seems pending. Loop thread.
    Posted put_back(PendingOp *list) noexcept;

    /// Empties the queue; returns its list, oldest first. The next post wakes the loop again.
    PendingOp *take() noexcept;

    /// A worker expects a result at `due_ns`: wakes the loop now, unless it is awake already
    /// or not woken through the EventFd, and records the due time. Any thread.
    void wake_ahead(int64_t due_ns) noexcept;
    /// The loop thread will look for a result due at `due_ns` itself: no post wakes it meanwhile.
    void expect_unwoken(int64_t due_ns) noexcept;
    /// The due time of the result expected (0: none), taken (so 0 from now on).
    int64_t take_expected_due() noexcept { return expected_due_ns_.exchange(0, std::memory_order_relaxed); }
    /// Expects again a result due at `due_ns`, taken by take_expected_due().
    void keep_expecting(int64_t due_ns) noexcept { expected_due_ns_.store(due_ns, std::memory_order_relaxed); }
    /// The loop is awake and looking: a result posted meanwhile need not wake it.
    void mark_looking() noexcept;

    /// On the loop thread, as it starts reaping: takes the EventFd's count.
    void clear_signal() const noexcept { event_fd_.clear(); }
    /// Waits, detached, until the EventFd is readable or `ms` milliseconds pass (a sleep when
    /// there is none).
    void wait_for_signal(int ms) const noexcept;

    /// Closes the mailbox: it takes nothing from now on. Returns true with what was queued in
    /// `queued`, for the caller to drop; false if it was closed already.
    bool close(PendingOp *&queued) noexcept;
    /// After close(), once the rings that signalled the EventFd are gone: closes the EventFd.
    /// `loss_reported`: the caller reports lost results, so later drops need not.
    void close_event_fd(bool loss_reported) noexcept;
    /// A result was lost to a closed mailbox: true the first time, for the caller to report it.
    bool first_loss() noexcept;

    /// In the child after fork (no other thread exists): closed, the queue (the parent's
    /// records) left untouched, the lock made afresh, this process's EventFd closed.
    void forget_after_fork() noexcept;

private:
    /// Wakes the loop (mutex_ held): through the EventFd, or by telling the caller to.
    Posted wake_locked() noexcept;

    std::mutex mutex_;
    PendingOp *head_ = nullptr;
    PendingOp *tail_ = nullptr;
    bool signalled_ = false;       // the loop has been woken and has not taken the queue since
    bool closed_reported_ = false; // a result lost to a closed mailbox has been reported
    std::atomic<bool> open_{true};
    // Set and cleared under mutex_; the release store pairs with the acquire load of a loop
    // thread polling has_mail() without the lock, which then sees the queued record whole.
    std::atomic<bool> has_mail_{false};
    std::atomic<int64_t> expected_due_ns_{0}; // see wake_ahead(); 0: nothing expected
    EventFd event_fd_;                        // empty: the loop is woken through the caller
};

} // namespace velostrom
