// The tries at the call and the cold-read policy (see try_at_call.h). Any thread that calls a
// file's operations; system calls that do not wait for the disk, and posix_fadvise.
#include "backend/try_at_call.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace velostrom {

namespace {

// cachestat(2) (Linux 6.5): how many pages of a range are in the page cache, found without
// reading anything. The system headers may predate it.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CachestatRange {
    uint64_t offset, length;
};
struct Cachestat {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
std::atomic<bool> cachestat_missing{false}; // process-wide, relaxed: set once, a hint

// Whether all of [offset, offset + n) is in the page cache: 1 yes, 0 no, -1 cannot tell (a
// kernel without cachestat, or a file it does not cover).
int range_cached(int fd, uint64_t offset, uint64_t n) {
    if (n == 0 || cachestat_missing.load(std::memory_order_relaxed))
        return -1;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    CachestatRange range{offset, n};
    Cachestat stat{};
    if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS)
            cachestat_missing.store(true, std::memory_order_relaxed);
        return -1;
    }
    const uint64_t pages = (offset + n - 1) / page - offset / page + 1;
    return stat.cached >= pages ? 1 : 0;
}

} // namespace

TryAtCall::TryAtCall(bool advise_kernel) noexcept : advise_kernel_(advise_kernel) {
    for (std::atomic<uint64_t> &end : recent_ends_)
        end.store(UINT64_MAX, std::memory_order_relaxed);
}

ssize_t TryAtCall::read(int fd, char *data, uint64_t offset, uint64_t n) noexcept {
    bool guessed = false; // tried on a cold file without the kernel's word that it is cached
    bool noted = false;   // note_cold_read has seen this read
    if (read_cold_.load(std::memory_order_relaxed)) {
        // A file whose try missed the page cache is being read cold, and a try that misses
        // costs more than it saves: it starts the file's readahead on this thread, block I/O
        // and all. So the kernel (cachestat) is asked first, and only a range it holds is
        // tried; the rest goes to the ring untried. A long run of cached ranges makes the file
        // warm again (tried without asking). Where the kernel cannot say, one read in
        // kTryColdEvery is tried, and a hit makes the file warm.
        // Sending the cached ranges to the ring as well would make a file that loses the odd
        // page to eviction pay a ring trip for each of the next reads, and wake the polling
        // kernel thread for them (see RingSet::miss_share_).
        note_cold_read(fd, offset, n);
        noted = true;
        const int cached = range_cached(fd, offset, n);
        if (cached > 0) {
            if (cached_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kWarmAfterCached)
                read_cold_.store(false, std::memory_order_relaxed);
        } else if (cached == 0) {
            cached_in_a_row_.store(0, std::memory_order_relaxed);
            return -1;
        } else {
            if (skipped_tries_.fetch_add(1, std::memory_order_relaxed) % kTryColdEvery != 0)
                return -1;
            guessed = true;
        }
    }
    iovec iov{data, n};
    const ssize_t got = ::preadv2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (got < 0) {
        if (errno == EAGAIN) {
            // One miss is enough: a file partly in the page cache would otherwise stay warm
            // on its hits while every miss between them started readahead here.
            cached_in_a_row_.store(0, std::memory_order_relaxed);
            read_cold_.store(true, std::memory_order_relaxed);
            if (!noted)
                note_cold_read(fd, offset, n);
        }
        // EAGAIN (not in the page cache) or any other refusal: the full path does it.
        return -1;
    }
    if (got > 0 && guessed)
        read_cold_.store(false, std::memory_order_relaxed);
    return got;
}

void TryAtCall::note_cold_read(int fd, uint64_t offset, uint64_t n) noexcept {
    // Reading a file that is partly in the page cache at random, the kernel's readahead finds
    // cached pages before a missing one and guesses a run, reading pages beyond it too, and
    // marks the last so that the read that reaches it starts more. A try on this thread that
    // hits a marked page starts that readahead here, RWF_NOWAIT or not, and waits for the
    // block layer when its queue is full (measured: 1-4 ms on the loop thread, 16 reads in
    // flight). Told the reads are random (POSIX_FADV_RANDOM), the kernel reads what is asked
    // and marks nothing; told otherwise (POSIX_FADV_NORMAL, the default) when reads follow on
    // from earlier ones again, since sequential reading needs its readahead. Races between
    // threads only nudge the counts.
    if (!advise_kernel_)
        return;
    bool follows = false;
    for (const std::atomic<uint64_t> &end : recent_ends_) {
        if (end.load(std::memory_order_relaxed) == offset) {
            follows = true;
            break;
        }
    }
    const uint32_t slot = next_recent_.fetch_add(1, std::memory_order_relaxed) % kRecentReads;
    recent_ends_[slot].store(offset + n, std::memory_order_relaxed);
    if (follows) {
        random_in_a_row_.store(0, std::memory_order_relaxed);
        // One read that follows on may be a random one that happened to (one in 2,048 at
        // random in a 256 MiB file); two in a row are a sequential reader.
        if (following_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= 2 &&
            advised_random_.load(std::memory_order_relaxed) &&
            advised_random_.exchange(false, std::memory_order_relaxed))
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
        return;
    }
    following_in_a_row_.store(0, std::memory_order_relaxed);
    if (random_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kRandomReads &&
        !advised_random_.load(std::memory_order_relaxed) &&
        !advised_random_.exchange(true, std::memory_order_relaxed))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

uint64_t TryAtCall::write(int fd, const char *data, uint64_t offset, uint64_t n) noexcept {
    if (!nowait_writes_.load(std::memory_order_relaxed))
        return 0;
    iovec iov{const_cast<char *>(data), n};
    const ssize_t put = ::pwritev2(fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (put > 0)
        return static_cast<uint64_t>(put);
    if (put < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
        // This file system takes no non-blocking writes (ext4's buffered files, for one): do
        // not ask again.
        nowait_writes_.store(false, std::memory_order_relaxed);
    }
    return 0;
}

} // namespace velostrom
