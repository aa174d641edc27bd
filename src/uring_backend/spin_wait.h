// Bounded spinning of a ring's completion thread before it goes to sleep in the kernel.
//
// A completion thread that has just delivered results is likely to see the next completion
// within microseconds: the coroutine it resumed issues its next read, which the kernel often
// completes during the submission itself. Looking for it for a short while costs far less
// than being woken up from sleep, and lets the result reach the loop before the loop itself
// goes to sleep. At most half the cores spin at once, so spinning threads never crowd out the
// loops they serve. (The worker pool does not spin: its workers share one queue lock, and
// spinning on it cost more than it saved.) Lock-free.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace velostrom {

/// How long a thread looks for new work after finishing some, before it sleeps.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

/// Spins until `ready()` is true (returns true) or kSpinBeforeSleep has passed or no spinning
/// slot is free (returns false). `ready` is polled without locks.
template <class Ready> bool spin_until(Ready &&ready) {
    static std::atomic<int> spinning{0};
    static const int limit = static_cast<int>(std::max(std::thread::hardware_concurrency() / 2, 1u));
    int held = spinning.load(std::memory_order_relaxed);
    do {
        if (held >= limit)
            return false;
    } while (!spinning.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    struct Release {
        ~Release() { spinning.fetch_sub(1, std::memory_order_relaxed); }
    } release;

    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    do {
        for (int i = 0; i < 32; ++i) {
            if (ready())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace velostrom
