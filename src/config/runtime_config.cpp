// The configuration store (see runtime_config.h). Called from any Python thread.
#include "config/runtime_config.h"

#include <new>
#include <stdexcept>

namespace velostrom {

bool ConfigValues::valid() const {
    return handle_pool_max_per_key != 0 && handle_pool_max_total != 0 &&
           handle_pool_max_total >= handle_pool_max_per_key && io_worker_count <= 128 &&
           buffer_pool_max != 0 && buffer_size != 0 && close_timeout_ms >= 1 &&
           close_timeout_ms <= 30000 && io_uring_queue_depth >= 1 && io_uring_queue_depth <= 4096;
}

void ConfigPatch::apply_to(ConfigValues &v) const {
    if (handle_pool_max_per_key) v.handle_pool_max_per_key = *handle_pool_max_per_key;
    if (handle_pool_max_total) v.handle_pool_max_total = *handle_pool_max_total;
    if (io_worker_count) v.io_worker_count = *io_worker_count;
    if (buffer_pool_max) v.buffer_pool_max = *buffer_pool_max;
    if (buffer_size) v.buffer_size = *buffer_size;
    if (close_timeout_ms) v.close_timeout_ms = *close_timeout_ms;
    if (io_uring_queue_depth) v.io_uring_queue_depth = *io_uring_queue_depth;
    if (io_uring_sqpoll) v.io_uring_sqpoll = *io_uring_sqpoll;
}

RuntimeConfig &RuntimeConfig::instance() {
    static RuntimeConfig config;
    return config;
}

ConfigValues RuntimeConfig::snapshot() const {
    ScopedSharedLock guard(lock_);
    return values_;
}

void RuntimeConfig::update(const ConfigPatch &patch) {
    ScopedLock writer(writer_mutex_);
    {
        ScopedLock exclusive(lock_);
        // The patch goes onto the record as it is now, not onto an earlier copy, so a
        // concurrent update of another key is never written back with a stale value.
        ConfigValues next = values_;
        patch.apply_to(next);
        if (!next.valid())
            throw std::invalid_argument("Invalid configuration");
        values_ = next;
    }
}

void RuntimeConfig::reset() {
    ScopedLock writer(writer_mutex_);
    {
        ScopedLock exclusive(lock_);
        values_ = ConfigValues{};
    }
}

void RuntimeConfig::reset_locks_after_fork() noexcept {
    // Values change only under both locks, by attached threads, none of which was inside an
    // update when the process forked; a lock may still be held by a thread that is gone.
    new (&lock_) std::shared_mutex();
    new (&writer_mutex_) std::mutex();
}

} // namespace velostrom
