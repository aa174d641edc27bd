// The filesystem call's task and its hand-over to the pool (see fs_call.h). Call side and
// outcome attached, on the loop's thread; run() on pool workers, detached.
#include "fs/fs_call.h"

#include "base/future_ops.h"
#include "base/interpreter.h"
#include "base/python_globals.h"
#include "bridge/loop_context.h"
#include "fs/stat_result.h"
#include "op/pending_op.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace velostrom {

namespace {

// OSError(errno, strerror, filename[, None, filename2]): the constructor picks the subclass
// (FileNotFoundError...), and strerror is the C library's text decoded as os decodes it.
PyObject *os_error(int error, nb::handle name1, nb::handle name2) {
    PyObject *message = PyUnicode_DecodeLocale(std::strerror(error), "surrogateescape");
    if (!message)
        return nullptr;
    PyObject *instance;
    if (name2)
        instance = PyObject_CallFunction(PyExc_OSError, "iOOOO", error, message, name1.ptr(),
                                         Py_None, name2.ptr());
    else if (name1)
        instance = PyObject_CallFunction(PyExc_OSError, "iOO", error, message, name1.ptr());
    else
        instance = PyObject_CallFunction(PyExc_OSError, "iO", error, message);
    Py_DECREF(message);
    return instance;
}

} // namespace

PyObject *FsTask::outcome(bool &exception) noexcept {
    const FsResult &r = result_;
    if (r.error != 0) {
        exception = true;
        switch (r.failure) {
        case FsFailure::chmod_nofollow:
            return make_exception(PyExc_NotImplementedError, 0,
                                  "chmod: follow_symlinks unavailable on this platform");
        case FsFailure::chmod_nofollow_dir_fd:
            return make_exception(PyExc_ValueError, 0,
                                  "chmod: cannot use dir_fd and follow_symlinks together");
        case FsFailure::os_error:
            break;
        }
        switch (r.names == FsNames::as_called ? names_ : r.names) {
        case FsNames::none:
            return os_error(r.error, nb::handle(), nb::handle());
        case FsNames::first:
        case FsNames::as_called:
            return os_error(r.error, name1, nb::handle());
        case FsNames::both:
            return os_error(r.error, name1, name2);
        case FsNames::second:
            return os_error(r.error, name2, nb::handle());
        }
    }
    exception = false;
    switch (value_) {
    case FsValue::none:
        return Py_NewRef(Py_None);
    case FsValue::boolean:
        return PyBool_FromLong(r.value != 0);
    case FsValue::integer:
    case FsValue::descriptor:
        return PyLong_FromLongLong(r.value);
    case FsValue::stat:
        return make_stat_result(std::get<struct statx>(r.read));
    case FsValue::statvfs:
        return make_statvfs_result(std::get<struct statvfs>(r.read));
    case FsValue::names:
        return std::get<DirListing>(r.read).names(PyBytes_Check(name1.ptr()));
    case FsValue::entries:
        return std::get<DirListing>(r.read).entries(name1.ptr());
    case FsValue::path: {
        const auto size = static_cast<Py_ssize_t>(r.text.size());
        return PyUnicode_Check(name1.ptr()) ? PyUnicode_DecodeFSDefaultAndSize(r.text.data(), size)
                                            : PyBytes_FromStringAndSize(r.text.data(), size);
    }
    }
    return Py_NewRef(Py_None);
}

void FsTask::discard() noexcept {
    // A descriptor just opened and never used: its close has nothing to write back.
    if (value_ == FsValue::descriptor && result_.error == 0 && result_.value >= 0) {
        ::close(static_cast<int>(result_.value));
        result_.value = -1;
    }
}

void FsTask::abandon() noexcept {
    name1.release();
    name2.release();
}

void take_path(nb::handle path, std::string &out, nb::object &name, const char *function) {
    if (PyUnicode_Check(path.ptr())) {
        PyObject *encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (!encoded)
            throw nb::python_error();
        out.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
        Py_DECREF(encoded);
    } else if (PyBytes_Check(path.ptr())) {
        out.assign(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    } else {
        PyErr_Format(PyExc_TypeError, "%s: path should be string or bytes, not %s", function,
                     Py_TYPE(path.ptr())->tp_name);
        throw nb::python_error();
    }
    // A path is a C string to the kernel: a NUL would cut it short.
    if (out.find('\0') != std::string::npos) {
        PyErr_Format(PyExc_ValueError, "%s: embedded null character in path", function);
        throw nb::python_error();
    }
    name = nb::borrow(path);
}

void take_path_or_fd(FsTask &task, nb::handle path, const char *function) {
    if (PyLong_Check(path.ptr())) {
        task.args.fd = nb::cast<int>(path);
        task.name1 = nb::borrow(path);
    } else {
        take_path(path, task.args.path, task.name1, function);
    }
}

int take_dir_fd(nb::handle dir_fd) {
    if (dir_fd.is_none())
        return AT_FDCWD;
    return nb::cast<int>(dir_fd);
}

namespace {

// The running loop, or raises ValueError("No running event loop") as files do.
nb::object running_loop() {
    require_python_globals();
    PyObject *running = PyObject_CallNoArgs(globals.get_running_loop);
    if (!running) {
        // As a file's first operation reports it (see LoopBinding::start).
        PyObject *cause = take_pending_exception();
        PyObject *error = make_exception(globals.value_error, 0, "No running event loop");
        if (!error) {
            Py_XDECREF(cause);
            throw nb::python_error();
        }
        if (cause)
            PyException_SetCause(error, cause); // steals cause
        PyErr_SetObject(globals.value_error, error);
        Py_DECREF(error);
        throw nb::python_error();
    }
    return nb::steal(running);
}

} // namespace

nb::object answered_fs_call(std::unique_ptr<FsTask> task) {
    nb::object loop = running_loop();
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    if (!future)
        throw nb::python_error();
    std::shared_ptr<LoopContext> context;
    try {
        context = LoopContext::for_loop(loop);
    } catch (const std::runtime_error &) {
        PyErr_Clear(); // a loop velostrom cannot use: the answer goes straight to the future
    }
    if (context && context->must_yield(loop)) {
        auto op = std::make_unique<PendingOp>();
        op->future = future;
        op->task = std::move(task);
        context->deliver_later(std::move(op)); // from here the mailbox owns it
        return future;
    }
    bool exception = false;
    nb::object value = nb::steal(task->outcome(exception));
    if (!value)
        throw nb::python_error();
    settle_new_future(future, exception, value.ptr());
    return future;
}

namespace {

// Whether str paths encode to their UTF-8 (the file system encoding is UTF-8, as in a UTF-8
// locale or the UTF-8 mode): 0 not known yet, 1 yes, 2 no. Found once, by whichever thread
// first asks (racing threads find the same).
std::atomic<int> fs_encoding_utf8{0};

bool fs_encoding_is_utf8() noexcept {
    int known = fs_encoding_utf8.load(std::memory_order_relaxed);
    if (known == 0) {
        PyObject *probe = PyUnicode_FromString("\xc3\xa9\xe2\x82\xac"); // U+00E9 U+20AC
        PyObject *encoded = probe ? PyUnicode_EncodeFSDefault(probe) : nullptr;
        known = encoded && PyBytes_GET_SIZE(encoded) == 5 &&
                        std::memcmp(PyBytes_AS_STRING(encoded), "\xc3\xa9\xe2\x82\xac", 5) == 0
                    ? 1
                    : 2;
        Py_XDECREF(encoded);
        Py_XDECREF(probe);
        PyErr_Clear();
        fs_encoding_utf8.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// A done future of `loop` made directly as asyncio's create_future makes it (Future(loop=)),
// sparing its Python frame, when the loop keeps asyncio's create_future; else the loop's own.
nb::object new_done_future(nb::handle loop) {
    nb::object create = nb::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(loop.ptr())),
                                                   globals.name_create_future));
    if (!create)
        throw nb::python_error();
    if (create.ptr() != PyMethod_GET_FUNCTION(globals.base_create_future))
        return nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    static std::atomic<PyObject *> loop_name{nullptr}; // "loop", made once (kept for good)
    PyObject *name = loop_name.load(std::memory_order_acquire);
    if (!name) {
        name = PyUnicode_InternFromString("loop");
        if (!name)
            throw nb::python_error();
        PyObject *expected = nullptr;
        if (!loop_name.compare_exchange_strong(expected, name, std::memory_order_acq_rel)) {
            Py_DECREF(name);
            name = expected;
        }
    }
    nb::object kwargs = nb::steal(PyDict_New());
    if (!kwargs || PyDict_SetItem(kwargs.ptr(), name, loop.ptr()) != 0)
        throw nb::python_error();
    // With several loops alive, the ready type spares asyncio's own (as files do).
    PyObject *type = LoopContext::several_alive() ? globals.ready_future_type : globals.future_type;
    return nb::steal(PyObject_Call(type, globals.empty_tuple, kwargs.ptr()));
}

} // namespace

const char *borrowed_path_bytes(PyObject *path) noexcept {
    const char *bytes;
    Py_ssize_t size;
    if (PyBytes_Check(path)) {
        bytes = PyBytes_AS_STRING(path);
        size = PyBytes_GET_SIZE(path);
    } else if (PyUnicode_Check(path) && fs_encoding_is_utf8()) {
        bytes = PyUnicode_AsUTF8AndSize(path, &size);
        if (!bytes) {
            PyErr_Clear(); // a surrogate escape: encoded by take_path
            return nullptr;
        }
    } else {
        return nullptr;
    }
    return std::strlen(bytes) == static_cast<size_t>(size) ? bytes : nullptr;
}

nb::object stat_answered_now(const struct statx &stx) {
    nb::object loop = running_loop();
    std::shared_ptr<LoopContext> context;
    try {
        context = LoopContext::for_loop(loop);
    } catch (const std::runtime_error &) {
        PyErr_Clear();
        return nb::object();
    }
    if (!context || context->must_yield(loop))
        return nb::object();
    nb::object value = nb::steal(make_stat_result(stx));
    if (!value)
        throw nb::python_error();
    nb::object future = new_done_future(loop);
    if (!future)
        throw nb::python_error();
    settle_new_future(future, false, value.ptr());
    return future;
}

nb::object start_fs_call(std::unique_ptr<FsTask> task) {
    nb::object loop = running_loop();
    // The context this thread used last, if it is still its loop's (loop_registry.h): a
    // closed loop's is dead, and a new loop at the same address gets one of its own.
    std::shared_ptr<LoopContext> context;
    std::string refused;
    try {
        context = LoopContext::for_loop(loop);
    } catch (const std::runtime_error &e) {
        refused = e.what();
    }
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    if (!future)
        throw nb::python_error();
    if (!context) {
        PyObject *behind = PyErr_Occurred() ? take_pending_exception() : nullptr;
        PyObject *cause = make_exception(PyExc_RuntimeError, 0, refused.c_str());
        PyObject *error = cause ? make_exception(globals.value_error, 0, "No running event loop") : nullptr;
        if (!error) {
            Py_XDECREF(behind);
            Py_XDECREF(cause);
            throw nb::python_error();
        }
        if (behind)
            PyException_SetCause(cause, behind);
        PyException_SetCause(error, cause);
        settle_new_future(future, true, error);
        Py_DECREF(error);
        return future;
    }
    auto op = std::make_unique<PendingOp>();
    op->future = future;
    op->task = std::move(task);
    context->hand_task_to_pool(std::move(op)); // from here the pool owns it
    return future;
}

} // namespace velostrom
