// FilePosition: the position a file's read, readinto, write, seek, tell and truncate share,
// and where each of them takes its range (the *_at forms take an offset and leave it alone).
//
// `mutex_` guards `position_`; it is held for one range decision with at most one fstat, by
// any thread that calls the file's operations (waiting for it detached, see ScopedLock). It
// is never held with any other lock but an InflightCount's appends_mutex and writes_mutex (in
// that order), which placing an append takes. `append_` is read-only after construction. In a
// fork child the file's refresh gives the lock a fresh start (restart_after_fork).
#pragma once

#include "op/inflight_count.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>

namespace velostrom {

class FileDescriptor;

/// The largest offset the kernel takes (off_t). A transfer that would start or end beyond it
/// fails with EINVAL, as pwrite does, touching nothing: io_uring would read an offset of -1 as
/// "the descriptor's own position" and write at the start of the file instead.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

inline bool range_valid(uint64_t offset, uint64_t length) {
    return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

/// Bytes a read may take at `position`: none at or past the end of the file, else the rest of
/// the file, or `wanted` when it is not negative and smaller.
inline uint64_t bytes_to_read(const struct stat &st, uint64_t position, int64_t wanted) {
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (position >= size)
        return 0;
    const uint64_t remaining = size - position;
    return wanted < 0 ? remaining : std::min(static_cast<uint64_t>(wanted), remaining);
}

class FilePosition {
public:
    /// `append`: writes go after the end of the file, which is where the position starts
    /// (`fd`'s size).
    void start(bool append, int fd);
    bool append_mode() const noexcept { return append_; }

    struct ReadRange {
        int error = 0;             // EINVAL: the position is past 2^63 - 1
        bool fstat_failed = false; // `error` came from fstat
        uint64_t offset = 0;
        uint64_t n = 0; // bytes taken at `offset`; 0 at or past the end of the file
    };
    /// Takes the range a read of `wanted` bytes (all when negative) at the position gets,
    /// with one fstat of `fd`; `before_taking(n)` runs just before, and nothing is taken if it
    /// throws.
    template <class BeforeTaking>
    ReadRange take_read_range(int fd, int64_t wanted, BeforeTaking &&before_taking) {
        ReadRange range;
        ScopedLock guard(mutex_);
        struct stat st;
        if (position_ > kMaxOffset) {
            range.error = EINVAL;
        } else if (::fstat(fd, &st) != 0) {
            range.error = errno;
            range.fstat_failed = true;
        } else if ((range.n = bytes_to_read(st, position_, wanted)) > 0) {
            before_taking(range.n); // may throw: then nothing is taken
            range.offset = position_;
            position_ += range.n;
        }
        return range;
    }

    struct WritePlace {
        int fstat_error = 0;       // fstat failed (append mode): nothing taken
        bool invalid = false;      // the range would pass 2^63 - 1: nothing taken
        bool placed_behind = false; // an append waits for the one before it, as `waiting`
        uint64_t offset = 0;
    };
    /// Takes the range of a write of `length` bytes at the position, or, in append mode,
    /// after the file's end and the appends in flight of `inflight`, where it is placed
    /// (InflightCount::begin_append, with `waiting`, its record made beforehand, or null).
    WritePlace place_write(int fd, uint64_t length, InflightCount &inflight, PendingOpPtr &waiting);

    struct Seek {
        int fstat_error = 0;
        bool bad_whence = false;
        uint64_t position = 0;
    };
    /// lseek's arithmetic on the position (modulo 2^64, unchecked); SEEK_END asks `file`'s
    /// descriptor for its size.
    Seek seek(int64_t offset, int whence, const FileDescriptor &file);
    uint64_t tell();
    void move_to(uint64_t position);
    /// After a truncation to `size`: a position beyond it comes back to it.
    void clamp_to(uint64_t size);

    /// In a fork child (the file's refresh): the lock may have been held by a thread that
    /// does not exist there.
    void restart_after_fork() noexcept { new (&mutex_) std::mutex(); }

private:
    std::mutex mutex_;
    uint64_t position_ = 0;
    bool append_ = false;
};

} // namespace velostrom
