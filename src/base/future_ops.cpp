// Future helpers and the errno mapping (see future_ops.h). Loop threads only, attached.
#include "base/future_ops.h"

#include "base/ready_future.h"
#include "base/python_globals.h"

#include <cerrno>

namespace velostrom {

// The type is only chosen here; the callers build the instance, and the reference stays with
// `globals`, so they must not release it.
PyObject *exception_type_for_errno(int error) noexcept {
    switch (error) {
    case EPERM:
    case EACCES:
    case EROFS:
        return globals.permission_error;
    case ENOENT:
    case ENOTDIR:
        return globals.file_not_found_error;
    case EEXIST:
        return globals.file_exists_error;
    case EINVAL:
        // ValueError gives the number no meaning: the errno ends up only in `args`, as in (22,
        // message), and there is no `errno` attribute to read.
        return globals.value_error;
    default:
        // OSError called with an errno and a message picks its own subclass, so EISDIR still
        // surfaces as IsADirectoryError.
        return globals.os_error;
    }
}

PyObject *make_exception(PyObject *type, int error, const char *message) noexcept {
    // Two arguments make an OSError type fill in `errno` and `strerror`; with the message alone
    // both stay None.
    if (error != 0)
        return PyObject_CallFunction(type, "is", error, message);
    return PyObject_CallFunction(type, "s", message);
}

void raise_os_error(int error, const char *message, nb::handle filename) {
    PyObject *type = exception_type_for_errno(error);
    PyObject *instance = filename ? PyObject_CallFunction(type, "isO", error, message, filename.ptr())
                                  : PyObject_CallFunction(type, "is", error, message);
    // When the instance could not be built, the error from that failed call is already pending,
    // and the throw below carries it instead.
    if (instance) {
        PyErr_SetObject(type, instance);
        Py_DECREF(instance);
    }
    throw nb::python_error();
}

PyObject *settle_future(nb::handle future, bool exception, PyObject *value) noexcept {
    // The type check is exact: a subclass may override the setters, so it takes the method lookup
    // below. Here the stored functions are called unbound, with the future as first argument.
    if (Py_IS_TYPE(future.ptr(), reinterpret_cast<PyTypeObject *>(globals.future_type)) ||
        is_ready_future(future.ptr())) {
        PyObject *args[] = {future.ptr(), value};
        return PyObject_Vectorcall(exception ? globals.future_set_exception : globals.future_set_result,
                                   args, 2, nullptr);
    }
    return PyObject_CallMethodOneArg(future.ptr(),
                                     exception ? globals.name_set_exception : globals.name_set_result, value);
}

// Completing a future made in this very call cannot fail in practice; should it, the error
// is printed rather than left pending behind a normal return.
void settle_new_future(nb::handle future, bool exception, PyObject *value) noexcept {
    PyObject *result = settle_future(future, exception, value);
    if (!result)
        PyErr_Print();
    Py_XDECREF(result);
}

void set_future_result(nb::handle future, nb::handle value) {
    settle_new_future(future, false, value.ptr());
}

void set_future_bytes(nb::handle future, const char *data, size_t size) {
    nb::object bytes = nb::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size)));
    // Thrown before the future is touched, which leaves it pending.
    if (!bytes)
        throw nb::python_error();
    set_future_result(future, bytes);
}

void set_future_int(nb::handle future, uint64_t value) {
    nb::object number = nb::steal(PyLong_FromUnsignedLongLong(value));
    if (!number)
        throw nb::python_error();
    set_future_result(future, number);
}

void set_future_exception(nb::handle future, PyObject *type, int error, const char *message) {
    nb::object exc = nb::steal(make_exception(type, error, message));
    if (!exc)
        throw nb::python_error();
    settle_new_future(future, true, exc.ptr());
}

nb::object running_loop_or_none() {
    PyObject *loop = PyObject_CallNoArgs(globals.get_running_loop);
    // With no loop running the call raises RuntimeError; clearing it lets the null result alone
    // say so.
    if (!loop)
        PyErr_Clear();
    return nb::steal(loop);
}

nb::object make_failed_future(nb::handle loop, PyObject *type, const char *message, int error) {
    // Declared out here because `loop` is a borrowed handle: `owner` must keep the running loop
    // alive until create_future has been called.
    nb::object owner;
    if (!loop) {
        owner = running_loop_or_none();
        if (!owner) {
            // No future can carry the failure, so it is raised directly, and `error` is dropped.
            PyErr_SetString(type, message);
            throw nb::python_error();
        }
        loop = owner;
    }
    // The loop chooses the future's type, which is why settle_future cannot assume asyncio's own.
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    if (!future)
        throw nb::python_error();
    set_future_exception(future, type, error, message);
    return future;
}

} // namespace velostrom
