// ThreadIOBackend: runs a file's reads and writes as blocking pread/pwrite calls on the
// process-wide GlobalThreadPool; seek, tell, truncate and flush (fsync) run on the calling
// thread. The shared behaviour is in IOBackendBase.
#pragma once

#include "backend/io_backend.h"

namespace velostrom {

class ThreadIOBackend final : public IOBackendBase {
public:
    ThreadIOBackend(const std::string &path, const std::string &mode);
    ThreadIOBackend(int fd, const std::string &mode, bool owns_fd);

    nb::object flush() override;

private:
    LoopCache &loop_cache() override;
    void after_bind() override;
    void hand_over(std::unique_ptr<PendingOp> op) override;

    uint32_t worker_count_; // workers asked for when this backend starts the pool
};

} // namespace velostrom
