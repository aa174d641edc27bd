// Filling of the process-wide Python object cache and the check of it (see python_globals.h).
// The importing thread fills it; any attached thread checks it.
#include "base/python_globals.h"

#include "base/ready_future.h"

#include <nanobind/nanobind.h>

#include <string>

namespace nb = nanobind;

namespace velostrom {

// Holds the one instance of the cache and fills it in a single pass of imports, attribute lookups
// and interned names, where a null result from a step becomes a thrown nb::python_error. The fill
// is wrapped so that it ends in one of two states: the complete flag raised, or the flag down and
// the error's text kept. The later check reads only that flag and that text, so it must not
// overlap with a fill. The fields own their references, and nothing here gives them back.
PythonGlobals globals;

namespace {

// Why the last fill failed (written during import only, like the fields).
std::string failure;

// Passes a new reference through. Wrap only calls that set a Python error when they return null,
// since nb::python_error takes over the pending one.
PyObject *checked(PyObject *obj) {
    if (!obj)
        throw nb::python_error();
    return obj;
}

PyObject *interned(const char *text) { return checked(PyUnicode_InternFromString(text)); }

} // namespace

namespace {

void fill_python_globals() {
    // Held just for the lookups: each field gets a reference of its own, and a throw midway still
    // releases the module.
    nb::object builtins = nb::steal(checked(PyImport_ImportModule("builtins")));
    globals.os_error = checked(PyObject_GetAttrString(builtins.ptr(), "OSError"));
    globals.file_not_found_error = checked(PyObject_GetAttrString(builtins.ptr(), "FileNotFoundError"));
    globals.file_exists_error = checked(PyObject_GetAttrString(builtins.ptr(), "FileExistsError"));
    globals.permission_error = checked(PyObject_GetAttrString(builtins.ptr(), "PermissionError"));
    globals.value_error = checked(PyObject_GetAttrString(builtins.ptr(), "ValueError"));
    builtins.reset();

    nb::object asyncio = nb::steal(checked(PyImport_ImportModule("asyncio")));
    globals.get_running_loop = checked(PyObject_GetAttrString(asyncio.ptr(), "get_running_loop"));
    globals.future_type = checked(PyObject_GetAttrString(asyncio.ptr(), "Future"));
    // Looked up on the type, so it is unbound and the future goes in as first argument.
    globals.future_set_result = checked(PyObject_GetAttrString(globals.future_type, "set_result"));
    globals.future_set_exception = checked(PyObject_GetAttrString(globals.future_type, "set_exception"));
    nb::object base_loop = nb::steal(checked(PyObject_GetAttrString(asyncio.ptr(), "BaseEventLoop")));
    globals.base_create_future = checked(PyObject_GetAttrString(base_loop.ptr(), "create_future"));
    globals.empty_tuple = checked(PyTuple_New(0));
    globals.timer_handle_type = checked(PyObject_GetAttrString(asyncio.ptr(), "TimerHandle"));
    asyncio.reset();

    globals.name_set_result = interned("set_result");
    globals.name_set_exception = interned("set_exception");
    globals.name_create_future = interned("create_future");
    globals.name_call_soon_threadsafe = interned("call_soon_threadsafe");
    globals.name_cancelled = interned("cancelled");
    globals.name_done = interned("done");
    // Must come before the ready type: make_ready_future_type() looks up the result method by this
    // name.
    globals.name_result = interned("result");
#ifdef Py_GIL_DISABLED
    globals.ready_future_type = checked(make_ready_future_type(globals.future_type));
#else
    // A second reference, so that both fields own one to the same type.
    globals.ready_future_type = Py_NewRef(globals.future_type);
#endif
    globals.name_add_reader = interned("add_reader");
    globals.name_call_soon = interned("call_soon");
    globals.name_call_later = interned("call_later");
    globals.zero = checked(PyLong_FromLong(0));
    globals.name_scheduled = interned("_scheduled");
    globals.name_ready = interned("_ready");
    globals.name_when = interned("_when");
    globals.name_callback = interned("_callback");
    globals.name_time = interned("time");
}

} // namespace

void cache_python_globals() {
    // Lowered first, so that a fill that throws halfway leaves the check refusing even after an
    // earlier success.
    globals.complete = false;
    try {
        fill_python_globals();
    } catch (const std::exception &e) {
        failure = e.what();
        throw;
    }
    failure.clear();
    globals.complete = true;
}

void require_python_globals() {
    if (globals.complete)
        return;
    PyErr_Format(PyExc_RuntimeError,
                 "_velostrom cannot run: the Python objects it uses could not be cached at "
                 "import (%s)", failure.c_str());
    // Takes over the RuntimeError set just above.
    throw nb::python_error();
}

} // namespace velostrom
