// Making and completing asyncio futures on the calling (loop) thread, and the one mapping from
// an errno value to a Python exception type. Every function here is called attached.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace velostrom {

namespace nb = nanobind;

/// EPERM, EACCES, EROFS -> PermissionError; ENOENT, ENOTDIR -> FileNotFoundError;
/// EEXIST -> FileExistsError; EINVAL -> ValueError; anything else -> OSError. Borrowed.
PyObject *exception_type_for_errno(int error) noexcept;

/// New exception instance: type(error, message) when error != 0, else type(message).
/// Returns null with the Python error pending when the instance cannot be built.
PyObject *make_exception(PyObject *type, int error, const char *message) noexcept;

/// Raises the mapped exception built with (error, message, filename) (or without the file name
/// when it is empty) by throwing nb::python_error. Used by constructors that cannot open a file.
[[noreturn]] void raise_os_error(int error, const char *message, nb::handle filename);

/// future.set_exception(value) when `exception`, else future.set_result(value): what it
/// returned (new reference), or null with the Python error pending.
PyObject *settle_future(nb::handle future, bool exception, PyObject *value) noexcept;

/// settle_future() on a future made in the same call, which cannot refuse it: should it fail
/// all the same, the error is printed.
void settle_new_future(nb::handle future, bool exception, PyObject *value) noexcept;

/// future.set_result(value) on a future made in the same call.
void set_future_result(nb::handle future, nb::handle value);
void set_future_bytes(nb::handle future, const char *data, size_t size);
void set_future_int(nb::handle future, uint64_t value);
/// future.set_exception(type(error, message)) (or type(message) when error is 0).
void set_future_exception(nb::handle future, PyObject *type, int error, const char *message);

/// A new future of `loop` (of the running loop when `loop` is null) already failed with
/// type(error, message) / type(message). When no loop is running, raises type(message) by
/// throwing nb::python_error instead.
nb::object make_failed_future(nb::handle loop, PyObject *type, const char *message, int error);

/// asyncio.get_running_loop(), or an empty object (with no error pending) when none runs.
nb::object running_loop_or_none();

} // namespace velostrom
