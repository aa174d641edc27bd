// The private functions (_fs_try_*) that reach the stat try, the blocking stat, listings and
// entries directly, synchronously on the calling thread: what tests and measurements need
// before, and besides, the filesystem calls proper. Also sets up stat results and DirEntry.
// Any attached thread; the blocking parts run detached.
#include "module/fs_try_functions.h"

#include "fs/dir_entry.h"
#include "fs/dir_listing.h"
#include "fs/local_mounts.h"
#include "fs/path_try.h"
#include "fs/stat_result.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <optional>

namespace nb = nanobind;
using namespace nb::literals;

namespace velostrom {

namespace {

// The file system encoding of a str or bytes path (kept alive by the result), or a descriptor.
struct PathArg {
    nb::object object;  // what the caller passed: the OSError's filename
    nb::bytes encoded;  // empty for a descriptor
    int fd = -1;
    // Kept apart from `fd` because -1 is both the unset value and a number a caller may pass;
    // statvfs_function has to handle that one.
    bool is_fd = false;
    // Valid only for a path: `encoded` is not set for a descriptor, and the macro checks nothing,
    // so callers test is_fd first. The pointer belongs to `encoded`, so the PathArg must outlive
    // its use.
    const char *c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};

// Needs the interpreter, so callers run it before they detach. An int too large for a C int makes
// the cast throw.
PathArg path_arg(nb::handle path) {
    PathArg arg;
    arg.object = nb::borrow(path);
    if (PyLong_Check(path.ptr())) {
        arg.is_fd = true;
        arg.fd = nb::cast<int>(path);
    } else if (PyBytes_Check(path.ptr())) {
        arg.encoded = nb::borrow<nb::bytes>(path);
    } else if (PyUnicode_Check(path.ptr())) {
        // Gives a new reference, which is why it is stolen below while the caller's own bytes
        // object is borrowed. It fails with the Python error already set when the string can't be
        // encoded.
        PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (encoded == nullptr)
            throw nb::python_error();
        arg.encoded = nb::steal<nb::bytes>(encoded);
    } else {
        // __fspath__ is not called, so a pathlib.Path ends here too.
        throw nb::type_error("path should be str, bytes or int");
    }
    return arg;
}

// errno is set first because the PyErr_ functions read it from there; they also pick the subclass,
// so 2 raises FileNotFoundError. An invalid handle gives an error without a filename.
[[noreturn]] void raise_os_error(int error, nb::handle filename) {
    errno = error;
    if (filename.is_valid())
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

nb::object stat_object(const struct statx &stx) {
    PyObject *result = make_stat_result(stx);
    if (result == nullptr)
        throw nb::python_error();
    return nb::steal(result);
}

// With no descriptor a relative path starts at the current directory; an absolute path ignores the
// descriptor either way.
int at(std::optional<int> dir_fd) { return dir_fd ? *dir_fd : AT_FDCWD; }

// The try: the stat_result, the OSError raised, or None when the try hands over.
nb::object try_stat_function(nb::handle path, std::optional<int> dir_fd, bool follow_symlinks) {
    const PathArg arg = path_arg(path);
    struct statx stx;
    int error = 0;
    const TryOutcome outcome =
        arg.is_fd ? try_fstat(arg.fd, stx, error)
                  : try_stat(at(dir_fd), arg.c_str(), follow_symlinks, stx, error);
    // Tested before `error` and `stx`, which hold an answer only when the try did not hand over.
    if (outcome == TryOutcome::hand_over)
        return nb::none();
    if (error != 0)
        raise_os_error(error, arg.object);
    return stat_object(stx);
}

// The st_mode form: the mode, -errno, or None when handed over.
nb::object try_stat_mode_function(nb::handle path, std::optional<int> dir_fd,
                                  bool follow_symlinks) {
    const PathArg arg = path_arg(path);
    const int64_t mode = arg.is_fd ? try_fstat_mode(arg.fd)
                                   : try_stat_mode(at(dir_fd), arg.c_str(), follow_symlinks);
    // The mark is turned into None before the number is passed on. A negative errno is returned as
    // it is: -2 for a missing file, with nothing raised.
    if (mode == kModeHandOver)
        return nb::none();
    return nb::int_(mode);
}

// The worker's form, detached while it runs.
nb::object blocking_stat_function(nb::handle path, std::optional<int> dir_fd,
                                  bool follow_symlinks) {
    const PathArg arg = path_arg(path);
    struct statx stx;
    int error;
    {
        // No Python object may be created or raised in this scope. The path's bytes stay valid
        // because `arg` lives outside it, and the error is raised once the thread is attached
        // again.
        nb::gil_scoped_release detached;
        error = arg.is_fd ? fstat_blocking(arg.fd, stx)
                          : stat_blocking(at(dir_fd), arg.c_str(), follow_symlinks, stx);
    }
    if (error != 0)
        raise_os_error(error, arg.object);
    return stat_object(stx);
}

// Shared by listdir and scandir, which differ only in what they make of the listing.
DirListing read_listing(const PathArg &arg) {
    DirListing listing;
    int error;
    bool with_filename = true;
    {
        nb::gil_scoped_release detached;
        // For a descriptor, read_fd also reports through with_filename whether the error should
        // name what the caller passed. For a path the variable stays true.
        error = arg.is_fd ? listing.read_fd(arg.fd, &with_filename)
                          : listing.read_path(AT_FDCWD, arg.c_str());
    }
    if (error != 0)
        raise_os_error(error, with_filename ? nb::handle(arg.object) : nb::handle());
    return listing;
}

nb::object listdir_function(nb::handle path) {
    const PathArg arg = path_arg(path);
    const DirListing listing = read_listing(arg);
    // Names come out as bytes only if the caller passed bytes; a str or a descriptor asks for str.
    PyObject *names = listing.names(PyBytes_Check(path.ptr()));
    if (names == nullptr)
        throw nb::python_error();
    return nb::steal(names);
}

nb::object scandir_function(nb::handle path, bool types_unknown) {
    const PathArg arg = path_arg(path);
    const DirListing listing = read_listing(arg);
    // The entries get the path as the caller passed it, not its encoded form.
    PyObject *entries = listing.entries(path.ptr(), types_unknown);
    if (entries == nullptr)
        throw nb::python_error();
    return nb::steal(entries);
}

nb::object statvfs_function(nb::handle path) {
    const PathArg arg = path_arg(path);
    struct statvfs st;
    int result;
    {
        nb::gil_scoped_release detached;
        // os.statvfs(-1) takes -1 for "no descriptor": a null path, EFAULT.
        result = arg.is_fd ? (arg.fd == -1 ? (errno = EFAULT, -1) : ::fstatvfs(arg.fd, &st))
                           : ::statvfs(arg.c_str(), &st);
    }
    if (result != 0)
        raise_os_error(errno, arg.object);
    PyObject *object = make_statvfs_result(st);
    if (object == nullptr)
        throw nb::python_error();
    return nb::steal(object);
}

// The mount id statx reports for a path (blocking): what _fs_try_set_mount_kind takes.
uint64_t mount_id_function(nb::handle path) {
    const PathArg arg = path_arg(path);
    struct statx stx;
    int result;
    {
        nb::gil_scoped_release detached;
        // AT_EMPTY_PATH with an empty string makes statx report on the descriptor itself. The path
        // form passes no flags, so a symlink at the end is followed to the mount of its target.
        result = arg.is_fd ? ::statx(arg.fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx)
                           : ::statx(AT_FDCWD, arg.c_str(), 0, STATX_MNT_ID, &stx);
    }
    if (result != 0)
        raise_os_error(errno, arg.object);
    // statx may succeed without filling in a field that was asked for; stx_mask tells which ones
    // are valid, so the id must not be read before this test.
    if ((stx.stx_mask & STATX_MNT_ID) == 0)
        throw nb::value_error("the kernel reports no mount id");
    return stx.stx_mnt_id;
}

} // namespace

void register_fs_try_functions(nb::module_ m) {
    // The result types are set up before any function is added to the module, so none can be
    // called without them. A failure in the next step leaves as the Python error already set.
    init_stat_result_types();
    if (register_dir_entry_type(m.ptr(), "DirEntry") != 0)
        throw nb::python_error();
    // The default None becomes an empty optional, which at() turns into AT_FDCWD.
    m.def("_fs_try_stat", &try_stat_function, "path"_a, "dir_fd"_a = nb::none(),
          "follow_symlinks"_a = true,
          "The stat at the call: a stat_result, the OSError raised, or None when it hands over.");
    m.def("_fs_try_stat_mode", &try_stat_mode_function, "path"_a, "dir_fd"_a = nb::none(),
          "follow_symlinks"_a = true,
          "The st_mode at the call, -errno, or None when it hands over.");
    m.def("_fs_try_blocking_stat", &blocking_stat_function, "path"_a, "dir_fd"_a = nb::none(),
          "follow_symlinks"_a = true, "The worker's stat, on this thread (detached).");
    m.def("_fs_try_listdir", &listdir_function, "path"_a,
          "A native listing's names, on this thread.");
    m.def("_fs_try_scandir", &scandir_function, "path"_a, "types_unknown"_a = false,
          "A native listing's entries, on this thread (types_unknown: as without d_type).");
    m.def("_fs_try_statvfs", &statvfs_function, "path"_a, "statvfs made natively, on this thread.");
    m.def("_fs_try_mount_id", &mount_id_function, "path"_a, "statx's mount id of a path.");
    m.def(
        "_fs_try_set_mount_kind",
        [](uint64_t mount_id, int kind) {
            // Both arguments are already plain C++ numbers, so no Python object is touched while
            // detached.
            nb::gil_scoped_release detached;
            local_mounts().set_override(mount_id, static_cast<MountKind>(kind));
        },
        "mount_id"_a, "kind"_a, "Treat a mount as 1 local, 2 remote, or 0 as its type says.");
    // The switch holds for the whole process, so a test that turns the try off has to turn it on
    // again.
    m.def("_fs_try_set_enabled", [](bool enabled) { set_stat_try_enabled(enabled); }, "enabled"_a,
          "Switches the stat try at the call on or off for the process.");
    m.def("_fs_try_available", []() { return stat_try_available(); },
          "Whether this kernel resolves paths from its caches alone (false once probed if not).");
    m.def(
        "_fs_try_counts",
        []() {
            // The counts keep growing, so a measurement takes the difference of two calls: (10, 2)
            // before and (13, 2) after means three answered at the call and none handed over.
            const StatTryCounts counts = stat_try_counts();
            return std::make_pair(counts.answered, counts.handed_over);
        },
        "(answered at the call, handed over) since the process started.");
}

} // namespace velostrom
