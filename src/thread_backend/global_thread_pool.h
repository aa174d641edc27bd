// The one process-wide pool of worker threads that does the blocking system calls of
// operations that could not finish on the calling thread and that the loop's RingSet does not
// give to a ring (see ring_set.h): every flush (fsync), transfers of more than kInlineLimit
// bytes, writes the file system cannot take without blocking (ext4's buffered files), appends
// that waited for the one before them, requests a ring gave up on (the kernel could start no
// worker for them), and every operation of a process without io_uring, of a loop that cannot
// have a ring (or was refused one lately) and of a loop that is closed. A first-in first-out
// queue of operation records served by a set of threads. A record may carry a native task (a
// filesystem call, op/native_task.h) in place of a transfer: the worker runs it, and it goes
// to its loop the same way.
//
// Workers never touch the interpreter on the normal path: they do the system call and hand
// the record to its loop's LoopContext (op/result_sink.h), which wakes the loop. (A record whose loop is gone is
// dropped by the worker, attached, through the context.) So a worker stuck in a system call
// that never returns (a dead network file system) can be left behind at shutdown without
// harm, and workers block asynchronous signals, which go to the application's own threads.
//
// Submits wake one sleeping worker at a time: while a wake-up is on its way, a submit wakes
// nobody, and the worker woken, as it takes its operation, wakes the next sleeper if more is
// queued. A loop handing over a burst of calls then pays one wake-up (a futex call of some
// microseconds of its own time) rather than one per call; the workers pass the rest on.
//
// The last worker to go idle polls the queue for a moment (about as long as its operation
// took) before it sleeps, so a loop issuing one operation at a time does not pay a thread
// wake-up for each. The other wake-up, of the loop, is paid ahead of time for a transfer
// alone in the pool: the loop is woken when its result is due shortly, and waits for it; or
// not at all when the loop's own thread queued it (expected_ns): the loop then looks for the
// result once its turn is over.
//
// Calls that change one directory's entries (unlink, rename, mkdir... NativeTask's
// directory_key) run at most kPerDirectory at a time per directory: more only spin on the
// directory's lock in the kernel, and 16 workers unlinking in one directory did fewer than one
// thread alone (97k against 140k calls/s here, 2 at a time: 220-280k). A worker takes the first
// queued operation that may start, so calls of other directories and other work pass the ones
// held back; a directory with calls held back always has one running, whose worker takes
// them in turn, so none is stranded, and a submit of one held back wakes nobody.
//
// Guarding: mutex_ guards the queue, directories_, workers_, generation_, the wake-up counts
// (sleeping_, woken_) and the polling state (running_, spinning_, spin_claimed_); queued_ mirrors the queue's length for the polling worker,
// which reads it without the lock, as a worker starting an operation reads queued_ and
// running_ (a hint: whether its operation is alone in the pool). mutex_ is a leaf (no other
// lock is taken and no Python code runs while it is held). Workers never hold it while a task
// runs or while they poll. exited_ is signalled under mutex_ by each worker as it leaves.
// Threads: submit on any thread that calls a file operation, shutdown on the thread calling
// cleanup() or on the exiting thread, worker_loop on the workers. The pool object is never
// destroyed (workers left behind may still refer to it); a forked child starts a new one.
#pragma once

#include "op/pending_op.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velostrom {

class GlobalThreadPool {
public:
    static GlobalThreadPool &instance();

    /// Queues `op` (from here the pool owns it) and wakes a worker, starting the configured
    /// number of workers first when none are running. If no worker can be started, the op
    /// fails with ENOMEM through its loop.
    void submit(PendingOp *op) noexcept;

    /// submit() for each of `list`, linked through next (may be null): the operations the end
    /// of another let go of (a file's next append, the flushes a write held up).
    void submit_all(PendingOp *list) noexcept {
        while (list) {
            PendingOp *next = list->next;
            list->next = nullptr;
            submit(list); // from here the pool owns it
            list = next;
        }
    }

    /// Lets the workers run every queued operation, then joins them, waiting at most `bound`
    /// (detached): a worker stuck in a system call beyond that is left behind, still
    /// running, and the pool carries on without it. Returns at once when there are no
    /// workers. The pool starts again on the next submit.
    void shutdown(std::chrono::milliseconds bound);

    /// How long `op`, queued now, should take: its transfer timed by the last one of its kind
    /// (a native task: by the last task) the pool ran alone, when the pool has nothing else to do (no queue, at most a worker
    /// finishing its operation); 0 when that is not known. A hint, read without the lock.
    int64_t expected_ns(const PendingOp &op) const noexcept;

    /// Number of running workers.
    size_t worker_count();

    /// In a child after fork (fork handler, no Python): the parent's workers do not exist
    /// here; the pool starts afresh, and what the old one held is left behind untouched.
    static void reset_after_fork() noexcept;

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> exited; // set under mutex_ as the worker leaves
    };

    static constexpr unsigned kPerDirectory = 2;    // calls changing one directory at once
    static constexpr size_t kDirectorySlots = 64; // directories counted at once

    GlobalThreadPool() = default;
    ~GlobalThreadPool() = delete;
    void start_locked(unsigned count);
    void worker_loop(uint64_t generation, std::shared_ptr<bool> exited);
    /// The first queued operation that may start now (none of a directory already at
    /// kPerDirectory), taken out of the queue; null when there is none. `counted`: the
    /// directory it was counted in (0: none; with every slot taken, it runs uncounted).
    PendingOp *take_locked(uint64_t &counted) noexcept;
    /// The slot of `key`'s directory; null when it has none (and, with `make`, none is free).
    std::pair<uint64_t, unsigned> *directory_slot_locked(uint64_t key, bool make) noexcept;
    bool directory_full_locked(uint64_t key) noexcept;
    /// Whether a queued operation may start now (see take_locked), without taking it.
    bool startable_locked() noexcept;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable exited_;
    PendingOp *head_ = nullptr;
    PendingOp *tail_ = nullptr;
    std::vector<Worker> workers_;
    // Workers started under an older generation were shut down: they leave once the queue is
    // empty. Workers started after a shutdown (new generation) carry on.
    uint64_t generation_ = 0;
    std::atomic<unsigned> running_{0}; // workers running an operation (changed under mutex_)
    bool spinning_ = false;           // a worker polls queued_ before it sleeps
    bool spin_claimed_ = false;       // an operation was queued for it without waking anyone
    std::atomic<uint32_t> queued_{0}; // operations in the queue
    unsigned sleeping_ = 0;           // workers waiting on wake_
    unsigned woken_ = 0;              // wake-ups sent that no worker has come back from yet
    // Calls changing a directory's entries running now, per directory (NativeTask's
    // directory_key, count); a slot whose count is 0 is free.
    std::array<std::pair<uint64_t, unsigned>, kDirectorySlots> directories_{};
};

/// Workers the pool starts when io_worker_count is 0: twice the hardware threads (a report of
/// 0 counts as 1), at most 16.
unsigned automatic_worker_count(unsigned hardware_threads);

/// The blocking transfer of `op` on the calling thread: pread/pwrite in calls of at most kMaxSingleTransfer bytes, or fsync; interrupted calls are made again.
/// Stops at a short transfer; records the bytes moved and the error, if any, in the op.
void run_blocking(PendingOp &op, uint64_t until) noexcept;
inline void run_blocking(PendingOp &op) noexcept { run_blocking(op, op.size); }

} // namespace velostrom
