// _TextLines, _TextLinesOf and _Ready (see text_lines.h): the C slots that keep the per-line
// cost of `async for line in text_file` down to one call into io.TextIOWrapper.
//
// On 3.12 and later the interpreter finishes `await x` for a non-coroutine x through
// tp_iternext and a StopIteration carrying the value, not through am_send; building a new
// StopIteration for every line would cost about as much as reading the line. So _TextLines is
// its own awaitable for the line it has just read (no object per line), and raises the same
// StopIteration again and again with a new value, as long as nothing else holds it.
//
// Lines served from memory would never give the loop control (awaiting them does not yield):
// every kLinesPerClockCheck lines the fast path reads the clock, and once the line scan's `until`
// has passed, the next line takes the slow path, which lets the loop run first.
//
// Meant for the thread of the file's event loop, attached. Should several threads use one
// _TextLines anyway, the free-threaded build keeps it sound without a lock: the parked line
// and the reusable StopIteration are each moved in and out of their slot by one atomic
// exchange (acquire-release: whoever takes a pointer sees the object its giver built), so
// one thread at a time owns each; `ready`, `until` and the countdown are relaxed atomics (a
// stale value only sends a step down the slower, equally correct path, or one check late).
#include "text/text_lines.h"

#include "base/clock.h"

#include <Python.h>

#include <limits>

namespace velostrom {

namespace nb = nanobind;

namespace {

// ---- _Ready ---------------------------------------------------------------------------------

struct ReadyObject {
    PyObject_HEAD
    PyObject *value; // what awaiting returns; never null
};

// Set once by register_text_types, kept for the life of the process.
PyTypeObject *ready_type = nullptr;

// Moves a pointer out of (or into) a slot that other threads may use at the same time.
PyObject *exchange(PyObject **slot, PyObject *value) {
    return __atomic_exchange_n(slot, value, __ATOMIC_ACQ_REL);
}

// Sets StopIteration(value) as the raised exception, stealing `value`. `*reusable` is a slot
// holding a StopIteration this caller may reuse (or null): it is reused when nobody else holds
// it (a tracer or debugger that kept the last one keeps it intact), and replaced otherwise.
void raise_stop(PyObject *value, PyObject **reusable) {
    PyObject *stop = reusable ? exchange(reusable, nullptr) : nullptr; // now this thread's
#if PY_VERSION_HEX >= 0x030C0000
    if (stop && Py_REFCNT(stop) == 1) {
        auto *exc = reinterpret_cast<PyStopIterationObject *>(stop);
        Py_XSETREF(exc->value, value);
        if (exc->traceback) // left by whoever saw it last; a fresh raise has none
            Py_CLEAR(exc->traceback);
    } else
#endif
    {
        Py_XDECREF(stop);
        // Built explicitly: StopIteration(value) keeps a tuple value whole, where
        // PyErr_SetObject(PyExc_StopIteration, tuple) would take it as the argument list.
        stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        Py_DECREF(value);
        if (!stop)
            return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(Py_NewRef(stop)); // as is: no context chained on, nothing to undo
#else
    PyErr_SetObject(PyExc_StopIteration, stop);
#endif
    if (reusable)
        Py_XDECREF(exchange(reusable, stop)); // back for the next line
    else
        Py_DECREF(stop);
}

// A new _Ready holding `value`, which it steals (also on failure).
PyObject *new_ready(PyObject *value) {
    ReadyObject *self = PyObject_New(ReadyObject, ready_type);
    if (!self) {
        Py_DECREF(value);
        return nullptr;
    }
    self->value = value;
    return reinterpret_cast<PyObject *>(self);
}

PyObject *ready_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    PyObject *value;
    static const char *keywords[] = {"value", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_Ready", const_cast<char **>(keywords),
                                     &value))
        return nullptr;
    return new_ready(Py_NewRef(value));
}

void ready_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    Py_XDECREF(reinterpret_cast<ReadyObject *>(op)->value);
    type->tp_free(op);
    Py_DECREF(type); // instances of heap types own a reference to their type
}

PyObject *ready_await(PyObject *op) { return Py_NewRef(op); }

// The interpreters that send through am_send (3.11) finish the await here, without raising.
PySendResult ready_send(PyObject *op, PyObject *, PyObject **result) {
    *result = Py_NewRef(reinterpret_cast<ReadyObject *>(op)->value);
    return PYGEN_RETURN;
}

// The others call tp_iternext: the iterator is finished, with the value in StopIteration.
PyObject *ready_iternext(PyObject *op) {
    raise_stop(Py_NewRef(reinterpret_cast<ReadyObject *>(op)->value), nullptr);
    return nullptr;
}

PyType_Slot ready_slots[] = {
    {Py_tp_doc, const_cast<char *>(
                    "_Ready(value): an already-done awaitable; `await _Ready(v)` is v at once.")},
    {Py_tp_new, reinterpret_cast<void *>(ready_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ready_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(ready_await)},
    {Py_tp_iternext, reinterpret_cast<void *>(ready_iternext)},
    {Py_am_await, reinterpret_cast<void *>(ready_await)},
    {Py_am_send, reinterpret_cast<void *>(ready_send)},
    {0, nullptr},
};

PyType_Spec ready_spec = {
    "_velostrom._Ready", sizeof(ReadyObject), 0, Py_TPFLAGS_DEFAULT, ready_slots,
};

// ---- _TextLines -----------------------------------------------------------------------------

struct TextLinesObject {
    PyObject_HEAD
    PyObject *text_io;      // the io.TextIOWrapper the lines come from; null after tp_clear
    PyObject *refill;       // called when not ready; returns an awaitable giving the next line
    PyObject *line;         // read by __anext__, handed over by awaiting this object; or null
    PyObject *stop;         // the StopIteration reused to hand lines over (3.12+); or null
    iternextfunc next_line; // text_io's tp_iternext, looked up once
    char ready;             // set by the line scan: the next line is in memory; relaxed atomic
    double until;           // set by the line scan: when (time.perf_counter()) to give the loop
                            // control; relaxed atomic
    int countdown;          // lines left before the fast path next reads the clock
};

constexpr int kLinesPerClockCheck = 64;

// time.perf_counter()'s clock on Linux, in seconds.
double perf_counter() { return static_cast<double>(monotonic_ns()) * 1e-9; }

bool is_ready(TextLinesObject *self) { return __atomic_load_n(&self->ready, __ATOMIC_RELAXED); }

// Ready, and the run the loop allows is not over (checked every kLinesPerClockCheck lines).
bool may_run_on(TextLinesObject *self) {
    if (!is_ready(self))
        return false;
    // A load and a store, not a locked decrement: another thread's step lost in between only
    // moves the check by a line.
    const int left = __atomic_load_n(&self->countdown, __ATOMIC_RELAXED) - 1;
    if (left > 0) {
        __atomic_store_n(&self->countdown, left, __ATOMIC_RELAXED);
        return true;
    }
    __atomic_store_n(&self->countdown, kLinesPerClockCheck, __ATOMIC_RELAXED);
    double until;
    __atomic_load(&self->until, &until, __ATOMIC_RELAXED);
    return perf_counter() < until;
}

PyObject *lines_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *text_io, *refill;
    static const char *keywords[] = {"text_io", "refill", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_TextLines", const_cast<char **>(keywords),
                                     &text_io, &refill))
        return nullptr;
    iternextfunc next_line = Py_TYPE(text_io)->tp_iternext;
    if (!next_line || !PyIter_Check(text_io)) {
        PyErr_SetString(PyExc_TypeError, "_TextLines() needs an iterator of lines");
        return nullptr;
    }
    if (!PyCallable_Check(refill)) {
        PyErr_SetString(PyExc_TypeError, "_TextLines() needs a callable refill");
        return nullptr;
    }
    auto *self = reinterpret_cast<TextLinesObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->text_io = Py_NewRef(text_io);
    self->refill = Py_NewRef(refill);
    self->line = nullptr;
    self->stop = nullptr;
    self->next_line = next_line;
    self->ready = 0;
    self->until = std::numeric_limits<double>::infinity();
    self->countdown = kLinesPerClockCheck;
    return reinterpret_cast<PyObject *>(self);
}

int lines_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<TextLinesObject *>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->text_io);
    Py_VISIT(self->refill);
    Py_VISIT(self->line);
    Py_VISIT(self->stop);
    return 0;
}

int lines_clear(PyObject *op) {
    auto *self = reinterpret_cast<TextLinesObject *>(op);
    __atomic_store_n(&self->ready, 0, __ATOMIC_RELAXED);
    Py_CLEAR(self->text_io);
    Py_CLEAR(self->refill);
    Py_CLEAR(self->line);
    Py_CLEAR(self->stop);
    return 0;
}

void lines_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    lines_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *lines_aiter(PyObject *op) { return Py_NewRef(op); }

PyObject *lines_anext(PyObject *op) {
    auto *self = reinterpret_cast<TextLinesObject *>(op);
    if (!self->text_io) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    if (!may_run_on(self))
        return PyObject_CallNoArgs(self->refill);
    // Held for the call: reading may run Python code (a codec) that drops the last reference.
    PyObject *text_io = Py_NewRef(self->text_io);
    PyObject *line = self->next_line(text_io);
    Py_DECREF(text_io);
    if (line) {
        PyObject *empty = nullptr;
        if (__atomic_compare_exchange_n(&self->line, &empty, line, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return Py_NewRef(op); // parked: awaiting this object hands it over
        // The last __anext__() was not awaited yet: this line gets an awaitable of its own.
        return new_ready(line);
    }
    // An iterator ends by returning null with no error (or with StopIteration).
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopAsyncIteration);
    }
    return nullptr;
}

// Awaiting the object __anext__ returned when it was the iterator itself: hands the line over.
PyObject *lines_await(PyObject *op) { return Py_NewRef(op); }

// The line parked by __anext__, taken out of the object (with its reference), or null with
// RuntimeError set when there is none.
PyObject *take_line(TextLinesObject *self) {
    PyObject *line = exchange(&self->line, nullptr);
    if (!line)
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
    return line;
}

PySendResult lines_send(PyObject *op, PyObject *, PyObject **result) {
    *result = take_line(reinterpret_cast<TextLinesObject *>(op));
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

PyObject *lines_iternext(PyObject *op) {
    auto *self = reinterpret_cast<TextLinesObject *>(op);
    PyObject *line = take_line(self);
    if (line)
        raise_stop(line, &self->stop);
    return nullptr;
}

PyObject *lines_get_ready(PyObject *op, void *) {
    return PyBool_FromLong(is_ready(reinterpret_cast<TextLinesObject *>(op)));
}

int lines_set_ready(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete ready");
        return -1;
    }
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        return -1;
    __atomic_store_n(&reinterpret_cast<TextLinesObject *>(op)->ready, static_cast<char>(truth),
                     __ATOMIC_RELAXED);
    return 0;
}

PyObject *lines_get_until(PyObject *op, void *) {
    double until;
    __atomic_load(&reinterpret_cast<TextLinesObject *>(op)->until, &until, __ATOMIC_RELAXED);
    return PyFloat_FromDouble(until);
}

int lines_set_until(PyObject *op, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete until");
        return -1;
    }
    double until = PyFloat_AsDouble(value);
    if (until == -1.0 && PyErr_Occurred())
        return -1;
    __atomic_store(&reinterpret_cast<TextLinesObject *>(op)->until, &until, __ATOMIC_RELAXED);
    return 0;
}

PyGetSetDef lines_getset[] = {
    {"ready", lines_get_ready, lines_set_ready,
     "Whether the next line can be read from memory (set by the file's window).", nullptr},
    {"until", lines_get_until, lines_set_until,
     "When (time.perf_counter()) lines read from memory give the loop control: the next line "
     "after it takes the slow path (set by the file's window).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot lines_slots[] = {
    {Py_tp_doc, const_cast<char *>(
                    "_TextLines(text_io, refill): the async iterator of a text file's lines.")},
    {Py_tp_new, reinterpret_cast<void *>(lines_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lines_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(lines_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(lines_clear)},
    {Py_tp_getset, lines_getset},
    {Py_am_aiter, reinterpret_cast<void *>(lines_aiter)},
    {Py_am_anext, reinterpret_cast<void *>(lines_anext)},
    {Py_am_await, reinterpret_cast<void *>(lines_await)},
    {Py_am_send, reinterpret_cast<void *>(lines_send)},
    // Before 3.12, code wrapping an awaitable in a task (wait_for, gather) iterates what
    // __await__ returned with `yield from`, which asks for an iterator.
    {Py_tp_iter, reinterpret_cast<void *>(lines_await)},
    {Py_tp_iternext, reinterpret_cast<void *>(lines_iternext)},
    {0, nullptr},
};

PyType_Spec lines_spec = {
    "_velostrom._TextLines", sizeof(TextLinesObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, lines_slots,
};

// ---- _TextLinesOf ---------------------------------------------------------------------------

// What `async for` over a text file iterates: the file's _TextLines, and the file itself, held
// for as long as the iteration goes on. A _TextLines refers to its file only weakly (so that a
// file nobody holds closes at once), and a file opened in the `async for` statement itself is
// held by nothing else.
struct LinesOfObject {
    PyObject_HEAD
    PyObject *lines; // a _TextLines; null after tp_clear
    PyObject *owner; // the text file; null after tp_clear
};

PyTypeObject *lines_type = nullptr; // set once by register_text_types

PyObject *lines_of_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *lines, *owner;
    static const char *keywords[] = {"lines", "owner", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!O:_TextLinesOf", const_cast<char **>(keywords),
                                     lines_type, &lines, &owner))
        return nullptr;
    auto *self = reinterpret_cast<LinesOfObject *>(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    self->lines = Py_NewRef(lines);
    self->owner = Py_NewRef(owner);
    return reinterpret_cast<PyObject *>(self);
}

int lines_of_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<LinesOfObject *>(op);
    Py_VISIT(Py_TYPE(op));
    Py_VISIT(self->lines);
    Py_VISIT(self->owner);
    return 0;
}

int lines_of_clear(PyObject *op) {
    auto *self = reinterpret_cast<LinesOfObject *>(op);
    Py_CLEAR(self->lines);
    Py_CLEAR(self->owner);
    return 0;
}

void lines_of_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    PyObject_GC_UnTrack(op);
    lines_of_clear(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *lines_of_anext(PyObject *op) {
    auto *self = reinterpret_cast<LinesOfObject *>(op);
    if (!self->lines) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file.");
        return nullptr;
    }
    PyObject *lines = Py_NewRef(self->lines); // held for the call, as lines_anext holds text_io
    PyObject *next = lines_anext(lines);
    Py_DECREF(lines);
    return next;
}

// The three slot tables and specs look alike on purpose: each is CPython's description of a
// heap type, one line a slot, and the types share only the slots, not their functions.
PyType_Slot lines_of_slots[] = {
    {Py_tp_doc, const_cast<char *>("_TextLinesOf(lines, owner): the lines of a text file, "
                                   "iterated while holding the file.")},
    {Py_tp_new, reinterpret_cast<void *>(lines_of_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(lines_of_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(lines_of_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(lines_of_clear)},
    {Py_am_aiter, reinterpret_cast<void *>(lines_aiter)},
    {Py_am_anext, reinterpret_cast<void *>(lines_of_anext)},
    {0, nullptr},
};

PyType_Spec lines_of_spec = {
    "_velostrom._TextLinesOf", sizeof(LinesOfObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, lines_of_slots,
};

} // namespace

void register_text_types(nb::module_ &m) {
    PyObject *ready = PyType_FromSpec(&ready_spec);
    if (!ready)
        throw nb::python_error();
    ready_type = reinterpret_cast<PyTypeObject *>(ready); // this reference is never released
    if (PyModule_AddObjectRef(m.ptr(), "_Ready", ready) < 0)
        throw nb::python_error();

    PyObject *lines = PyType_FromSpec(&lines_spec);
    if (!lines)
        throw nb::python_error();
    lines_type = reinterpret_cast<PyTypeObject *>(lines); // this reference is never released
    if (PyModule_AddObjectRef(m.ptr(), "_TextLines", lines) < 0)
        throw nb::python_error();

    PyObject *lines_of = PyType_FromSpec(&lines_of_spec);
    if (!lines_of)
        throw nb::python_error();
    int rc = PyModule_AddObjectRef(m.ptr(), "_TextLinesOf", lines_of);
    Py_DECREF(lines_of);
    if (rc < 0)
        throw nb::python_error();
}

} // namespace velostrom
