// The stat try at the call and the blocking stat (see path_try.h). Any thread; system calls
// that only read the kernel's caches (openat2 with RESOLVE_CACHED, statx with
// AT_STATX_DONT_SYNC on a local mount, procfs for the mount table), and, in the blocking forms,
// statx that may wait.
#include "fs/path_try.h"

#include "fs/local_mounts.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velostrom {

namespace {

// 0: not probed yet, 1: the kernel resolves with RESOLVE_CACHED, -1: it cannot (before 5.12,
// or openat2 denied): every try hands over.
std::atomic<int> try_support{0};
std::atomic<bool> try_enabled{true};
std::atomic<bool> statx_missing{false}; // the blocking forms fall back to fstatat
std::atomic<uint64_t> answered_count{0};
std::atomic<uint64_t> handed_over_count{0};

int open_cached(int dir_fd, const char *path, bool follow_symlinks) noexcept {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow_symlinks ? 0 : O_NOFOLLOW);
    how.resolve = RESOLVE_CACHED;
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

// Once per process: whether openat2 takes RESOLVE_CACHED and statx reports the mount id.
// An EINVAL later (with support found) is not taken as an answer but handed over, so that a
// kernel that refuses the flags only in some case still answers right.
bool probe() noexcept {
    int state = try_support.load(std::memory_order_acquire);
    if (state != 0)
        return state > 0;
    bool ok = false;
    const int fd = open_cached(AT_FDCWD, "/", true);
    if (fd >= 0) {
        struct statx stx {};
        ok = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatxMask | STATX_MNT_ID,
                     &stx) == 0 &&
             (stx.stx_mask & STATX_MNT_ID) != 0;
        ::close(fd);
    } else {
        // EAGAIN for "/" cannot happen with a working RESOLVE_CACHED; anything else (ENOSYS,
        // EINVAL, E2BIG, EPERM from a filter) means the try is not to be had.
        ok = false;
    }
    try_support.store(ok ? 1 : -1, std::memory_order_release);
    return ok;
}

// The errors a cached resolution gives that are os.stat's answer: anything else (EAGAIN
// above all) goes to the worker, which finds the real answer.
bool is_answer_error(int error) noexcept {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EACCES:
    case ENAMETOOLONG:
    case EBADF:
        return true;
    default:
        return false;
    }
}

TryOutcome hand_over() noexcept {
    handed_over_count.fetch_add(1, std::memory_order_relaxed);
    return TryOutcome::hand_over;
}

TryOutcome answer() noexcept {
    answered_count.fetch_add(1, std::memory_order_relaxed);
    return TryOutcome::answered;
}

// statx of an open descriptor without a sync, kept when its mount is local.
TryOutcome stat_open(int fd, struct statx &out, int &error) noexcept {
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kStatxMask | STATX_MNT_ID, &out) != 0) {
        error = errno;
        return error == EBADF ? answer() : hand_over();
    }
    if ((out.stx_mask & STATX_MNT_ID) == 0 || !local_mounts().is_local(out.stx_mnt_id))
        return hand_over();
    error = 0;
    return answer();
}

void from_stat(const struct stat &st, struct statx &out) noexcept {
    std::memset(&out, 0, sizeof out);
    out.stx_mask = STATX_BASIC_STATS;
    out.stx_blksize = static_cast<uint32_t>(st.st_blksize);
    out.stx_nlink = static_cast<uint32_t>(st.st_nlink);
    out.stx_uid = st.st_uid;
    out.stx_gid = st.st_gid;
    out.stx_mode = static_cast<uint16_t>(st.st_mode);
    out.stx_ino = st.st_ino;
    out.stx_size = static_cast<uint64_t>(st.st_size);
    out.stx_blocks = static_cast<uint64_t>(st.st_blocks);
    out.stx_atime = {st.st_atim.tv_sec, static_cast<uint32_t>(st.st_atim.tv_nsec), 0};
    out.stx_mtime = {st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec), 0};
    out.stx_ctime = {st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec), 0};
    out.stx_dev_major = major(st.st_dev);
    out.stx_dev_minor = minor(st.st_dev);
    out.stx_rdev_major = major(st.st_rdev);
    out.stx_rdev_minor = minor(st.st_rdev);
}

int statx_blocking(int dir_fd, const char *path, int flags, struct statx &out) noexcept {
    if (!statx_missing.load(std::memory_order_relaxed)) {
        if (::statx(dir_fd, path, flags | AT_STATX_SYNC_AS_STAT, kStatxMask, &out) == 0)
            return 0;
        const int error = errno;
        if (error != ENOSYS && error != EPERM)
            return error;
        // EPERM is also what a filter that denies statx gives: tell the two apart with a
        // statx that cannot fail otherwise.
        struct statx probe_stx {};
        if (::statx(AT_FDCWD, "/", AT_STATX_SYNC_AS_STAT, kStatxMask, &probe_stx) == 0)
            return error;
        statx_missing.store(true, std::memory_order_relaxed);
    }
    struct stat st {};
    if (::fstatat(dir_fd, path, &st, flags) != 0)
        return errno;
    from_stat(st, out);
    return 0;
}

} // namespace

TryOutcome try_stat(int dir_fd, const char *path, bool follow_symlinks, struct statx &out,
                    int &error) noexcept {
    if (!try_enabled.load(std::memory_order_relaxed) || !probe())
        return hand_over();
    const int fd = open_cached(dir_fd, path, follow_symlinks);
    if (fd < 0) {
        error = errno;
        return is_answer_error(error) ? answer() : hand_over();
    }
    const TryOutcome outcome = stat_open(fd, out, error);
    ::close(fd);
    return outcome;
}

TryOutcome try_fstat(int fd, struct statx &out, int &error) noexcept {
    if (fd == -1) {
        error = EFAULT; // os.stat(-1), see path_try.h
        return answer();
    }
    if (fd < 0) {
        // AT_FDCWD and its like would name the working directory to statx.
        error = EBADF;
        return answer();
    }
    if (!try_enabled.load(std::memory_order_relaxed) || !probe())
        return hand_over();
    return stat_open(fd, out, error);
}

int64_t try_stat_mode(int dir_fd, const char *path, bool follow_symlinks) noexcept {
    struct statx stx;
    int error = 0;
    if (try_stat(dir_fd, path, follow_symlinks, stx, error) == TryOutcome::hand_over)
        return kModeHandOver;
    return error != 0 ? -static_cast<int64_t>(error) : static_cast<int64_t>(stx.stx_mode);
}

int64_t try_fstat_mode(int fd) noexcept {
    struct statx stx;
    int error = 0;
    if (try_fstat(fd, stx, error) == TryOutcome::hand_over)
        return kModeHandOver;
    return error != 0 ? -static_cast<int64_t>(error) : static_cast<int64_t>(stx.stx_mode);
}

int stat_blocking(int dir_fd, const char *path, bool follow_symlinks, struct statx &out) noexcept {
    return statx_blocking(dir_fd, path, follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW, out);
}

int fstat_blocking(int fd, struct statx &out) noexcept {
    if (fd == -1)
        return EFAULT;
    if (fd < 0)
        return EBADF;
    return statx_blocking(fd, "", AT_EMPTY_PATH, out);
}

bool stat_try_available() noexcept { return try_support.load(std::memory_order_relaxed) >= 0; }

void set_stat_try_enabled(bool enabled) noexcept {
    try_enabled.store(enabled, std::memory_order_relaxed);
}

StatTryCounts stat_try_counts() noexcept {
    return {answered_count.load(std::memory_order_relaxed),
            handed_over_count.load(std::memory_order_relaxed)};
}

} // namespace velostrom
