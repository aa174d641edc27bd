// _doctor_probes(): what the kernel lets this process do that velostrom relies on, for
// `python -m velostrom` (python/velostrom/__main__.py reads the rest from /proc and decides
// what to advise). Each probe is made afresh on the calling thread, detached from the
// interpreter while it talks to the kernel; it touches no state of the module (no ring of a
// loop, not the verdict that io_uring_usable() keeps), so it may run beside any other work.
#include "base/interpreter.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <liburing.h>

#include <cerrno>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
#include <vector>

#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif

namespace velostrom {

namespace nb = nanobind;

namespace {

// The operations velostrom submits to its rings (uring_backend/, bridge/ring_set.cpp).
const std::pair<const char *, int> kUsedOpcodes[] = {
    {"READ", IORING_OP_READ},
    {"WRITE", IORING_OP_WRITE},
    {"FSYNC", IORING_OP_FSYNC},
    {"ASYNC_CANCEL", IORING_OP_ASYNC_CANCEL},
};

struct Probes {
    int setup_errno = 0;
    int sqpoll_errno = -1;  // -1: not tried (no ring at all)
    int probe_errno = -1;   // -1: not tried
    std::vector<std::pair<const char *, bool>> opcodes;
    int cachestat_errno = 0;
};

// A zero-filled argument of cachestat(2), as the kernel's uapi declares it.
struct CachestatRange {
    uint64_t off, len;
};
struct Cachestat {
    uint64_t cache, dirty, writeback, evicted, recently_evicted;
};

Probes run_probes() {
    Probes p;
    io_uring ring;
    int rc = io_uring_queue_init(8, &ring, 0);
    if (rc < 0) {
        p.setup_errno = -rc;
    } else {
        if (io_uring_probe *probe = io_uring_get_probe_ring(&ring)) {
            p.probe_errno = 0;
            for (const auto &[name, op] : kUsedOpcodes)
                p.opcodes.emplace_back(name, io_uring_opcode_supported(probe, op) != 0);
            io_uring_free_probe(probe);
        } else {
            p.probe_errno = EINVAL; // a kernel before 5.6 has no IORING_REGISTER_PROBE
        }
        io_uring_queue_exit(&ring);

        io_uring_params params{};
        params.flags = IORING_SETUP_SQPOLL;
        params.sq_thread_idle = 1;
        rc = io_uring_queue_init_params(8, &ring, &params);
        p.sqpoll_errno = rc < 0 ? -rc : 0;
        if (rc == 0)
            io_uring_queue_exit(&ring);
    }

    // cachestat on a file of no one's: an empty memory file.
    const int fd = static_cast<int>(::syscall(SYS_memfd_create, "velostrom-doctor", MFD_CLOEXEC));
    if (fd < 0) {
        p.cachestat_errno = errno;
    } else {
        CachestatRange range{0, 0};
        Cachestat stat{};
        p.cachestat_errno = ::syscall(__NR_cachestat, fd, &range, &stat, 0) == 0 ? 0 : errno;
        ::close(fd);
    }
    return p;
}

nb::dict doctor_probes() {
    Probes p;
    {
        DetachScope detached;
        p = run_probes();
    }
    nb::dict out;
    out["setup_errno"] = p.setup_errno;
    out["sqpoll_errno"] = p.sqpoll_errno < 0 ? nb::none() : nb::int_(p.sqpoll_errno);
    out["probe_errno"] = p.probe_errno < 0 ? nb::none() : nb::int_(p.probe_errno);
    nb::dict opcodes;
    for (const auto &[name, supported] : p.opcodes)
        opcodes[name] = supported;
    out["opcodes"] = opcodes;
    out["cachestat_errno"] = p.cachestat_errno;
    return out;
}

} // namespace

void register_doctor_probes(nb::module_ &m) {
    m.def("_doctor_probes", &doctor_probes,
          "What the kernel lets this process do, tried afresh: io_uring_setup's errno (0: a ring "
          "was made), the errnos of a ring with SQPOLL and of the opcode probe (None: not "
          "tried), the opcodes velostrom uses (name: offered), and cachestat's errno.");
}

} // namespace velostrom
