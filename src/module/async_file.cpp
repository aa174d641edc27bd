// AsyncFile forwarding (see async_file.h). Runs on the calling Python thread, attached.
#include "module/async_file.h"

#include "config/backend_selection.h"

namespace velostrom {

AsyncFileCore::AsyncFileCore(const std::string &path, const std::string &mode)
    : backend(select_backend(path, mode)) {}

AsyncFileCore::AsyncFileCore(int fd, const std::string &mode, bool owns_fd)
    : backend(select_backend(fd, mode, owns_fd)) {}

PyAsyncFile::PyAsyncFile(const std::string &path, const std::string &mode)
    : core(std::make_unique<AsyncFileCore>(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : core(std::make_unique<AsyncFileCore>(fd, mode, owns_fd)) {}

nb::object PyAsyncFile::read(int64_t size) { return backend().read(size); }

nb::object PyAsyncFile::write(nb::handle data) {
    // A simple contiguous view (read-only exporters accepted), released as soon as the backend
    // returns: the backend copies what it needs during the call.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    struct Release {
        Py_buffer *view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    return backend().write(view);
}

nb::object PyAsyncFile::seek(int64_t offset, int whence) { return backend().seek(offset, whence); }
nb::object PyAsyncFile::flush() { return backend().flush(); }
nb::object PyAsyncFile::close() { return backend().close(); }
nb::object PyAsyncFile::tell() { return backend().tell(); }
nb::object PyAsyncFile::truncate(int64_t size) { return backend().truncate(size); }
nb::object PyAsyncFile::readinto(nb::handle buf) { return backend().readinto(buf); }
int PyAsyncFile::fileno() { return backend().fileno(); }
void PyAsyncFile::close_impl() { backend()._close_impl(); }

} // namespace velostrom
