// Opening, holding and closing a file's descriptor (see file_descriptor.h). The calling
// thread of the file's constructor, close and fork refresh.
#include "backend/file_descriptor.h"

#include "base/future_ops.h"
#include "base/interpreter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velostrom {

int FileDescriptor::open_path(nb::handle path, int flags) {
    // str (encoded as the file system wants it), bytes or os.PathLike, as the built-in open()
    // takes them, with its errors: TypeError, UnicodeEncodeError, "embedded null byte".
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object holder = nb::steal(encoded);
    nb::object filename = nb::steal(PyOS_FSPath(path.ptr()));
    if (!filename)
        throw nb::python_error();
    // A signal interrupting the open runs the Python handlers, as the built-in open() does,
    // and the open is tried again unless a handler raised.
    for (;;) {
        int fd, error;
        {
            DetachScope detached;
            fd = ::open(PyBytes_AS_STRING(encoded), flags, 0644);
            error = errno;
        }
        if (fd >= 0)
            return fd;
        if (error != EINTR)
            raise_os_error(error, "Failed to open file", filename);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
}

void FileDescriptor::install(int fd, bool owned) {
    owned_ = owned;
    std::shared_ptr<const Descriptor> descriptor;
    try {
        descriptor = std::make_shared<const Descriptor>(fd, owned);
    } catch (...) {
        if (owned && fd >= 0)
            ::close(fd);
        throw;
    }
    descriptor_.store(std::move(descriptor));
    fd_.store(fd);
    seekable_ = !(::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE);
}

std::shared_ptr<const Descriptor> FileDescriptor::open() const {
    if (!is_open_.load())
        return nullptr;
    std::shared_ptr<const Descriptor> descriptor = descriptor_.load();
    if (!descriptor || descriptor->fd < 0)
        return nullptr;
    return descriptor;
}

void FileDescriptor::release() noexcept {
    if (owned_) {
        fd_.store(-1);
        descriptor_.store(nullptr);
    }
}

void FileDescriptor::renew_after_fork() {
    if (std::shared_ptr<const Descriptor> old = descriptor_.load(); old && old->owned) {
        descriptor_.store(std::make_shared<const Descriptor>(old->fd, true));
        new std::shared_ptr<const Descriptor>(std::move(old)); // left behind on purpose
    }
}

} // namespace velostrom
