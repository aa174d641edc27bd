// FileDescriptor: a file's descriptor and whether the file is open. The descriptor is a
// shared record (Descriptor, op/descriptor.h) that operations in flight hold too, so the
// number is closed only when the last holder lets go; this object holds the file's own
// reference and the number fileno() reports.
//
// Set up by the file's constructor, before any other thread sees the file. Afterwards
// `descriptor_`, `fd_` and `is_open_` are atomics, read by any thread that calls the file's
// operations and changed by its close (the first caller of begin_close only) and, in a fork
// child, by the file's refresh; `owned_` and `seekable_` are read-only.
#pragma once

#include "op/descriptor.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

class FileDescriptor {
public:
    /// Opens `path` (str, bytes or os.PathLike, encoded as the file system wants it) with
    /// open(2) and `flags`, detached (an open may wait on a slow file system). Raises what the
    /// built-in open() raises for a bad path or a failed open (nb::python_error). Attached.
    static int open_path(nb::handle path, int flags);

    /// Takes `fd` (closed when the last holder lets go, if `owned`; closed at once should
    /// its record not be made). The file is not open until mark_open().
    void install(int fd, bool owned);
    void mark_open() noexcept { is_open_.store(true); }

    /// The descriptor while the file is open, else null (a closed file).
    std::shared_ptr<const Descriptor> open() const;
    /// What fileno() reports: -1 once an owned descriptor is closed.
    int fileno() const noexcept { return fd_.load(); }
    bool owned() const noexcept { return owned_; }
    /// False for a pipe, FIFO or socket: transfers at offsets fail.
    bool seekable() const noexcept { return seekable_; }

    /// True for the one caller that closes the file; false when it was closed already.
    bool begin_close() noexcept {
        bool expected = true;
        return is_open_.compare_exchange_strong(expected, false);
    }
    /// After begin_close and the close wait: an owned descriptor closes now, or, if an
    /// operation that outlived the wait still holds it, when that operation lets go.
    void release() noexcept;

    /// In a fork child (the file's refresh): the parent's operations hold the descriptor too,
    /// and are never released here, so the child's close would never close it. The child
    /// gets a record of its own for the same number; the old one is left behind, never to
    /// close it.
    void renew_after_fork();

private:
    std::atomic<std::shared_ptr<const Descriptor>> descriptor_;
    std::atomic<int> fd_{-1};
    std::atomic<bool> is_open_{false};
    bool owned_ = true;
    bool seekable_ = true;
};

} // namespace velostrom
