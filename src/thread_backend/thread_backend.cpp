// The thread-pool backend (see thread_backend.h). hand_over and flush run on loop threads;
// run_transfer runs on pool workers and touches only its PendingOp.
#include "thread_backend/thread_backend.h"

#include "bridge/future_ops.h"
#include "bridge/interpreter.h"
#include "config/runtime_config.h"
#include "module/python_globals.h"
#include "thread_backend/global_thread_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace velostrom {

namespace {

uint32_t configured_worker_count() {
    const uint32_t configured = RuntimeConfig::instance().get(&ConfigValues::io_worker_count);
    return configured != 0 ? configured : automatic_worker_count(std::thread::hardware_concurrency());
}

// The task body on a worker: one positioned system call, or several when the transfer is
// longer than one call moves. Stops at a short transfer (end of file, full device); an error
// after some bytes moved reports those bytes.
void run_transfer(PendingOp *op) {
    const int fd = op->descriptor->fd;
    char *data = op->data();
    while (op->done < op->size) {
        const uint64_t chunk = std::min(op->size - op->done, kMaxSingleTransfer);
        const off_t offset = static_cast<off_t>(op->offset + op->done);
        const ssize_t moved = op->kind == OpKind::write ? ::pwrite(fd, data + op->done, chunk, offset)
                                                        : ::pread(fd, data + op->done, chunk, offset);
        if (moved < 0) {
            if (op->done == 0) {
                fail_op(op, errno);
                return;
            }
            break;
        }
        op->done += static_cast<uint64_t>(moved);
        if (static_cast<uint64_t>(moved) < chunk)
            break;
    }
    complete_op(op, static_cast<int64_t>(op->done));
}

} // namespace

ThreadIOBackend::ThreadIOBackend(const std::string &path, const std::string &mode)
    : worker_count_(configured_worker_count()) {
    open_path(path, mode, nullptr);
}

ThreadIOBackend::ThreadIOBackend(int fd, const std::string &mode, bool owns_fd)
    : worker_count_(configured_worker_count()) {
    adopt(fd, mode, owns_fd);
}

LoopCache &ThreadIOBackend::loop_cache() {
    static LoopCache *cache = new LoopCache(); // never destroyed: holds Python references
    return *cache;
}

void ThreadIOBackend::after_bind() { GlobalThreadPool::instance().start(worker_count_); }

void ThreadIOBackend::hand_over(std::unique_ptr<PendingOp> op) {
    op->inflight->count.fetch_add(1, std::memory_order_seq_cst);
    PendingOp *raw = op.release(); // from here the pool's task owns the op
    try {
        GlobalThreadPool::instance().submit([raw] { run_transfer(raw); }, worker_count_);
    } catch (const std::exception &) {
        fail_op_now(raw, ENOMEM); // could not queue it (no memory, or no thread could start)
    }
}

nb::object ThreadIOBackend::flush() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        set_future_exception(future, globals.os_error, 0, "flush on closed file");
        return future;
    }
    int rc, error;
    {
        DetachScope detached;
        rc = ::fsync(descriptor->fd);
        error = errno;
    }
    if (rc != 0)
        set_future_exception(future, globals.os_error, error, "fsync failed");
    else
        set_future_result(future, Py_None);
    return future;
}

} // namespace velostrom
