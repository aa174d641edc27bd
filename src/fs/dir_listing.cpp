// Directory listings: read on a worker with getdents64 into one buffer, turned into names or
// DirEntry objects on the loop thread (see dir_listing.h).
#include "fs/dir_listing.h"

#include "fs/dir_entry.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velostrom {

void DirListing::Free::operator()(char *p) const noexcept { std::free(p); }

int DirListing::read_open(int fd, bool &read_some) noexcept {
    read_some = false;
    for (;;) {
        if (capacity_ - used_ < kReadSize) {
            const size_t grown = capacity_ == 0 ? kReadSize : capacity_ * 2;
            char *bigger = static_cast<char *>(std::realloc(buffer_.get(), grown));
            if (bigger == nullptr)
                return ENOMEM;
            (void)buffer_.release();
            buffer_.reset(bigger);
            capacity_ = grown;
        }
        const long n = ::syscall(SYS_getdents64, fd, buffer_.get() + used_, capacity_ - used_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        read_some = true;
        if (n == 0)
            break;
        used_ += static_cast<size_t>(n);
    }
    count_ = 0;
    for_each([this](const Entry &) { ++count_; });
    return 0;
}

int DirListing::read_path(int dir_fd, const char *path) noexcept {
    used_ = count_ = 0;
    // The flags opendir uses; O_NONBLOCK keeps a path that turns out to be a FIFO from
    // blocking before O_DIRECTORY refuses it.
    const int fd = ::openat(dir_fd, path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    bool read_some = false;
    const int error = read_open(fd, read_some);
    ::close(fd);
    if (error != 0)
        used_ = count_ = 0;
    return error;
}

int DirListing::read_fd(int fd, bool *error_has_filename) noexcept {
    used_ = count_ = 0;
    if (error_has_filename != nullptr)
        *error_has_filename = true;
    if (fd == -1) // os.listdir(-1) lists "." (see dir_listing.h)
        return read_path(AT_FDCWD, ".");
    if (::fcntl(fd, F_GETFD) < 0) {
        // os.listdir(fd) duplicates the descriptor first, and that OSError has no filename.
        if (error_has_filename != nullptr)
            *error_has_filename = false;
        return errno;
    }
    bool read_some = false;
    const int error = read_open(fd, read_some);
    // Rewound as os.listdir(fd) leaves it, once it was read as a directory at all: a file that
    // is not one (ENOTDIR) keeps its offset, as the check before os's first read keeps it.
    if (read_some || (error != ENOTDIR && error != EBADF))
        ::lseek(fd, 0, SEEK_SET);
    if (error != 0)
        used_ = count_ = 0;
    return error;
}

PyObject *DirListing::names(bool as_bytes) const noexcept {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count_));
    if (list == nullptr)
        return nullptr;
    Py_ssize_t i = 0;
    bool failed = false;
    for_each([&](const Entry &entry) {
        if (failed)
            return;
        const auto length = static_cast<Py_ssize_t>(entry.name.size());
        PyObject *name = as_bytes ? PyBytes_FromStringAndSize(entry.name.data(), length)
                                  : PyUnicode_DecodeFSDefaultAndSize(entry.name.data(), length);
        if (name == nullptr) {
            failed = true;
            return;
        }
        PyList_SET_ITEM(list, i++, name);
    });
    if (failed) {
        Py_DECREF(list); // the slots not filled are null, which a list's deallocation skips
        return nullptr;
    }
    return list;
}

PyObject *DirListing::entries(PyObject *argument, bool types_unknown) const noexcept {
    DirEntryParent parent;
    if (PyLong_Check(argument)) {
        const long fd = PyLong_AsLong(argument);
        if (fd == -1 && PyErr_Occurred())
            return nullptr;
        parent.dir_fd = static_cast<int>(fd);
        if (fd == -1) {
            // os.scandir(-1) lists "." by path: str entries whose path is "./" + name.
            parent.dir_fd = -1;
            parent.prefix = PyUnicode_FromString("./");
            if (parent.prefix == nullptr)
                return nullptr;
        }
    } else if (PyBytes_Check(argument)) {
        parent.as_bytes = true;
        const Py_ssize_t n = PyBytes_GET_SIZE(argument);
        if (n > 0 && PyBytes_AS_STRING(argument)[n - 1] != '/')
            parent.prefix = PyBytes_FromFormat("%s/", PyBytes_AS_STRING(argument));
        else
            parent.prefix = Py_NewRef(argument);
        if (parent.prefix == nullptr)
            return nullptr;
    } else if (PyUnicode_Check(argument)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(argument);
        if (n > 0 && PyUnicode_READ_CHAR(argument, n - 1) != '/')
            parent.prefix = PyUnicode_FromFormat("%U/", argument);
        else
            parent.prefix = Py_NewRef(argument);
        if (parent.prefix == nullptr)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "scandir: path should be str, bytes or int, not %.200s",
                     Py_TYPE(argument)->tp_name);
        return nullptr;
    }
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count_));
    if (list == nullptr) {
        Py_XDECREF(parent.prefix);
        return nullptr;
    }
    Py_ssize_t i = 0;
    bool failed = false;
    for_each([&](const Entry &entry) {
        if (failed)
            return;
        const unsigned char type =
            types_unknown ? static_cast<unsigned char>(DT_UNKNOWN) : entry.type;
        PyObject *item = make_dir_entry(parent, entry.name, type, entry.ino);
        if (item == nullptr) {
            failed = true;
            return;
        }
        PyList_SET_ITEM(list, i++, item);
    });
    Py_XDECREF(parent.prefix);
    if (failed) {
        Py_DECREF(list);
        return nullptr;
    }
    return list;
}

} // namespace velostrom
