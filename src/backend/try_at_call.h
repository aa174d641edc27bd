// TryAtCall: what a file's transfers try on the calling thread before anything is handed over,
// and what the file has learnt that decides it. A read is tried without waiting for the disk
// (preadv2 with RWF_NOWAIT) unless the file is read cold, where the kernel is asked first
// (cachestat) whether the range is cached; while it is read cold the kernel is told whether the
// reads are random (posix_fadvise). A write is tried without waiting (pwritev2 with RWF_NOWAIT)
// until the file system refuses such writes once.
//
// One per file, owned by the file's TransferPipeline. Every member is an atomic, read and
// written with relaxed ordering by any thread that calls the file's operations (loop threads,
// attached or not: nothing here touches Python). Each is a hint that publishes no other
// memory: a lost update between two threads only nudges a count or delays a switch by a read.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace velostrom {

/// The most a read or write moves on the calling thread before the rest is handed over: a
/// copy this size out of the page cache takes well under a millisecond.
constexpr uint64_t kInlineLimit = 1 << 20;

/// A file whose try missed the page cache is read cold: its reads are tried only where
/// cachestat finds their range cached, and go to the ring untried otherwise. It is warm again
/// once cachestat has found kWarmAfterCached of its reads in a row cached, or, without
/// cachestat, when one of the one-in-kTryColdEvery reads still tried hits.
constexpr uint32_t kWarmAfterCached = 64;
constexpr uint32_t kTryColdEvery = 16;

/// While a file is read cold, a read that starts where none of its last kRecentReads reads
/// ended is random; after kRandomReads of them in a row the kernel is told the file is read
/// at random (see note_cold_read), and told otherwise once two reads in a row follow on.
constexpr size_t kRecentReads = 32;
constexpr uint32_t kRandomReads = 8;

class TryAtCall {
public:
    /// `advise_kernel`: the file owns its descriptor, so the kernel may be told how it is read
    /// (a descriptor the file does not own is left alone: its readahead is its owner's).
    explicit TryAtCall(bool advise_kernel) noexcept;
    TryAtCall(const TryAtCall &) = delete;
    TryAtCall &operator=(const TryAtCall &) = delete;

    /// Reads `n` bytes (at most kInlineLimit) at `offset` of `fd` into `data` on this thread,
    /// if the file's reads are found in the page cache, without waiting for the disk. Returns
    /// the bytes read (short at the end of the file, or where only the start of the range is
    /// cached; 0 at or past the end), or -1 when the read was not tried or was refused: the
    /// caller hands all of it over, and the full path reports a real error itself.
    ssize_t read(int fd, char *data, uint64_t offset, uint64_t n) noexcept;

    /// A read of more than kInlineLimit bytes, never tried: a sequential run of them must
    /// still give the kernel its readahead back.
    void note_untried_read(int fd, uint64_t offset, uint64_t n) noexcept {
        if (advised_random_.load(std::memory_order_relaxed))
            note_cold_read(fd, offset, n);
    }

    /// Writes `data` (`n` bytes, at most kInlineLimit) at `offset` of `fd` without waiting,
    /// where the file system takes that. Returns the bytes written; 0 when none were.
    uint64_t write(int fd, const char *data, uint64_t offset, uint64_t n) noexcept;

    /// The file system takes no non-blocking writes (ext4's buffered files, for one): a
    /// write handed over would block a ring's kernel worker.
    bool writes_block() const noexcept { return !nowait_writes_.load(std::memory_order_relaxed); }

private:
    /// A read of n bytes at `offset` of a file read cold (or too large to try, while the
    /// kernel is told the file is read at random): tells the kernel whether the file is read
    /// at random.
    void note_cold_read(int fd, uint64_t offset, uint64_t n) noexcept;

    const bool advise_kernel_;
    std::atomic<bool> nowait_writes_{true};    // the file system may take RWF_NOWAIT writes
    std::atomic<bool> read_cold_{false};       // the last try found nothing cached
    std::atomic<uint32_t> skipped_tries_{0};   // while cold, without cachestat: reads sent on
    std::atomic<uint32_t> cached_in_a_row_{0}; // while cold: reads in a row found cached
    // Cold reads (note_cold_read): where recent ones ended (UINT64_MAX: none), the slot the
    // next one takes, how many in a row followed on from none and from one, and whether the
    // kernel was last told the reads are random.
    std::array<std::atomic<uint64_t>, kRecentReads> recent_ends_;
    std::atomic<uint32_t> next_recent_{0};
    std::atomic<uint32_t> random_in_a_row_{0};
    std::atomic<uint32_t> following_in_a_row_{0};
    std::atomic<bool> advised_random_{false};
};

} // namespace velostrom
