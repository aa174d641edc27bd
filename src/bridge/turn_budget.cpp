// A loop's turn budget and the reading of asyncio's private loop state (see turn_budget.h).
#include "bridge/turn_budget.h"

#include "base/python_globals.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <limits>

namespace velostrom {

namespace nb = nanobind;

namespace asyncio_internals {

namespace {

// Whether the loop's timer `handle` is the one whose callback is `own_callback`.
bool is_own_timer(PyObject *handle, PyObject *own_callback) noexcept {
    if (!own_callback)
        return false;
    PyObject *callback = PyObject_GetAttr(handle, globals.name_callback);
    if (!callback)
        PyErr_Clear();
    Py_XDECREF(callback);
    return callback == own_callback;
}

} // namespace

bool has_ready_callbacks(PyObject *loop) noexcept {
    nb::object ready = nb::steal(PyObject_GetAttr(loop, globals.name_ready));
    const Py_ssize_t queued = ready ? PyObject_Length(ready.ptr()) : -1;
    if (queued < 0)
        PyErr_Clear(); // not asyncio's own loop: its queue cannot be seen
    return queued > 0;
}

int64_t next_timer_ns(PyObject *loop, int64_t now, PyObject *own_callback, bool &unreadable) noexcept {
    constexpr int64_t none = std::numeric_limits<int64_t>::max();
    nb::object ready = nb::steal(PyObject_GetAttr(loop, globals.name_ready));
    nb::object heap = ready ? nb::steal(PyObject_GetAttr(loop, globals.name_scheduled)) : nb::object();
    if (!heap || !PyList_Check(heap.ptr())) {
        // Not asyncio's own loop (uvloop keeps its timers to itself): streaks run their length.
        PyErr_Clear();
        unreadable = true;
        return none;
    }
    // A timer that fell due when this turn began waits in the ready queue, behind callbacks
    // queued before it (the task now streaking, say): it is due now.
    nb::object queued = nb::steal(PyObject_GetIter(ready.ptr()));
    if (!queued) {
        PyErr_Clear();
        return none;
    }
    auto *timer_type = reinterpret_cast<PyTypeObject *>(globals.timer_handle_type);
    while (PyObject *handle = PyIter_Next(queued.ptr())) {
        const bool due = PyObject_TypeCheck(handle, timer_type) && !is_own_timer(handle, own_callback);
        Py_DECREF(handle);
        if (due)
            return now;
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return none;
    }
    // The heap's first handle is the earliest; if it is this context's own zero-delay timer,
    // the earliest other one is the first of its two children.
    double when = std::numeric_limits<double>::infinity();
    const Py_ssize_t size = PyList_Size(heap.ptr());
    for (Py_ssize_t i = 0; i < std::min<Py_ssize_t>(size, 3); ++i) {
        nb::object handle = nb::steal(PySequence_GetItem(heap.ptr(), i));
        if (!handle) {
            PyErr_Clear();
            return none;
        }
        if (i == 0 && is_own_timer(handle.ptr(), own_callback))
            continue;
        nb::object due = nb::steal(PyObject_GetAttr(handle.ptr(), globals.name_when));
        const double value = due ? PyFloat_AsDouble(due.ptr()) : -1.0;
        if (value == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return none;
        }
        when = std::min(when, value);
        if (i == 0)
            break; // not ours: it is the earliest
    }
    if (when == std::numeric_limits<double>::infinity())
        return none;
    // Due times are on the loop's clock, which need not be this one.
    nb::object clock = nb::steal(PyObject_CallMethodNoArgs(loop, globals.name_time));
    const double loop_now = clock ? PyFloat_AsDouble(clock.ptr()) : -1.0;
    if (loop_now == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return none;
    }
    const double ahead_ns = (when - loop_now) * 1e9;
    if (ahead_ns >= static_cast<double>(none - now))
        return none;
    return now + static_cast<int64_t>(std::max(ahead_ns, 0.0));
}

} // namespace asyncio_internals

int64_t TurnBudget::next_timer_ns(PyObject *loop, int64_t now, PyObject *own_timer_callback) noexcept {
    if (timers_unreadable_)
        return std::numeric_limits<int64_t>::max();
    return asyncio_internals::next_timer_ns(loop, now, own_timer_callback, timers_unreadable_);
}

int64_t TurnBudget::run_deadline_ns(PyObject *loop, int64_t now, PyObject *own_timer_callback) noexcept {
    const int64_t timer = next_timer_ns(loop, now, own_timer_callback);
    if (timer < now + kRunNs)
        return std::max(timer, now + kMinRunNs);
    return now + kRunNs;
}

} // namespace velostrom
