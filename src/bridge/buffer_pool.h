// Reusable I/O buffers for transfers of up to a backend's buffer_size bytes, kept by exact
// capacity, at most `limit_` idle ones. One process-wide pool shared by all files.
//
// Guarding: `mutex_` guards free_lists_, idle_count_ and limit_. It is a leaf: no other lock
// is taken and no Python code runs while it is held. Callers: loop threads (acquire), pool
// workers and ring completion threads (give_back, when an operation ends), any Python thread
// (drain, set_limit).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace velostrom {

struct PooledBuffer {
    char *data = nullptr;
    uint64_t capacity = 0;
};

class BufferPool {
public:
    /// The pool, made on first use with the configured buffer_pool_max as its limit.
    static BufferPool &instance();

    /// A buffer of capacity >= size, now owned by the caller. Reuses an idle buffer of the
    /// smallest known capacity not below `size`, else allocates exactly `size` bytes.
    /// Throws std::bad_alloc when the memory cannot be had.
    PooledBuffer *acquire(uint64_t size);

    /// Takes back a buffer from acquire(): keeps it while fewer than `limit` are idle, else
    /// frees it.
    void give_back(PooledBuffer *buffer) noexcept;

    /// Frees every idle buffer. Buffers in use are not affected.
    void drain() noexcept;

    void set_limit(uint64_t limit) noexcept;

    /// Number of idle buffers (for tests and benchmarks of the steady state).
    uint64_t idle_count() noexcept;

private:
    explicit BufferPool(uint64_t limit) : limit_(limit) {}
    ~BufferPool() = default; // idle buffers are left to the process's exit

    std::mutex mutex_;
    std::map<uint64_t, std::vector<PooledBuffer *>> free_lists_;
    uint64_t idle_count_ = 0;
    uint64_t limit_;
};

void free_pooled_buffer(PooledBuffer *buffer) noexcept;

} // namespace velostrom
