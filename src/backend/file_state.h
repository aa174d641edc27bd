// The state of a file that its operations in flight share with its backend.
//
// An operation can outlive its backend: the close wait gives up after close_timeout_ms, and the
// AsyncFile (with its backend) may then be destroyed while a worker still holds a queued task
// or a ring still holds a request. Such an operation must neither use freed memory nor a
// descriptor number that another open has been given since. So the descriptor and the count
// of operations in flight are shared objects: each operation holds a reference to both, and
// the descriptor is really closed when the last holder (backend or operation) lets go.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace velostrom {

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

/// Operations handed to a worker or a ring and not completed yet. Incremented by an operation
/// just before the hand-over; decremented by its completion after the completion has let go of
/// the descriptor, so a close that sees zero knows no finished operation still keeps the
/// descriptor open. Sequentially consistent, pairing with the load in the close wait.
struct InflightCount {
    std::atomic<int64_t> count{0};
};

} // namespace velostrom
