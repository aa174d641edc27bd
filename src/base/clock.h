// The monotonic clock of due times and polling deadlines, and the CPU hint of a polling
// thread. No state; any thread.
#pragma once

#include <time.h>

#include <cstdint>

namespace velostrom {

/// CLOCK_MONOTONIC in nanoseconds: the clock of due times and polling deadlines.
inline int64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

/// A hint to the CPU that this thread is polling.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace velostrom
