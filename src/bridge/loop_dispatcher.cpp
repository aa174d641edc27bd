// Per-loop completion dispatcher and its registry (see loop_dispatcher.h).
#include "bridge/loop_dispatcher.h"

#include "bridge/interpreter.h"
#include "module/python_globals.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace velostrom {

namespace {

// Every loop that ever had a dispatcher, by address. The dispatcher's bound
// call_soon_threadsafe keeps its loop alive, so an address here never names another loop.
struct DispatcherRegistry {
    std::mutex mutex;
    std::vector<std::pair<PyObject *, LoopDispatcher *>> entries;
};

DispatcherRegistry registry;

} // namespace

LoopDispatcher *LoopDispatcher::for_loop(nb::handle loop) {
    ScopedLock guard(registry.mutex);
    for (auto &[known, dispatcher] : registry.entries)
        if (known == loop.ptr())
            return dispatcher;

    std::unique_ptr<LoopDispatcher> dispatcher(new LoopDispatcher());
    PyObject *method = PyObject_GetAttr(loop.ptr(), globals.name_call_soon_threadsafe);
    if (!method) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    dispatcher->call_soon_threadsafe_ = nb::steal(method);
    dispatcher->queue_.reserve(64);
    LoopDispatcher *self = dispatcher.get();
    dispatcher->drain_callable_ = nb::cpp_function([self]() { self->drain(); });
    registry.entries.emplace_back(loop.ptr(), self);
    return dispatcher.release();
}

void LoopDispatcher::post(nb::object callable, nb::object value, nb::object future) {
    if (!callable || !value)
        return;
    {
        ScopedLock guard(mutex_);
        queue_.push_back({std::move(callable), std::move(value), std::move(future)});
        if (scheduled_)
            return; // the drain already requested delivers this one too
        scheduled_ = true;
    }
    PyObject *result = PyObject_CallOneArg(call_soon_threadsafe_.ptr(), drain_callable_.ptr());
    if (result) {
        Py_DECREF(result);
        return;
    }
    // Typically a loop closed while operations were in flight: nothing can deliver these.
    PyErr_Print();
    std::vector<Delivery> lost;
    {
        ScopedLock guard(mutex_);
        lost.swap(queue_);
        scheduled_ = false;
    }
    // `lost` releases its references here, outside the mutex.
}

void LoopDispatcher::drain() {
    std::vector<Delivery> batch;
    {
        ScopedLock guard(mutex_);
        batch.swap(queue_);
        scheduled_ = false;
    }
    for (Delivery &d : batch) {
        PyObject *result = PyObject_CallOneArg(d.callable.ptr(), d.value.ptr());
        if (result) {
            Py_DECREF(result);
            continue;
        }
        // A future cancelled while its operation was in flight refuses the late result:
        // drop it quietly. Anything else is a real delivery fault and is printed.
        bool cancelled = false;
        if (d.future) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyObject *flag = PyObject_CallMethodNoArgs(d.future.ptr(), globals.name_cancelled);
            cancelled = flag == Py_True;
            Py_XDECREF(flag);
            if (!flag)
                PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        if (cancelled)
            PyErr_Clear();
        else
            PyErr_Print();
    }
}

} // namespace velostrom
