// ForkRefresh: the fork epoch a file's state belongs to. After fork, the child's first call on
// the file starts the state afresh (its locks, binding and count of operations in flight: the
// parent's operations never end in the child), once, whichever thread of the child calls.
//
// `epoch_` is stored with release once the state is fresh and read with acquire by every
// call (any thread): a thread that sees the current epoch sees the fresh state. `refreshing_`
// elects the one thread that refreshes; the others wait for it, yielding (microseconds).
#pragma once

#include "base/interpreter.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace velostrom {

class ForkRefresh {
public:
    ForkRefresh() noexcept : epoch_(fork_epoch()) {}
    ForkRefresh(const ForkRefresh &) = delete;
    ForkRefresh &operator=(const ForkRefresh &) = delete;

    /// In a process that has forked since the state was made (or last refreshed): runs
    /// `restart()` once, which starts the file's state afresh. Cheap otherwise.
    template <class Restart> void check(Restart &&restart) {
        const uint64_t epoch = fork_epoch();
        if (epoch_.load(std::memory_order_acquire) != epoch)
            refresh(epoch, restart);
    }

private:
    template <class Restart> void refresh(uint64_t epoch, Restart &restart) {
        bool expected = false;
        if (!refreshing_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            // Another thread of the child is at it: its work takes microseconds.
            while (epoch_.load(std::memory_order_acquire) != epoch)
                std::this_thread::yield();
            return;
        }
        if (epoch_.load(std::memory_order_relaxed) != epoch)
            restart();
        epoch_.store(epoch, std::memory_order_release);
        refreshing_.store(false, std::memory_order_release);
    }

    std::atomic<uint64_t> epoch_;
    std::atomic<bool> refreshing_{false};
};

} // namespace velostrom
