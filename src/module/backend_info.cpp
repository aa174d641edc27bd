// get_backend_info: what the files of this process get, from the io_uring probe (which is
// repeated while a refusal may still pass, so the report follows what files really get).
#include "module/backend_info.h"

#include "uring_backend/uring_instance.h"

namespace velostrom {

namespace nb = nanobind;

nb::dict get_backend_info() {
    const bool usable = io_uring_usable();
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
