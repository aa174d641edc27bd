// os.stat_result and os.statvfs_result made natively, exactly as the running interpreter's
// os.stat and os.statvfs make them: every field (the int times of the sequence part, the float
// times computed as the interpreter computes them, st_*_ns, st_blksize, st_blocks, st_rdev;
// f_fsid) equal to os's, and the same type (os.stat_result / os.statvfs_result).
//
// The types and their field layout are read once, at module import (init_stat_result_types,
// attached); afterwards any attached thread makes results without a lock.
#pragma once

#include <Python.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace velostrom {

/// Finds os.stat_result and os.statvfs_result and the index of each of their fields. Called
/// once from the module's execution step, attached; raises (nanobind::python_error) on failure.
void init_stat_result_types();

/// A new os.stat_result from a statx filled with at least kStatxMask (path_try.h), or null
/// with a Python error set (MemoryError). Attached.
PyObject *make_stat_result(const struct statx &stx) noexcept;

/// A new os.statvfs_result, as os.statvfs / os.fstatvfs make it, or null with an error set.
/// Attached.
PyObject *make_statvfs_result(const struct statvfs &st) noexcept;

} // namespace velostrom
