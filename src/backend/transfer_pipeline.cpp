// The transfer pipeline (see transfer_pipeline.h). Threads that call the file's operations
// (loop threads), attached.
#include "backend/transfer_pipeline.h"

#include "base/future_ops.h"
#include "base/interpreter.h"
#include "bridge/loop_context.h"
#include "thread_backend/global_thread_pool.h"
#include "uring_backend/uring_instance.h"

#include <sys/stat.h>

#include <algorithm>

namespace velostrom {

// An append of this file ended at the call: the one waiting behind it, if any, starts on the
// pool.
void TransferPipeline::start_next_append() noexcept {
    if (PendingOp *next = inflight_->end_append())
        GlobalThreadPool::instance().submit(next); // from here the pool owns it
}

void fail_io(nb::handle future, int error) {
    set_future_exception(future, exception_type_for_errno(error), error, "I/O operation failed");
}

PendingOpPtr TransferPipeline::make_op(nb::object &future, TransferPlan &plan, uint64_t done) {
    if (plan.record) { // made beforehand from this very plan; its offset is known only now
        plan.record->offset = plan.offset;
        plan.record->done = done;
        return std::move(plan.record);
    }
    binding_.make_pending(future);
    auto op = std::make_unique<PendingOp>();
    op->descriptor = plan.descriptor;
    op->inflight = inflight_.shared();
    op->future = nb::borrow(future);
    op->kind = plan.kind;
    op->data = plan.data;
    op->size = plan.size;
    op->offset = plan.offset;
    op->done = done;
    op->result = plan.result;
    op->buffer = plan.buffer;
    op->append = plan.append;
    if (plan.append) // a waiting append is started by the end of the one before it, not handed over
        op->context = binding_.shared_context();
    if (plan.has_view) {
        op->view = plan.view; // from here the record releases the view
        op->has_view = true;
        plan.has_view = false;
    }
    // A failed flush keeps the message of the process's backend.
    if (plan.kind == OpKind::flush)
        op->fsync_failed_message = !io_uring_usable();
    return op;
}

void TransferPipeline::run(nb::object &future, TransferPlan &plan) {
    if (plan.kind == OpKind::flush) {
        // fsync may wait for the disk: never on the calling thread. It goes to the pool, after
        // the writes issued before it (see LoopContext::hand_over): a ring's fsync needs a
        // kernel worker, which a process at its thread limit cannot have (the kernel then
        // cancels the request), and it cost more there than on the pool (90 against 63 us on
        // a clean file).
        binding_.context().hand_over(make_op(future, plan), Route::pool);
        return;
    }
    if (!file_.seekable()) {
        // A pipe or socket has no offsets: refused as pread and pwrite refuse it, on both paths
        // (a ring would read the stream instead).
        plan.release_view();
        if (plan.append)
            start_next_append();
        fail_io(future, ESPIPE);
        return;
    }
    if (plan.kind == OpKind::read)
        read(future, plan);
    else
        write(future, plan);
}

void TransferPipeline::read(nb::object &future, TransferPlan &plan) {
    LoopContext &context = binding_.context();
    const int fd = plan.descriptor->fd;
    const uint64_t n = plan.size;
    uint64_t done = 0;
    bool finished = false; // all of it moved at the call, to be delivered at the loop's next turn
    if (n > kInlineLimit) {
        tries_.note_untried_read(fd, plan.offset, n);
    } else if (context.alive()) {
        // A loop that is gone gets nothing at once: its operations behave as they always have
        // for a closed loop (see LoopContext).
        const ssize_t got = tries_.read(fd, plan.data, plan.offset, n);
        if (got >= 0) {
            done = static_cast<uint64_t>(got);
            // Short: the end of the file, or only the start of the range is in the page cache.
            bool complete = done == n || got == 0;
            if (complete)
                context.note_cache_lookup(true);
            if (!complete && !plan.within_file) {
                struct stat st;
                complete = ::fstat(fd, &st) == 0 &&
                           plan.offset + done >= static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
            }
            if (complete && !context.must_yield(binding_.loop())) {
                plan.release_view();
                if (plan.result == ResultKind::count) {
                    set_future_int(future, done);
                    return;
                }
                PyObject *bytes = plan.buffer.release().ptr();
                if (done < n && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(done)) != 0) {
                    // The future exists: it fails with the error (MemoryError).
                    nb::object error = nb::steal(take_pending_exception());
                    settle_new_future(future, true, error.ptr());
                    return;
                }
                set_future_result(future, nb::steal(bytes));
                return;
            }
            finished = complete; // but the loop should run first
        }
    }
    PendingOpPtr op = make_op(future, plan, done);
    if (finished)
        context.deliver_later(std::move(op)); // from here the mailbox owns op
    else
        context.hand_over(std::move(op), n - done > kInlineLimit ? Route::pool : Route::polled);
}

void TransferPipeline::write(nb::object &future, TransferPlan &plan) {
    LoopContext &context = binding_.context();
    const uint64_t n = plan.size;
    uint64_t done = 0;
    if (n <= kInlineLimit && context.alive()) {
        done = tries_.write(plan.descriptor->fd, plan.data, plan.offset, n);
        if (done == n) {
            if (plan.append)
                start_next_append();
            if (!context.must_yield(binding_.loop())) {
                set_future_int(future, n);
                return;
            }
            // The loop should run first: the result is delivered at its next turn. Its I/O is
            // over: the mailbox counts the record in nothing (see deliver_later).
            context.deliver_later(make_op(future, plan, n));
            return;
        }
    }
    PendingOpPtr op = make_op(future, plan, done);
    inflight_->begin_write(*op); // a flush issued after this write waits for it
    // A write the file system cannot take without blocking (ext4's buffered files) would go
    // from the ring to its kernel workers, which run the writes to one file one after the
    // other and, woken at normal priority, push the loop thread off its CPU. The pool's batch
    // threads do neither: measured, 4 KiB writes at 16 in flight run 1.4 times as fast there,
    // 1 MiB writes 1.1 times, with less lateness on the loop.
    context.hand_over(std::move(op), n - done > kInlineLimit || tries_.writes_block() ? Route::pool
                                                                                      : Route::batched);
}

} // namespace velostrom
