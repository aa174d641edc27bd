// Backend selection and get_backend_info (see backend_selection.h). The three cached probe
// results are function-local statics (thread-safe one-time initialisation).
#include "config/backend_selection.h"

#include "config/module_functions.h"
#include "thread_backend/thread_backend.h"
#include "uring_backend/uring_backend.h"
#include "uring_backend/uring_instance.h"

namespace velostrom {

namespace {

// Tries the io_uring backend, and falls back to the thread pool whenever building it fails:
// errors that both detect (a bad mode, a missing file) reach the caller from the second try.
template <class... Args> std::unique_ptr<IOBackendBase> select(bool io_uring_usable, const Args &...args) {
    if (io_uring_usable) {
        try {
            return std::make_unique<IOUringBackend>(args...);
        } catch (const std::exception &) {
        }
    }
    return std::make_unique<ThreadIOBackend>(args...);
}

} // namespace

std::unique_ptr<IOBackendBase> select_backend(const std::string &path, const std::string &mode) {
    static const bool usable = probe_io_uring();
    return select(usable, path, mode);
}

std::unique_ptr<IOBackendBase> select_backend(int fd, const std::string &mode, bool owns_fd) {
    static const bool usable = probe_io_uring();
    return select(usable, fd, mode, owns_fd);
}

nb::dict get_backend_info() {
    static const bool usable = probe_io_uring();
    nb::dict info;
    info["platform"] = "linux";
    if (usable) {
        info["backend"] = "io_uring";
        info["is_truly_async"] = true;
        info["description"] = "io_uring - native async I/O (Linux 5.1+)";
    } else {
        info["backend"] = "thread_pool";
        info["is_truly_async"] = false;
        info["description"] = "Thread pool - fallback mode (io_uring not available)";
    }
    return info;
}

} // namespace velostrom
