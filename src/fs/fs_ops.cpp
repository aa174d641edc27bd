// The filesystem system calls, worker side (see fs_ops.h). Pool workers, detached.
#include "fs/fs_ops.h"

#include "fs/path_try.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

namespace velostrom::fs_ops {

namespace {

// The result of a call returning 0 or -1 with errno.
void settle(FsResult &r, int rc) noexcept { r.error = rc == 0 ? 0 : errno; }

const char *c(const std::string &s) noexcept { return s.c_str(); }

// A list of extended attribute names (NUL-separated) or one value, however large: asked for
// its size first, and again when it grew in between (ERANGE). `get(buffer, size)` is the call.
template <class Get> ssize_t read_sized(std::string &out, Get &&get) noexcept {
    for (;;) {
        ssize_t size = get(nullptr, 0);
        if (size <= 0)
            return size;
        out.resize(static_cast<size_t>(size));
        size = get(out.data(), out.size());
        if (size >= 0) {
            out.resize(static_cast<size_t>(size));
            return size;
        }
        if (errno != ERANGE)
            return size;
    }
}

// The errors shutil's extended attribute copy passes over: a file system without them, an
// attribute the destination refuses or that went meanwhile.
bool xattr_listing_skipped(int error) { return error == ENOTSUP || error == ENODATA || error == EINVAL; }
bool xattr_copy_skipped(int error) {
    return error == EPERM || error == ENOTSUP || error == ENODATA || error == EINVAL || error == EACCES;
}

// What copy_file_range and sendfile answer, on their first call, when they cannot copy
// between these two files at all: the next way is tried.
bool copy_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == ENOTSOCK;
}

constexpr size_t kCopyChunk = size_t{1} << 30;
constexpr size_t kCopyBuffer = size_t{1} << 20;

// Copies in kernel calls of `step(count)` (moving both positions) until the source's end.
// False when the first call found the way unsupported (nothing copied): the caller goes on
// another way.
template <class Step> bool copy_with(FsResult &r, Step &&step) noexcept {
    for (;;) {
        const ssize_t n = step(kCopyChunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (r.value == 0 && copy_unsupported(errno))
                return false;
            r.error = errno;
            return true;
        }
        if (n == 0)
            return true;
        r.value += n;
    }
}

} // namespace

void stat(const FsArgs &a, FsResult &r) noexcept {
    struct statx &stx = r.read.emplace<struct statx>();
    r.error = a.fd >= 0 ? fstat_blocking(a.fd, stx) : stat_blocking(a.dir_fd, c(a.path), a.follow_symlinks, stx);
}

void stat_mode(const FsArgs &a, FsResult &r) noexcept {
    struct statx stx;
    const int error = a.fd >= 0 ? fstat_blocking(a.fd, stx)
                                : stat_blocking(a.dir_fd, c(a.path), a.follow_symlinks, stx);
    r.value = error != 0 ? -error : stx.stx_mode;
}

void statvfs(const FsArgs &a, FsResult &r) noexcept {
    struct statvfs &st = r.read.emplace<struct statvfs>();
    int rc;
    if (a.fd >= 0) {
        do
            rc = ::fstatvfs(a.fd, &st);
        while (rc != 0 && errno == EINTR);
    } else {
        rc = ::statvfs(c(a.path), &st);
    }
    settle(r, rc);
}

void listdir(const FsArgs &a, FsResult &r) noexcept {
    DirListing &listing = r.read.emplace<DirListing>();
    bool with_filename = true;
    r.error = a.fd >= 0 ? listing.read_fd(a.fd, &with_filename) : listing.read_path(AT_FDCWD, c(a.path));
    if (r.error != 0 && !with_filename)
        r.names = FsNames::none;
}

void unlink(const FsArgs &a, FsResult &r) noexcept { settle(r, ::unlinkat(a.dir_fd, c(a.path), 0)); }

void rmdir(const FsArgs &a, FsResult &r) noexcept {
    settle(r, ::unlinkat(a.dir_fd, c(a.path), AT_REMOVEDIR));
}

void readlink(const FsArgs &a, FsResult &r) noexcept {
    size_t size = PATH_MAX;
    for (;;) {
        r.text.resize(size);
        const ssize_t n = ::readlinkat(a.dir_fd, c(a.path), r.text.data(), size);
        if (n < 0) {
            r.error = errno;
            r.text.clear();
            return;
        }
        if (static_cast<size_t>(n) < size) {
            r.text.resize(static_cast<size_t>(n));
            return;
        }
        size *= 2; // it may have been cut short
    }
}

void mkdir(const FsArgs &a, FsResult &r) noexcept {
    settle(r, ::mkdirat(a.dir_fd, c(a.path), static_cast<mode_t>(a.n1)));
}

void rename(const FsArgs &a, FsResult &r) noexcept {
    settle(r, ::renameat(a.dir_fd, c(a.path), a.dir_fd2, c(a.path2)));
}

void link(const FsArgs &a, FsResult &r) noexcept {
    // os.link makes link(2) when given no directory descriptor and asked to follow links,
    // which does not follow them on Linux; linkat with AT_SYMLINK_FOLLOW otherwise.
    const bool plain = a.dir_fd == AT_FDCWD && a.dir_fd2 == AT_FDCWD && a.follow_symlinks;
    const int flags = !plain && a.follow_symlinks ? AT_SYMLINK_FOLLOW : 0;
    settle(r, ::linkat(a.dir_fd, c(a.path), a.dir_fd2, c(a.path2), flags));
}

void symlink(const FsArgs &a, FsResult &r) noexcept {
    settle(r, ::symlinkat(c(a.path), a.dir_fd, c(a.path2)));
}

void access(const FsArgs &a, FsResult &r) noexcept {
    int flags = 0;
    if (!a.follow_symlinks)
        flags |= AT_SYMLINK_NOFOLLOW;
    if (a.flag)
        flags |= AT_EACCESS;
    r.value = ::faccessat(a.dir_fd, c(a.path), static_cast<int>(a.n1), flags) == 0;
}

void chmod(const FsArgs &a, FsResult &r) noexcept {
    const auto mode = static_cast<mode_t>(a.n1);
    if (a.fd >= 0) {
        int rc;
        do
            rc = ::fchmod(a.fd, mode);
        while (rc != 0 && errno == EINTR);
        settle(r, rc);
        return;
    }
    settle(r, ::fchmodat(a.dir_fd, c(a.path), mode, a.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW));
    // The C library cannot change a link's own mode (Linux has no such mode): os.chmod says
    // the option is unavailable instead of OSError.
    if (r.error == EOPNOTSUPP && !a.follow_symlinks)
        r.failure = a.dir_fd == AT_FDCWD ? FsFailure::chmod_nofollow : FsFailure::chmod_nofollow_dir_fd;
}

void utime(const FsArgs &a, FsResult &r) noexcept {
    timespec times[2] = {{static_cast<time_t>(a.n1), static_cast<long>(a.n2)},
                         {static_cast<time_t>(a.n3), static_cast<long>(a.n4)}};
    const timespec *given = a.flag ? times : nullptr;
    if (a.fd >= 0)
        settle(r, ::futimens(a.fd, given));
    else
        settle(r, ::utimensat(a.dir_fd, c(a.path), given, a.follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW));
}

void truncate(const FsArgs &a, FsResult &r) noexcept {
    const auto length = static_cast<off_t>(a.n1);
    if (a.fd < 0) {
        settle(r, ::truncate(c(a.path), length));
        return;
    }
    int rc;
    do
        rc = ::ftruncate(a.fd, length);
    while (rc != 0 && errno == EINTR);
    settle(r, rc);
}

void sendfile(const FsArgs &a, FsResult &r) noexcept {
    off_t offset = static_cast<off_t>(a.n1);
    ssize_t n;
    do
        n = ::sendfile(a.fd, a.fd2, a.flag ? &offset : nullptr, static_cast<size_t>(a.n2));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        r.error = errno;
    else
        r.value = n;
}

void copy_file(const FsArgs &a, FsResult &r) noexcept {
    const int from = a.fd, to = a.fd2;
    if (copy_with(r, [&](size_t n) { return ::copy_file_range(from, nullptr, to, nullptr, n, 0); }))
        return;
    if (copy_with(r, [&](size_t n) { return ::sendfile(to, from, nullptr, n); }))
        return;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBuffer]);
    if (!buffer) {
        r.error = ENOMEM;
        return;
    }
    for (;;) {
        const ssize_t got = ::read(from, buffer.get(), kCopyBuffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            r.error = errno;
            return;
        }
        if (got == 0)
            return;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = ::write(to, buffer.get() + put, static_cast<size_t>(got - put));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                r.error = errno;
                return;
            }
            put += n;
        }
        r.value += got;
    }
}

void copy_xattrs(const FsArgs &a, FsResult &r) noexcept {
    const bool follow = a.follow_symlinks;
    const char *src = c(a.path), *dst = c(a.path2);
    std::string names;
    const ssize_t listed = read_sized(names, [&](char *buffer, size_t size) {
        return follow ? ::listxattr(src, buffer, size) : ::llistxattr(src, buffer, size);
    });
    if (listed < 0) {
        if (!xattr_listing_skipped(errno)) {
            r.error = errno;
            r.names = FsNames::first;
        }
        return;
    }
    std::string value;
    for (size_t at = 0; at < names.size();) {
        const char *name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        if (*name == '\0')
            continue;
        const ssize_t got = read_sized(value, [&](char *buffer, size_t size) {
            return follow ? ::getxattr(src, name, buffer, size) : ::lgetxattr(src, name, buffer, size);
        });
        int rc = 0;
        FsNames failed = FsNames::first;
        if (got < 0) {
            rc = -1;
        } else {
            if (got == 0)
                value.clear();
            rc = follow ? ::setxattr(dst, name, value.data(), value.size(), 0)
                        : ::lsetxattr(dst, name, value.data(), value.size(), 0);
            failed = FsNames::second;
        }
        if (rc != 0 && !xattr_copy_skipped(errno)) {
            r.error = errno;
            r.names = failed;
            return;
        }
    }
}

void open(const FsArgs &a, FsResult &r) noexcept {
    // Not inherited by child processes, as os.open makes its descriptors.
    int fd;
    do
        fd = ::openat(a.dir_fd, c(a.path), static_cast<int>(a.n1) | O_CLOEXEC, static_cast<mode_t>(a.n2));
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        r.error = errno;
    else
        r.value = fd;
}

void close(const FsArgs &a, FsResult &r) noexcept {
    // Not made again when interrupted: the descriptor is gone by then on Linux.
    settle(r, ::close(a.fd));
}

} // namespace velostrom::fs_ops
