// os.stat_result / os.statvfs_result made natively (see stat_result.h). The layout is read at
// import, attached; results are made by attached threads, each value as os computes it.
#include "fs/stat_result.h"

#include "fs/path_try.h"

#include <nanobind/nanobind.h>

#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace nb = nanobind;

namespace velostrom {

namespace {

// The field indices of os.stat_result, found by name at import. The three int times are the
// unnamed fields of the sequence part.
enum StatField {
    mode, ino, dev, nlink, uid, gid, size, atime_int, mtime_int, ctime_int, atime, mtime, ctime,
    atime_ns, mtime_ns, ctime_ns, blksize, blocks, rdev, stat_field_count
};
constexpr const char *stat_names[] = {
    "st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size", nullptr, nullptr,
    nullptr, "st_atime", "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns",
    "st_blksize", "st_blocks", "st_rdev",
};
enum VfsField {
    bsize, frsize, vblocks, bfree, bavail, files, ffree, favail, flag, namemax, fsid,
    vfs_field_count
};
constexpr const char *vfs_names[] = {
    "f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree",
    "f_favail", "f_flag", "f_namemax", "f_fsid",
};

struct Layout {
    PyTypeObject *stat_type = nullptr;
    PyTypeObject *statvfs_type = nullptr;
    Py_ssize_t stat_index[stat_field_count]{};
    Py_ssize_t vfs_index[vfs_field_count]{};
};
Layout layout; // written once at import, read-only afterwards

// Makes an instance of a struct sequence type from (0, 1, 2, ...) and reads each named field
// back: its value is its index. Fields without a name are the sequence part's unnamed ones.
template <size_t N>
void find_indices(nb::handle type, const char *const (&names)[N], Py_ssize_t (&index)[N],
                  const char *what) {
    const Py_ssize_t n_fields = nb::cast<Py_ssize_t>(type.attr("n_fields"));
    if (n_fields != static_cast<Py_ssize_t>(N))
        throw std::runtime_error(std::string(what) + ": unexpected number of fields");
    nb::list numbers;
    for (Py_ssize_t i = 0; i < n_fields; ++i)
        numbers.append(nb::int_(i));
    nb::object sample = type(nb::tuple(numbers));
    bool used[N] = {};
    for (size_t f = 0; f < N; ++f) {
        if (names[f] == nullptr)
            continue;
        index[f] = nb::cast<Py_ssize_t>(sample.attr(names[f]));
        used[index[f]] = true;
    }
    // The unnamed ones, in order (the int times: atime, mtime, ctime).
    size_t next = 0;
    for (size_t f = 0; f < N; ++f) {
        if (names[f] != nullptr)
            continue;
        while (next < N && used[next])
            ++next;
        if (next == N)
            throw std::runtime_error(std::string(what) + ": unexpected layout");
        index[f] = static_cast<Py_ssize_t>(next);
        used[next++] = true;
    }
}

PyObject *from_dev(dev_t dev) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (dev == static_cast<dev_t>(-1))
        return PyLong_FromLong(-1);
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(dev));
#else
    return PyLong_FromLongLong(static_cast<long long>(dev));
#endif
}

PyObject *from_id(uint32_t id) noexcept {
    if (id == static_cast<uint32_t>(-1))
        return PyLong_FromLong(-1);
    return PyLong_FromUnsignedLong(id);
}

// The nanoseconds since the epoch as an int, without overflow for any time a file can carry.
PyObject *total_ns(int64_t sec, uint32_t nsec) noexcept {
    __int128 ns = static_cast<__int128>(sec) * 1'000'000'000 + nsec;
    if (ns >= INT64_MIN && ns <= INT64_MAX)
        return PyLong_FromLongLong(static_cast<long long>(ns));
    PyObject *s = PyLong_FromLongLong(sec);
    PyObject *billion = s ? PyLong_FromLong(1'000'000'000) : nullptr;
    PyObject *product = billion ? PyNumber_Multiply(s, billion) : nullptr;
    PyObject *fraction = product ? PyLong_FromUnsignedLong(nsec) : nullptr;
    PyObject *sum = fraction ? PyNumber_Add(product, fraction) : nullptr;
    Py_XDECREF(s);
    Py_XDECREF(billion);
    Py_XDECREF(product);
    Py_XDECREF(fraction);
    return sum;
}

} // namespace

void init_stat_result_types() {
    nb::module_ os = nb::module_::import_("os");
    nb::object stat_type = os.attr("stat_result");
    nb::object statvfs_type = os.attr("statvfs_result");
    find_indices(stat_type, stat_names, layout.stat_index, "os.stat_result");
    find_indices(statvfs_type, vfs_names, layout.vfs_index, "os.statvfs_result");
    // The os module keeps them alive for the life of the process; one reference more keeps
    // them should it be replaced in sys.modules.
    layout.stat_type = reinterpret_cast<PyTypeObject *>(stat_type.release().ptr());
    layout.statvfs_type = reinterpret_cast<PyTypeObject *>(statvfs_type.release().ptr());
}

PyObject *make_stat_result(const struct statx &stx) noexcept {
    if (layout.stat_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "stat results are not set up");
        return nullptr;
    }
    PyObject *result = PyStructSequence_New(layout.stat_type);
    if (result == nullptr)
        return nullptr;
    const Py_ssize_t *at = layout.stat_index;
    PyObject *values[stat_field_count];
    values[mode] = PyLong_FromLong(static_cast<long>(stx.stx_mode));
    values[ino] = PyLong_FromUnsignedLongLong(stx.stx_ino);
    values[dev] = from_dev(makedev(stx.stx_dev_major, stx.stx_dev_minor));
    values[nlink] = PyLong_FromLong(static_cast<long>(stx.stx_nlink));
    values[uid] = from_id(stx.stx_uid);
    values[gid] = from_id(stx.stx_gid);
    values[size] = PyLong_FromLongLong(static_cast<long long>(stx.stx_size));
    const struct statx_timestamp *times[3] = {&stx.stx_atime, &stx.stx_mtime, &stx.stx_ctime};
    for (int t = 0; t < 3; ++t) {
        const int64_t sec = times[t]->tv_sec;
        const uint32_t nsec = times[t]->tv_nsec;
        values[atime_int + t] = PyLong_FromLongLong(sec);
        // The float as os computes it: the seconds plus the nanoseconds scaled, in doubles.
        values[atime + t] = PyFloat_FromDouble(static_cast<double>(sec) + 1e-9 * nsec);
        values[atime_ns + t] = total_ns(sec, nsec);
    }
    values[blksize] = PyLong_FromLong(static_cast<long>(stx.stx_blksize));
    values[blocks] = PyLong_FromLong(static_cast<long>(stx.stx_blocks));
    values[rdev] = from_dev(makedev(stx.stx_rdev_major, stx.stx_rdev_minor));
    bool failed = false;
    for (int f = 0; f < stat_field_count; ++f) {
        if (values[f] == nullptr)
            failed = true;
        else
            PyStructSequence_SetItem(result, at[f], values[f]);
    }
    if (failed) {
        // Unfilled slots are null, which a struct sequence's deallocation skips.
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject *make_statvfs_result(const struct statvfs &st) noexcept {
    if (layout.statvfs_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "stat results are not set up");
        return nullptr;
    }
    PyObject *result = PyStructSequence_New(layout.statvfs_type);
    if (result == nullptr)
        return nullptr;
    PyObject *values[vfs_field_count] = {
        PyLong_FromLong(static_cast<long>(st.f_bsize)),
        PyLong_FromLong(static_cast<long>(st.f_frsize)),
        PyLong_FromLongLong(static_cast<long long>(st.f_blocks)),
        PyLong_FromLongLong(static_cast<long long>(st.f_bfree)),
        PyLong_FromLongLong(static_cast<long long>(st.f_bavail)),
        PyLong_FromLongLong(static_cast<long long>(st.f_files)),
        PyLong_FromLongLong(static_cast<long long>(st.f_ffree)),
        PyLong_FromLongLong(static_cast<long long>(st.f_favail)),
        PyLong_FromLong(static_cast<long>(st.f_flag)),
        PyLong_FromLong(static_cast<long>(st.f_namemax)),
        PyLong_FromUnsignedLong(st.f_fsid),
    };
    bool failed = false;
    for (int f = 0; f < vfs_field_count; ++f) {
        if (values[f] == nullptr)
            failed = true;
        else
            PyStructSequence_SetItem(result, layout.vfs_index[f], values[f]);
    }
    if (failed) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

} // namespace velostrom
