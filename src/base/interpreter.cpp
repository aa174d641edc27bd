// Attach/detach helpers (see interpreter.h). Process-wide: the attach gate (atomics, any
// thread). Thread-local: each native thread owns the thread state it keeps between
// completions, and every thread knows whether it closed the gate or is attached through it.
#include "base/interpreter.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <unistd.h>

namespace velostrom {

namespace {

// Per native thread: the thread state kept between attaches. Touched only by its own thread.
struct KeptThreadState {
    bool native = false;         // set by NativeThreadScope
    bool kept = false;           // a thread state exists and is held by `outer`
    PyGILState_STATE outer{};    // the PyGILState_Ensure that keeps the thread state alive
    PyThreadState *detached = nullptr;
};

// In the static TLS block that every thread gets with its stack (initial-exec), not in the
// module's dynamic block: glibc allocates a thread's dynamic block with malloc on its first
// touch, and that first malloc gives each pool worker a malloc arena of its own (64 MiB of
// address space apiece, 1 GiB for 16 workers, which under RLIMIT_AS failed the application's
// own allocations). Workers touch nothing else that allocates.
[[gnu::tls_model("initial-exec")]] thread_local KeptThreadState kept_state;

// Per thread: how many AttachScopes it is inside that entered the gate, and whether it is the
// thread that closed the gate (the one finalising the interpreter). Either lets it re-attach
// after the gate closed.
thread_local int gate_depth = 0;
thread_local bool gate_closer = false;

// The attach gate. A thread counts itself in `gate_users` before it looks at `gate_closed`;
// close_interpreter_gate() sets `gate_closed` before it waits for `gate_users` to reach zero.
// With sequentially consistent operations on both, either the thread sees the gate closed or
// the closer sees the thread counted and waits for it.
std::atomic<bool> gate_closed{false};
std::atomic<int64_t> gate_users{0};

bool interpreter_finalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

bool enter_gate() noexcept {
    gate_users.fetch_add(1, std::memory_order_seq_cst);
    if (gate_closed.load(std::memory_order_seq_cst) || interpreter_finalising()) {
        gate_users.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void leave_gate() noexcept { gate_users.fetch_sub(1, std::memory_order_seq_cst); }

std::atomic<uint64_t> current_fork_epoch{0};

} // namespace

uint64_t fork_epoch() noexcept { return current_fork_epoch.load(std::memory_order_relaxed); }

void enter_new_fork_epoch() noexcept {
    current_fork_epoch.fetch_add(1, std::memory_order_relaxed);
    gate_users.store(0, std::memory_order_relaxed);
}

void close_interpreter_gate() {
    gate_closer = true; // before the detach below, whose end re-attaches this thread
    gate_closed.store(true, std::memory_order_seq_cst);
    DetachScope detached; // those still inside may need the GIL to get out
    while (gate_users.load(std::memory_order_seq_cst) > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool enter_reattach() noexcept {
    // Counted in like a native attach, so that the closer waits for a thread already past
    // this test to be attached: finalisation cannot begin under it.
    gate_users.fetch_add(1, std::memory_order_seq_cst);
    if (gate_closed.load(std::memory_order_seq_cst) && gate_depth == 0 && !gate_closer) {
        gate_users.fetch_sub(1, std::memory_order_seq_cst);
        return false;
    }
    return true;
}

void leave_reattach() noexcept { leave_gate(); }

void park_for_good() noexcept {
    for (;;)
        ::pause();
}

PyThreadState *attached_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet(); // thread-local since 3.12
#else
    // Before 3.12 the "current" thread state is the GIL holder's, whichever thread asks: a
    // thread is attached only when that is its own.
    PyThreadState *current = _PyThreadState_UncheckedGet();
    return current && current == PyGILState_GetThisThreadState() ? current : nullptr;
#endif
}

NativeThreadScope::NativeThreadScope() noexcept { kept_state.native = true; }

NativeThreadScope::~NativeThreadScope() {
    KeptThreadState &k = kept_state;
    // Give the kept thread state back while the interpreter can still take it; once it is
    // shutting down the state is left behind (finalisation frees it).
    if (k.kept && enter_gate()) {
        PyEval_RestoreThread(k.detached);
        PyGILState_Release(k.outer);
        leave_gate();
    }
    k = KeptThreadState{};
}

AttachScope::AttachScope() noexcept : entered_(enter_gate()) {
    if (!entered_)
        return;
    KeptThreadState &k = kept_state;
    if (k.native && !k.kept) {
        // First attach of a native thread: create its thread state once and keep it, detached.
        k.outer = PyGILState_Ensure();
        k.detached = PyEval_SaveThread();
        k.kept = true;
    }
    state_ = PyGILState_Ensure();
    ++gate_depth;
}

AttachScope::~AttachScope() {
    if (entered_) {
        --gate_depth;
        PyGILState_Release(state_);
        leave_gate();
    }
}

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

void restore_pending_exception(PyObject *exception) noexcept {
    if (!exception)
        return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

} // namespace velostrom
