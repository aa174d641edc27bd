// IOUringBackend: performs a file's reads, writes and fsyncs on the io_uring ring of the event
// loop it is bound to; seek, tell and truncate run on the calling thread (IOBackendBase).
//
// ring_instance_ is set by the binding (under bind_mutex_), replaced when the ring was stopped
// by cleanup() (under bind_mutex_), and dropped by _close_impl; submitting threads load their
// own reference from it, so the ring lives as long as any of them submits.
#pragma once

#include "backend/io_backend.h"
#include "uring_backend/uring_instance.h"

namespace velostrom {

class IOUringBackend final : public IOBackendBase {
public:
    /// Opens `path` through a temporary ring, falling back to open(2).
    IOUringBackend(const std::string &path, const std::string &mode);
    IOUringBackend(int fd, const std::string &mode, bool owns_fd);
    ~IOUringBackend() override;

    nb::object flush() override;

private:
    LoopCache &loop_cache() override;
    void bind_tail() override;
    void hand_over(std::unique_ptr<PendingOp> op) override;
    void release_io_resources() override;

    /// The ring for this backend's loop from the registry, with its completion thread
    /// started; empty when none can be had.
    std::shared_ptr<UringInstance> acquire_ring();
    /// After cleanup() stopped `stale`: this loop's current ring (a new one if needed), or
    /// empty when the file was closed meanwhile or no ring can be had.
    std::shared_ptr<UringInstance> replace_stopped_ring(const std::shared_ptr<UringInstance> &stale);

    std::atomic<std::shared_ptr<UringInstance>> ring_instance_;
};

} // namespace velostrom
