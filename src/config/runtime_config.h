// The process-wide record of tunable settings, made with the defaults on first use.
//
// Guarding: `lock_` (reader-writer) guards every option; readers copy one value under a shared
// lock. `writer_mutex_` serialises whole updates (configure, reset_config). Lock order:
// writer_mutex_, then lock_. No Python code runs while either is held: configure converts its
// Python values before locking.
//
// buffer_pool_max and the handle pool limits are kept for existing callers: checked, stored and
// reported, they steer nothing (see kept_for_callers.cpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace velostrom {

struct ConfigValues {
    uint64_t handle_pool_max_per_key = 64; // kept for existing callers
    uint64_t handle_pool_max_total = 2048; // kept for existing callers
    uint32_t io_worker_count = 0; // 0: automatic
    uint64_t buffer_pool_max = 512;        // kept for existing callers
    uint64_t buffer_size = 65536;
    uint32_t close_timeout_ms = 4000;
    uint32_t io_uring_queue_depth = 256;
    bool io_uring_sqpoll = false;

    bool valid() const;
};

/// The keys a configure call gave, already converted; absent keys keep the stored value.
struct ConfigPatch {
    std::optional<uint64_t> handle_pool_max_per_key;
    std::optional<uint64_t> handle_pool_max_total;
    std::optional<uint32_t> io_worker_count;
    std::optional<uint64_t> buffer_pool_max;
    std::optional<uint64_t> buffer_size;
    std::optional<uint32_t> close_timeout_ms;
    std::optional<uint32_t> io_uring_queue_depth;
    std::optional<bool> io_uring_sqpoll;

    void apply_to(ConfigValues &values) const;
};

class RuntimeConfig {
public:
    static RuntimeConfig &instance();

    /// Copy of every option, taken under the shared lock.
    ConfigValues snapshot() const;

    /// One option, read under the shared lock.
    template <class T> T get(T ConfigValues::*field) const;

    /// Applies `patch` to the current record as one step: validates the result and stores it,
    /// or throws std::invalid_argument("Invalid configuration") and stores nothing.
    void update(const ConfigPatch &patch);

    /// Restores the defaults.
    void reset();

    /// In a child after fork (fork handler): the locks start afresh; the values stay.
    void reset_locks_after_fork() noexcept;

private:
    RuntimeConfig() = default;

    mutable std::shared_mutex lock_;
    std::mutex writer_mutex_;
    ConfigValues values_;
};

} // namespace velostrom

#include "base/interpreter.h"

namespace velostrom {

template <class T> T RuntimeConfig::get(T ConfigValues::*field) const {
    ScopedSharedLock guard(lock_);
    return values_.*field;
}

} // namespace velostrom
