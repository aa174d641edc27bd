// Process-wide references to Python objects the native code uses, on hot paths above all.
// Filled once during import (module execution step) before anything that reads them is
// registered; read afterwards without locks, only by attached threads (loop threads, and pool
// workers attached to drop a record whose loop is gone). Never released: they live as long as
// the process. Should filling them fail, the import goes on (with a warning) and the entry
// points that would use them refuse to run (require_python_globals).
#pragma once

#include <Python.h>

namespace velostrom {

struct PythonGlobals {
    PyObject *os_error = nullptr;
    PyObject *file_not_found_error = nullptr;
    PyObject *file_exists_error = nullptr;
    PyObject *permission_error = nullptr;
    PyObject *value_error = nullptr;
    PyObject *get_running_loop = nullptr;
    PyObject *name_set_result = nullptr;
    PyObject *name_set_exception = nullptr;
    PyObject *name_create_future = nullptr;
    PyObject *name_call_soon_threadsafe = nullptr;
    // Used when a delivery fails, to tell a cancelled future (dropped quietly) from a real fault.
    PyObject *name_cancelled = nullptr;
    PyObject *name_done = nullptr;
    PyObject *name_add_reader = nullptr;
    PyObject *name_call_soon = nullptr;
    PyObject *name_call_later = nullptr;
    PyObject *zero = nullptr; // 0, the delay of a call_later that waits for the due timers
    // asyncio's loop keeps its timers in a heap, `_scheduled`, of handles (TimerHandle) with a
    // due time, `_when`, on the clock of its time(), and a `_callback`; those due wait in its
    // ready queue, `_ready`. Read to end a streak of results at once when a timer falls due
    // (see TurnBudget and asyncio_internals in bridge/turn_budget.h, the only readers).
    PyObject *name_scheduled = nullptr;
    PyObject *name_ready = nullptr;
    PyObject *timer_handle_type = nullptr; // asyncio.TimerHandle
    PyObject *name_when = nullptr;
    PyObject *name_callback = nullptr;
    PyObject *name_time = nullptr;
    // asyncio's own create_future (BaseEventLoop.create_future) and the future type it makes:
    // a loop that keeps asyncio's create_future gets its futures made directly, without a
    // Python frame per operation (Future(*empty_tuple, loop=loop)).
    PyObject *base_create_future = nullptr;
    PyObject *future_type = nullptr;
    // The future type for results known at the call (base/ready_future.h): a subclass of
    // future_type on the free-threaded interpreter, else future_type.
    PyObject *ready_future_type = nullptr;
    PyObject *name_result = nullptr;
    // future_type's set_result and set_exception, as the type defines them: called directly on
    // futures of exactly that type, which spares a lookup by name per result.
    PyObject *future_set_result = nullptr;
    PyObject *future_set_exception = nullptr;
    PyObject *empty_tuple = nullptr;
    // Every field above is filled: set last, by a fill that went through.
    bool complete = false;
};

extern PythonGlobals globals;

/// Fills `globals`. Throws nanobind::python_error (carrying the Python error) when an import,
/// lookup or interning fails; fields after the failing step stay as they were, and
/// `globals.complete` false, with the failure's text kept for require_python_globals.
void cache_python_globals();

/// For the entry points that lead to the fields (a file's constructor, the loop functions):
/// raises RuntimeError (nanobind::python_error), naming what failed at import, when the
/// fields could not all be filled. Attached.
void require_python_globals();

} // namespace velostrom
