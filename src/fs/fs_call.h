// FsCall: one filesystem call run on the process-wide pool's workers: its arguments and result
// (FsArgs, FsResult), the task that carries them in an operation record (FsTask), and the
// hand-over from the calling thread to the pool (start_fs_call).
//
// The call side (attached, on the thread running the event loop) encodes the paths, keeps the
// path objects as passed for the error it may raise, and makes the future of the running loop;
// a worker runs the system call (fs/fs_ops.h) on the native half only (FsArgs in, FsResult
// out), detached; the record then reaches the loop through its LoopContext like any other,
// and the outcome (the value, or the OSError exactly as the os function raises it) is built
// there, on the loop thread. Each task belongs to one thread at a time, handed on through the
// pool's and the mailbox's locks, so nothing in it is guarded.
#pragma once

#include "fs/dir_listing.h"
#include "op/native_task.h"

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace velostrom {

namespace nb = nanobind;

/// What a worker needs: encoded paths (no NUL inside), descriptors and numbers. Which fields an
/// operation reads is its own (fs/fs_ops.h).
struct FsArgs {
    std::string path, path2;
    int dir_fd = AT_FDCWD, dir_fd2 = AT_FDCWD;
    int fd = -1, fd2 = -1;         // descriptor forms (fd >= 0 instead of path)
    int64_t n1 = 0, n2 = 0, n3 = 0, n4 = 0; // mode, flags, length, offset, count, times
    bool follow_symlinks = true;
    bool flag = false;            // an operation's own switch (effective_ids, offset given)
};

/// Which of the call's path objects an OSError names.
enum class FsNames : uint8_t {
    as_called, // the call's default (FsTask::names)
    none,
    first,     // filename = the first path
    both,      // filename and filename2
    second,    // filename = the second path (as os.setxattr names its own path)
};

/// Raised in place of OSError where the os function does (chmod without following links).
enum class FsFailure : uint8_t { os_error, chmod_nofollow, chmod_nofollow_dir_fd };

/// What a worker leaves: errno (0: success), the value and how a failure is raised.
struct FsResult {
    int error = 0;
    int64_t value = 0;
    std::string text; // a path read (readlink)
    // What a stat, statvfs or listing read, made into Python objects on the loop thread.
    std::variant<std::monostate, struct statx, struct statvfs, DirListing> read;
    FsNames names = FsNames::as_called;
    FsFailure failure = FsFailure::os_error;
};

/// The system call of one operation, on a worker.
using FsRun = void (*)(const FsArgs &, FsResult &) noexcept;

/// What the future gets on success.
enum class FsValue : uint8_t {
    none,
    integer,    // int(value)
    boolean,    // bool(value)
    path,       // text, str or bytes as the first path object is
    descriptor, // int(value), a descriptor the task closes if nobody takes it
    stat,       // os.stat_result of the statx read
    statvfs,    // os.statvfs_result
    names,      // os.listdir's list: bytes names for a bytes path, else str
    entries,    // os.scandir's entries, for the first path object (or descriptor)
};

class FsTask final : public NativeTask {
public:
    FsTask(FsRun run, FsValue value, FsNames names) noexcept
        : run_(run), value_(value), names_(names) {}
    ~FsTask() override = default;

    FsArgs args;
    nb::object name1, name2; // the path objects (or descriptor) as passed: filename, filename2

    void run() noexcept override { run_(args, result_); }
    /// The result, for a call answered at the call (no worker runs it then).
    FsResult &result() noexcept { return result_; }
    PyObject *outcome(bool &exception) noexcept override;
    void discard() noexcept override;
    void abandon() noexcept override;

private:
    FsRun run_;
    FsValue value_;
    FsNames names_;
    FsResult result_;
};

/// Sets `out` to the encoded `path` (a str, encoded with the file system encoding and
/// surrogateescape, or bytes) and keeps the object as `name`. Raises TypeError for anything
/// else, ValueError("<function>: embedded null character in path") for a NUL (nb::python_error).
void take_path(nb::handle path, std::string &out, nb::object &name, const char *function);

/// take_path(), or for an int (a descriptor, >= 0) the descriptor form (args.fd, the int kept as name1).
void take_path_or_fd(FsTask &task, nb::handle path, const char *function);

/// AT_FDCWD for None, else the int descriptor. Raises as nanobind's int conversion does.
int take_dir_fd(nb::handle dir_fd);

/// For a call answered at the call (its result filled there): a future of the running loop
/// done with its outcome; or, once results at once have kept the loop from running for a
/// while (LoopContext::must_yield), a pending one, delivered at the loop's next turn, as a
/// file's cached reads are. No running loop: as start_fs_call. Attached.
nb::object answered_fs_call(std::unique_ptr<FsTask> task);

/// For a stat answered at the call with success (the common case, made without a task): the
/// running loop's future, done with the os.stat_result of `stx`; or an empty object when the
/// answer must go the general way (answered_fs_call: the loop is to run first, or velostrom
/// cannot use the loop). No running loop: as start_fs_call. Attached.
nb::object stat_answered_now(const struct statx &stx);

/// `path`'s bytes as the kernel takes them, borrowed from the object (a bytes object, or a str
/// when the file system encoding is UTF-8: the str's own cached UTF-8), NUL-terminated; null
/// (no error set) where that cannot be had without a copy or the path has a NUL inside: the
/// caller then encodes it with take_path. Attached.
const char *borrowed_path_bytes(PyObject *path) noexcept;

/// Hands `task` to the pool for the running loop of this thread and returns that loop's future
/// of its outcome. Attached. No running loop: raises ValueError("No running event loop"), its
/// __cause__ asyncio's RuntimeError, as files do; a running loop that cannot be used: the
/// future, failed with that ValueError.
nb::object start_fs_call(std::unique_ptr<FsTask> task);

} // namespace velostrom
