// The buffer pool (see buffer_pool.h).
#include "bridge/buffer_pool.h"

#include "bridge/interpreter.h"
#include "config/runtime_config.h"

#include <cstdlib>
#include <new>

namespace velostrom {

// Recycles I/O buffers through free lists keyed by exact capacity. A buffer is either listed and
// counted as idle or owned by its holder; acquire and give_back move it between the two under the
// mutex.
void free_pooled_buffer(PooledBuffer *buffer) noexcept {
    std::free(buffer->data);
    delete buffer;
}

BufferPool &BufferPool::instance() {
    // Never deleted, so no static destructor can run at exit while another thread still gives a
    // buffer back.
    static BufferPool *pool =
        new BufferPool(RuntimeConfig::instance().get(&ConfigValues::buffer_pool_max));
    return *pool;
}

PooledBuffer *BufferPool::acquire(uint64_t size) {
    ScopedLock guard(mutex_);
    auto it = free_lists_.lower_bound(size);
    // Emptied lists stay in the map: if 4096 is known but empty, a request for 4000 allocates 4000
    // bytes even when an 8192 buffer is idle.
    if (it != free_lists_.end() && !it->second.empty()) {
        PooledBuffer *buffer = it->second.back();
        it->second.pop_back();
        --idle_count_;
        return buffer;
    }
    // malloc(0) may return null; a zero-capacity buffer still gets a valid address.
    char *data = static_cast<char *>(std::malloc(size ? size : 1));
    if (!data)
        throw std::bad_alloc();
    return new PooledBuffer{data, size};
}

void BufferPool::give_back(PooledBuffer *buffer) noexcept {
    {
        ScopedLock guard(mutex_);
        if (idle_count_ < limit_) {
            try {
                // Counted only after push_back, so a throw leaves idle_count_ correct.
                free_lists_[buffer->capacity].push_back(buffer);
                ++idle_count_;
                return;
            } catch (const std::bad_alloc &) {
                // No room to keep it: free it instead.
            }
        }
    }
    free_pooled_buffer(buffer);
}

void BufferPool::drain() noexcept {
    std::map<uint64_t, std::vector<PooledBuffer *>> idle;
    {
        ScopedLock guard(mutex_);
        // Swapped out so that the freeing happens without the lock.
        idle.swap(free_lists_);
        idle_count_ = 0;
    }
    for (auto &[capacity, buffers] : idle)
        for (PooledBuffer *buffer : buffers)
            free_pooled_buffer(buffer);
}

void BufferPool::set_limit(uint64_t limit) noexcept {
    ScopedLock guard(mutex_);
    // Lowering the limit frees nothing by itself.
    limit_ = limit;
}

uint64_t BufferPool::idle_count() noexcept {
    ScopedLock guard(mutex_);
    return idle_count_;
}

} // namespace velostrom
