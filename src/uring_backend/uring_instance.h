// One io_uring ring of an event loop. It has no thread of its own: the kernel signals the
// loop's eventfd on every completion, and whoever harvests (normally the loop thread, from its
// reader callback; a closing or cleaning-up thread when it must wait) takes the finished
// operations out of the completion queue.
//
// Ownership: the ring belongs to its loop's LoopContext. From submit() on, the ring owns the
// operation until harvest() hands it back finished; operations that did not fit in the
// submission queue wait in `backlog_` and go out with the next submit or harvest, in order.
//
// Guarding: `sq_mutex_` guards the submission queue, the backlog, `accepting_`, `broken_` and
// `failed_`; any thread that calls an operation of a file of this loop submits under it.
// `cq_mutex_` guards the completion queue; harvesting threads hold it, and take `sq_mutex_`
// inside it to put continuations back. Lock order: cq_mutex_, then sq_mutex_; both are leaves
// otherwise, and no Python code runs under either. `in_ring_` is atomic.
#pragma once

#include "op/pending_op.h"

#include <liburing.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace velostrom {

class UringInstance {
public:
    /// How long a polling ring's kernel thread keeps polling after its last request before it
    /// sleeps (the next submit wakes it). Short: the thread holds a CPU while it polls.
    static constexpr unsigned kPollIdleMs = 2;

    /// A ring of `queue_depth` entries (kernel submission polling when `sqpoll`) whose
    /// completions signal `event_fd`, through a copy of the descriptor the ring keeps: a ring
    /// still draining after its loop closed the original never writes to a reused number. Null, with the positive errno in `error`, when the kernel
    /// refuses (descriptor or memory-lock limit, polling not permitted, io_uring denied).
    static std::unique_ptr<UringInstance> create(unsigned queue_depth, bool sqpoll, int event_fd,
                                                 int &error);
    ~UringInstance();
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    /// Queues op's request (read, write or fsync) and submits it, or leaves that to a later
    /// flush() or harvest() when `later`. When the submission queue is full the request waits in the
    /// backlog and goes out with a later submit; it never fails for lack of room. From here
    /// the ring owns op. Returns false, leaving op with the caller, when the ring takes no
    /// more requests (stopped, or broken by a failed submit).
    bool submit(PendingOp *op, bool later = false);

    /// Submits what was queued with `later` (and what waits in the backlog).
    void flush();

    /// Appends every operation whose I/O is over to `out` (success or failure recorded in the
    /// op); requests interrupted by a signal and transfers longer than one request are put
    /// back. Then submits what waits. Any thread.
    void harvest(std::vector<PendingOp *> &out);

    /// Whether a kernel thread takes the requests (so they need not wait to be submitted
    /// together).
    bool polled() const { return sqpoll_; }

    /// Operations the ring owns (in the kernel or in the backlog).
    int64_t in_ring() const { return in_ring_.load(std::memory_order_acquire); }

    /// Takes no more requests, then waits (detached) for what is in the ring, collecting it in
    /// `out`; after `grace` it asks the kernel to cancel what is left and waits a little more.
    /// True when nothing is left (the ring may be destroyed); false when the kernel still
    /// holds requests, whose memory must then never be freed (the ring is left behind).
    bool drain(std::vector<PendingOp *> &out, std::chrono::milliseconds grace);

    /// In a child after fork: this process's mapping of the parent's ring is dropped and its
    /// descriptor closed, touching no request.
    void forget_after_fork() noexcept;

private:
    UringInstance() = default;
    bool queue_locked(PendingOp *op);
    void push_locked();
    void submit_locked();
    void fail_unconsumed_locked(int error);
    void wake() const;

    io_uring ring_{};
    bool ring_ready_ = false;
    int event_fd_ = -1; // the ring's own copy of its loop's eventfd
    bool sqpoll_ = false;
    std::atomic<int64_t> in_ring_{0};
    std::atomic<bool> cancelling_{false}; // drain() asked the kernel to cancel what is left

    std::mutex sq_mutex_;
    bool accepting_ = true;
    bool broken_ = false;
    PendingOp *backlog_head_ = nullptr;
    PendingOp *backlog_tail_ = nullptr;
    std::vector<PendingOp *> failed_; // taken by the next harvest

    std::mutex cq_mutex_;
};

/// Whether io_uring can be used by this process: a small ring is made and torn down. A refusal
/// that may pass (descriptor or memory limits) is tried again at the next call; one that will
/// not (io_uring denied or disabled) is final, as is a success.
bool io_uring_usable();

} // namespace velostrom
