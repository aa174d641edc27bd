// FileBackend: one open file behind an AsyncFile: its descriptor, open state, position model,
// binding to an event loop, operations in flight and closing protocol.
//
// Where the work runs and how results arrive, per operation:
//   read, readinto, write  range decided on the calling thread under position_mutex_;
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
// Guarding: position_mutex_ guards position_ (held for one range decision with at most one
// fstat). bind_mutex_ serialises the first binding; bound_ is published with release and read
// with acquire, after which loop_, create_future_, future_kwargs_ and context_ are read-only.
// descriptor_, is_open_, nowait_writes_ and what the file keeps about its cold reads (read_cold_
// and the counts after it) are atomics, any thread. Lock order: bind_mutex_, then the
// loop-context registry mutex. position_mutex_ is never held with any other lock but an
// InflightCount's appends_mutex and writes_mutex (in that order).
//
// After fork, the child's first call on the file starts its locks, binding and count of
// operations in flight afresh (see check_fork): the parent's operations never end here.
#pragma once

#include "backend/file_state.h"
#include "bridge/loop_context.h"
#include "bridge/pending_op.h"

#include <nanobind/nanobind.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace velostrom {

namespace nb = nanobind;

/// The most a read or write moves on the calling thread before the rest is handed over: a
/// copy this size out of the page cache takes well under a millisecond.
constexpr uint64_t kInlineLimit = 1 << 20;

/// A file whose try missed the page cache is read cold: its reads are tried only where
/// cachestat finds their range cached, and go to the ring untried otherwise. It is warm again
/// once cachestat has found kWarmAfterCached of its reads in a row cached, or, without
/// cachestat, when one of the one-in-kTryColdEvery reads still tried hits.
constexpr uint32_t kWarmAfterCached = 64;
constexpr uint32_t kTryColdEvery = 16;

/// While a file is read cold, a read that starts where none of its last kRecentReads reads
/// ended is random; after kRandomReads of them in a row the kernel is told the file is read
/// at random (see note_cold_read), and told otherwise once two reads in a row follow on.
constexpr size_t kRecentReads = 32;
constexpr uint32_t kRandomReads = 8;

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
    bool owns_fd() const { return owns_fd_; }

private:
    struct Started {
        nb::object future;
        bool bound; // false: `future` already failed with "No running event loop"
    };
    /// Binds, then makes the operation's future.
    Started start_operation();
    /// A new future of the bound loop: of the ready type (bridge/ready_future.h) when the
    /// loop keeps asyncio's create_future and other loops are alive, unless `pending`.
    /// Throws nb::python_error.
    nb::object new_future(bool pending = false);

    struct Transfer {
        nb::object future;
        std::shared_ptr<const Descriptor> descriptor; // null: `future` has already failed
    };
    /// start_operation, then the descriptor of the open file (the future fails for a closed one).
    Transfer start_transfer();

    struct ReadRange {
        int error = 0;             // EINVAL: the position is past 2^63 - 1
        bool fstat_failed = false; // `error` came from fstat
        uint64_t offset = 0;
        uint64_t n = 0; // bytes taken at `offset`; 0 at or past the end of the file
    };
    /// Takes the range a read of `wanted` bytes (all when negative) at the position gets,
    /// under position_mutex_ with one fstat; `before_taking(n)` runs just before, and nothing
    /// is taken if it throws.
    template <class BeforeTaking>
    ReadRange take_read_range(int fd, int64_t wanted, BeforeTaking &&before_taking);
    /// Fails `future` as `range` says, if it failed; returns whether it did.
    static bool failed(nb::handle future, const ReadRange &range);
    /// A writable view of `buf`, or false with `future` failed.
    static bool writable_view(nb::handle future, nb::handle buf, Py_buffer &view);
    void bind_loop();
    void check_fork();
    void refresh_after_fork(uint64_t epoch);

    void take_settings();
    void install_descriptor(int fd, bool owned);
    /// The descriptor while the file is open, else null (a closed file).
    std::shared_ptr<const Descriptor> open_descriptor() const;

    /// Reads into `data` (n bytes at `offset`, all inside the file when `within_file`),
    /// first on this thread without waiting; resolves `future` at once when that was enough,
    /// else hands the rest over. `buffer` is the bytes object being filled (ResultKind::bytes)
    /// or the exporter of `view` (readinto).
    void transfer_in(nb::object &future, std::shared_ptr<const Descriptor> descriptor, char *data,
                     uint64_t offset, uint64_t n, bool within_file, ResultKind result,
                     nb::object buffer, Py_buffer *view);
    /// Writes `data` (n bytes of `source`, a bytes object) at `offset`, first without waiting
    /// where the file system allows it; the rest is handed over. `append`: counted in the
    /// file's appends in flight until its I/O is over.
    void transfer_out(nb::object &future, std::shared_ptr<const Descriptor> descriptor,
                      nb::object source, uint64_t offset, bool append);
    void hand_over(PendingOpPtr op, Route route);
    /// A read of n bytes at `offset` of a file read cold (or too large to try, while the
    /// kernel is told the file is read at random): tells the kernel whether the file is read
    /// at random. Any thread.
    void note_cold_read(int fd, uint64_t offset, uint64_t n) noexcept;
    /// The record of an operation handed on. A ready-type `future` is replaced first by a
    /// pending one, which the caller returns instead.
    PendingOpPtr make_op(nb::object &future, OpKind kind, std::shared_ptr<const Descriptor> descriptor);

    /// The shared close protocol (exchange, bounded wait, descriptor). False, with the error
    /// pending, when delivering the file's results on the loop thread raised KeyboardInterrupt
    /// or SystemExit (the file is closed all the same).
    [[nodiscard]] bool close_file();
    [[nodiscard]] bool wait_for_inflight();

    std::shared_ptr<InflightCount> inflight_ = std::make_shared<InflightCount>();
    int32_t close_timeout_ms_ = 4000;
    uint64_t buffer_size_ = 65536;
    bool owns_fd_ = true;
    bool seekable_ = true; // false for a pipe, FIFO or socket: transfers at offsets fail
    std::atomic<bool> nowait_writes_{true}; // the file system may take RWF_NOWAIT writes
    std::atomic<bool> read_cold_{false};       // the last try found nothing cached
    std::atomic<uint32_t> skipped_tries_{0};   // while cold, without cachestat: reads sent on
    std::atomic<uint32_t> cached_in_a_row_{0}; // while cold: reads in a row found cached
    // Cold reads (note_cold_read), any thread: where recent ones ended (UINT64_MAX: none), the
    // slot the next one takes, how many in a row followed on from none and from one, and
    // whether the kernel was last told the reads are random.
    std::array<std::atomic<uint64_t>, kRecentReads> recent_ends_;
    std::atomic<uint32_t> next_recent_{0};
    std::atomic<uint32_t> random_in_a_row_{0};
    std::atomic<uint32_t> following_in_a_row_{0};
    std::atomic<bool> advised_random_{false};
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
    nb::object future_kwargs_; // {"loop": loop_} when the loop's create_future is asyncio's own
    std::shared_ptr<LoopContext> context_;
    std::atomic<uint64_t> epoch_{0};       // the fork epoch this file's state belongs to
    std::atomic<bool> refreshing_{false};  // a child thread is starting the state afresh
};

} // namespace velostrom
