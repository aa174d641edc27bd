// The module's entry: PyInit__velostrom, the module definition, and its execution step, which
// refuses subinterpreters, sets the docstring, fills the Python object cache and registers
// the functions and the class AsyncFile, and the process-wide fork and exit handlers
// (module/lifetime.h). Runs once per import on the importing thread; starts no threads.
#include "base/clock.h"
#include "base/python_globals.h"
#include "bridge/loop_context.h"
#include "config/config_functions.h"
#include "config/kept_for_callers.h"
#include "module/async_file.h"
#include "module/backend_info.h"
#include "module/doctor_probes.h"
#include "module/fs_functions.h"
#include "module/fs_try_functions.h"
#include "module/lifetime.h"
#include "text/text_lines.h"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdio>

namespace nb = nanobind;
using namespace nb::literals;
using namespace velostrom;

namespace {

const char *const configure_doc =
    "Configure velostrom with a dictionary of options.\n"
    "\n"
    "Options:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n"
    "\n"
    "Example:\n"
    "    >>> velostrom.configure({\n"
    "    ...     \"io_worker_count\": 8,\n"
    "    ...     \"buffer_size\": 131072,\n"
    "    ...     \"close_timeout_ms\": 2000,\n"
    "    ... })\n";

const char *const get_backend_info_doc =
    "Get current backend information.\n"
    "\n"
    "Returns:\n"
    "    Dictionary with keys:\n"
    "        - platform: str (\"windows\", \"linux\", \"macos\", \"posix\")\n"
    "        - backend: str (\"iocp\", \"io_uring\", \"thread_pool\")\n"
    "        - is_truly_async: bool\n"
    "        - description: str\n"
    "\n"
    "Example:\n"
    "    >>> info = velostrom.get_backend_info()\n"
    "    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n";

const char *const read_at_doc =
    "Read up to size bytes at offset, without using or moving the file's position.\n"
    "\n"
    "A negative size reads to the end of the file. The result is short only at the end of\n"
    "the file. Returns a future of bytes.";

const char *const readinto_at_doc =
    "Read into the writable buffer buf at offset, without using or moving the file's\n"
    "position. Returns a future of the number of bytes read.";

const char *const write_at_doc =
    "Write data at offset, without using or moving the file's position (on a descriptor\n"
    "opened for appending, the kernel appends, as pwrite does). Returns a future of the\n"
    "number of bytes written.";

// When the Python consumers of results that come back at once (the read-ahead window, lines
// read from it, a text writer's block pushes) should give `loop` control back: the rule results
// themselves follow (LoopContext::run_deadline_ns), in seconds of CLOCK_MONOTONIC, the clock of
// time.perf_counter(). Loop thread, attached.
double run_until(nb::handle loop) {
    require_python_globals();
    return static_cast<double>(LoopContext::for_loop(loop)->run_deadline_ns(loop, monotonic_ns())) / 1e9;
}

// The registrations, run by module_exec once nanobind is set up for the module.
void fill_module(nb::module_ m) {
    // The instances and functions nanobind finds alive at exit are those that threads still
    // hold: daemon threads stopped by the interpreter, and in a fork child the threads of the
    // parent, whose frames never unwind. What they keep is the interpreter's business, and
    // nanobind's report of them would be noise on every such exit.
    nb::set_leak_warnings(false);

    m.attr("__doc__") = "Cross-platform async file I/O module";

    try {
        cache_python_globals();
    } catch (const std::exception &e) {
        std::printf("Warning: Failed to cache globals: %s\n", e.what());
        std::fflush(stdout);
    }

    m.def("cleanup", &cleanup, "Perform native cleanup (safe to call from Python atexit)");

    nb::class_<PyAsyncFile>(m, "AsyncFile")
        // The descriptor form first: any object is tried as a path by the other.
        .def(nb::init<int, const std::string &, bool>(), "fd"_a, "mode"_a = "rb", "owns_fd"_a = false)
        .def(nb::init<nb::handle, const std::string &>(), "path"_a, "mode"_a = "rb",
             nb::sig("def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
                     "mode: str = 'rb') -> None"))
        .def("read", &PyAsyncFile::read, "size"_a = -1)
        .def("read_at", &PyAsyncFile::read_at, "offset"_a, "size"_a, read_at_doc)
        .def("write", &PyAsyncFile::write) // one positional-only argument
        .def("write_at", &PyAsyncFile::write_at, "offset"_a, "data"_a, write_at_doc)
        .def("seek", &PyAsyncFile::seek, "offset"_a, "whence"_a = 0)
        .def("flush", &PyAsyncFile::flush)
        .def("close", &PyAsyncFile::close)
        .def("tell", &PyAsyncFile::tell)
        .def("truncate", &PyAsyncFile::truncate, "size"_a)
        .def("readinto", &PyAsyncFile::readinto, "buf"_a)
        .def("readinto_at", &PyAsyncFile::readinto_at, "offset"_a, "buf"_a, readinto_at_doc)
        .def("fileno", &PyAsyncFile::fileno)
        .def("_close_impl", &PyAsyncFile::close_impl)
        .def_prop_ro("_buffer_size", &PyAsyncFile::buffer_size,
                     "The buffer_size setting in force when the file was opened.")
        .def_prop_ro("closefd", &PyAsyncFile::closefd,
                     "Whether closing the file closes its descriptor.")
        .def("_start_at", &PyAsyncFile::start_at, "position"_a,
             "Sets the position, with no loop needed (before the first operation).");
    register_text_types(m);
    register_fs_functions(m);
    LoopContext::make_callback_type();
    m.def("_run_until", &run_until, "loop"_a);
    m.attr("_RUN_SECONDS") = static_cast<double>(LoopContext::kRunNs) / 1e9;

    register_fs_try_functions(m);
    register_kept_for_callers(m);
    m.def("configure", &configure, "options"_a, configure_doc);
    m.def("get_config", &get_config, "Get current configuration as a dictionary");
    m.def("reset_config", &reset_config, "Reset configuration to defaults");
    m.def("get_backend_info", &get_backend_info, get_backend_info_doc);
    register_doctor_probes(m);

    install_lifetime_hooks();
}

// All state of this module is process-wide (the Python object cache, nanobind's registry of
// types, the exit hook): a second interpreter would overwrite it with objects that die with
// that interpreter. From 3.12 on the interpreter refuses the import itself (the slot below);
// before that this step refuses it, with the same error, before anything is touched.
int module_exec(PyObject *m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "module _velostrom does not support loading in subinterpreters");
        return -1;
    }
    nb::detail::nb_module_exec(NB_DOMAIN_STR, m);
    try {
        fill_module(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// nanobind's part of freeing a module object, for those whose execution got as far as setting
// nanobind up: not one refused in a subinterpreter.
void module_free(void *m) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        nb::detail::nb_module_free(m);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velostrom", nullptr, 0, nullptr, module_slots, nullptr, nullptr,
    module_free,
};

} // namespace

extern "C" NB_EXPORT PyObject *PyInit__velostrom() { return PyModuleDef_Init(&module_def); }
