// The worker pool (see global_thread_pool.h).
#include "thread_backend/global_thread_pool.h"

#include "bridge/interpreter.h"

#include <algorithm>

namespace velostrom {

unsigned automatic_worker_count(unsigned hardware_threads) {
    return std::min(2 * std::max(hardware_threads, 1u), 16u);
}

GlobalThreadPool &GlobalThreadPool::instance() {
    // Destroyed at process exit, which shuts the pool down (see the destructor).
    static GlobalThreadPool pool;
    return pool;
}

GlobalThreadPool::~GlobalThreadPool() {
    // At exit the interpreter is normally finalised already: the remaining tasks still run
    // their I/O, and their completions see that and leave Python alone.
    shutdown();
}

void GlobalThreadPool::start_locked(unsigned count) {
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        workers_.emplace_back(&GlobalThreadPool::worker_loop, this, generation_);
    running_.store(!workers_.empty(), std::memory_order_release);
}

void GlobalThreadPool::start(unsigned count) {
    if (running_.load(std::memory_order_acquire))
        return;
    ScopedLock guard(mutex_);
    if (workers_.empty())
        start_locked(count);
}

void GlobalThreadPool::submit(Task task, unsigned restart_count) {
    {
        ScopedLock guard(mutex_);
        // Either step may throw; neither leaves the task queued when it does.
        if (workers_.empty())
            start_locked(restart_count);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void GlobalThreadPool::shutdown() {
    std::vector<std::thread> retiring;
    {
        ScopedLock guard(mutex_);
        if (workers_.empty())
            return;
        retiring.swap(workers_);
        ++generation_;
        running_.store(false, std::memory_order_release);
    }
    wake_.notify_all();
    DetachScope detached; // the last completions attach to finish
    for (std::thread &worker : retiring)
        worker.join();
}

size_t GlobalThreadPool::worker_count() {
    ScopedLock guard(mutex_);
    return workers_.size();
}

void GlobalThreadPool::worker_loop(uint64_t generation) {
    NativeThreadScope native; // destroyed last, after the lock below
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !tasks_.empty() || generation != generation_; });
        if (tasks_.empty())
            return; // shut down, and nothing left to run
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        if (task)
            task();
        task = nullptr;
        lock.lock();
    }
}

} // namespace velostrom
