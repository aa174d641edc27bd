// PyAsyncFile, the native object inside each Python AsyncFile, and AsyncFileCore, which owns
// the file's backend. A thin layer: every method forwards to the backend operation of the same
// name; all asynchronous behaviour lives in the backends. No locks of its own: the backend is
// responsible for its consistency when several threads call it at once.
#pragma once

#include "backend/io_backend.h"

#include <nanobind/nanobind.h>

#include <memory>
#include <string>

namespace velostrom {

namespace nb = nanobind;

struct AsyncFileCore {
    AsyncFileCore(const std::string &path, const std::string &mode);
    AsyncFileCore(int fd, const std::string &mode, bool owns_fd);

    std::unique_ptr<IOBackendBase> backend; // never null after construction
};

class PyAsyncFile {
public:
    PyAsyncFile(const std::string &path, const std::string &mode);
    PyAsyncFile(int fd, const std::string &mode, bool owns_fd);

    nb::object read(int64_t size);
    nb::object write(nb::handle data);
    nb::object seek(int64_t offset, int whence);
    nb::object flush();
    nb::object close();
    nb::object tell();
    nb::object truncate(int64_t size);
    nb::object readinto(nb::handle buf);
    int fileno();
    void close_impl();

private:
    IOBackendBase &backend() { return *core->backend; }

    std::unique_ptr<AsyncFileCore> core;
};

} // namespace velostrom
