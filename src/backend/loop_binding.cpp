// Binding a file to its loop and making its futures (see loop_binding.h). Threads that call
// the file's operations, attached.
#include "backend/loop_binding.h"

#include "base/future_ops.h"
#include "base/interpreter.h"
#include "base/ready_future.h"
#include "base/python_globals.h"

#include <new>
#include <stdexcept>

namespace velostrom {

void LoopBinding::bind() {
    if (bound_.load(std::memory_order_acquire))
        return;
    PyObject *running = PyObject_CallNoArgs(globals.get_running_loop);
    if (!running) // asyncio's RuntimeError("no running event loop"), or what it failed with
        throw Failure{nb::object(), nb::steal(take_pending_exception())};
    nb::object loop = nb::steal(running);
    ScopedLock guard(bind_mutex_);
    if (bound_.load(std::memory_order_relaxed))
        return; // another thread bound it meanwhile
    std::shared_ptr<LoopContext> context;
    try {
        context = LoopContext::for_loop(loop);
    } catch (const std::runtime_error &e) {
        // Its text is the cause; a Python error behind it, if one is left pending, its cause.
        PyObject *behind = PyErr_Occurred() ? take_pending_exception() : nullptr;
        nb::object cause = nb::steal(make_exception(PyExc_RuntimeError, 0, e.what()));
        if (!cause) {
            Py_XDECREF(behind);
            throw nb::python_error();
        }
        if (behind)
            PyException_SetCause(cause.ptr(), behind); // steals `behind`
        throw Failure{std::move(loop), std::move(cause)};
    }
    nb::object create_future = nb::steal(PyObject_GetAttr(loop.ptr(), globals.name_create_future));
    if (!create_future)
        throw nb::python_error();
    // asyncio's own create_future is Future(loop=loop): made directly, it costs half as much,
    // and with the keywords kept in a dict of their own (the future type takes no vectorcall:
    // keyword names would be turned into a new dict per call).
    nb::object future_kwargs;
    if (PyMethod_Check(create_future.ptr()) &&
        PyMethod_GET_FUNCTION(create_future.ptr()) == globals.base_create_future) {
        nb::dict kwargs;
        kwargs["loop"] = loop;
        future_kwargs = std::move(kwargs);
    }
    loop_ = std::move(loop);
    create_future_ = std::move(create_future);
    future_kwargs_ = std::move(future_kwargs);
    context_ = std::move(context);
    // Pairs with the acquire loads in bind() and bound(): a thread that sees bound_ sees the
    // fields.
    bound_.store(true, std::memory_order_release);
}

nb::object LoopBinding::report(Failure &failure) {
    nb::object error = nb::steal(make_exception(globals.value_error, 0, "No running event loop"));
    if (!error)
        throw nb::python_error();
    if (failure.cause)
        PyException_SetCause(error.ptr(), failure.cause.release().ptr()); // steals the cause
    if (!failure.loop) {
        PyErr_SetObject(globals.value_error, error.ptr());
        throw nb::python_error();
    }
    nb::object future =
        nb::steal(PyObject_CallMethodNoArgs(failure.loop.ptr(), globals.name_create_future));
    if (!future)
        throw nb::python_error();
    settle_new_future(future, true, error.ptr());
    return future;
}

LoopBinding::Started LoopBinding::start() {
    try {
        bind();
    } catch (Failure &failure) {
        return {report(failure), false};
    }
    // While results are held back, a transfer's will be too: its future is made pending at
    // once rather than made ready and then replaced (see make_pending).
    return {new_future(context_->holding_back()), true};
}

nb::object LoopBinding::new_future(bool pending) {
    PyObject *made;
    if (future_kwargs_) {
        // With a single loop there is nothing to contend with, and asyncio's own future costs
        // a little less to make and await.
        const bool ready = !pending && LoopContext::several_alive();
        made = PyObject_Call(ready ? globals.ready_future_type : globals.future_type,
                             globals.empty_tuple, future_kwargs_.ptr());
    } else {
        made = PyObject_CallNoArgs(create_future_.ptr());
    }
    if (!made)
        throw nb::python_error();
    return nb::steal(made);
}

void LoopBinding::make_pending(nb::object &future) noexcept {
    // Completed later, on this loop's thread: asyncio's own future, which its tasks wait on
    // by their fast path. The ready one made at the call is dropped unseen; should the new
    // one fail to be made, it stays (it can be waited on too, only more slowly).
    if (is_ready_future(future.ptr())) {
        try {
            future = new_future(true);
        } catch (const nb::python_error &) {
        }
    }
}

void LoopBinding::forget_after_fork() noexcept {
    // The lock may have been held by a thread that does not exist in the child.
    new (&bind_mutex_) std::mutex();
    bound_.store(false, std::memory_order_relaxed);
    context_.reset();
}

} // namespace velostrom
