// RingSet: one loop's io_uring rings (one batched, one polled, each made when first needed)
// and the one place that decides where an operation that cannot finish on the calling thread
// goes: the polled ring, the batched ring, or the thread pool.
//
// Owned by its LoopContext; the rings it holds are shared with the threads using them for the
// length of a call (a ring the kernel still writes to when it is let go is never freed, see
// base/never_freed.h). Requests a ring gives up on (the kernel could start no worker for them)
// are handed to the pool here, still counted in flight.
//
// Guarding: `mutex_` guards `rings_` and `retry_ms_`. It is a leaf: a ring is made under it
// (which takes no other lock), but used only after it is released, with a copy of its
// pointer; no Python code runs under it.
// `miss_share_` is a relaxed atomic: lost updates between threads only nudge a running share.
// Threads: choose on any thread that calls a file's operation; harvest on the loop thread and
// on closing threads; take and drain on the tearing-down or cleaning-up thread (attached, but
// drain waits detached); forget_after_fork in a forked child.
#pragma once

#include "op/pending_op.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velostrom {

class EventFd;
class UringInstance;

/// Where an operation that cannot finish on the calling thread asks to go.
enum class Route : uint8_t {
    batched, // the loop's ring; the requests of a loop turn are submitted together
    polled,  // reads that wait for the disk: the loop's polled ring while most of its reads
             // miss the page cache, its other ring while most find their data there
    pool,    // the thread pool
};
constexpr size_t kRingKinds = 2; // the routes to a ring

class RingSet {
public:
    /// Rings made here signal `completions` (the loop's EventFd, owned by its mailbox, which
    /// outlives this set) on every completion.
    explicit RingSet(const EventFd &completions) noexcept : completions_(completions) {}
    RingSet(const RingSet &) = delete;
    RingSet &operator=(const RingSet &) = delete;

    /// A read of this loop looked in the page cache on the calling thread and found its data
    /// there, or not (then it goes on by Route::polled). Any thread.
    void note_cache_lookup(bool found) noexcept {
        const int32_t share = miss_share_.load(std::memory_order_relaxed);
        const int32_t next = share + ((found ? 0 : kMissShareOne) - share) / 16;
        if (next != share) // a loop whose reads all hit writes nothing
            miss_share_.store(next, std::memory_order_relaxed);
    }

    /// The ring an operation asking for `route` goes to, made on first use; null when it goes
    /// to the pool: asked for (a transfer of more than kInlineLimit bytes, a write the file
    /// system cannot take without blocking, a flush), this process does not use io_uring, the
    /// loop is gone (`loop_alive` false) or cannot have a ring (no EventFd), or the kernel
    /// refused one lately. A polled ring that cannot be made leaves its requests to the
    /// batched one. Any thread.
    std::shared_ptr<UringInstance> choose(Route route, bool loop_alive);

    /// The operations the rings have finished, from both rings at once; those a ring gave up
    /// on go to the pool instead. Any thread.
    std::vector<PendingOp *> harvest();

    /// Whether some ring holds requests (in the kernel or in its backlog).
    bool busy();

    /// Submits the requests the batched ring queued during a loop turn. Loop thread.
    void flush_batched();

    /// Takes the rings away, for draining; no new ring is made before `retry_ms`
    /// (CLOCK_MONOTONIC ms; INT64_MAX: never again).
    std::array<std::shared_ptr<UringInstance>, kRingKinds> take(int64_t retry_ms);

    /// Drains `ring` (null: nothing), bounded, and returns the operations it finished; those it
    /// gave up on go to the pool. A ring the kernel still writes to is left behind for good.
    /// Waits detached.
    static std::vector<PendingOp *> drain(std::shared_ptr<UringInstance> ring);

    /// In the child after fork: this process's copies of the rings are dropped (their
    /// requests are the parent's) and no ring is made again.
    void forget_after_fork() noexcept;

private:
    /// The ring of kind `route` (batched or polled), made if there is none; mutex_ not held.
    std::shared_ptr<UringInstance> ring_for(Route route);
    /// A ring gave `op` up: it runs on the pool (true), or it is finished (false).
    static bool hand_given_up_to_pool(PendingOp *op) noexcept;

    const EventFd &completions_;

    // The share of the loop's recent reads that missed the page cache, out of kMissShareOne
    // (a running average over some 16 reads). The polled ring's kernel thread spins for a
    // while after each request it takes: worth a CPU while the loop waits for the disk, but
    // while most reads are served from the page cache that CPU is the loops' own (with two
    // loops on two cores, measured, a miss every few ms per loop cut their reads to a third).
    static constexpr int32_t kMissShareOne = 1 << 12;
    std::atomic<int32_t> miss_share_{0};

    std::mutex mutex_;
    std::array<std::shared_ptr<UringInstance>, kRingKinds> rings_; // by Route
    // No new ring of a kind is tried before this time after a refusal.
    std::array<int64_t, kRingKinds> retry_ms_{};
};

} // namespace velostrom
