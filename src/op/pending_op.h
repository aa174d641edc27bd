// PendingOp: the record of one operation whose I/O could not finish on the calling thread and
// is handed to a pool worker or to the loop's io_uring ring, and its delivery.
//
// Ownership goes one way: the file makes the record on the calling thread and hands it over
// ("from here the ring / the pool owns op"); the worker or the ring does the I/O and touches
// only the native half of the record; the end of the I/O (LoopContext::finish, or the loop's
// harvest of its rings) lets go of the descriptor and settles the append and write
// bookkeeping (the file's next waiting append and the flushes that waited for this write go
// to the pool), and the record travels to its loop's LoopContext (op/result_sink.h), which
// delivers the result on the loop thread and frees the record there. The record carries
// everything the completion needs, so nothing ever goes back to the file, which may be gone
// by then.
//
// Threads: the native half (descriptor .. next) is written by the thread that owns the record
// at the time (caller, worker, or the thread harvesting the ring); the Python half (future,
// buffer, view) is touched only attached: at the call, and at delivery on the loop thread (or,
// for a loop that is gone, wherever the record is dropped, attached through AttachScope).
//
// A record may carry a NativeTask (op/native_task.h) instead of a transfer: then it has no
// descriptor, in-flight count or buffer, the pool runs the task, and delivery takes the
// future's outcome from it. Its drop settles the future all the same (a loop closed under it
// must not leave it pending for ever); only a record that never ran (no worker could be
// started) fails with its errno.
#pragma once

#include "op/descriptor.h"
#include "op/inflight_count.h"
#include "op/native_task.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

class LoopContext;

enum class OpKind : uint8_t { read, write, flush };

/// What the future resolves to on success, given the byte count n.
enum class ResultKind : uint8_t {
    bytes,  // `buffer`, a bytes object of the size asked, shrunk to n
    count,  // int n
    none,   // None
};

struct PendingOp {
    PendingOp() = default;
    PendingOp(const PendingOp &) = delete;
    PendingOp &operator=(const PendingOp &) = delete;
    /// Releases the Python half. The caller is attached.
    ~PendingOp();

    // ---- native half: the I/O ----
    std::shared_ptr<const Descriptor> descriptor; // keeps the file open until the I/O is over
    std::shared_ptr<InflightCount> inflight;      // the file's count, until the I/O is over
    std::shared_ptr<LoopContext> context;         // where the result is delivered
    char *data = nullptr; // where the transfer reads or writes
    uint64_t size = 0;    // bytes requested
    uint64_t offset = 0;  // file offset the transfer starts at
    uint64_t done = 0;    // bytes moved so far: a transfer may take several calls or requests
    int error = 0;        // errno of the failure, 0 on success
    OpKind kind = OpKind::flush;
    ResultKind result = ResultKind::none;
    bool append = false;       // counted in inflight->appends until the I/O is over
    bool counted_write = false; // counted in inflight->writes until the I/O is over
    uint64_t generation = 0;   // a counted write's generation; the last one a waiting flush
                               // waits for (see InflightCount)
    bool fsync_failed_message = false; // the pool's flush: OSError(errno, "fsync failed")
    uint8_t cancels = 0;       // times in a row the kernel cancelled its ring request unasked
    bool to_pool = false;      // the ring gave it up (see UringInstance::harvest): the pool's
    PendingOp *next = nullptr; // link in a queue (pool, ring backlog, loop mailbox)
    std::unique_ptr<NativeTask> task; // run by the pool in place of a transfer (see above)

    // ---- Python half ----
    nb::object future;
    nb::object buffer;   // the bytes being filled (read) or written from (write), or the
                         // exporter of `view` (readinto)
    Py_buffer view{};    // the caller's writable view (readinto); released before delivery
    bool has_view = false;
};

/// Resolves the op's future with its outcome and frees the record. Loop thread, attached.
/// A cancelled future's late result is dropped quietly; what else its settling raised goes
/// to the loop's exception handler, except KeyboardInterrupt and SystemExit (a signal handler
/// that raised while the future scheduled its done callbacks): then false, with that error
/// pending, for the caller to stop delivering and let it through.
[[nodiscard]] bool deliver(PendingOpPtr op) noexcept;

/// Frees a record whose loop can no longer take its result. Attached. Returns true when its
/// future was still waiting (neither done nor cancelled): its result is lost. A task's future
/// is settled with its outcome first (done, though its callbacks cannot run on a closed
/// loop); true then only when nobody could be told.
bool drop(PendingOpPtr op) noexcept;

/// The interpreter is gone (process exit): free the native memory, leave Python alone.
void abandon(PendingOpPtr op) noexcept;

/// The exception an I/O error becomes: the type mapped from errno, with
/// (errno, "I/O operation failed"). New reference, or null with a Python error pending.
PyObject *io_exception(int error) noexcept;

} // namespace velostrom
