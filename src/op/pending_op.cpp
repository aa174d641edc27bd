// Delivery and disposal of operation records (see pending_op.h).
#include "op/pending_op.h"

#include "base/future_ops.h"
#include "base/interpreter.h"
#include "base/python_globals.h"

#include <utility>

namespace velostrom {

PendingOp::~PendingOp() {
    if (has_view)
        PyBuffer_Release(&view);
}

PyObject *io_exception(int error) noexcept {
    return make_exception(exception_type_for_errno(error), error, "I/O operation failed");
}

namespace {

// Lets the caller's buffer go before the result is delivered, so that once the awaiting code
// resumes its object is no longer exported and may be resized.
void release_view(PendingOp &op) {
    if (op.has_view) {
        op.has_view = false;
        PyBuffer_Release(&op.view);
    }
}

// A read that fails part-way raises: a short read would pass for the end of the file while its
// range, already taken from the position, covers bytes that never arrived. A write that fails
// after some bytes went reports them, so that whoever writes the rest knows where it starts.
bool fails(const PendingOp &op) {
    return op.error != 0 && (op.done == 0 || op.kind == OpKind::read);
}

// The value the future gets, and whether it is an exception: new reference, or null with the
// Python error pending (the caller then fails the future with that error).
PyObject *outcome(PendingOp &op, bool &exception) {
    if (op.task && op.error == 0)
        return op.task->outcome(exception);
    if (fails(op)) {
        exception = true;
        return op.fsync_failed_message ? make_exception(globals.os_error, op.error, "fsync failed")
                                       : io_exception(op.error);
    }
    // A write whose error came after some bytes went reports those bytes, as a short write.
    exception = false;
    switch (op.result) {
    case ResultKind::bytes: {
        PyObject *bytes = op.buffer.release().ptr();
        if (op.done < op.size && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(op.done)) != 0)
            return nullptr; // bytes is null; the error is pending
        return bytes;
    }
    case ResultKind::count:
        return PyLong_FromUnsignedLongLong(op.done);
    case ResultKind::none:
        break;
    }
    return Py_NewRef(Py_None);
}

bool future_cancelled(nb::handle future) {
    PyObject *flag = PyObject_CallMethodNoArgs(future.ptr(), globals.name_cancelled);
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const bool cancelled = flag == Py_True;
    Py_DECREF(flag);
    return cancelled;
}

// The two exceptions asyncio lets out of a callback: everything else goes to the loop's
// exception handler.
bool stops_the_loop(PyObject *error) {
    return PyErr_GivenExceptionMatches(error, PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(error, PyExc_SystemExit);
}

// Hands `error` (taken over) to the exception handler of the future's loop, as asyncio does
// with what a callback raised. Returns what that raised in turn if it is KeyboardInterrupt or
// SystemExit (the handler's other failures are printed), else null.
PyObject *report_to_loop(nb::handle future, PyObject *error) {
    PyObject *loop = PyObject_CallMethod(future.ptr(), "get_loop", nullptr);
    PyObject *context = loop ? Py_BuildValue("{s:s,s:O,s:O}", "message",
                                             "Exception while delivering the result of a file operation",
                                             "exception", error, "future", future.ptr())
                             : nullptr;
    PyObject *handled = context ? PyObject_CallMethod(loop, "call_exception_handler", "O", context)
                                : nullptr;
    Py_XDECREF(context);
    Py_XDECREF(loop);
    if (handled) {
        Py_DECREF(handled);
        Py_DECREF(error);
        return nullptr;
    }
    PyObject *failure = take_pending_exception();
    if (stops_the_loop(failure)) {
        Py_DECREF(error);
        return failure;
    }
    Py_XDECREF(failure);
    restore_pending_exception(error); // no loop to tell: printed, as before there was one
    PyErr_Print();
    return nullptr;
}

} // namespace

bool deliver(PendingOpPtr op) noexcept {
    release_view(*op);
    // The buffer goes unless it becomes the result.
    if (op->result != ResultKind::bytes || fails(*op))
        op->buffer.reset();
    bool exception = false;
    PyObject *value = outcome(*op, exception);
    if (!value) {
        // Typically MemoryError while building the result: the future fails with it.
        value = take_pending_exception();
        exception = true;
    }
    PyObject *stop = nullptr; // KeyboardInterrupt or SystemExit, raised on the way
    if (value && op->future) {
        PyObject *result = settle_future(op->future, exception, value);
        if (result) {
            Py_DECREF(result);
        } else {
            // The future has its outcome, or refused it; what raised is one of:
            // - a future cancelled while its operation was in flight refusing the late result:
            //   dropped quietly, as asyncio's own executor bridge does;
            // - KeyboardInterrupt or SystemExit, from a signal handler that ran while the
            //   future scheduled its done callbacks with loop.call_soon: let through, as
            //   asyncio lets them out of a callback;
            // - anything else: the loop's exception handler gets it, as from a callback.
            PyObject *error = take_pending_exception();
            if (stops_the_loop(error))
                stop = error;
            else if (future_cancelled(op->future)) {
                Py_XDECREF(error);
                if (op->task)
                    op->task->discard();
            }
            else if (error)
                stop = report_to_loop(op->future, error);
        }
    }
    Py_XDECREF(value);
    op.reset();
    if (!stop)
        return true;
    restore_pending_exception(stop);
    return false;
}

bool drop(PendingOpPtr op) noexcept {
    release_view(*op);
    bool waiting = false;
    if (op->future) {
        PyObject *done = PyObject_CallMethodNoArgs(op->future.ptr(), globals.name_done);
        waiting = done == Py_False;
        Py_XDECREF(done);
        if (!done)
            PyErr_Clear();
        if (op->task && !waiting)
            op->task->discard();
        if (op->task && waiting) {
            // The future takes its outcome even so: it becomes done (the future sets its
            // state before it schedules its callbacks, which a closed loop refuses). Lost
            // only when it had callbacks, which cannot run now.
            bool exception = false;
            PyObject *value = outcome(*op, exception);
            if (!value) {
                value = take_pending_exception();
                exception = true;
            }
            PyObject *result = value ? settle_future(op->future, exception, value) : nullptr;
            waiting = result == nullptr;
            Py_XDECREF(result);
            Py_XDECREF(value);
            if (waiting)
                PyErr_Clear();
        }
    }
    op.reset();
    return waiting;
}

void abandon(PendingOpPtr op) noexcept {
    // Python objects cannot be released once the interpreter is finalised: let them go
    // without touching their reference counts. The caller's view is left exported.
    op->future.release();
    op->buffer.release();
    op->has_view = false;
    if (op->task)
        op->task->abandon();
    op.reset();
}

} // namespace velostrom
