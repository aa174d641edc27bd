// The public operations of the file behind an AsyncFile (see io_backend.h). Runs on the
// threads that call AsyncFile methods (loop threads), attached, apart from the detached waits
// it names.
#include "backend/io_backend.h"

#include "backend/open_mode.h"
#include "base/future_ops.h"
#include "base/interpreter.h"
#include "config/runtime_config.h"
#include "base/python_globals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velostrom {

namespace {

void fail_closed(nb::handle future) {
    set_future_exception(future, globals.value_error, 0, "I/O operation on closed file.");
}

// A bytes object of `n` bytes to read into. Throws (MemoryError) when it cannot be had.
nb::object new_bytes(uint64_t n) {
    PyObject *bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!bytes)
        throw nb::python_error();
    return nb::steal(bytes);
}

// What a write takes from the caller: a bytes object is immutable, so it is written from
// directly; any other buffer is copied now, since the caller may change it once write()
// returns. Raises TypeError for an object without the buffer protocol.
nb::object immutable_source(nb::handle data) {
    if (PyBytes_CheckExact(data.ptr()))
        return nb::borrow(data);
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
        throw nb::python_error();
    PyObject *copy = PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    if (!copy)
        throw nb::python_error();
    return nb::steal(copy);
}

// A read into `bytes` (a new bytes object of `n` bytes) at `offset`.
void describe_read(TransferPlan &plan, std::shared_ptr<const Descriptor> descriptor, nb::object bytes,
                   uint64_t offset, uint64_t n, bool within_file) {
    plan.kind = OpKind::read;
    plan.result = ResultKind::bytes;
    plan.descriptor = std::move(descriptor);
    plan.data = PyBytes_AS_STRING(bytes.ptr());
    plan.size = n;
    plan.offset = offset;
    plan.buffer = std::move(bytes);
    plan.within_file = within_file;
}

// A read of `n` bytes at `offset` into the view of `buf` that `plan` holds already.
void describe_readinto(TransferPlan &plan, std::shared_ptr<const Descriptor> descriptor, nb::handle buf,
                       uint64_t offset, uint64_t n, bool within_file) {
    plan.kind = OpKind::read;
    plan.result = ResultKind::count;
    plan.descriptor = std::move(descriptor);
    plan.data = static_cast<char *>(plan.view.buf);
    plan.size = n;
    plan.offset = offset;
    plan.buffer = nb::borrow(buf);
    plan.within_file = within_file;
}

// A write of `source` (a bytes object, not empty) at `offset`.
void describe_write(TransferPlan &plan, std::shared_ptr<const Descriptor> descriptor, nb::object source,
                    uint64_t offset) {
    plan.kind = OpKind::write;
    plan.result = ResultKind::count;
    plan.descriptor = std::move(descriptor);
    plan.data = PyBytes_AS_STRING(source.ptr());
    plan.size = static_cast<uint64_t>(PyBytes_GET_SIZE(source.ptr()));
    plan.offset = offset;
    plan.buffer = std::move(source);
}

} // namespace

// ---- construction -------------------------------------------------------------------------

FileBackend::FileBackend(nb::handle path, const std::string &mode)
    : transfers_(true, descriptor_, binding_, inflight_) {
    take_settings();
    const OpenMode open_mode = parse_mode(mode);
    const int fd = FileDescriptor::open_path(path, open_mode.flags);
    descriptor_.install(fd, true);
    position_.start(open_mode.append, fd);
    descriptor_.mark_open();
}

FileBackend::FileBackend(int fd, const std::string &mode, bool owns_fd)
    : transfers_(owns_fd, descriptor_, binding_, inflight_) {
    take_settings();
    const bool append = parse_adopted_mode(mode);
    descriptor_.install(fd, owns_fd);
    position_.start(append, fd);
    descriptor_.mark_open();
}

FileBackend::~FileBackend() {
    // Runs as the file object is freed, which may happen while an exception is on its way up
    // (a file held only by an expression that raised): closing delivers the results waiting
    // for it, Python calls that must neither see nor clobber that exception.
    const bool attached = attached_thread_state() != nullptr;
    PyObject *pending = attached ? take_pending_exception() : nullptr;
    if (!close_file())
        PyErr_WriteUnraisable(nullptr); // as a KeyboardInterrupt raised in a __del__ is
    if (attached)
        restore_pending_exception(pending);
}

void FileBackend::take_settings() {
    const ConfigValues settings = RuntimeConfig::instance().snapshot();
    close_timeout_ms_ = static_cast<int32_t>(settings.close_timeout_ms);
    buffer_size_ = settings.buffer_size;
}

void FileBackend::check_fork() {
    fork_.check([this] {
        // In the child, the locks may have been held by threads that do not exist here, and
        // the operations in flight were the parent's: they never end in this process. The
        // file keeps its descriptor and position, and binds to the child's loop when used.
        position_.restart_after_fork();
        binding_.forget_after_fork();
        inflight_.forget_after_fork();
        descriptor_.renew_after_fork();
    });
}

// ---- starting an operation ----------------------------------------------------------------

FileBackend::Started FileBackend::start_operation() {
    check_fork();
    return binding_.start();
}

FileBackend::Transfer FileBackend::start_transfer() {
    auto [future, bound] = start_operation();
    if (!bound)
        return {std::move(future), nullptr};
    std::shared_ptr<const Descriptor> descriptor = descriptor_.open();
    if (!descriptor)
        fail_closed(future);
    return {std::move(future), std::move(descriptor)};
}

bool FileBackend::failed(nb::handle future, const FilePosition::ReadRange &range) {
    if (range.fstat_failed)
        set_future_exception(future, globals.os_error, range.error, "fstat failed");
    else if (range.error)
        fail_io(future, range.error);
    return range.error != 0;
}

bool FileBackend::writable_view(nb::handle future, nb::handle buf, TransferPlan &plan) {
    if (PyObject_GetBuffer(buf.ptr(), &plan.view, PyBUF_WRITABLE) == 0) {
        plan.has_view = true;
        return true;
    }
    PyErr_Clear();
    set_future_exception(future, globals.value_error, 0, "readinto() requires a writable buffer");
    return false;
}

// ---- transfers ----------------------------------------------------------------------------
//
// Every public operation has the same frame on purpose: start (bind, make the future; return it
// already failed if that failed), check its arguments and take its range, describe the
// transfer once, and hand it to the pipeline (or finish at the call); then return the future.
// What differs between them is only the middle.

nb::object FileBackend::read(int64_t size) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    nb::object bytes;
    // Allocated before the range is taken: if this throws (MemoryError at the call), nothing
    // has been reserved.
    const FilePosition::ReadRange range =
        position_.take_read_range(descriptor->fd, size, [&](uint64_t n) { bytes = new_bytes(n); });
    if (failed(future, range))
        return future;
    if (range.n == 0) {
        set_future_bytes(future, "", 0);
        return future;
    }
    TransferPlan plan;
    describe_read(plan, std::move(descriptor), std::move(bytes), range.offset, range.n, true);
    transfers_.run(future, plan);
    return future;
}

nb::object FileBackend::read_at(int64_t offset, int64_t size) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    if (offset < 0) {
        fail_io(future, EINVAL);
        return future;
    }
    const uint64_t at = static_cast<uint64_t>(offset);
    uint64_t n = static_cast<uint64_t>(size);
    bool within_file = false;
    if (size < 0 || n > kInlineLimit) {
        // To the end of the file, or more than is worth allocating blind: ask for the size.
        struct stat st;
        if (::fstat(descriptor->fd, &st) != 0) {
            set_future_exception(future, globals.os_error, errno, "fstat failed");
            return future;
        }
        n = bytes_to_read(st, at, size);
        within_file = true;
    }
    if (n == 0) {
        set_future_bytes(future, "", 0);
        return future;
    }
    TransferPlan plan;
    describe_read(plan, std::move(descriptor), new_bytes(n), at, n, within_file);
    transfers_.run(future, plan);
    return future;
}

nb::object FileBackend::readinto(nb::handle buf) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    TransferPlan plan;
    if (!writable_view(future, buf, plan))
        return future;
    if (plan.view.len == 0) {
        set_future_int(future, 0);
        return future;
    }
    const FilePosition::ReadRange range =
        position_.take_read_range(descriptor->fd, plan.view.len, [](uint64_t) {});
    if (failed(future, range))
        return future;
    if (range.n == 0) {
        set_future_int(future, 0);
        return future;
    }
    describe_readinto(plan, std::move(descriptor), buf, range.offset, range.n, true);
    transfers_.run(future, plan);
    return future;
}

nb::object FileBackend::readinto_at(int64_t offset, nb::handle buf) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    TransferPlan plan;
    if (!writable_view(future, buf, plan))
        return future;
    if (offset < 0) {
        fail_io(future, EINVAL);
        return future;
    }
    if (plan.view.len == 0) {
        set_future_int(future, 0);
        return future;
    }
    describe_readinto(plan, std::move(descriptor), buf, static_cast<uint64_t>(offset),
                      static_cast<uint64_t>(plan.view.len), false);
    transfers_.run(future, plan);
    return future;
}

nb::object FileBackend::write(nb::handle data) {
    nb::object source = immutable_source(data);
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    if (PyBytes_GET_SIZE(source.ptr()) == 0) {
        set_future_int(future, 0);
        return future;
    }
    const int fd = descriptor->fd;
    TransferPlan plan;
    describe_write(plan, std::move(descriptor), std::move(source), 0);
    plan.append = position_.append_mode();
    // An append that has to wait for the one before it waits as its record, made before its
    // place is taken (see InflightCount).
    if (plan.append && descriptor_.seekable())
        plan.record = transfers_.make_op(future, plan);
    const FilePosition::WritePlace place = position_.place_write(fd, plan.size, *inflight_, plan.record);
    if (place.invalid)
        fail_io(future, EINVAL);
    else if (place.fstat_error)
        set_future_exception(future, globals.os_error, place.fstat_error, "fstat failed");
    else if (!place.placed_behind) {
        plan.offset = place.offset;
        transfers_.run(future, plan);
    }
    return future;
}

nb::object FileBackend::write_at(int64_t offset, nb::handle data) {
    nb::object source = immutable_source(data);
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    const uint64_t length = static_cast<uint64_t>(PyBytes_GET_SIZE(source.ptr()));
    if (offset < 0 || !range_valid(static_cast<uint64_t>(offset), length)) {
        fail_io(future, EINVAL);
        return future;
    }
    if (length == 0) {
        set_future_int(future, 0);
        return future;
    }
    TransferPlan plan;
    describe_write(plan, std::move(descriptor), std::move(source), static_cast<uint64_t>(offset));
    transfers_.run(future, plan);
    return future;
}

nb::object FileBackend::flush() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = descriptor_.open();
    if (!descriptor) {
        set_future_exception(future, globals.os_error, 0, "flush on closed file");
        return future;
    }
    TransferPlan plan;
    plan.kind = OpKind::flush;
    plan.result = ResultKind::none;
    plan.descriptor = std::move(descriptor);
    transfers_.run(future, plan);
    return future;
}

// ---- positioning and control --------------------------------------------------------------

nb::object FileBackend::seek(int64_t offset, int whence) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    const FilePosition::Seek sought = position_.seek(offset, whence, descriptor_);
    if (sought.bad_whence)
        set_future_exception(future, globals.value_error, 0, "Invalid whence value");
    else if (sought.fstat_error)
        set_future_exception(future, globals.os_error, sought.fstat_error, "fstat failed");
    else
        set_future_int(future, sought.position);
    return future;
}

nb::object FileBackend::tell() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    set_future_int(future, position_.tell());
    return future;
}

void FileBackend::start_at(uint64_t position) { position_.move_to(position); }

nb::object FileBackend::truncate(int64_t size) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    if (size < 0) {
        set_future_exception(future, globals.value_error, 0, "negative size not allowed");
        return future;
    }
    // A closed file's descriptor number may name another file by now: it fails with EBADF.
    std::shared_ptr<const Descriptor> descriptor = descriptor_.open();
    int rc, error;
    {
        DetachScope detached;
        do
            rc = ::ftruncate(descriptor ? descriptor->fd : -1, static_cast<off_t>(size));
        while (rc != 0 && errno == EINTR);
        error = errno;
    }
    if (rc != 0) {
        set_future_exception(future, globals.os_error, error, "truncate failed");
        return future;
    }
    position_.clamp_to(static_cast<uint64_t>(size));
    set_future_result(future, Py_None);
    return future;
}

int FileBackend::fileno() {
    check_fork();
    return descriptor_.fileno();
}

// ---- closing ------------------------------------------------------------------------------

nb::object FileBackend::close() {
    check_fork();
    if (binding_.bound()) {
        nb::object future = binding_.new_future();
        if (!close_file())
            throw nb::python_error();
        set_future_result(future, Py_None);
        return future;
    }
    nb::object loop = running_loop_or_none();
    // Unbound: no result of this file can be waiting for a loop.
    if (!loop) {
        (void)close_file();
        return nb::none();
    }
    nb::object future = nb::steal(PyObject_CallMethodNoArgs(loop.ptr(), globals.name_create_future));
    if (!future) {
        nb::python_error error; // keep it while closing, then raise it
        (void)close_file();
        throw error;
    }
    set_future_result(future, Py_None);
    (void)close_file();
    return future;
}

void FileBackend::close_impl() {
    if (!close_file())
        throw nb::python_error();
}

bool FileBackend::close_file() {
    check_fork();
    if (!descriptor_.begin_close())
        return true; // only the first caller waits and closes
    const bool delivered = inflight_.wait_at_close(binding_.bound_context(), close_timeout_ms_);
    descriptor_.release();
    return delivered;
}

} // namespace velostrom
