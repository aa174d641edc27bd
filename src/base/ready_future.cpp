// The future type of results known at the call (see ready_future.h): a subclass of
// asyncio.Future, made with type() so that the interpreter treats it as it treats a class
// statement's type, and awaited through a small iterator of our own.
//
// Why not asyncio.Future itself: on the free-threaded interpreter, asyncio's future and its
// await iterator are extension heap types, whose reference counts every instance touches when
// it is made and freed, and that count is shared by every thread making futures: two loops in
// two threads then spend much of their time passing its cache line back and forth. A type
// made by type() becomes immortal once a second thread runs, and the iterator here is a
// static type, immortal from the start, so neither is written per operation. Alone, the
// subclass costs a little more than asyncio's own future (it is made and freed through more
// steps: 3% of a cached read), so futures take it only while several loops are alive
// (LoopBinding::new_future), and only on the free-threaded interpreter (ready_future.h).
//
// A future of this type is only ever returned complete; the code handing an operation to a
// ring or the pool makes it an asyncio.Future instead (asyncio's tasks take their fast path
// for exactly that type). Awaiting one that is still pending (made by hand, say) works as for
// any future: it is handed to asyncio's own iterator.
#include "base/ready_future.h"

#include "base/python_globals.h"

namespace velostrom {

namespace {
PyTypeObject *ready_type = nullptr; // stays null where no type is made
} // namespace

bool is_ready_future(PyObject *future) noexcept { return Py_IS_TYPE(future, ready_type); }

#ifdef Py_GIL_DISABLED

namespace {

unaryfunc base_await = nullptr; // asyncio.Future's __await__
PyObject *future_result = nullptr; // asyncio.Future.result, called unbound

// Hands on the outcome an await took from the future: first step done, nothing to wait for.
struct OutcomeIterator {
    PyObject_HEAD
    PyObject *value; // the future's result until handed on; null after
};

void outcome_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<OutcomeIterator *>(self)->value);
    PyObject_Free(self);
}

PyObject *outcome_next(PyObject *self) {
    PyObject *value = reinterpret_cast<OutcomeIterator *>(self)->value;
    if (!value)
        return nullptr; // exhausted: a bare StopIteration
    reinterpret_cast<OutcomeIterator *>(self)->value = nullptr;
    // The result travels as StopIteration's value, raised as made, as generators raise theirs:
    // PyErr_SetObject would first look for an exception being handled to chain it to, at some
    // cost per await, and would take a tuple for the exception's arguments.
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop)
        PyErr_SetRaisedException(stop);
    return nullptr;
}

PyTypeObject outcome_iterator_type = [] {
    PyTypeObject type{PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "_velostrom.FutureOutcome";
    type.tp_basicsize = sizeof(OutcomeIterator);
    type.tp_dealloc = outcome_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_iter = PyObject_SelfIter;
    type.tp_iternext = outcome_next;
    return type;
}();

// The Python error pending when made, taken out of the way; dropped unless restored.
class RaisedError {
public:
    RaisedError() : error_(PyErr_GetRaisedException()) {}
    ~RaisedError() { Py_XDECREF(error_); }
    void restore() {
        PyErr_SetRaisedException(error_);
        error_ = nullptr;
    }

private:
    PyObject *error_;
};

PyObject *ready_await(PyObject *future) {
    // result() raises what the future holds (its exception, or CancelledError), which the
    // await raises in turn; for a future still pending it raises InvalidStateError, and then
    // the wait is asyncio's.
    PyObject *args[] = {future};
    PyObject *value = PyObject_Vectorcall(future_result, args, 1, nullptr);
    if (!value) {
        RaisedError raised; // put aside while done() runs
        PyObject *done = PyObject_VectorcallMethod(globals.name_done, args,
                                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!done)
            return nullptr; // done()'s error stands; result()'s is dropped
        const bool pending = done == Py_False;
        Py_DECREF(done);
        if (!pending) {
            raised.restore();
            return nullptr;
        }
        return base_await(future);
    }
    OutcomeIterator *it = PyObject_New(OutcomeIterator, &outcome_iterator_type);
    if (!it) {
        Py_DECREF(value);
        return nullptr;
    }
    it->value = value;
    return reinterpret_cast<PyObject *>(it);
}

} // namespace

PyObject *make_ready_future_type(PyObject *future_type) noexcept {
    if (PyType_Ready(&outcome_iterator_type) != 0)
        return nullptr;
    PyTypeObject *base = reinterpret_cast<PyTypeObject *>(future_type);
    if (!base->tp_as_async || !base->tp_as_async->am_await) {
        PyErr_SetString(PyExc_TypeError, "asyncio.Future is not awaitable");
        return nullptr;
    }
    PyObject *type = PyObject_CallFunction(
        reinterpret_cast<PyObject *>(&PyType_Type), "s(O){s()ssssss}", "Future", future_type,
        "__slots__", "__module__", "_velostrom", "__qualname__", "Future", "__doc__",
        "An asyncio.Future that was complete when velostrom returned it.");
    if (!type)
        return nullptr;
    future_result = PyObject_GetAttr(future_type, globals.name_result);
    if (!future_result) {
        Py_DECREF(type);
        return nullptr;
    }
    base_await = base->tp_as_async->am_await;
    ready_type = reinterpret_cast<PyTypeObject *>(type);
    // The type's own await slot, set before any future of it exists; a type made by type()
    // keeps its slots in its own object, so asyncio.Future is untouched.
    ready_type->tp_as_async->am_await = ready_await;
    PyType_Modified(ready_type);
    return type;
}

#endif // Py_GIL_DISABLED

} // namespace velostrom
