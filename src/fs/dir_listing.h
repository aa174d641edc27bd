// DirListing: the entries of one directory read on a worker into one native buffer, and turned
// into Python objects on the loop thread: a list of names as os.listdir gives them, or a list
// of DirEntry (dir_entry.h) as os.scandir's iteration gives them.
//
// Reading: open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) (relative to dir_fd) and getdents64
// in large buffers, straight into the listing's buffer; '.' and '..' are skipped when the
// entries are read out. The order is the kernel's, the one os.listdir and os.scandir give.
// A descriptor argument is read from its current offset and rewound to 0 afterwards, and not
// closed, as os.listdir(fd) and os.scandir(fd) do (they list through a duplicate, which shares
// the offset, and rewind it before closing the duplicate).
//
// A DirListing is filled by one thread (a worker, detached) and then handed over, by whatever
// publishes the record it lives in, to the loop thread, which reads it attached. Not shared
// while it is being filled.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <memory>

namespace velostrom {

class DirListing {
public:
    /// The bytes read with getdents64 at a time (the buffer grows by at least this much).
    static constexpr size_t kReadSize = 64 * 1024;

    DirListing() = default;
    /// A moved-from listing is empty.
    DirListing(DirListing &&other) noexcept
        : buffer_(std::move(other.buffer_)), capacity_(std::exchange(other.capacity_, 0)),
          used_(std::exchange(other.used_, 0)), count_(std::exchange(other.count_, 0)) {}
    DirListing &operator=(DirListing &&other) noexcept {
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        used_ = std::exchange(other.used_, 0);
        count_ = std::exchange(other.count_, 0);
        return *this;
    }
    DirListing(const DirListing &) = delete;
    DirListing &operator=(const DirListing &) = delete;

    /// Lists the directory at `path` (the file system encoding, NUL-terminated; relative to
    /// `dir_fd`, AT_FDCWD for none). Returns 0, or the errno os.listdir raises (the entries
    /// read before a failing getdents64 are dropped). Worker thread, detached; blocking.
    int read_path(int dir_fd, const char *path) noexcept;

    /// Lists the open directory `fd` from its offset, then rewinds it; does not close it.
    /// Returns 0 or the errno os.listdir(fd) raises. That OSError's filename is the descriptor,
    /// except where `fd` is not an open descriptor at all (EBADF): os.listdir(fd) fails there
    /// in duplicating it and its OSError has no filename; `*error_has_filename` (if given)
    /// tells which. As os does, -1 is no descriptor but the default path: "." is listed (and
    /// entries() makes str entries with path "./" + name). Worker thread, detached; blocking.
    int read_fd(int fd, bool *error_has_filename = nullptr) noexcept;

    /// The entries, '.' and '..' excluded.
    size_t size() const noexcept { return count_; }

    struct Entry {
        std::string_view name;
        uint64_t ino;
        unsigned char type; // DT_*
    };
    /// Calls f(const Entry &) for each entry in the kernel's order. Any thread.
    template <typename F> void for_each(F &&f) const;

    /// list of names: str (file system encoding, surrogateescape) unless `as_bytes`. New
    /// reference, or null with an error set. Loop thread, attached.
    PyObject *names(bool as_bytes) const noexcept;

    /// list of DirEntry for the argument the listing was read from: `argument` is the str or
    /// bytes path (entries' path = argument joined with the name, in its type), or the int
    /// descriptor (path == name; stat() relative to that descriptor, as os.DirEntry does).
    /// `types_unknown` makes every entry's d_type DT_UNKNOWN, as a file system without types in
    /// its directories gives them (tests). New reference, or null with an error set. Loop
    /// thread, attached.
    PyObject *entries(PyObject *argument, bool types_unknown = false) const noexcept;

private:
    struct Free {
        void operator()(char *p) const noexcept;
    };
    int read_open(int fd, bool &read_some) noexcept; // getdents64 until the end
    // struct linux_dirent64 records, as the kernel wrote them: used_ bytes of capacity_.
    std::unique_ptr<char, Free> buffer_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t count_ = 0;
};

} // namespace velostrom

#include "fs/dir_listing_inl.h"
