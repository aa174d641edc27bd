// The one process-wide pool of worker threads of the thread-pool backend: a first-in first-out
// queue of tasks served by a fixed set of threads. Knows nothing of Python; its tasks attach
// to the interpreter themselves when they complete.
//
// Guarding: mutex_ guards tasks_, workers_ and generation_; it is a leaf (no other lock is
// taken and no Python code runs while it is held). running_ mirrors "workers_ is not empty"
// for the unlocked fast path of start(). Workers never hold mutex_ while a task runs.
// Threads: start/submit on loop threads, shutdown on the thread calling cleanup() or on the
// exiting thread, worker_loop on the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velostrom {

class GlobalThreadPool {
public:
    using Task = std::function<void()>;

    static GlobalThreadPool &instance();

    /// Starts `count` workers unless workers are running.
    void start(unsigned count);

    /// Queues `task` and wakes a worker. If the pool has no workers (it was shut down by
    /// cleanup()), starts `restart_count` of them first, so work queued afterwards still runs.
    void submit(Task task, unsigned restart_count);

    /// Lets the workers run every queued task, then joins them. Returns at once when there
    /// are no workers. The pool may be started again afterwards.
    void shutdown();

    /// Number of running workers.
    size_t worker_count();

private:
    GlobalThreadPool() = default;
    ~GlobalThreadPool();
    void start_locked(unsigned count);
    void worker_loop(uint64_t generation);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<std::thread> workers_;
    // Workers started under an older generation were shut down: they leave once the queue is
    // empty. Workers started after a shutdown (new generation) carry on.
    uint64_t generation_ = 0;
    std::atomic<bool> running_{false};
};

/// Workers the thread backend asks for when io_worker_count is 0: twice the hardware threads
/// (a report of 0 counts as 1), at most 16.
unsigned automatic_worker_count(unsigned hardware_threads);

} // namespace velostrom
