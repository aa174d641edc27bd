// The record of one operation handed to another thread (a pool worker or an io_uring ring),
// and the functions that complete it.
//
// Ownership goes one way: the loop thread makes the record (IOBackendBase::create_op /
// create_view_op), hands it over (from then on the worker queue or the ring owns it), and
// exactly one of complete_op, fail_op or fail_op_now frees it. The record carries everything a
// completion needs, so a completion never touches the backend, which may be gone by then.
//
// Threads: made on a loop thread (attached); completed on a worker or completion thread (not
// attached on entry; the completion attaches for the Python work) or, for a request that could
// not be submitted, on the loop thread.
#pragma once

#include "backend/file_state.h"
#include "bridge/buffer_pool.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

class LoopDispatcher;

/// What a successful operation resolves its future with, given a byte count n.
enum class OpKind : uint8_t {
    read = 0,  // bytes of the first n bytes read; int n when reading into a caller's buffer
    write = 1, // int n
    flush = 2, // None
};

/// An operation's own data area: a pooled buffer for sizes up to the backend's buffer_size,
/// a heap block above. Returns the pooled buffer to the pool (or frees the block) when dropped.
class DataArea {
public:
    DataArea() = default;
    /// Throws std::bad_alloc when the memory cannot be had.
    DataArea(uint64_t size, uint64_t buffer_size);
    DataArea(DataArea &&other) noexcept;
    DataArea &operator=(DataArea &&other) noexcept;
    ~DataArea();

    char *data() const { return pooled_ ? pooled_->data : heap_; }

private:
    PooledBuffer *pooled_ = nullptr;
    char *heap_ = nullptr;
};

struct PendingOp {
    PendingOp() = default;
    PendingOp(const PendingOp &) = delete;
    PendingOp &operator=(const PendingOp &) = delete;
    /// Releases what the record still holds. The caller is attached (Python references).
    ~PendingOp();

    /// Where the transfer reads or writes: the caller's buffer (readinto), else the own area.
    char *data() const { return has_view ? static_cast<char *>(view.buf) : area.data(); }

    /// The interpreter is gone (process exit): free the native memory, leave Python alone.
    static void abandon(PendingOp *op) noexcept;

    std::shared_ptr<const Descriptor> descriptor; // keeps the file open until the I/O is over
    std::shared_ptr<InflightCount> inflight;      // the backend's count; decremented at the end
    LoopDispatcher *dispatcher = nullptr;         // of the backend's loop; never freed
    nb::object future;
    nb::object set_result;    // future.set_result, looked up on the loop thread
    nb::object set_exception; // future.set_exception
    DataArea area;
    uint64_t size = 0; // bytes requested
    OpKind kind = OpKind::flush;
    nb::object owner;  // exporter of `view` (readinto)
    Py_buffer view{};  // the caller's writable view (readinto); released by the completion
    bool has_view = false;
    uint64_t offset = 0; // file offset the transfer starts at
    uint64_t done = 0;   // bytes moved so far: a transfer longer than one system call or ring
                         // request can move is carried on in further calls or requests
};

/// Success with byte count n: the future resolves by kind (bytes, int or None). Any thread,
/// attached or not. Frees the record.
void complete_op(PendingOp *op, int64_t count) noexcept;

/// Failure with a positive errno: the future fails with the mapped type and
/// (error, "I/O operation failed"). Any thread, attached or not. Frees the record.
void fail_op(PendingOp *op, int error) noexcept;

/// As fail_op, but calls the future's set_exception at once instead of going through the
/// dispatcher. The caller is attached and is the loop's own thread.
void fail_op_now(PendingOp *op, int error) noexcept;

} // namespace velostrom
