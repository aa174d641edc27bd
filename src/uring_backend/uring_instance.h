// One io_uring ring per event loop, each served by one completion thread, and the registry
// that maps loops to rings.
//
// Ownership: a UringInstance is shared (std::shared_ptr) by the registry and by every
// IOUringBackend bound to its loop; a submitting thread holds a reference for the length of
// its submission, so the ring outlives it even if a close drops the backend's reference. The
// completion thread holds a plain pointer; destroying the instance joins it first.
//
// Guarding, per instance:
//   submit_mutex_   the submission queue (get_sqe, fill, submit) and accepting_. Loop threads
//                   and the completion thread (continuations, re-arming the wake-up) submit.
//   start_mutex_    starting the completion thread (thread_, thread_started_).
//   completion queue: completion thread only.
//   running_, stopping_, in_ring_: atomics (see each).
// Registry: mutex_ guards rings_ and is held while a ring is set up and while shutdown_all
// stops rings. Lock order: (backend bind mutex,) registry mutex, then an instance's
// start_mutex_ or submit_mutex_. The completion thread never takes the registry mutex.
#pragma once

#include "bridge/pending_op.h"

#include <liburing.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velostrom {

namespace nb = nanobind;

class UringInstance {
public:
    ~UringInstance();
    UringInstance(const UringInstance &) = delete;
    UringInstance &operator=(const UringInstance &) = delete;

    /// The registry hands out only running rings; a stopped ring is never used again.
    bool running() const { return running_.load(std::memory_order_acquire); }

    /// Starts the completion thread unless it is already started. Throws std::system_error
    /// when the thread cannot be started (a later call tries again).
    void start_completion_thread();

    enum class Submit { submitted, stopped, full };
    /// Puts one request for `op` on the ring (read, write or fsync by its kind, with user
    /// data `op`); from then on the ring owns `op`. On `stopped` or `full` the caller still
    /// owns `op` and must fail it.
    Submit submit(PendingOp *op);

    /// Stops accepting requests, lets the completion thread deliver every request already in
    /// the ring, and joins it. Detaches while it waits.
    void stop();

private:
    friend class UringRegistry;
    UringInstance(unsigned queue_depth, bool sqpoll) : queue_depth_(queue_depth), sqpoll_(sqpoll) {}

    bool set_up(); // eventfd, ring, wake-up poll; false (and nothing left set up) on failure
    void completion_loop();
    /// Next completion entry, after looking briefly without sleeping when `busy`.
    int wait_for_completion(io_uring_cqe **cqe, bool busy);
    void handle_completion(const io_uring_cqe &cqe);
    bool arm_wakeup_locked();
    bool queue_request_locked(PendingOp *op);

    io_uring ring_{};
    bool ring_ready_ = false;
    std::thread thread_;
    // Set by stop(); read by the completion thread between batches. The eventfd write that
    // follows it wakes the thread.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> thread_started_{false};
    std::atomic<bool> running_{true};
    std::mutex start_mutex_;
    std::mutex submit_mutex_;
    bool accepting_ = false; // submit_mutex_; true while a completion thread serves the ring
    // Operations whose requests are on the ring and not finally completed. Incremented under
    // submit_mutex_, decremented by the completion thread; the thread leaves only at zero.
    std::atomic<int64_t> in_ring_{0};
    PyObject *loop_ = nullptr; // strong; released attached by the registry, never here
    int event_fd_ = -1;
    unsigned queue_depth_;
    bool sqpoll_;
};

class UringRegistry {
public:
    static UringRegistry &instance();

    /// The running ring of `loop`, made and set up (queue depth, SQPOLL) if there is none;
    /// empty when a new ring cannot be set up. Called attached, on the loop's thread.
    std::shared_ptr<UringInstance> acquire_ring(nb::handle loop, unsigned queue_depth, bool sqpoll);

    /// Stops every ring (each delivers what is in flight first), releases their loops and
    /// empties the registry.
    void shutdown_all();

private:
    UringRegistry() = default;
    ~UringRegistry(); // process exit: the same teardown, leaving Python alone if it is gone

    std::mutex mutex_;
    std::unordered_map<PyObject *, std::shared_ptr<UringInstance>> rings_;
};

/// True when this process may create an io_uring ring (8 entries, no flags).
bool probe_io_uring();

} // namespace velostrom
