// The choice of backend for each new file, and what the process can use.
#pragma once

#include "backend/io_backend.h"

#include <memory>
#include <string>

namespace velostrom {

/// io_uring when this process can create a ring and the io_uring backend can be built for
/// these arguments; the thread pool otherwise. Throws what the thread-pool constructor throws.
std::unique_ptr<IOBackendBase> select_backend(const std::string &path, const std::string &mode);
std::unique_ptr<IOBackendBase> select_backend(int fd, const std::string &mode, bool owns_fd);

} // namespace velostrom
