// The native DirEntry type (see dir_entry.h). Made on the loop thread; its methods run on any
// attached thread. The caches (path, stat, lstat) are published with compare-and-swap, so
// entries stay safe to share between threads on the free-threaded interpreter.
#include "fs/dir_entry.h"

#include "fs/path_try.h"
#include "fs/stat_result.h"

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velostrom {

namespace {

// Answers os.DirEntry's calls from what the directory listing already told, and asks the kernel
// only where that is not enough. make_dir_entry sets every field; afterwards only path, stat and
// lstat change, each once from null to an object, so the other fields are read without atomics.
// is_dir and is_file go through test_mode, which uses d_type or falls back to get_stat; get_stat
// and get_lstat fill their slots from fetch_stat, which takes its path from entry_path. The type
// must be registered before an entry can be made. An entry owns one reference for each object
// field that is not null.
struct DirEntryObject {
    PyObject_HEAD
    PyObject *name;   // str or bytes; set at creation
    // When this is null, make_dir_entry has already set path, so entry_path can use the prefix
    // without a null check.
    PyObject *prefix; // the argument with its '/', or null for a descriptor argument
    PyObject *path;   // made on first use (prefix + name); the name for a descriptor
    PyObject *stat;   // the cached stat(follow_symlinks=True), once made
    PyObject *lstat;  // the cached stat(follow_symlinks=False), once made
    uint64_t ino;
    // Kept only when prefix is null. With a prefix it is -1, and fetch_stat resolves the path
    // against AT_FDCWD instead.
    int dir_fd;       // the descriptor argument, or -1
    unsigned char d_type;
};

PyTypeObject *entry_type = nullptr; // made once at import

// The value of a cache slot, or the one another thread published first; `made` is consumed.
PyObject *publish(PyObject *&slot, PyObject *made) noexcept {
    std::atomic_ref<PyObject *> cell(slot);
    PyObject *expected = nullptr;
    // The slot takes over the caller's reference on success. On failure expected holds the winner,
    // read with acquire ordering, so its contents are visible to this thread. Either way the
    // result is borrowed from the slot, and a filled slot is not replaced, which keeps that borrow
    // valid until the entry is deallocated.
    if (cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    Py_DECREF(made);
    return expected;
}

PyObject *load(PyObject *&slot) noexcept {
    return std::atomic_ref<PyObject *>(slot).load(std::memory_order_acquire);
}

// Borrowed: lives as long as the entry.
PyObject *entry_path(DirEntryObject *self) noexcept {
    PyObject *path = load(self->path);
    if (path != nullptr)
        return path;
    PyObject *made;
    // name and prefix have the same type, as both follow the listing's argument. For bytes the
    // result is allocated once at its final size and filled in place: "dir/" and "a" give head 4,
    // tail 1 and 5 bytes. Filling it is allowed because no other thread can see the object before
    // publish.
    if (PyBytes_Check(self->name)) {
        const Py_ssize_t head = PyBytes_GET_SIZE(self->prefix);
        const Py_ssize_t tail = PyBytes_GET_SIZE(self->name);
        made = PyBytes_FromStringAndSize(nullptr, head + tail);
        if (made != nullptr) {
            char *out = PyBytes_AS_STRING(made);
            std::memcpy(out, PyBytes_AS_STRING(self->prefix), static_cast<size_t>(head));
            std::memcpy(out + head, PyBytes_AS_STRING(self->name), static_cast<size_t>(tail));
        }
    } else {
        made = PyUnicode_Concat(self->prefix, self->name);
    }
    if (made == nullptr)
        return nullptr;
    return publish(self->path, made);
}

// A new stat of the entry's path, as os.DirEntry fetches it: the try at the call first; what
// the try cannot answer (a path the kernel's caches do not resolve, a mount that is not local)
// is a blocking stat on the calling thread, detached, as os.DirEntry.stat() does. This is the
// one synchronous call of the filesystem API: an entry's stat() is a plain method.
PyObject *fetch_stat(DirEntryObject *self, bool follow_symlinks) noexcept {
    PyObject *path = entry_path(self);
    if (path == nullptr)
        return nullptr;
    PyObject *encoded = nullptr;
    if (PyBytes_Check(path))
        encoded = Py_NewRef(path);
    else if ((encoded = PyUnicode_EncodeFSDefault(path)) == nullptr)
        return nullptr;
    const char *c_path = PyBytes_AS_STRING(encoded);
    // A descriptor entry's path is its bare name, which means something only relative to that
    // descriptor.
    const int dir_fd = self->dir_fd >= 0 ? self->dir_fd : AT_FDCWD;
    struct statx stx;
    int error = 0;
    // error is meaningful straight away unless the outcome is hand_over; in that case the blocking
    // call overwrites it.
    if (try_stat(dir_fd, c_path, follow_symlinks, stx, error) == TryOutcome::hand_over) {
        // The interpreter may run other threads here, so the block touches no Python object.
        // c_path stays valid because encoded is still referenced, and is released only after the
        // thread is attached again.
        Py_BEGIN_ALLOW_THREADS
        error = stat_blocking(dir_fd, c_path, follow_symlinks, stx);
        Py_END_ALLOW_THREADS
    }
    Py_DECREF(encoded);
    if (error != 0) {
        // The code travels in error and is put into errno just before raising, since reattaching
        // and Py_DECREF may change errno in between. The exception carries the path as str or
        // bytes, not its encoded form.
        errno = error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
    }
    return make_stat_result(stx);
}

// New reference.
PyObject *get_lstat(DirEntryObject *self) noexcept {
    PyObject *cached = load(self->lstat);
    if (cached == nullptr) {
        // A failure is not cached: the slot stays null and the next call asks again.
        PyObject *made = fetch_stat(self, false);
        if (made == nullptr)
            return nullptr;
        cached = publish(self->lstat, made);
    }
    return Py_NewRef(cached);
}

// Declared early because the calls form a ring: get_stat asks is_symlink, which may ask test_mode,
// which may ask get_stat. It ends there, since is_symlink passes follow_symlinks as false and that
// goes to get_lstat.
int is_symlink(DirEntryObject *self) noexcept;

// New reference.
PyObject *get_stat(DirEntryObject *self, bool follow_symlinks) noexcept {
    if (!follow_symlinks)
        return get_lstat(self);
    PyObject *cached = load(self->stat);
    if (cached == nullptr) {
        const int link = is_symlink(self);
        if (link < 0)
            return nullptr;
        // For an entry that is not a link both stats are the same, so the lstat result is reused
        // and the two slots each own a reference to one object. With DT_REG, stat() followed by
        // stat(follow_symlinks=False) costs a single fetch. For a file that is gone and has
        // DT_UNKNOWN, is_symlink gives 0 and get_lstat then raises the error.
        PyObject *made = link ? fetch_stat(self, true) : get_lstat(self);
        if (made == nullptr)
            return nullptr;
        cached = publish(self->stat, made);
    }
    return Py_NewRef(cached);
}

// Whether the entry's type (followed or not) is `mode_bits`: 1, 0, or -1 with an error set.
// A file gone since the listing is neither a file nor a directory.
int test_mode(DirEntryObject *self, bool follow_symlinks, mode_t mode_bits) noexcept {
    const bool link = self->d_type == DT_LNK;
    // A known type that is not a link is the same followed or not, so DT_DIR or DT_REG needs no
    // stat.
    if (self->d_type == DT_UNKNOWN || (follow_symlinks && link)) {
        PyObject *st = get_stat(self, follow_symlinks);
        if (st == nullptr) {
            // This also covers a followed link whose target is missing. Other errors, such as a
            // denied permission, stay set and reach the caller as -1.
            if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
                PyErr_Clear();
                return 0;
            }
            return -1;
        }
        PyObject *mode = PyObject_GetAttrString(st, "st_mode");
        Py_DECREF(st);
        if (mode == nullptr)
            return -1;
        const long value = PyLong_AsLong(mode);
        Py_DECREF(mode);
        // -1 is also PyLong_AsLong's error value, so only a pending exception makes it a failure.
        if (value == -1 && PyErr_Occurred())
            return -1;
        return (static_cast<mode_t>(value) & S_IFMT) == mode_bits;
    }
    // A link that is not followed is neither a directory nor a regular file.
    if (link)
        return 0;
    // Only S_IFDIR and S_IFREG get here: is_symlink passes S_IFLNK only for DT_UNKNOWN, which was
    // handled above. A FIFO or socket gives 0 for both.
    return mode_bits == S_IFDIR ? self->d_type == DT_DIR : self->d_type == DT_REG;
}

int is_symlink(DirEntryObject *self) noexcept {
    if (self->d_type != DT_UNKNOWN)
        return self->d_type == DT_LNK;
    return test_mode(self, false, S_IFLNK);
}

// The keyword-only follow_symlinks=True of is_dir, is_file and stat, parsed with os's messages.
bool parse_follow(const char *function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                  bool &follow) noexcept {
    follow = true;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // Two keywords give "at most 1 keyword argument (2 given)"; one positional and one keyword
    // give the same text without "keyword". A lone positional passes this test and is refused by
    // the next.
    if (nargs + nkw > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 %sargument (%zd given)", function,
                     nargs == 0 ? "keyword " : "", nargs + nkw);
        return false;
    }
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", function);
        return false;
    }
    if (nkw == 1) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, 0);
        if (PyUnicode_CompareWithASCIIString(key, "follow_symlinks") != 0) {
#if PY_VERSION_HEX >= 0x030D0000
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         function, key);
#else
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", key,
                         function);
#endif
            return false;
        }
        // Keyword values follow the positional ones in args, and nargs is 0 here, so the value is
        // at index 0. Its truth test can run Python code and raise.
        const int truth = PyObject_IsTrue(args[0]);
        if (truth < 0)
            return false;
        follow = truth != 0;
    }
    return true;
}

DirEntryObject *as_entry(PyObject *self) { return reinterpret_cast<DirEntryObject *>(self); }

PyObject *entry_is_dir(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    bool follow;
    if (!parse_follow("is_dir", args, nargs, kwnames, follow))
        return nullptr;
    const int result = test_mode(as_entry(self), follow, S_IFDIR);
    return result < 0 ? nullptr : PyBool_FromLong(result);
}

PyObject *entry_is_file(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames) {
    bool follow;
    if (!parse_follow("is_file", args, nargs, kwnames, follow))
        return nullptr;
    const int result = test_mode(as_entry(self), follow, S_IFREG);
    return result < 0 ? nullptr : PyBool_FromLong(result);
}

PyObject *entry_stat(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    bool follow;
    if (!parse_follow("stat", args, nargs, kwnames, follow))
        return nullptr;
    return get_stat(as_entry(self), follow);
}

PyObject *entry_is_symlink(PyObject *self, PyObject *const *, Py_ssize_t nargs, PyObject *kwnames) {
    // As os's: no arguments; 3.11's took keywords and let them be.
#if PY_VERSION_HEX >= 0x030D0000
    const bool refused = nargs > 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0);
#else
    (void)kwnames;
    const bool refused = nargs > 0;
#endif
    if (refused) {
        PyErr_SetString(PyExc_TypeError, "is_symlink() takes no arguments");
        return nullptr;
    }
    const int result = is_symlink(as_entry(self));
    return result < 0 ? nullptr : PyBool_FromLong(result);
}

PyObject *entry_is_junction(PyObject *, PyObject *) { Py_RETURN_FALSE; }

PyObject *entry_inode(PyObject *self, PyObject *) {
    return PyLong_FromUnsignedLongLong(as_entry(self)->ino);
}

PyObject *entry_fspath(PyObject *self, PyObject *) {
    PyObject *path = entry_path(as_entry(self));
    return path == nullptr ? nullptr : Py_NewRef(path);
}

PyObject *entry_get_path(PyObject *self, void *) { return entry_fspath(self, nullptr); }

PyObject *entry_get_name(PyObject *self, void *) { return Py_NewRef(as_entry(self)->name); }

PyObject *entry_repr(PyObject *self) {
    return PyUnicode_FromFormat("<DirEntry %R>", as_entry(self)->name);
}

void entry_dealloc(PyObject *self) {
    DirEntryObject *entry = as_entry(self);
    // Read before the memory is freed. An instance of a heap type holds a reference to its type,
    // which has to be dropped last.
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(entry->name);
    Py_XDECREF(entry->prefix);
    Py_XDECREF(entry->path);
    Py_XDECREF(entry->stat);
    Py_XDECREF(entry->lstat);
    PyObject_Free(self);
    Py_DECREF(type);
}

PyMethodDef entry_methods[] = {
    {"is_dir", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_is_dir)),
     METH_FASTCALL | METH_KEYWORDS, "Return True if the entry is a directory; cached per entry."},
    {"is_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_is_file)),
     METH_FASTCALL | METH_KEYWORDS, "Return True if the entry is a file; cached per entry."},
    {"is_symlink", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_is_symlink)),
     METH_FASTCALL | METH_KEYWORDS,
     "Return True if the entry is a symbolic link; cached per entry."},
#if PY_VERSION_HEX >= 0x030C0000
    {"is_junction", entry_is_junction, METH_NOARGS,
     "Return True if the entry is a junction; always False on Linux."},
#endif
    {"stat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_stat)),
     METH_FASTCALL | METH_KEYWORDS, "Return stat_result object for the entry; cached per entry."},
    {"inode", entry_inode, METH_NOARGS, "Return inode of the entry; cached per entry."},
    {"__fspath__", entry_fspath, METH_NOARGS, "Returns the path for the entry."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS,
     "See PEP 585"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef entry_getset[] = {
    {"name", entry_get_name, nullptr,
     "the entry's base filename, relative to scandir() \"path\" argument", nullptr},
    {"path", entry_get_path, nullptr,
     "the entry's full path name; equivalent to os.path.join(scandir_path, entry.name)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(entry_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(entry_repr)},
    {Py_tp_methods, entry_methods},
    {Py_tp_getset, entry_getset},
    {0, nullptr},
};

PyType_Spec entry_spec = {
    "_velostrom.DirEntry",
    sizeof(DirEntryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    entry_slots,
};

} // namespace

int register_dir_entry_type(PyObject *module, const char *name) noexcept {
    // A second call adds the same type object again, so entries made earlier still pass
    // is_dir_entry.
    if (entry_type == nullptr) {
        PyObject *type = PyType_FromSpec(&entry_spec);
        if (type == nullptr)
            return -1;
        entry_type = reinterpret_cast<PyTypeObject *>(type); // kept for the process
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(entry_type));
}

bool is_dir_entry(PyObject *object) noexcept {
    return entry_type != nullptr && Py_IS_TYPE(object, entry_type);
}

PyObject *make_dir_entry(const DirEntryParent &parent, std::string_view name, unsigned char d_type,
                         uint64_t ino) noexcept {
    if (entry_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "DirEntry is not set up");
        return nullptr;
    }
    const auto length = static_cast<Py_ssize_t>(name.size());
    PyObject *name_object = parent.as_bytes
                                ? PyBytes_FromStringAndSize(name.data(), length)
                                : PyUnicode_DecodeFSDefaultAndSize(name.data(), length);
    if (name_object == nullptr)
        return nullptr;
    DirEntryObject *entry = PyObject_New(DirEntryObject, entry_type);
    if (entry == nullptr) {
        Py_DECREF(name_object);
        return nullptr;
    }
    // PyObject_New leaves these fields uninitialised, so all must be set before the entry can be
    // released: entry_dealloc reads every object pointer. name_object's reference moves into the
    // entry.
    entry->name = name_object;
    entry->prefix = Py_XNewRef(parent.prefix);
    // For a descriptor, path and name are one object with two references; otherwise null leaves
    // the joining to entry_path.
    entry->path = parent.prefix == nullptr ? Py_NewRef(name_object) : nullptr;
    entry->stat = nullptr;
    entry->lstat = nullptr;
    entry->ino = ino;
    entry->dir_fd = parent.prefix == nullptr ? parent.dir_fd : -1;
    entry->d_type = d_type;
    return reinterpret_cast<PyObject *>(entry);
}

} // namespace velostrom
