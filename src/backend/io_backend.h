// FileBackend: one open file behind an AsyncFile, and its public operations: each checks its
// arguments, takes its range and describes its transfer, then leaves the rest to the part
// whose concern it is (listed below).
//
// Where the work runs and how results arrive, per operation:
//   read, readinto, write  range decided on the calling thread under the position's lock;
//   *_at                   (the *_at forms take an offset and leave the position alone).
//                          First tried on the calling thread without waiting for the disk
//                          (preadv2/pwritev2 with RWF_NOWAIT, at most kInlineLimit bytes): data
//                          in the page cache comes back in a future that is already done. What
//                          is left goes to the loop's io_uring ring (to the thread pool when
//                          there is none, or when more than kInlineLimit bytes are left), and
//                          the future resolves on the loop thread when the loop reaps it.
//   write in append mode   as write, but a file's appends run one at a time, in the order
//                          they were placed: one placed while another runs waits for it, then
//                          goes to the thread pool (see InflightCount).
//   flush                  always handed over to the thread pool (fsync may wait for the
//                          disk), once every write of the file issued before it is over
//                          (see InflightCount); writes issued after it do not hold it up.
//   seek, tell, truncate   all on the calling thread; the future is already done.
//   close, _close_impl     calling thread; may wait up to close_timeout_ms (detached between
//                          looks), delivering the file's results itself on the loop thread
//                          (a KeyboardInterrupt or SystemExit raised meanwhile comes out of it,
//                          the file closed all the same).
//   fileno                 calling thread; never blocks.
// Every operation but close, _close_impl and fileno first binds the file to the caller's
// running loop. Failures after the future exists fail the future; failures that must raise at
// the call are thrown (nb::python_error, std::bad_alloc).
//
// A FileBackend composes one part per concern, each in its own header with its own guarding:
//   descriptor_   the descriptor and whether the file is open   backend/file_descriptor.h
//   position_     the position and the ranges operations take   backend/file_position.h
//   binding_      the loop, its context, the future type        backend/loop_binding.h
//   inflight_     operations in flight and the close wait       backend/inflight_ops.h
//   transfers_    the try at the call and the hand-over         backend/transfer_pipeline.h
//   fork_         the fork epoch; after fork, the child's first call on the file starts the
//                 locks, binding and count of operations in flight afresh (the parent's
//                 operations never end here)                     backend/fork_refresh.h
// The file itself keeps only the settings read when it was opened (read-only afterwards).
// Lock order: the binding's mutex, then the loop-context registry mutex; the position's mutex
// is never held with any other lock but an InflightCount's appends_mutex and writes_mutex (in
// that order).
#pragma once

#include "backend/file_descriptor.h"
#include "backend/file_position.h"
#include "backend/fork_refresh.h"
#include "backend/inflight_ops.h"
#include "backend/loop_binding.h"
#include "backend/transfer_pipeline.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace velostrom {

namespace nb = nanobind;

class FileBackend {
public:
    /// Opens `path` (str, bytes or os.PathLike, encoded as the file system wants it) with
    /// open(2). Raises what the built-in open() raises for a bad path or a failed open.
    FileBackend(nb::handle path, const std::string &mode);
    /// Adopts an open descriptor.
    FileBackend(int fd, const std::string &mode, bool owns_fd);
    ~FileBackend();
    FileBackend(const FileBackend &) = delete;
    FileBackend &operator=(const FileBackend &) = delete;

    nb::object read(int64_t size);
    nb::object read_at(int64_t offset, int64_t size);
    nb::object readinto(nb::handle buf);
    nb::object readinto_at(int64_t offset, nb::handle buf);
    nb::object write(nb::handle data);
    nb::object write_at(int64_t offset, nb::handle data);
    nb::object seek(int64_t offset, int whence);
    nb::object tell();
    nb::object truncate(int64_t size);
    nb::object flush();
    nb::object close();
    int fileno();
    void close_impl();
    /// Sets the position without a loop, before the file's first operation: the package
    /// starts a file adopted from a descriptor where the descriptor's own offset is. Any
    /// thread, attached or not.
    void start_at(uint64_t position);
    /// The buffer_size setting in force when the file was opened (the size of its read-ahead
    /// blocks in the package).
    uint64_t buffer_size() const { return buffer_size_; }
    bool owns_fd() const { return descriptor_.owned(); }

private:
    using Started = LoopBinding::Started;
    /// After a fork, starts the file's state afresh (see ForkRefresh), then binds and makes
    /// the operation's future (see LoopBinding::start).
    Started start_operation();
    struct Transfer {
        nb::object future;
        std::shared_ptr<const Descriptor> descriptor; // null: `future` has already failed
    };
    /// start_operation, then the descriptor of the open file (the future fails for a closed one).
    Transfer start_transfer();
    void check_fork();
    void take_settings();

    /// Fails `future` as `range` says, if it failed; returns whether it did.
    static bool failed(nb::handle future, const FilePosition::ReadRange &range);
    /// Takes a writable view of `buf` into `plan`, or returns false with `future` failed.
    static bool writable_view(nb::handle future, nb::handle buf, TransferPlan &plan);

    /// The shared close protocol (exchange, bounded wait, descriptor). False, with the error
    /// pending, when delivering the file's results on the loop thread raised KeyboardInterrupt
    /// or SystemExit (the file is closed all the same).
    [[nodiscard]] bool close_file();

    ForkRefresh fork_;
    FileDescriptor descriptor_;
    FilePosition position_;
    LoopBinding binding_;
    InflightOps inflight_;
    TransferPipeline transfers_;
    int32_t close_timeout_ms_ = 4000;
    uint64_t buffer_size_ = 65536;
};

} // namespace velostrom
