// AsyncFile construction (see async_file.h). Runs on the calling Python thread, attached.
#include "module/async_file.h"

namespace velostrom {

PyAsyncFile::PyAsyncFile(nb::handle path, const std::string &mode)
    : backend_(std::make_unique<FileBackend>(path, mode)) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : backend_(std::make_unique<FileBackend>(fd, mode, owns_fd)) {}

} // namespace velostrom
