// The future type an operation returns when its result is known before the call returns (a
// read served from the page cache, a seek, an error found at the call) while several loops are
// alive. Made once at import, read-only afterwards; its futures are made, completed and
// awaited on loop threads, attached.
#pragma once

#include <Python.h>

namespace velostrom {

#ifdef Py_GIL_DISABLED
// Only the free-threaded interpreter gains from the type: with a GIL nothing contends for
// asyncio's types, and the subclass costs a little per future (3% of a cached read, measured
// on 3.11 as on 3.13t with one loop). Elsewhere the ready type is asyncio.Future itself.

/// Makes the subclass of `future_type` (asyncio.Future) kept in globals.ready_future_type.
/// Returns null with the Python error pending on failure. Called once, during import.
PyObject *make_ready_future_type(PyObject *future_type) noexcept;
#endif

/// True for a future of the type make_ready_future_type() made (never where none is made).
bool is_ready_future(PyObject *future) noexcept;

} // namespace velostrom
