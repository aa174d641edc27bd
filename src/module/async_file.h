// PyAsyncFile, the native object inside each Python AsyncFile: a thin layer that forwards
// every method to the file's FileBackend, where all asynchronous behaviour lives. No locks of
// its own: the backend is consistent when several threads call it at once.
//
// Its constructors and method list repeat FileBackend's on purpose: this is the one type
// nanobind sees, it checks the module's cached Python objects (require_python_globals) before
// any FileBackend exists, and keeps the backend's parts, which refer to each other, at one
// address on the heap.
#pragma once

#include "backend/io_backend.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

namespace velostrom {

namespace nb = nanobind;

class PyAsyncFile {
public:
    PyAsyncFile(nb::handle path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);

    nb::object read(int64_t size) { return backend_->read(size); }
    nb::object read_at(int64_t offset, int64_t size) { return backend_->read_at(offset, size); }
    nb::object write(nb::handle data) { return backend_->write(data); }
    nb::object write_at(int64_t offset, nb::handle data) { return backend_->write_at(offset, data); }
    nb::object seek(int64_t offset, int whence) { return backend_->seek(offset, whence); }
    nb::object flush() { return backend_->flush(); }
    nb::object close() { return backend_->close(); }
    nb::object tell() { return backend_->tell(); }
    nb::object truncate(int64_t size) { return backend_->truncate(size); }
    nb::object readinto(nb::handle buf) { return backend_->readinto(buf); }
    nb::object readinto_at(int64_t offset, nb::handle buf) { return backend_->readinto_at(offset, buf); }
    int fileno() { return backend_->fileno(); }
    void close_impl() { backend_->close_impl(); }
    uint64_t buffer_size() const { return backend_->buffer_size(); }
    bool closefd() const { return backend_->owns_fd(); }
    void start_at(uint64_t position) { backend_->start_at(position); }

private:
    std::unique_ptr<FileBackend> backend_; // never null
};

} // namespace velostrom
