// Completion of operations in flight (see pending_op.h).
#include "bridge/pending_op.h"

#include "bridge/future_ops.h"
#include "bridge/interpreter.h"
#include "bridge/loop_dispatcher.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace velostrom {

DataArea::DataArea(uint64_t size, uint64_t buffer_size) {
    if (size <= buffer_size) {
        pooled_ = BufferPool::instance().acquire(size);
    } else {
        heap_ = static_cast<char *>(std::malloc(size));
        if (!heap_)
            throw std::bad_alloc();
    }
}

DataArea::DataArea(DataArea &&other) noexcept
    : pooled_(std::exchange(other.pooled_, nullptr)), heap_(std::exchange(other.heap_, nullptr)) {}

DataArea &DataArea::operator=(DataArea &&other) noexcept {
    if (this != &other) {
        this->~DataArea();
        pooled_ = std::exchange(other.pooled_, nullptr);
        heap_ = std::exchange(other.heap_, nullptr);
    }
    return *this;
}

DataArea::~DataArea() {
    if (pooled_)
        BufferPool::instance().give_back(pooled_);
    std::free(heap_);
    pooled_ = nullptr;
    heap_ = nullptr;
}

PendingOp::~PendingOp() {
    if (has_view)
        PyBuffer_Release(&view);
}

void PendingOp::abandon(PendingOp *op) noexcept {
    // Python objects cannot be released once the interpreter is finalised: let them go
    // without touching their reference counts. The caller's view is left exported.
    op->future.release();
    op->set_result.release();
    op->set_exception.release();
    op->owner.release();
    op->has_view = false;
    delete op;
}

namespace {

// Hands (method, value) to the op's loop. When `value` could not be built, the pending Python
// error (typically MemoryError) fails the future instead, so it never stays pending.
void deliver(PendingOp &op, nb::object method, PyObject *value) {
    if (!value) {
        value = take_pending_exception();
        method = std::move(op.set_exception);
        if (!value)
            return;
    }
    op.dispatcher->post(std::move(method), nb::steal(value), std::move(op.future));
}

// Lets the caller's buffer go before the result is delivered, so that once the awaiting code
// resumes its object is no longer exported and may be resized.
void release_view(PendingOp &op) {
    if (op.has_view) {
        op.has_view = false;
        PyBuffer_Release(&op.view);
    }
    op.owner.reset();
}

// Common frame of the two off-loop completions. The descriptor reference goes first, then the
// Python work, and the in-flight count goes down last (see InflightCount).
template <class Deliver> void finish(PendingOp *raw, Deliver &&deliver_outcome) noexcept {
    std::unique_ptr<PendingOp> op(raw);
    std::shared_ptr<InflightCount> inflight = std::move(op->inflight);
    op->descriptor.reset();
    if (AttachScope attached; attached) {
        deliver_outcome(*op);
        op.reset();
    } else {
        PendingOp::abandon(op.release()); // the interpreter is shutting down
    }
    inflight->count.fetch_sub(1, std::memory_order_seq_cst);
}

PyObject *io_exception(int error) {
    return make_exception(exception_type_for_errno(error), error, "I/O operation failed");
}

} // namespace

void complete_op(PendingOp *op, int64_t count) noexcept {
    finish(op, [count](PendingOp &op) {
        PyObject *value;
        if (op.kind == OpKind::flush) {
            value = Py_NewRef(Py_None);
        } else if (op.kind == OpKind::read && !op.has_view) {
            value = PyBytes_FromStringAndSize(op.data(), static_cast<Py_ssize_t>(count));
        } else {
            value = PyLong_FromLongLong(count);
        }
        release_view(op);
        deliver(op, std::move(op.set_result), value);
    });
}

void fail_op(PendingOp *op, int error) noexcept {
    finish(op, [error](PendingOp &op) {
        release_view(op);
        deliver(op, std::move(op.set_exception), io_exception(error));
    });
}

void fail_op_now(PendingOp *raw, int error) noexcept {
    std::unique_ptr<PendingOp> op(raw);
    std::shared_ptr<InflightCount> inflight = std::move(op->inflight);
    op->descriptor.reset();
    release_view(*op);
    nb::object exc = nb::steal(io_exception(error));
    if (!exc)
        exc = nb::steal(take_pending_exception());
    if (exc && op->set_exception) {
        PyObject *result = PyObject_CallOneArg(op->set_exception.ptr(), exc.ptr());
        if (!result)
            PyErr_Print();
        Py_XDECREF(result);
    }
    op.reset();
    inflight->count.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace velostrom
