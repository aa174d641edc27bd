// TransferPipeline: the one road of a file's transfers and flushes, from the operation's
// description to its result. Each public operation describes itself once (TransferPlan, on the
// caller's stack) and hands it to run(): a read or write is first tried at the call (TryAtCall)
// and its future completed there when that was enough; otherwise one record is built from the
// description (make_op, the only place a PendingOp is filled) and goes, in one direction, to
// the loop's mailbox for its next turn or to LoopContext::hand_over with the route it takes.
//
// One per file; it owns the file's TryAtCall and uses the file's other parts (descriptor,
// loop binding, operations in flight), which outlive it. Threads that call the file's
// operations, attached; it holds no lock of its own.
#pragma once

#include "backend/file_descriptor.h"
#include "backend/inflight_ops.h"
#include "backend/loop_binding.h"
#include "backend/try_at_call.h"
#include "op/pending_op.h"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

/// One transfer or flush as its operation describes it. Holds what it names; the caller's
/// view goes to the record (make_op) or is released, on every path.
struct TransferPlan {
    OpKind kind = OpKind::read;
    ResultKind result = ResultKind::none;
    std::shared_ptr<const Descriptor> descriptor;
    char *data = nullptr; // where the transfer reads or writes
    uint64_t size = 0;    // bytes asked for (the whole range: no read or write of 0 comes here)
    uint64_t offset = 0;
    nb::object buffer;        // the bytes being filled (read) or written from (write), or the
                              // exporter of `view` (readinto)
    bool within_file = false; // a read whose range is inside the file (a short read is not
                              // the end of the file)
    bool append = false;      // counted in the file's appends in flight until its I/O is over
    PendingOpPtr record;      // an append's record, made before its place was taken
    Py_buffer view;           // readinto: the caller's writable view, valid while `has_view`
                              // (left uninitialised otherwise: made on every transfer)
    bool has_view = false;

    TransferPlan() = default;
    TransferPlan(const TransferPlan &) = delete;
    TransferPlan &operator=(const TransferPlan &) = delete;
    ~TransferPlan() { release_view(); }
    void release_view() noexcept {
        if (has_view) {
            has_view = false;
            PyBuffer_Release(&view);
        }
    }
};

/// The future fails as the transfer itself would have: (errno, "I/O operation failed").
void fail_io(nb::handle future, int error);

class TransferPipeline {
public:
    TransferPipeline(bool owns_descriptor, const FileDescriptor &file, LoopBinding &binding,
                     InflightOps &inflight) noexcept
        : tries_(owns_descriptor), file_(file), binding_(binding), inflight_(inflight) {}
    TransferPipeline(const TransferPipeline &) = delete;
    TransferPipeline &operator=(const TransferPipeline &) = delete;

    /// Runs `plan` on the bound file: completes `future` at the call when the data moved
    /// there, else hands the rest over (a ready-type `future` is replaced first by a pending
    /// one, which the caller returns instead). A flush always goes to the pool, after the
    /// file's writes issued before it. Throws what making a result object throws (MemoryError)
    /// before anything is handed over.
    void run(nb::object &future, TransferPlan &plan);

    /// The record of `plan` handed on, `done` bytes of it moved already: `plan.record` when
    /// one was made beforehand, else a new one. Shares the descriptor and buffer with `plan`
    /// (an append's record is made before its try at the call) and takes its view.
    PendingOpPtr make_op(nb::object &future, TransferPlan &plan, uint64_t done = 0);

private:
    void read(nb::object &future, TransferPlan &plan);
    void write(nb::object &future, TransferPlan &plan);
    void start_next_append() noexcept;

    TryAtCall tries_;
    const FileDescriptor &file_;
    LoopBinding &binding_;
    InflightOps &inflight_;
};

} // namespace velostrom
