// DirEntry: the native entry of a directory listing, compatible with os.DirEntry: name,
// path, inode(), is_dir(), is_file(), is_symlink(), is_junction() (3.12+), stat(), __fspath__,
// __repr__, __class_getitem__, with the same answers, caching and errors as os.DirEntry.
//
// A C API heap type made once at import (register_dir_entry_type, attached). Instances are made
// by DirListing::entries on the loop thread; afterwards any attached thread may call them:
// the cached stat results and the path are published with atomic compare-and-swap (two threads
// may both compute one; one result is kept), everything else is set at creation.
//
// stat() (and is_dir()/is_file() where the d_type cannot answer: DT_UNKNOWN, or a symlink
// followed) tries the cached stat at the call first (path_try.h); what the try cannot answer is
// a blocking stat on the calling thread, as os.DirEntry does.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

namespace velostrom {

/// Creates the type and adds it to `module` as `name` (e.g. "DirEntry"). Attached; returns -1
/// with an error set on failure.
int register_dir_entry_type(PyObject *module, const char *name) noexcept;

/// The shared part of a listing's entries, made once per listing (DirListing::entries).
struct DirEntryParent {
    PyObject *prefix = nullptr; // argument + "/" (str or bytes), or null for a descriptor
    int dir_fd = -1;            // the descriptor argument, or -1
    bool as_bytes = false;      // names and paths are bytes
};

/// A new DirEntry for `name` (raw bytes of the file name) with its d_type and d_ino. New
/// reference, or null with an error set. Attached.
PyObject *make_dir_entry(const DirEntryParent &parent, std::string_view name, unsigned char d_type,
                         uint64_t ino) noexcept;

/// Whether `object` is a native DirEntry. Attached.
bool is_dir_entry(PyObject *object) noexcept;

} // namespace velostrom
