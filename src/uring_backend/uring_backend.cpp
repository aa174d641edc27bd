// The io_uring backend (see uring_backend.h). Runs on loop threads, attached, except the
// temporary-ring open, which runs detached.
#include "uring_backend/uring_backend.h"

#include "bridge/future_ops.h"
#include "bridge/interpreter.h"
#include "config/runtime_config.h"
#include "module/python_globals.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

namespace velostrom {

namespace {

// Opens `path` with one open-at request on a private 8-entry ring. Returns the descriptor, or
// -1 whenever anything fails, so the caller falls back to open(2) (whose error is reported).
int open_through_ring(const char *path, int flags) {
    io_uring ring;
    if (io_uring_queue_init(8, &ring, 0) < 0)
        return -1;
    int fd = -1;
    if (io_uring_sqe *sqe = io_uring_get_sqe(&ring)) {
        io_uring_prep_openat(sqe, AT_FDCWD, path, flags, 0644);
        sqe->user_data = 0;
        io_uring_submit(&ring);
        io_uring_cqe *cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) == 0 && cqe) {
            fd = cqe->res;
            io_uring_cqe_seen(&ring, cqe);
        }
    }
    io_uring_queue_exit(&ring);
    return fd < 0 ? -1 : fd;
}

} // namespace

IOUringBackend::IOUringBackend(const std::string &path, const std::string &mode) {
    open_path(path, mode, &open_through_ring);
}

IOUringBackend::IOUringBackend(int fd, const std::string &mode, bool owns_fd) {
    adopt(fd, mode, owns_fd);
}

IOUringBackend::~IOUringBackend() {
    close_file(); // this class's own close (the base destructor no longer reaches our hooks)
    ring_instance_.store(nullptr);
}

LoopCache &IOUringBackend::loop_cache() {
    static LoopCache *cache = new LoopCache(); // never destroyed: holds Python references
    return *cache;
}

std::shared_ptr<UringInstance> IOUringBackend::acquire_ring() {
    const RuntimeConfig &config = RuntimeConfig::instance();
    const uint32_t depth = config.get(&ConfigValues::io_uring_queue_depth);
    const bool sqpoll = config.get(&ConfigValues::io_uring_sqpoll);
    std::shared_ptr<UringInstance> ring = UringRegistry::instance().acquire_ring(loop_, depth, sqpoll);
    if (ring)
        ring->start_completion_thread();
    return ring;
}

void IOUringBackend::bind_tail() {
    std::shared_ptr<UringInstance> ring = acquire_ring();
    ring_instance_.store(ring);
    if (!ring)
        throw std::runtime_error("Failed to acquire io_uring instance");
}

std::shared_ptr<UringInstance>
IOUringBackend::replace_stopped_ring(const std::shared_ptr<UringInstance> &stale) {
    ScopedLock guard(bind_mutex_);
    std::shared_ptr<UringInstance> current = ring_instance_.load();
    if (current != stale)
        return current; // closed (empty), or another thread already replaced it
    try {
        current = acquire_ring();
    } catch (const std::exception &) {
        current = nullptr; // no completion thread could be started
    }
    if (current)
        ring_instance_.store(current);
    return current;
}

void IOUringBackend::hand_over(std::unique_ptr<PendingOp> op) {
    op->inflight->count.fetch_add(1, std::memory_order_seq_cst);
    // Held for the whole submission: a concurrent close may drop the backend's reference.
    std::shared_ptr<UringInstance> ring = ring_instance_.load();
    PendingOp *raw = op.release();
    UringInstance::Submit result = UringInstance::Submit::stopped;
    if (ring) {
        result = ring->submit(raw);
        if (result == UringInstance::Submit::stopped) {
            // cleanup() stopped this loop's ring: files carry on with a new one.
            if ((ring = replace_stopped_ring(ring)))
                result = ring->submit(raw);
        }
    }
    switch (result) {
    case UringInstance::Submit::submitted:
        return;
    case UringInstance::Submit::full:
        fail_op(raw, EBUSY);
        return;
    case UringInstance::Submit::stopped:
        fail_op(raw, EINVAL); // no ring: the file was closed meanwhile
        return;
    }
}

void IOUringBackend::release_io_resources() { ring_instance_.store(nullptr); }

nb::object IOUringBackend::flush() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        set_future_exception(future, globals.os_error, 0, "flush on closed file");
        return future;
    }
    hand_over(create_op(future, OpKind::flush, std::move(descriptor)));
    return future;
}

} // namespace velostrom
