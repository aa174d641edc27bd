// The worker pool (see global_thread_pool.h).
#include "thread_backend/global_thread_pool.h"

#include "bridge/interpreter.h"
#include "bridge/loop_context.h"
#include "config/runtime_config.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velostrom {

namespace {

std::atomic<GlobalThreadPool *> current_pool{nullptr};

unsigned configured_worker_count() {
    const uint32_t configured = RuntimeConfig::instance().get(&ConfigValues::io_worker_count);
    return configured != 0 ? configured : automatic_worker_count(std::thread::hardware_concurrency());
}

// Starts a thread with every asynchronous signal blocked (it inherits the mask in force while
// it is made), so signals meant for the application never interrupt a worker instead.
template <class... Args> std::thread start_thread_without_signals(Args &&...args) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    struct Restore {
        sigset_t *mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
    } restore{&previous};
    return std::thread(std::forward<Args>(args)...);
}

// The longest a worker polls the queue before it sleeps. It polls no longer than its last
// operation took, so polling at most doubles the CPU a worker uses.
constexpr std::chrono::microseconds kMaxSpin{200};

// A hint to the CPU that this thread is polling.
inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

unsigned automatic_worker_count(unsigned hardware_threads) {
    return std::min(2 * std::max(hardware_threads, 1u), 16u);
}

void run_blocking(PendingOp &op) noexcept {
    const int fd = op.descriptor->fd;
    if (op.kind == OpKind::flush) {
        int rc;
        do
            rc = ::fsync(fd);
        while (rc != 0 && errno == EINTR);
        if (rc != 0)
            op.error = errno;
        return;
    }
    const bool writing = op.kind == OpKind::write;
    while (op.done < op.size) {
        const uint64_t chunk = std::min(op.size - op.done, kMaxSingleTransfer);
        char *at = op.data + op.done;
        const off_t offset = static_cast<off_t>(op.offset + op.done);
        const ssize_t moved = writing ? ::pwrite(fd, at, chunk, offset) : ::pread(fd, at, chunk, offset);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            op.error = errno; // after some bytes moved, those are reported instead
            return;
        }
        op.done += static_cast<uint64_t>(moved);
        if (static_cast<uint64_t>(moved) < chunk)
            return; // end of file, or a full device
    }
}

GlobalThreadPool &GlobalThreadPool::instance() {
    GlobalThreadPool *pool = current_pool.load(std::memory_order_acquire);
    if (pool)
        return *pool;
    static std::once_flag made;
    std::call_once(made, [] {
        if (!current_pool.load(std::memory_order_relaxed))
            current_pool.store(new GlobalThreadPool(), std::memory_order_release);
    });
    return *current_pool.load(std::memory_order_acquire);
}

void GlobalThreadPool::reset_after_fork() noexcept {
    // The old pool's workers, lock and queue belonged to threads that do not exist here.
    current_pool.store(new GlobalThreadPool(), std::memory_order_release);
}

void GlobalThreadPool::start_locked(unsigned count) {
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        auto exited = std::make_shared<bool>(false);
        workers_.push_back(Worker{
            start_thread_without_signals(&GlobalThreadPool::worker_loop, this, generation_, exited),
            exited});
    }
}

void GlobalThreadPool::submit(PendingOp *op) noexcept {
    bool started = true, wake = false;
    {
        ScopedLock guard(mutex_);
        if (workers_.empty()) {
            try {
                start_locked(configured_worker_count());
            } catch (const std::exception &) {
                started = !workers_.empty();
            }
        }
        if (started) {
            op->next = nullptr;
            (tail_ ? tail_->next : head_) = op;
            tail_ = op;
            queued_.fetch_add(1, std::memory_order_release);
            // A spinning worker takes the first: waking another would cost a wake-up for
            // nothing. The ones after it wake sleepers as usual.
            wake = !spinning_ || spin_claimed_;
            spin_claimed_ = spinning_;
        }
    }
    if (!started) {
        op->error = ENOMEM; // no thread could be started to do it
        op->context->finish(op);
        return;
    }
    if (wake)
        wake_.notify_one();
}

void GlobalThreadPool::shutdown(std::chrono::milliseconds bound) {
    std::vector<Worker> retiring;
    {
        ScopedLock guard(mutex_);
        if (workers_.empty())
            return;
        retiring.swap(workers_);
        ++generation_;
    }
    wake_.notify_all();
    DetachScope detached; // the last completions may attach to drop results of closed loops
    const auto deadline = std::chrono::steady_clock::now() + bound;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        exited_.wait_until(lock, deadline, [&] {
            return std::all_of(retiring.begin(), retiring.end(),
                               [](const Worker &w) { return *w.exited; });
        });
    }
    for (Worker &worker : retiring) {
        bool gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone = *worker.exited;
        }
        if (gone)
            worker.thread.join();
        else
            worker.thread.detach(); // stuck in a system call: left behind, never waited for
    }
}

size_t GlobalThreadPool::worker_count() {
    ScopedLock guard(mutex_);
    return workers_.size();
}

void GlobalThreadPool::worker_loop(uint64_t generation, std::shared_ptr<bool> exited) {
    NativeThreadScope native; // destroyed last, after the lock below
    // A worker woken for a long copy must not push the loop thread that woke it off its CPU:
    // as a batch thread it does not preempt on wake-up (the loop's latency matters, a
    // worker's throughput does not suffer). Failure to switch is harmless.
    sched_param batch{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
    ::pthread_setname_np(::pthread_self(), "velostrom-io"); // for ps, top and debuggers
    std::unique_lock<std::mutex> lock(mutex_);
    std::chrono::steady_clock::duration last_run{};
    for (;;) {
        if (!head_ && !spinning_ && running_ == 0 && generation == generation_ &&
            last_run > std::chrono::steady_clock::duration::zero()) {
            // The last worker to go idle polls the queue for a moment before it sleeps: an
            // operation issued in answer to the one just finished (a loop writing a file, one
            // write at a time) then costs no wake-up of a sleeping thread. Not while others
            // run: the CPU it would hold is theirs (and the loop's).
            spinning_ = true;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() +
                               std::min<std::chrono::steady_clock::duration>(kMaxSpin, last_run);
            while (queued_.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until)
                relax();
            lock.lock();
            // Under mutex_: the operation a submit left to this worker is in head_ now.
            spinning_ = spin_claimed_ = false;
        }
        wake_.wait(lock, [&] { return head_ || generation != generation_; });
        if (!head_)
            break; // shut down, and nothing left to run
        PendingOp *op = head_;
        head_ = op->next;
        if (!head_)
            tail_ = nullptr;
        op->next = nullptr;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        ++running_;
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        run_blocking(*op);
        last_run = std::chrono::steady_clock::now() - started;
        op->context->finish(op); // the op goes to its loop
        lock.lock();
        --running_;
    }
    *exited = true;
    exited_.notify_all();
}

} // namespace velostrom
