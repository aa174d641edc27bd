// AsyncFile construction (see async_file.h). Runs on the calling Python thread, attached.
#include "module/async_file.h"

#include "base/python_globals.h"

namespace velostrom {

// A file is where every operation's use of the cached Python objects starts: checked once
// here, not per operation.
PyAsyncFile::PyAsyncFile(nb::handle path, const std::string &mode)
    : backend_((require_python_globals(), std::make_unique<FileBackend>(path, mode))) {}

PyAsyncFile::PyAsyncFile(int fd, const std::string &mode, bool owns_fd)
    : backend_((require_python_globals(), std::make_unique<FileBackend>(fd, mode, owns_fd))) {}

} // namespace velostrom
