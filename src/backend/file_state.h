// The state of a file that its operations in flight share with the file.
//
// An operation can outlive its file: the close wait gives up after close_timeout_ms, and the
// AsyncFile may then be destroyed while a worker still runs its system call or the kernel
// still holds its ring request. Such an operation must neither use freed memory nor a
// descriptor number that another open has been given since. So the descriptor and the
// bookkeeping of operations in flight are shared objects: each operation holds a reference to
// both, and the descriptor is really closed when the last holder (file or operation) lets go.
#pragma once

#include "bridge/interpreter.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velostrom {

/// Linux moves at most this many bytes in one read or write system call (MAX_RW_COUNT);
/// longer transfers take several calls or ring requests.
constexpr uint64_t kMaxSingleTransfer = 0x7ffff000;

/// An open descriptor; closed when the last reference goes, if owned. Immutable.
struct Descriptor {
    Descriptor(int fd, bool owned) : fd(fd), owned(owned) {}
    ~Descriptor() {
        if (owned && fd >= 0)
            ::close(fd); // result ignored: there is no one left to report it to
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
    const bool owned;
};

/// Operations of one file handed to a worker or a ring and whose I/O is not over yet.
///
/// `count` is incremented just before the hand-over and decremented when the I/O is over,
/// after the operation has let go of the descriptor and before anything else of it (its Python
/// references, its result) is released, so a close that sees zero knows no operation still
/// keeps the descriptor open, and a close that runs inside the release of an operation's
/// references never waits for that operation. Sequentially consistent, pairing with the load
/// in the close wait.
///
/// Appends in flight are tracked beside it: an append is placed after the end of the appends
/// still in flight (their data is not in the file's size yet), never merely after a position a
/// caller seeked to. `appends_mutex` is a leaf lock guarding `appends` and `appends_end`; taken
/// on loop threads (placing an append) and where an append's I/O ends.
struct InflightCount {
    std::atomic<int64_t> count{0};

    std::mutex appends_mutex;
    uint64_t appends = 0;     // appends in flight
    uint64_t appends_end = 0; // end offset of the furthest one; 0 when none is in flight

    /// An append of `length` bytes at `offset` is about to be handed over.
    void begin_append(uint64_t offset, uint64_t length) {
        ScopedLock guard(appends_mutex);
        ++appends;
        if (offset + length > appends_end)
            appends_end = offset + length;
    }
    /// An append's I/O is over (whatever its outcome).
    void end_append() {
        ScopedLock guard(appends_mutex);
        if (appends > 0 && --appends == 0)
            appends_end = 0;
    }
    uint64_t pending_appends_end() {
        ScopedLock guard(appends_mutex);
        return appends_end;
    }
};

} // namespace velostrom
