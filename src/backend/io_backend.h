// IOBackendBase: one open file behind an AsyncFile, and what both backends share: the
// descriptor, the open state, the position model, the binding to an event loop, the count of
// operations in flight and the closing protocol.
//
// Where the work runs and how results arrive, per operation:
//   read, write, readinto  range decided on the calling thread under position_mutex_; the I/O
//                          runs on a pool worker or an io_uring ring (hand_over); the future
//                          resolves on the loop thread through the loop's LoopDispatcher.
//   seek, tell, truncate   all on the calling thread; the future is already done.
//   flush                  thread pool: fsync on the calling thread; io_uring: an fsync request.
//   close, _close_impl     calling thread; may wait up to close_timeout_ms (detached).
//   fileno                 calling thread; never blocks.
// Every operation but close, _close_impl and fileno first binds the backend to the caller's
// running loop. Failures after the future exists fail the future; failures that must raise at
// the call are thrown (nb::python_error, std::bad_alloc).
//
// Guarding: position_mutex_ guards position_ (held for one range decision with at most one
// fstat). bind_mutex_ serialises the first binding; bound_ is published with release and read
// with acquire, after which loop_, create_future_ and dispatcher_ are read-only. descriptor_
// and is_open_ are atomics. Lock order: bind_mutex_, then the loop cache mutex of the kind,
// then the dispatcher registry mutex (then, io_uring, the ring registry mutex, released before
// the ring's start mutex). position_mutex_ is never held with any of those.
#pragma once

#include "backend/file_state.h"
#include "bridge/pending_op.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace velostrom {

namespace nb = nanobind;

class LoopDispatcher;

/// The last loop a backend of one kind was bound to, so binding many files to one loop looks
/// the loop's create_future and dispatcher up once. One per backend kind; never destroyed
/// (it holds Python references, which must not be released after finalisation).
class LoopCache {
public:
    struct Entry {
        nb::object loop;
        nb::object create_future;
        LoopDispatcher *dispatcher = nullptr;
    };
    /// The entry of `loop`, looked up and cached when `loop` is not the cached one. Attached.
    Entry lookup(nb::handle loop);

private:
    std::mutex mutex_; // guards last_
    Entry last_;
};

class IOBackendBase {
public:
    IOBackendBase(const IOBackendBase &) = delete;
    IOBackendBase &operator=(const IOBackendBase &) = delete;
    virtual ~IOBackendBase();

    virtual nb::object read(int64_t size);
    virtual nb::object write(const Py_buffer &view);
    virtual nb::object seek(int64_t offset, int whence);
    virtual nb::object flush() = 0;
    virtual nb::object close();
    virtual nb::object tell();
    virtual nb::object truncate(int64_t size);
    virtual nb::object readinto(nb::handle buf);
    virtual int fileno() const;
    virtual void _close_impl();

protected:
    IOBackendBase();

    /// Constructor steps shared by both kinds. `first_attempt` may open the path another way
    /// first (returns a descriptor, or -1 to fall back to open(2)).
    void open_path(const std::string &path, const std::string &mode,
                   int (*first_attempt)(const char *path, int flags));
    void adopt(int fd, const std::string &mode, bool owns_fd);

    // Kind-specific parts.
    virtual LoopCache &loop_cache() = 0;
    /// Under bind_mutex_, after loop_, create_future_ and dispatcher_ are stored. A
    /// std::runtime_error leaves the backend unbound (the next operation binds again).
    virtual void bind_tail() {}
    /// After the first binding, with bind_mutex_ released.
    virtual void after_bind() {}
    /// Counts `op` in flight and hands it to a worker or a ring; from then on they own it.
    virtual void hand_over(std::unique_ptr<PendingOp> op) = 0;
    /// In _close_impl, after the wait for operations in flight.
    virtual void release_io_resources() {}

    struct Started {
        nb::object future;
        bool bound; // false: `future` already failed with "No running event loop"
    };
    /// Binds, then makes the operation's future.
    Started start_operation();
    /// The descriptor while the file is open, else null (a closed file).
    std::shared_ptr<const Descriptor> open_descriptor() const;
    std::unique_ptr<PendingOp> create_op(nb::handle future, OpKind kind,
                                         std::shared_ptr<const Descriptor> descriptor);
    /// The shared close protocol (exchange, bounded wait, release, descriptor). Non-virtual:
    /// destructors call it for their own class.
    void close_file();

    std::shared_ptr<InflightCount> inflight_ = std::make_shared<InflightCount>();
    uint64_t buffer_size_ = 65536;
    int32_t close_timeout_ms_ = 4000;
    bool owns_fd_ = true;
    std::atomic<int> fd_{-1}; // what fileno() reports; -1 once an owned descriptor is closed
    std::atomic<std::shared_ptr<const Descriptor>> descriptor_;
    std::atomic<bool> is_open_{false};
    std::mutex position_mutex_;
    uint64_t position_ = 0;
    bool append_mode_ = false;
    std::atomic<bool> bound_{false};
    std::mutex bind_mutex_;
    nb::object loop_;
    nb::object create_future_;
    LoopDispatcher *dispatcher_ = nullptr;

private:
    void bind_loop();
    void install_descriptor(int fd, bool owned);
    void wait_for_inflight();
};

/// Linux moves at most this many bytes in one read or write system call (MAX_RW_COUNT);
/// longer transfers take several calls or ring requests.
constexpr uint64_t kMaxSingleTransfer = 0x7ffff000;

} // namespace velostrom
