// The stat of a path or a descriptor answered at the call, on the loop thread, where that
// cannot wait for a disk or a network, and the same stat made blocking, for a worker (and for
// a DirEntry's stat the try cannot answer).
//
// The try: openat2(dir_fd, path, O_PATH | O_CLOEXEC [| O_NOFOLLOW], RESOLVE_CACHED) resolves
// the path only from the kernel's dentry cache (EAGAIN otherwise), then statx on that
// descriptor with AT_STATX_DONT_SYNC, kept only if its mount is local (local_mounts.h). An
// error the cached resolution gives (ENOENT from a negative dentry, ENOTDIR, ELOOP, EACCES,
// ENAMETOOLONG...) is an answer too: the kernel only gives it in its cached walk where its own
// revalidation rules let it. A kernel without openat2 or RESOLVE_CACHED (before 5.12) is found
// once (ENOSYS/EINVAL/E2BIG) and the try is off for the process from then on.
//
// Free functions, any thread, attached or not; nothing here touches Python. Counters are
// relaxed atomics, for tests and diagnostics.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

namespace velostrom {

/// What a try at the call came to.
enum class TryOutcome : uint8_t {
    answered,  // `error` is 0 and the statx is filled, or `error` is the errno os.stat raises
    hand_over, // not at the call: run the blocking form on a worker
};

/// The statx mask asked for and needed by stat_result.h (STATX_BASIC_STATS).
constexpr unsigned kStatxMask = STATX_BASIC_STATS;

/// stat(path, dir_fd=dir_fd, follow_symlinks=follow) at the call. `path`: the file system
/// encoding of the path, NUL-terminated (may be empty: ENOENT, as os.stat). `dir_fd`: AT_FDCWD
/// for None. On `answered`, `error` is 0 with `out` filled, or an errno; on `hand_over` both
/// are left unspecified.
TryOutcome try_stat(int dir_fd, const char *path, bool follow_symlinks, struct statx &out,
                    int &error) noexcept;

/// os.stat(fd) (fstat) at the call: answered when the descriptor's mount is local, or with the
/// error (EBADF...) statx gives at once. As os.stat(-1) does, -1 gives EFAULT (CPython takes
/// -1 for "no descriptor" and stats a null path); other negative descriptors EBADF.
TryOutcome try_fstat(int fd, struct statx &out, int &error) noexcept;

/// The st_mode-only forms (exists, isdir, isfile, islink...): the st_mode, or -errno where the
/// stat would raise (an answer: no exception object is made), or kModeHandOver.
constexpr int64_t kModeHandOver = INT64_MIN;
int64_t try_stat_mode(int dir_fd, const char *path, bool follow_symlinks) noexcept;
int64_t try_fstat_mode(int fd) noexcept;

/// The blocking forms, for a worker: 0 with `out` filled, or the errno os.stat / os.fstat
/// raises. statx with AT_STATX_SYNC_AS_STAT (what stat does), falling back to fstatat where
/// statx is missing or denied. fstat_blocking(-1) gives EFAULT, as try_fstat does.
int stat_blocking(int dir_fd, const char *path, bool follow_symlinks, struct statx &out) noexcept;
int fstat_blocking(int fd, struct statx &out) noexcept;

/// Whether the try is available on this kernel (probed on the first try; true until then).
bool stat_try_available() noexcept;

/// Test and diagnostics: a process-wide switch (on by default). Off, every try hands over.
void set_stat_try_enabled(bool enabled) noexcept;

/// Counters since the process started (relaxed; tests compare differences).
struct StatTryCounts {
    uint64_t answered;   // answered at the call (results and errors)
    uint64_t handed_over;
};
StatTryCounts stat_try_counts() noexcept;

} // namespace velostrom
