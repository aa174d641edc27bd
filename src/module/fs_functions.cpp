// The bindings of the filesystem calls (see fs_functions.h): each takes arguments already
// checked by velostrom._fsnative (str or bytes paths, int descriptors, None for no directory
// descriptor), fills the call's task and hands it to the pool, returning the running loop's
// future. On the thread running the loop, attached.
#include "module/fs_functions.h"

#include "fs/fs_call.h"
#include "fs/fs_ops.h"
#include "fs/path_try.h"

#include <nanobind/stl/tuple.h>

#include <functional>
#include <memory>
#include <string_view>

namespace velostrom {

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Makes the task every binding below starts from. `run` is the operation, `value` selects the
// Python form of its result, and `names` says which of name1 and name2 an OSError carries. With
// the defaults the future gives None and an error names the first path.
std::unique_ptr<FsTask> task(FsRun run, FsValue value = FsValue::none, FsNames names = FsNames::first) {
    return std::make_unique<FsTask>(run, value, names);
}

// The directory whose entries a call on `path` (relative to `dir_fd`) changes, as the pool's
// key (op/native_task.h): the path up to its last '/' (trailing ones aside). The same
// directory named two ways is two keys, which only lets more of its calls run at once.
uint64_t directory_key(int dir_fd, std::string_view path) {
    // Trailing slashes go first, or the entry itself would pass for its directory: "/a/b/" becomes
    // "/a/b", whose directory is "/a". Stopping at one character keeps "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    // A bare name such as "x" has no slash and gives the empty view; "/x", with its slash at 0,
    // gives it too.
    const size_t slash = path.rfind('/');
    const std::string_view directory = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // The descriptor is mixed in so that the same relative path under two descriptors gets
    // different keys. Going through uint32_t keeps a negative one, such as AT_FDCWD, from being
    // sign-extended, and the unsigned product wraps without undefined behaviour.
    const uint64_t key = std::hash<std::string_view>{}(directory) ^
                         (uint64_t(uint32_t(dir_fd)) * 0x9E3779B97F4A7C15ull);
    // Setting the low bit keeps the key nonzero at the price of folding neighbours together:
    // hashes 6 and 7 both give 7.
    return key | 1; // 0 is no key
}

// The shared route of the calls that take one path and one directory descriptor and nothing else.
// `changes_directory` is for calls that remove an entry; without it no directory key is set here.
nb::object one_path(FsRun run, nb::handle path, nb::handle dir_fd, const char *function,
                    FsValue value = FsValue::none, bool changes_directory = false) {
    auto t = task(run, value);
    take_path(path, t->args.path, t->name1, function);
    t->args.dir_fd = take_dir_fd(dir_fd);
    // The key is computed from the task's own arguments, so this has to come after both the path
    // and the descriptor are filled in.
    if (changes_directory)
        t->directory_key = directory_key(t->args.dir_fd, t->args.path);
    // The task is moved away here, so nothing may touch `t` after this call.
    return start_fs_call(std::move(t));
}

// The shared route of rename and link: src goes to path, name1 and dir_fd, dst to path2, name2 and
// dir_fd2, and an OSError carries both names.
nb::object two_paths(FsRun run, nb::handle src, nb::handle dst, nb::handle src_dir_fd,
                     nb::handle dst_dir_fd, bool follow_symlinks, const char *function) {
    auto t = task(run, FsValue::none, FsNames::both);
    take_path(src, t->args.path, t->name1, function);
    take_path(dst, t->args.path2, t->name2, function);
    t->args.dir_fd = take_dir_fd(src_dir_fd);
    t->args.dir_fd2 = take_dir_fd(dst_dir_fd);
    t->args.follow_symlinks = follow_symlinks;
    // Just the destination makes the key, paired with its own descriptor dir_fd2. Moves out of one
    // directory into several others therefore carry different keys.
    t->directory_key = directory_key(t->args.dir_fd2, t->args.path2); // where the entry appears
    return start_fs_call(std::move(t));
}

nb::object fs_unlink(nb::handle path, nb::handle dir_fd) { return one_path(&fs_ops::unlink, path, dir_fd, "unlink", FsValue::none, true); }

// The key is that of the parent, not of the directory being removed: for "a/b/" it is made from
// "a".
nb::object fs_rmdir(nb::handle path, nb::handle dir_fd) { return one_path(&fs_ops::rmdir, path, dir_fd, "rmdir", FsValue::none, true); }

// Reading a link changes no entry, so `changes_directory` stays false and no key is set.
nb::object fs_readlink(nb::handle path, nb::handle dir_fd) {
    return one_path(&fs_ops::readlink, path, dir_fd, "readlink", FsValue::path);
}

// Written out because one_path has no place for the mode, which travels in n1. The new directory
// is an entry of its parent, hence the key.
nb::object fs_mkdir(nb::handle path, int mode, nb::handle dir_fd) {
    auto t = task(&fs_ops::mkdir);
    take_path(path, t->args.path, t->name1, "mkdir");
    t->args.n1 = mode;
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->directory_key = directory_key(t->args.dir_fd, t->args.path);
    return start_fs_call(std::move(t));
}

// The `true` merely fills two_paths' follow_symlinks, for which rename has no argument of its own;
// rename(2) moves a symlink itself, not its target.
nb::object fs_rename(nb::handle src, nb::handle dst, nb::handle src_dir_fd, nb::handle dst_dir_fd) {
    return two_paths(&fs_ops::rename, src, dst, src_dir_fd, dst_dir_fd, true, "rename");
}

nb::object fs_link(nb::handle src, nb::handle dst, nb::handle src_dir_fd, nb::handle dst_dir_fd,
                   bool follow_symlinks) {
    return two_paths(&fs_ops::link, src, dst, src_dir_fd, dst_dir_fd, follow_symlinks, "link");
}

// Not built on two_paths, because src is only the text stored in the link and is not looked up
// against a descriptor. The one descriptor belongs to dst, so it goes into dir_fd while dst itself
// is path2, and the key pairs those two.
nb::object fs_symlink(nb::handle src, nb::handle dst, nb::handle dir_fd) {
    auto t = task(&fs_ops::symlink, FsValue::none, FsNames::both);
    take_path(src, t->args.path, t->name1, "symlink");
    take_path(dst, t->args.path2, t->name2, "symlink");
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->directory_key = directory_key(t->args.dir_fd, t->args.path2);
    return start_fs_call(std::move(t));
}

nb::object fs_access(nb::handle path, int mode, nb::handle dir_fd, bool effective_ids, bool follow_symlinks) {
    auto t = task(&fs_ops::access, FsValue::boolean);
    take_path(path, t->args.path, t->name1, "access");
    t->args.n1 = mode;
    t->args.dir_fd = take_dir_fd(dir_fd);
    // The meaning of `flag` depends on the operation: effective ids here, "times were given" in
    // fs_utime, "an offset was given" in fs_sendfile. The numbers n1 to n4 are shared out per call
    // in the same way, so a change here must match the operation that reads them.
    t->args.flag = effective_ids;
    t->args.follow_symlinks = follow_symlinks;
    return start_fs_call(std::move(t));
}

// take_path_or_fd gets the whole task, not one field, because the argument may be a path or an
// open descriptor. Permissions belong to the file and not to the directory's list of entries, so
// no key is set.
nb::object fs_chmod(nb::handle path, int mode, nb::handle dir_fd, bool follow_symlinks) {
    auto t = task(&fs_ops::chmod);
    take_path_or_fd(*t, path, "chmod");
    t->args.n1 = mode;
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->args.follow_symlinks = follow_symlinks;
    return start_fs_call(std::move(t));
}

// os.utime names the file in its OSError from 3.13 on; before, it left the name out.
constexpr FsNames kUtimeNames = PY_VERSION_HEX >= 0x030D0000 ? FsNames::first : FsNames::none;

nb::object fs_utime(nb::handle path, nb::handle times, nb::handle dir_fd, bool follow_symlinks) {
    auto t = task(&fs_ops::utime, FsValue::none, kUtimeNames);
    take_path_or_fd(*t, path, "utime");
    // The flag is raised only when times were given. It can't be replaced by a test for zeros,
    // since (0, 0, 0, 0) is a real time, the epoch, and differs from None, which means now.
    if (!times.is_none()) {
        // The cast wants exactly four integers and throws otherwise. For (10, 5, 20, 7) the access
        // time is 10 s and 5 ns (n1, n2) and the modification time 20 s and 7 ns (n3, n4).
        auto [as, ans, ms, mns] = nb::cast<std::tuple<int64_t, int64_t, int64_t, int64_t>>(times);
        t->args.n1 = as;
        t->args.n2 = ans;
        t->args.n3 = ms;
        t->args.n4 = mns;
        t->args.flag = true;
    }
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->args.follow_symlinks = follow_symlinks;
    return start_fs_call(std::move(t));
}

// The length travels in n1. There is no directory descriptor to take, and no key, since the file's
// size changes but no directory entry does.
nb::object fs_truncate(nb::handle path, int64_t length) {
    // os.truncate(fd) is os.ftruncate, whose OSError names no file.
    auto t = task(&fs_ops::truncate, FsValue::none, PyLong_Check(path.ptr()) ? FsNames::none : FsNames::first);
    take_path_or_fd(*t, path, "truncate");
    t->args.n1 = length;
    return start_fs_call(std::move(t));
}

// A stat answered at the call when the kernel's caches can (fs/path_try.h): a done future;
// else on a worker.
nb::object fs_stat(nb::handle path, nb::handle dir_fd, bool follow_symlinks) {
    struct statx stx;
    int error = 0;
    TryOutcome tried = TryOutcome::hand_over;
    // Without a directory descriptor the path's bytes may be used in place, with no copy into a
    // task. A null pointer here means the quick route doesn't apply, and the try is made further
    // down from the task's arguments.
    const char *borrowed = dir_fd.is_none() ? borrowed_path_bytes(path.ptr()) : nullptr;
    if (borrowed) {
        // The common call: tried on the path's own bytes, and when it succeeds, no task made.
        tried = try_stat(AT_FDCWD, borrowed, follow_symlinks, stx, error);
        // Only a success returns here. An error falls through because its OSError needs the names
        // a task holds, and so does a result that could not be made into a done future; in both
        // cases `tried`, `stx` and `error` keep the first answer.
        if (tried == TryOutcome::answered && error == 0)
            if (nb::object done = stat_answered_now(stx); done.is_valid())
                return done;
    }
    auto t = task(&fs_ops::stat, FsValue::stat);
    take_path_or_fd(*t, path, "stat");
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->args.follow_symlinks = follow_symlinks;
    // Runs just when the quick route was not taken, so a path is never tried twice: after a
    // borrowed try its outcome stands, even if it was an error.
    if (!borrowed)
        tried = PyLong_Check(path.ptr())
                    ? try_fstat(t->args.fd, stx, error)
                    : try_stat(t->args.dir_fd, t->args.path.c_str(), follow_symlinks, stx, error);
    // A hand-over carries no answer, so `stx` and `error` are dropped and the worker makes the
    // stat again from the task's arguments.
    if (tried == TryOutcome::hand_over)
        return start_fs_call(std::move(t));
    // The answer is put where the operation's own result would be, so success and error become a
    // done future the same way. A missing file, for one, arrives with error 2 (ENOENT).
    t->result().error = error;
    t->result().read = stx;
    return answered_fs_call(std::move(t));
}

// Unlike fs_stat, this makes its task before trying, and one int64 carries all outcomes: a mode
// such as 33188 (a regular file, 0644), a negative errno such as -2, or the mark kModeHandOver.
nb::object fs_stat_mode(nb::handle path, nb::handle dir_fd, bool follow_symlinks) {
    auto t = task(&fs_ops::stat_mode, FsValue::integer);
    take_path_or_fd(*t, path, "stat");
    t->args.dir_fd = take_dir_fd(dir_fd);
    t->args.follow_symlinks = follow_symlinks;
    const int64_t mode = PyLong_Check(path.ptr())
                             ? try_fstat_mode(t->args.fd)
                             : try_stat_mode(t->args.dir_fd, t->args.path.c_str(), follow_symlinks);
    // The mark has to be told apart before the value is stored, or it would reach the caller as if
    // it were a mode.
    if (mode == kModeHandOver)
        return start_fs_call(std::move(t));
    // A negative errno is stored as the value and not as the result's error, so the future gives a
    // number where fs_stat's would raise.
    t->result().value = mode;
    return answered_fs_call(std::move(t));
}

nb::object fs_statvfs(nb::handle path) {
    auto t = task(&fs_ops::statvfs, FsValue::statvfs);
    take_path_or_fd(*t, path, "statvfs");
    return start_fs_call(std::move(t));
}

nb::object fs_listdir(nb::handle path) {
    auto t = task(&fs_ops::listdir, FsValue::names);
    take_path_or_fd(*t, path, "listdir");
    return start_fs_call(std::move(t));
}

// Runs the same operation as fs_listdir; just FsValue::entries makes the listing come out as
// DirEntry objects instead of names.
nb::object fs_scandir(nb::handle path) {
    auto t = task(&fs_ops::listdir, FsValue::entries);
    take_path_or_fd(*t, path, "scandir");
    return start_fs_call(std::move(t));
}

nb::object fs_sendfile(int out_fd, int in_fd, nb::handle offset, int64_t count) {
    auto t = task(&fs_ops::sendfile, FsValue::integer, FsNames::none);
    t->args.fd = out_fd;
    t->args.fd2 = in_fd;
    // An offset of 0 is a real position, so `flag` and not the number tells it from None. With
    // None, sendfile(2) reads from in_fd's own position and advances it; with 4096, n1 is 4096 and
    // `flag` is true.
    if (!offset.is_none()) {
        t->args.flag = true;
        t->args.n1 = nb::cast<int64_t>(offset);
    }
    t->args.n2 = count;
    return start_fs_call(std::move(t));
}

// Both descriptors are the caller's and must stay open until the future is done, since the copy
// runs on them by number.
nb::object fs_copy_file(int src_fd, int dst_fd) {
    auto t = task(&fs_ops::copy_file, FsValue::integer, FsNames::none);
    t->args.fd = src_fd;
    t->args.fd2 = dst_fd;
    return start_fs_call(std::move(t));
}

// The two paths share one follow_symlinks and have no directory descriptors. Each is taken under
// the name of the call that concerns it, listxattr for the source and setxattr for the
// destination.
nb::object fs_copy_xattrs(nb::handle src, nb::handle dst, bool follow_symlinks) {
    auto t = task(&fs_ops::copy_xattrs);
    take_path(src, t->args.path, t->name1, "listxattr");
    take_path(dst, t->args.path2, t->name2, "setxattr");
    t->args.follow_symlinks = follow_symlinks;
    return start_fs_call(std::move(t));
}

// Flags go in n1 and mode in n2, whereas fs_mkdir and fs_chmod keep their mode in n1. As in
// open(2), the mode matters only when the flags may create a file.
nb::object fs_open(nb::handle path, int flags, int mode, nb::handle dir_fd) {
    auto t = task(&fs_ops::open, FsValue::descriptor);
    take_path(path, t->args.path, t->name1, "open");
    t->args.n1 = flags;
    t->args.n2 = mode;
    t->args.dir_fd = take_dir_fd(dir_fd);
    return start_fs_call(std::move(t));
}

// Once this is called the caller must treat the number as gone: the kernel may give it to another
// file as soon as the close has run.
nb::object fs_close(int fd) {
    auto t = task(&fs_ops::close, FsValue::none, FsNames::none);
    t->args.fd = fd;
    return start_fs_call(std::move(t));
}

} // namespace

// The nb::sig texts are documentation and check nothing. They list int for a path exactly where
// the binding uses take_path_or_fd, and str | bytes alone where it uses take_path, so the two must
// change together. Arguments marked none() may be None.
void register_fs_functions(nb::module_ m) {
    // Private: velostrom._fsnative is their one caller, and documents what each gives.
    m.def("_fs_stat", &fs_stat, "path"_a, "dir_fd"_a.none(), "follow_symlinks"_a,
          nb::sig("def _fs_stat(path: str | bytes | int, dir_fd: int | None, follow_symlinks: bool) -> asyncio.Future[os.stat_result]"));
    m.def("_fs_stat_mode", &fs_stat_mode, "path"_a, "dir_fd"_a.none(), "follow_symlinks"_a,
          "The st_mode, or -errno where stat would raise.",
          nb::sig("def _fs_stat_mode(path: str | bytes | int, dir_fd: int | None, follow_symlinks: bool) -> asyncio.Future[int]"));
    m.def("_fs_statvfs", &fs_statvfs, "path"_a,
          nb::sig("def _fs_statvfs(path: str | bytes | int) -> asyncio.Future[os.statvfs_result]"));
    m.def("_fs_listdir", &fs_listdir, "path"_a,
          nb::sig("def _fs_listdir(path: str | bytes | int) -> asyncio.Future[list[typing.Any]]"));
    m.def("_fs_scandir", &fs_scandir, "path"_a, "A list of DirEntry.",
          nb::sig("def _fs_scandir(path: str | bytes | int) -> asyncio.Future[list[typing.Any]]"));
    m.def("_fs_unlink", &fs_unlink, "path"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_unlink(path: str | bytes, dir_fd: int | None) -> asyncio.Future[None]"));
    m.def("_fs_rmdir", &fs_rmdir, "path"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_rmdir(path: str | bytes, dir_fd: int | None) -> asyncio.Future[None]"));
    m.def("_fs_readlink", &fs_readlink, "path"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_readlink(path: str | bytes, dir_fd: int | None) -> asyncio.Future[typing.Any]"));
    m.def("_fs_mkdir", &fs_mkdir, "path"_a, "mode"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_mkdir(path: str | bytes, mode: int, dir_fd: int | None) -> asyncio.Future[None]"));
    m.def("_fs_rename", &fs_rename, "src"_a, "dst"_a, "src_dir_fd"_a.none(), "dst_dir_fd"_a.none(),
          nb::sig("def _fs_rename(src: str | bytes, dst: str | bytes, src_dir_fd: int | None, dst_dir_fd: int | None) -> asyncio.Future[None]"));
    m.def("_fs_link", &fs_link, "src"_a, "dst"_a, "src_dir_fd"_a.none(), "dst_dir_fd"_a.none(),
          "follow_symlinks"_a,
          nb::sig("def _fs_link(src: str | bytes, dst: str | bytes, src_dir_fd: int | None, dst_dir_fd: int | None, follow_symlinks: bool) -> asyncio.Future[None]"));
    m.def("_fs_symlink", &fs_symlink, "src"_a, "dst"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_symlink(src: str | bytes, dst: str | bytes, dir_fd: int | None) -> asyncio.Future[None]"));
    m.def("_fs_access", &fs_access, "path"_a, "mode"_a, "dir_fd"_a.none(), "effective_ids"_a,
          "follow_symlinks"_a,
          nb::sig("def _fs_access(path: str | bytes, mode: int, dir_fd: int | None, effective_ids: bool, follow_symlinks: bool) -> asyncio.Future[bool]"));
    m.def("_fs_chmod", &fs_chmod, "path"_a, "mode"_a, "dir_fd"_a.none(), "follow_symlinks"_a,
          nb::sig("def _fs_chmod(path: str | bytes | int, mode: int, dir_fd: int | None, follow_symlinks: bool) -> asyncio.Future[None]"));
    m.def("_fs_utime", &fs_utime, "path"_a, "times"_a.none(), "dir_fd"_a.none(), "follow_symlinks"_a,
          "times: (atime s, atime ns, mtime s, mtime ns), or None for now.",
          nb::sig("def _fs_utime(path: str | bytes | int, times: tuple[int, int, int, int] | None, dir_fd: int | None, follow_symlinks: bool) -> asyncio.Future[None]"));
    m.def("_fs_truncate", &fs_truncate, "path"_a, "length"_a,
          nb::sig("def _fs_truncate(path: str | bytes | int, length: int) -> asyncio.Future[None]"));
    m.def("_fs_sendfile", &fs_sendfile, "out_fd"_a, "in_fd"_a, "offset"_a.none(), "count"_a,
          nb::sig("def _fs_sendfile(out_fd: int, in_fd: int, offset: int | None, count: int) -> asyncio.Future[int]"));
    m.def("_fs_copy_file", &fs_copy_file, "src_fd"_a, "dst_fd"_a,
          nb::sig("def _fs_copy_file(src_fd: int, dst_fd: int) -> asyncio.Future[int]"));
    m.def("_fs_copy_xattrs", &fs_copy_xattrs, "src"_a, "dst"_a, "follow_symlinks"_a,
          nb::sig("def _fs_copy_xattrs(src: str | bytes, dst: str | bytes, follow_symlinks: bool) -> asyncio.Future[None]"));
    m.def("_fs_open", &fs_open, "path"_a, "flags"_a, "mode"_a, "dir_fd"_a.none(),
          nb::sig("def _fs_open(path: str | bytes, flags: int, mode: int, dir_fd: int | None) -> asyncio.Future[int]"));
    m.def("_fs_close", &fs_close, "fd"_a,
          nb::sig("def _fs_close(fd: int) -> asyncio.Future[None]"));
}

} // namespace velostrom
