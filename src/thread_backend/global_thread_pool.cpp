// The worker pool (see global_thread_pool.h).
#include "thread_backend/global_thread_pool.h"

#include "base/clock.h"
#include "base/interpreter.h"
#include "config/runtime_config.h"
#include "op/result_sink.h"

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

// How long the last worker to go idle polls the queue before it sleeps: as long as its last
// operation took, within these bounds. The floor covers a loop's turn from one result to the
// next request (20-30 us measured): a loop writing 4 KiB blocks one at a time waited 60-80 us
// more per write for a worker that had gone to sleep, with a wake-up each way.
constexpr int64_t kMinSpinNs = 50000;
constexpr int64_t kMaxSpinNs = 200000;

// A transfer alone in the pool wakes its loop when about this much of it is left (see
// run_transfer). Waking the loop as the transfer starts costs least (its CPU has only just
// gone idle): long enough for a 1 MiB write here (300-450 us), short enough that the loop,
// waiting for the result, is held at most 0.5 ms.
constexpr int64_t kWakeAheadNs = 400000;

// How long the pool's last transfer of each kind took per MiB (0: none yet), to tell when the
// next one will be over.
std::atomic<int64_t> ns_per_mib[2]; // [writing]

// How long the last native task the pool ran alone took (0: none yet): the guess for the
// next one. Filesystem calls mostly take microseconds, as their wake-ups do; one that took
// long (a copy, a slow mount) makes the next one's result wake its loop as usual.
std::atomic<int64_t> task_ns{0};

// Runs a native task as run_transfer runs a transfer: alone in the pool and expected to be
// over within kWakeAheadNs, its loop is woken as it starts (or is found looking for it).
int64_t run_task(PendingOp &op, bool alone, int64_t started) noexcept {
    const int64_t expected = alone ? task_ns.load(std::memory_order_relaxed) : 0;
    if (expected != 0 && expected <= kWakeAheadNs)
        expect_on_loop(op, started + expected);
    op.task->run();
    const int64_t ended = monotonic_ns();
    if (alone)
        task_ns.store(std::max<int64_t>(ended - started, 1), std::memory_order_relaxed);
    return ended;
}

// Runs `op`. A loop waiting for a transfer may have gone to sleep, and waking it costs the
// result tens of microseconds: measured on a VM, 25 us while its CPU has only just gone idle,
// 55-60 us later on (plus some 35 us of the worker's own time to send the wake-up). So when
// this is the only operation in the pool, the loop is woken when about kWakeAheadNs of the
// transfer is left - at once, for one expected to take no longer - and waits for the result
// (see LoopContext::expect). A loop still finishing its turn then never sleeps. Measured at 1
// in flight: 1 MiB writes take 15-30% less time, 4 KiB and 64 KiB writes a third of it. A
// longer transfer runs in two parts, the loop woken between them. `started`: monotonic_ns()
// as it starts; returns monotonic_ns() as it ends.
int64_t run_transfer(PendingOp &op, bool alone, int64_t started) noexcept {
    using wide = unsigned __int128; // bytes times nanoseconds
    const uint64_t start = op.done, left = op.size - start;
    if (op.kind == OpKind::flush || !alone || left == 0) {
        run_blocking(op);
        return monotonic_ns();
    }
    std::atomic<int64_t> &rate = ns_per_mib[op.kind == OpKind::write];
    auto expected = static_cast<int64_t>(wide(left) * uint64_t(rate.load(std::memory_order_relaxed)) >> 20);
    if (expected == 0 || expected > kWakeAheadNs) {
        // All but about the last kWakeAheadNs' worth first (half, when never timed), in whole
        // pages, timed to tell when the rest will be done.
        const uint64_t last = expected == 0 ? left / 2 : uint64_t(wide(left) * kWakeAheadNs / uint64_t(expected));
        const uint64_t first = (left - last) & ~uint64_t{4095};
        if (first != 0) {
            run_blocking(op, start + first);
            if (op.done != start + first || op.error)
                return monotonic_ns(); // ended early: end of file, an error or a full device
            const int64_t took = monotonic_ns() - started;
            expected = took + static_cast<int64_t>(wide(took) * (left - first) / first);
        }
    }
    if (expected != 0)
        expect_on_loop(op, started + expected);
    run_blocking(op);
    const int64_t ended = monotonic_ns();
    if (op.done == op.size && !op.error)
        rate.store(static_cast<int64_t>((wide(ended - started) << 20) / left), std::memory_order_relaxed);
    return ended;
}

} // namespace

unsigned automatic_worker_count(unsigned hardware_threads) {
    return std::min(2 * std::max(hardware_threads, 1u), 16u);
}

void run_blocking(PendingOp &op, uint64_t until) noexcept {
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
    while (op.done < until) {
        const uint64_t chunk = std::min(until - op.done, kMaxSingleTransfer);
        char *at = op.data + op.done;
        const off_t offset = static_cast<off_t>(op.offset + op.done);
        const ssize_t moved = writing ? ::pwrite(fd, at, chunk, offset) : ::pread(fd, at, chunk, offset);
        if (moved < 0) {
            if (errno == EINTR)
                continue;
            op.error = errno; // a write reports the bytes that moved before it; a read raises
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
            if (op->task && op->task->directory_key != 0 && directory_full_locked(op->task->directory_key)) {
                wake = false; // held back: a worker of its directory takes it next
            } else {
                // A spinning worker takes the first: waking another would cost a wake-up for
                // nothing. The ones after it wake a sleeper, unless one is on its way: that one
                // wakes the next as it takes its operation (see worker_loop).
                wake = (!spinning_ || spin_claimed_) && woken_ == 0 && sleeping_ != 0;
                spin_claimed_ = spinning_;
                if (wake)
                    ++woken_;
            }
        }
    }
    if (!started) {
        op->error = ENOMEM; // no thread could be started to do it
        finish_on_loop(op); // from here its loop owns it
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

int64_t GlobalThreadPool::expected_ns(const PendingOp &op) const noexcept {
    using wide = unsigned __int128;
    if ((!op.task && op.kind == OpKind::flush) || queued_.load(std::memory_order_relaxed) != 0 ||
        running_.load(std::memory_order_relaxed) > 1)
        return 0;
    if (op.task)
        return task_ns.load(std::memory_order_relaxed);
    const int64_t rate = ns_per_mib[op.kind == OpKind::write].load(std::memory_order_relaxed);
    return static_cast<int64_t>(wide(op.size - op.done) * uint64_t(rate) >> 20);
}

size_t GlobalThreadPool::worker_count() {
    ScopedLock guard(mutex_);
    return workers_.size();
}

std::pair<uint64_t, unsigned> *GlobalThreadPool::directory_slot_locked(uint64_t key, bool make) noexcept {
    std::pair<uint64_t, unsigned> *free = nullptr;
    for (auto &slot : directories_) {
        if (slot.second != 0 && slot.first == key)
            return &slot;
        if (slot.second == 0 && !free)
            free = &slot;
    }
    if (!make || !free)
        return nullptr;
    *free = {key, 0};
    return free;
}

bool GlobalThreadPool::directory_full_locked(uint64_t key) noexcept {
    const auto *slot = directory_slot_locked(key, false);
    return slot && slot->second >= kPerDirectory;
}

bool GlobalThreadPool::startable_locked() noexcept {
    // Only the first few are looked at, under the lock the loop's submits wait for: a call
    // that may start further back was submitted with a wake-up of its own unless one was on
    // its way then, and otherwise waits at most for a running worker to finish (those of a
    // directory with calls held back take the next operation that may start, this one too).
    uint64_t full = 0; // calls queued together are mostly of one directory: looked up once
    unsigned looked = 0;
    for (PendingOp *op = head_; op && looked++ < 8; op = op->next) {
        const uint64_t key = op->task ? op->task->directory_key : 0;
        if (key == 0)
            return true;
        if (key == full)
            continue;
        if (!directory_full_locked(key))
            return true;
        full = key;
    }
    return false;
}

PendingOp *GlobalThreadPool::take_locked(uint64_t &counted) noexcept {
    counted = 0;
    PendingOp *prev = nullptr;
    uint64_t full = 0; // a directory found full: its other calls are passed without a look-up
    for (PendingOp *op = head_; op; prev = op, op = op->next) {
        const uint64_t key = op->task ? op->task->directory_key : 0;
        if (key != 0) {
            if (key == full)
                continue;
            auto *slot = directory_slot_locked(key, true);
            if (slot && slot->second >= kPerDirectory) {
                full = key;
                continue;
            }
            if (slot) {
                ++slot->second;
                counted = key;
            }
        }
        (prev ? prev->next : head_) = op->next;
        if (tail_ == op)
            tail_ = prev;
        op->next = nullptr;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        return op;
    }
    return nullptr;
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
    int64_t last_run_ns = 0;
    for (;;) {
        if (!head_ && !spinning_ && running_ == 0 && generation == generation_ &&
            last_run_ns > 0) {
            // The last worker to go idle polls the queue for a moment before it sleeps: an
            // operation issued in answer to the one just finished (a loop writing a file, one
            // write at a time) then costs no wake-up of a sleeping thread. Not while others
            // run: the CPU it would hold is theirs (and the loop's).
            spinning_ = true;
            lock.unlock();
            const int64_t until = monotonic_ns() + std::clamp(last_run_ns, kMinSpinNs, kMaxSpinNs);
            while (queued_.load(std::memory_order_acquire) == 0 && monotonic_ns() < until)
                cpu_relax();
            lock.lock();
            // Under mutex_: the operation a submit left to this worker is in head_ now.
            spinning_ = spin_claimed_ = false;
        }
        PendingOp *op = nullptr;
        uint64_t directory = 0;
        while ((op = take_locked(directory)) == nullptr && generation == generation_) {
            ++sleeping_;
            wake_.wait(lock);
            --sleeping_;
            if (woken_ != 0)
                --woken_; // the wake-up on its way has come (or a spurious one: a spare wake later)
        }
        if (!op)
            break; // shut down, and nothing left to run (or only calls another worker runs next)
        running_.fetch_add(1, std::memory_order_relaxed);
        // Pass the wake-up on: a burst of submits woke one sleeper, and more of it is queued.
        const bool wake_next = woken_ == 0 && sleeping_ != 0 && startable_locked();
        if (wake_next)
            ++woken_;
        lock.unlock();
        if (wake_next)
            wake_.notify_one();
        const int64_t started = monotonic_ns();
        const bool alone = running_.load(std::memory_order_relaxed) == 1 &&
                           queued_.load(std::memory_order_relaxed) == 0;
        last_run_ns = (op->task ? run_task(*op, alone, started) : run_transfer(*op, alone, started)) - started;
        finish_on_loop(op); // from here its loop owns it
        lock.lock();
        running_.fetch_sub(1, std::memory_order_relaxed);
        if (directory != 0)
            --directory_slot_locked(directory, false)->second; // at 0 the slot is free
    }
    *exited = true;
    exited_.notify_all();
}

} // namespace velostrom
