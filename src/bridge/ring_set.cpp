// One loop's rings and the choice between them and the pool (see ring_set.h).
#include "bridge/ring_set.h"

#include "base/clock.h"
#include "bridge/event_fd.h"
#include "base/interpreter.h"
#include "base/never_freed.h"
#include "config/runtime_config.h"
#include "thread_backend/global_thread_pool.h"
#include "uring_backend/uring_instance.h"

#include <chrono>
#include <limits>
#include <new>

namespace velostrom {

namespace {

// How long a loop's teardown (or cleanup()) waits for the requests in its ring before asking
// the kernel to cancel them. Regular files always complete; this only bounds requests that
// cannot finish by themselves, such as a read of a pipe nobody writes to.
constexpr auto kRingDrainGrace = std::chrono::seconds(5);

// After the kernel refused a ring for a loop (descriptor or memory-lock limit, polling not
// permitted), its operations go to the pool, and a new ring is tried no sooner than this.
constexpr int64_t kRingRetryMs = 1000;

int64_t now_ms() noexcept { return monotonic_ns() / 1000000; }

} // namespace

std::shared_ptr<UringInstance> RingSet::ring_for(Route route) {
    ScopedLock guard(mutex_);
    if (route == Route::polled && miss_share_.load(std::memory_order_relaxed) < kMissShareOne / 2)
        route = Route::batched; // see miss_share_
    const size_t kind = static_cast<size_t>(route);
    if (rings_[kind] || !completions_ || now_ms() < retry_ms_[kind])
        return rings_[kind];
    const RuntimeConfig &config = RuntimeConfig::instance();
    int error = 0;
    std::unique_ptr<UringInstance> made = UringInstance::create(
        config.get(&ConfigValues::io_uring_queue_depth),
        route == Route::polled || config.get(&ConfigValues::io_uring_sqpoll), completions_.fd(),
        error);
    if (!made) {
        retry_ms_[kind] = now_ms() + kRingRetryMs;
        return nullptr;
    }
    rings_[kind] = std::move(made);
    return rings_[kind];
}

std::shared_ptr<UringInstance> RingSet::choose(Route route, bool loop_alive) {
    if (route == Route::polled)
        note_cache_lookup(false);
    // A large transfer is a long copy: done inside the submitting call it would stall the loop,
    // and the kernel's own workers, woken for it, push the loop thread off its CPU. The pool's
    // workers are batch threads that do not, and for such sizes their wake-up costs nothing.
    if (route == Route::pool || !loop_alive || !io_uring_usable())
        return nullptr;
    std::shared_ptr<UringInstance> ring = ring_for(route);
    if (!ring && route == Route::polled) // polling refused (or not yet retried)
        ring = ring_for(Route::batched);
    return ring;
}

bool RingSet::hand_given_up_to_pool(PendingOp *op) noexcept {
    if (!op->to_pool)
        return false;
    op->to_pool = false;
    op->error = 0;
    op->cancels = 0;
    GlobalThreadPool::instance().submit(op); // from here the pool owns op
    return true;
}

std::vector<PendingOp *> RingSet::harvest() {
    std::array<std::shared_ptr<UringInstance>, kRingKinds> rings;
    {
        ScopedLock guard(mutex_);
        rings = rings_;
    }
    std::vector<PendingOp *> finished;
    for (const std::shared_ptr<UringInstance> &ring : rings)
        if (ring)
            ring->harvest(finished);
    // Requests the rings gave up on (the kernel could start no worker for them) run on the
    // pool; still counted in flight, they are not finished yet.
    std::erase_if(finished, hand_given_up_to_pool);
    return finished;
}

bool RingSet::busy() {
    std::array<std::shared_ptr<UringInstance>, kRingKinds> rings;
    {
        ScopedLock guard(mutex_);
        rings = rings_;
    }
    for (const std::shared_ptr<UringInstance> &ring : rings)
        if (ring && ring->in_ring() > 0)
            return true;
    return false;
}

void RingSet::flush_batched() {
    std::shared_ptr<UringInstance> ring;
    {
        ScopedLock guard(mutex_);
        ring = rings_[static_cast<size_t>(Route::batched)];
    }
    if (ring)
        ring->flush();
}

std::array<std::shared_ptr<UringInstance>, kRingKinds> RingSet::take(int64_t retry_ms) {
    std::array<std::shared_ptr<UringInstance>, kRingKinds> taken;
    ScopedLock guard(mutex_);
    taken.swap(rings_);
    retry_ms_.fill(retry_ms);
    return taken;
}

std::vector<PendingOp *> RingSet::drain(std::shared_ptr<UringInstance> ring) {
    std::vector<PendingOp *> finished;
    if (!ring)
        return finished;
    const bool empty = ring->drain(finished, kRingDrainGrace);
    std::erase_if(finished, hand_given_up_to_pool);
    if (!empty)
        never_free(std::move(ring)); // the kernel still writes there
    return finished;
}

void RingSet::forget_after_fork() noexcept {
    // The lock may have been held by a thread that is gone: it starts afresh.
    new (&mutex_) std::mutex();
    for (std::shared_ptr<UringInstance> &ring : rings_)
        if (ring) {
            ring->forget_after_fork();
            never_free(std::move(ring)); // its requests are the parent's
        }
    retry_ms_.fill(std::numeric_limits<int64_t>::max());
}

} // namespace velostrom
