// The shared part of both backends (see io_backend.h). Runs on the threads that call AsyncFile
// methods (loop threads), attached.
#include "backend/io_backend.h"

#include "backend/open_mode.h"
#include "bridge/future_ops.h"
#include "bridge/interpreter.h"
#include "bridge/loop_dispatcher.h"
#include "config/runtime_config.h"
#include "module/python_globals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velostrom {

namespace {

// Bytes a read may take at `position`: none at or past the end of the file (also for
// positions beyond 2^63, which a signed difference would turn into a huge count), else the
// rest of the file, or `wanted` when it is not negative and smaller.
uint64_t bytes_to_read(const struct stat &st, uint64_t position, int64_t wanted) {
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (position >= size)
        return 0;
    const uint64_t remaining = size - position;
    return wanted < 0 ? remaining : std::min(static_cast<uint64_t>(wanted), remaining);
}

void fail_closed(nb::handle future) {
    set_future_exception(future, globals.value_error, 0, "I/O operation on closed file.");
}

// A Py_buffer owned by this scope unless handed on.
struct OwnedView {
    Py_buffer view{};
    bool held = false;
    ~OwnedView() {
        if (held)
            PyBuffer_Release(&view);
    }
};

} // namespace

// ---- loop binding -------------------------------------------------------------------------

LoopCache::Entry LoopCache::lookup(nb::handle loop) {
    ScopedLock guard(mutex_);
    if (!last_.loop.is(loop)) {
        nb::object create_future = nb::steal(PyObject_GetAttr(loop.ptr(), globals.name_create_future));
        if (!create_future)
            throw nb::python_error();
        LoopDispatcher *dispatcher = LoopDispatcher::for_loop(loop);
        last_ = Entry{nb::borrow(loop), std::move(create_future), dispatcher};
    }
    return last_;
}

void IOBackendBase::bind_loop() {
    if (bound_.load(std::memory_order_acquire))
        return;
    nb::object loop = running_loop_or_none();
    if (!loop)
        throw std::runtime_error("No running event loop");
    {
        ScopedLock guard(bind_mutex_);
        if (bound_.load(std::memory_order_relaxed))
            return; // another thread bound it meanwhile
        LoopCache::Entry entry = loop_cache().lookup(loop);
        loop_ = std::move(loop);
        create_future_ = std::move(entry.create_future);
        dispatcher_ = entry.dispatcher;
        bind_tail();
        // Pairs with the acquire load above: a thread that sees bound_ sees the fields.
        bound_.store(true, std::memory_order_release);
    }
    after_bind();
}

IOBackendBase::Started IOBackendBase::start_operation() {
    try {
        bind_loop();
    } catch (const std::runtime_error &) {
        return {make_failed_future(nb::handle(), globals.value_error, "No running event loop", 0),
                false};
    }
    nb::object future = nb::steal(PyObject_CallNoArgs(create_future_.ptr()));
    if (!future)
        throw nb::python_error();
    return {std::move(future), true};
}

// ---- construction -------------------------------------------------------------------------

IOBackendBase::IOBackendBase() {
    const RuntimeConfig &config = RuntimeConfig::instance();
    buffer_size_ = config.get(&ConfigValues::buffer_size);
    close_timeout_ms_ = static_cast<int32_t>(config.get(&ConfigValues::close_timeout_ms));
}

IOBackendBase::~IOBackendBase() { close_file(); }

void IOBackendBase::install_descriptor(int fd, bool owned) {
    owns_fd_ = owned;
    std::shared_ptr<const Descriptor> descriptor;
    try {
        descriptor = std::make_shared<const Descriptor>(fd, owned);
    } catch (...) {
        if (owned && fd >= 0)
            ::close(fd);
        throw;
    }
    descriptor_.store(std::move(descriptor));
    fd_.store(fd);
}

void IOBackendBase::open_path(const std::string &path, const std::string &mode,
                              int (*first_attempt)(const char *, int)) {
    const OpenMode open_mode = parse_mode(mode);
    // The kernel takes the path up to its first NUL: refuse it rather than open another file.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte");
    append_mode_ = open_mode.append;

    int fd = -1, error = 0;
    {
        DetachScope detached; // opening may block (slow or remote file systems)
        if (first_attempt)
            fd = first_attempt(path.c_str(), open_mode.flags);
        if (fd < 0) {
            fd = ::open(path.c_str(), open_mode.flags, 0644);
            error = errno;
        }
    }
    if (fd < 0)
        raise_os_error(error, "Failed to open file", path.c_str());
    install_descriptor(fd, true);

    struct stat st;
    if (append_mode_ && ::fstat(fd, &st) == 0)
        position_ = static_cast<uint64_t>(st.st_size);
    is_open_.store(true);
}

void IOBackendBase::adopt(int fd, const std::string &mode, bool owns_fd) {
    append_mode_ = parse_adopted_mode(mode);
    install_descriptor(fd, owns_fd);
    struct stat st;
    if (append_mode_ && ::fstat(fd, &st) == 0)
        position_ = static_cast<uint64_t>(st.st_size);
    is_open_.store(true);
}

// ---- transfers ----------------------------------------------------------------------------

std::shared_ptr<const Descriptor> IOBackendBase::open_descriptor() const {
    if (!is_open_.load())
        return nullptr;
    std::shared_ptr<const Descriptor> descriptor = descriptor_.load();
    if (!descriptor || descriptor->fd < 0)
        return nullptr;
    return descriptor;
}

std::unique_ptr<PendingOp> IOBackendBase::create_op(nb::handle future, OpKind kind,
                                                    std::shared_ptr<const Descriptor> descriptor) {
    auto op = std::make_unique<PendingOp>();
    op->descriptor = std::move(descriptor);
    op->inflight = inflight_;
    op->dispatcher = dispatcher_;
    op->future = nb::borrow(future);
    // A failed lookup leaves the method empty; the completion then just drops its value.
    op->set_result = nb::steal(PyObject_GetAttr(future.ptr(), globals.name_set_result));
    op->set_exception = nb::steal(PyObject_GetAttr(future.ptr(), globals.name_set_exception));
    if (PyErr_Occurred())
        PyErr_Clear();
    op->kind = kind;
    return op;
}

nb::object IOBackendBase::read(int64_t size) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        fail_closed(future);
        return future;
    }
    std::unique_ptr<PendingOp> op = create_op(future, OpKind::read, descriptor);
    int error = 0;
    {
        ScopedLock guard(position_mutex_);
        struct stat st;
        if (::fstat(descriptor->fd, &st) != 0) {
            error = errno;
        } else if (uint64_t n = bytes_to_read(st, position_, size); n > 0) {
            // Allocated before the range is taken: if this throws (MemoryError at the call),
            // nothing has been reserved.
            op->area = DataArea(n, buffer_size_);
            op->size = n;
            op->offset = position_;
            position_ += n;
        }
    }
    if (error) {
        set_future_exception(future, globals.os_error, error, "fstat failed");
    } else if (op->size == 0) {
        set_future_bytes(future, "", 0);
    } else {
        hand_over(std::move(op));
    }
    return future;
}

nb::object IOBackendBase::write(const Py_buffer &view) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        fail_closed(future);
        return future;
    }
    const uint64_t length = static_cast<uint64_t>(view.len);
    if (length == 0) {
        set_future_int(future, 0);
        return future;
    }
    // The caller's view is valid only during this call: copy it now, before the range is taken.
    std::unique_ptr<PendingOp> op = create_op(future, OpKind::write, descriptor);
    op->area = DataArea(length, buffer_size_);
    std::memcpy(op->area.data(), view.buf, length);
    op->size = length;

    int error = 0;
    {
        ScopedLock guard(position_mutex_);
        uint64_t offset = position_;
        struct stat st;
        if (append_mode_) {
            if (::fstat(descriptor->fd, &st) != 0)
                error = errno;
            // Appends still in flight are not in the size yet; never go below position_, or a
            // descriptor without O_APPEND would let this write land on an earlier one.
            else
                offset = std::max(static_cast<uint64_t>(st.st_size), position_);
        }
        if (!error) {
            op->offset = offset;
            position_ = offset + length;
        }
    }
    if (error)
        set_future_exception(future, globals.os_error, error, "fstat failed");
    else
        hand_over(std::move(op));
    return future;
}

nb::object IOBackendBase::readinto(nb::handle buf) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        fail_closed(future);
        return future;
    }
    OwnedView owned;
    if (PyObject_GetBuffer(buf.ptr(), &owned.view, PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        set_future_exception(future, globals.value_error, 0, "readinto() requires a writable buffer");
        return future;
    }
    owned.held = true;
    if (owned.view.len == 0) {
        set_future_int(future, 0);
        return future;
    }
    std::unique_ptr<PendingOp> op = create_op(future, OpKind::read, descriptor);
    op->owner = nb::borrow(buf);
    op->view = owned.view; // the op now releases the view
    op->has_view = true;
    owned.held = false;

    int error = 0;
    {
        ScopedLock guard(position_mutex_);
        struct stat st;
        if (::fstat(descriptor->fd, &st) != 0) {
            error = errno;
        } else if (uint64_t n = bytes_to_read(st, position_, op->view.len); n > 0) {
            op->size = n;
            op->offset = position_;
            position_ += n;
        }
    }
    if (error) {
        op.reset();
        set_future_exception(future, globals.os_error, error, "fstat failed");
    } else if (op->size == 0) {
        op.reset();
        set_future_int(future, 0);
    } else {
        hand_over(std::move(op));
    }
    return future;
}

// ---- positioning and control --------------------------------------------------------------

nb::object IOBackendBase::seek(int64_t offset, int whence) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    int error = 0;
    bool bad_whence = false;
    uint64_t position = 0;
    {
        ScopedLock guard(position_mutex_);
        struct stat st;
        switch (whence) {
        case SEEK_SET:
            position_ = static_cast<uint64_t>(offset);
            break;
        case SEEK_CUR:
            position_ += static_cast<uint64_t>(offset); // modulo 2^64, no range check
            break;
        case SEEK_END: {
            std::shared_ptr<const Descriptor> descriptor = descriptor_.load();
            if (::fstat(descriptor ? descriptor->fd : -1, &st) != 0)
                error = errno;
            else
                position_ = static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(offset);
            break;
        }
        default:
            bad_whence = true;
        }
        position = position_;
    }
    if (bad_whence)
        set_future_exception(future, globals.value_error, 0, "Invalid whence value");
    else if (error)
        set_future_exception(future, globals.os_error, error, "fstat failed");
    else
        set_future_int(future, position);
    return future;
}

nb::object IOBackendBase::tell() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    uint64_t position;
    {
        ScopedLock guard(position_mutex_);
        position = position_;
    }
    set_future_int(future, position);
    return future;
}

nb::object IOBackendBase::truncate(int64_t size) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    if (size < 0) {
        set_future_exception(future, globals.value_error, 0, "negative size not allowed");
        return future;
    }
    std::shared_ptr<const Descriptor> descriptor = descriptor_.load();
    int rc, error;
    {
        DetachScope detached;
        rc = ::ftruncate(descriptor ? descriptor->fd : -1, static_cast<off_t>(size));
        error = errno;
    }
    if (rc != 0) {
        set_future_exception(future, globals.os_error, error, "truncate failed");
        return future;
    }
    {
        ScopedLock guard(position_mutex_);
        if (position_ > static_cast<uint64_t>(size))
            position_ = static_cast<uint64_t>(size);
    }
    set_future_result(future, Py_None);
    return future;
}

int IOBackendBase::fileno() const { return fd_.load(); }

// ---- closing ------------------------------------------------------------------------------

nb::object IOBackendBase::close() {
    if (bound_.load(std::memory_order_acquire)) {
        nb::object future = nb::steal(PyObject_CallNoArgs(create_future_.ptr()));
        if (!future)
            throw nb::python_error();
        _close_impl();
        set_future_result(future, Py_None);
        return future;
    }
    nb::object loop = running_loop_or_none();
    if (!loop) {
        _close_impl();
        return nb::none();
    }
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    if (!future) {
        nb::python_error error; // keep it while closing, then raise it
        _close_impl();
        throw error;
    }
    set_future_result(future, Py_None);
    _close_impl();
    return future;
}

void IOBackendBase::_close_impl() { close_file(); }

void IOBackendBase::close_file() {
    bool expected = true;
    if (!is_open_.compare_exchange_strong(expected, false))
        return; // only the first caller waits and closes
    wait_for_inflight();
    release_io_resources();
    if (owns_fd_) {
        fd_.store(-1);
        // The descriptor closes now, or, if an operation that outlived the wait still holds
        // it, when that operation lets go.
        descriptor_.store(nullptr);
    }
}

void IOBackendBase::wait_for_inflight() {
    if (close_timeout_ms_ <= 0)
        return;
    DetachScope detached; // completions may need to attach to finish
    int64_t delay_ms = 1, waited_ms = 0;
    for (;;) {
        if (inflight_->count.load(std::memory_order_seq_cst) <= 0)
            return;
        struct timespec remaining = {0, static_cast<long>(delay_ms) * 1000000L};
        while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
        waited_ms += delay_ms;
        delay_ms = std::min<int64_t>(delay_ms * 2, 32);
        if (waited_ms >= close_timeout_ms_)
            return;
    }
}

} // namespace velostrom
