// Attach/detach helpers (see interpreter.h). Thread-local state only: each native thread owns
// the thread state it keeps between completions.
#include "bridge/interpreter.h"

namespace velostrom {

namespace {

// Per native thread: the thread state kept between attaches. Touched only by its own thread.
struct KeptThreadState {
    bool native = false;         // set by NativeThreadScope
    bool kept = false;           // a thread state exists and is held by `outer`
    PyGILState_STATE outer{};    // the PyGILState_Ensure that keeps the thread state alive
    PyThreadState *detached = nullptr;
};

thread_local KeptThreadState kept_state;

} // namespace

bool interpreter_usable() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

PyThreadState *attached_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

NativeThreadScope::NativeThreadScope() noexcept { kept_state.native = true; }

NativeThreadScope::~NativeThreadScope() {
    KeptThreadState &k = kept_state;
    // Give the kept thread state back while the interpreter can still take it; after
    // finalisation it is gone already and must not be touched.
    if (k.kept && interpreter_usable()) {
        PyEval_RestoreThread(k.detached);
        PyGILState_Release(k.outer);
    }
    k = KeptThreadState{};
}

AttachScope::AttachScope() noexcept {
    KeptThreadState &k = kept_state;
    if (k.native && !k.kept) {
        // First attach of a native thread: create its thread state once and keep it, detached.
        k.outer = PyGILState_Ensure();
        k.detached = PyEval_SaveThread();
        k.kept = true;
    }
    state_ = PyGILState_Ensure();
}

AttachScope::~AttachScope() { PyGILState_Release(state_); }

} // namespace velostrom

namespace velostrom {

PyObject *take_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

} // namespace velostrom
