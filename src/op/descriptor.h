// Descriptor: an open descriptor shared by a file and its operations in flight, and the
// largest transfer one system call makes.
//
// An operation can outlive its file: the close wait gives up after close_timeout_ms, and the
// AsyncFile may then be destroyed while a worker still runs its system call or the kernel
// still holds its ring request. Such an operation must not use a descriptor number that
// another open has been given since. So each operation holds a reference to the descriptor,
// which is really closed when the last holder (file or operation) lets go. Immutable: any
// thread reads it.
#pragma once

#include <unistd.h>

#include <cstdint>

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

} // namespace velostrom
