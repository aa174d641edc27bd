// The file behind an AsyncFile (see io_backend.h). Runs on the threads that call AsyncFile
// methods (loop threads), attached, apart from the detached waits it names.
#include "backend/io_backend.h"

#include "backend/open_mode.h"
#include "bridge/future_ops.h"
#include "bridge/interpreter.h"
#include "bridge/loop_context.h"
#include "bridge/ready_future.h"
#include "config/runtime_config.h"
#include "module/python_globals.h"
#include "uring_backend/uring_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>

namespace velostrom {

namespace {

// The largest offset the kernel takes (off_t). A transfer that would start or end beyond it
// fails with EINVAL, as pwrite does, touching nothing: io_uring would read an offset of -1 as
// "the descriptor's own position" and write at the start of the file instead.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Bytes a read may take at `position`: none at or past the end of the file, else the rest of
// the file, or `wanted` when it is not negative and smaller.
uint64_t bytes_to_read(const struct stat &st, uint64_t position, int64_t wanted) {
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (position >= size)
        return 0;
    const uint64_t remaining = size - position;
    return wanted < 0 ? remaining : std::min(static_cast<uint64_t>(wanted), remaining);
}

bool range_valid(uint64_t offset, uint64_t length) {
    return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

// cachestat(2) (Linux 6.5): how many pages of a range are in the page cache, found without
// reading anything. The system headers may predate it.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
struct CachestatRange {
    uint64_t offset, length;
};
struct Cachestat {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
std::atomic<bool> cachestat_missing{false};

// Whether all of [offset, offset + n) is in the page cache: 1 yes, 0 no, -1 cannot tell (a
// kernel without cachestat, or a file it does not cover).
int range_cached(int fd, uint64_t offset, uint64_t n) {
    if (n == 0 || cachestat_missing.load(std::memory_order_relaxed))
        return -1;
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    CachestatRange range{offset, n};
    Cachestat stat{};
    if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) {
        if (errno == ENOSYS)
            cachestat_missing.store(true, std::memory_order_relaxed);
        return -1;
    }
    const uint64_t pages = (offset + n - 1) / page - offset / page + 1;
    return stat.cached >= pages ? 1 : 0;
}

void fail_closed(nb::handle future) {
    set_future_exception(future, globals.value_error, 0, "I/O operation on closed file.");
}

// The future fails as the transfer itself would have: (errno, "I/O operation failed").
void fail_io(nb::handle future, int error) {
    set_future_exception(future, exception_type_for_errno(error), error, "I/O operation failed");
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

// A Py_buffer owned by this scope unless handed on.
struct OwnedView {
    Py_buffer view{};
    bool held = false;
    ~OwnedView() {
        if (held)
            PyBuffer_Release(&view);
    }
};

// Opens `path` with open(2), detached (an open may wait on a slow file system). A signal
// interrupting it runs the Python handlers, as the built-in open() does, and the open is
// tried again unless a handler raised. Returns the descriptor or throws.
int open_descriptor_of(const char *path, int flags, nb::handle filename) {
    for (;;) {
        int fd, error;
        {
            DetachScope detached;
            fd = ::open(path, flags, 0644);
            error = errno;
        }
        if (fd >= 0)
            return fd;
        if (error != EINTR)
            raise_os_error(error, "Failed to open file", filename);
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
    }
}

} // namespace

// ---- construction -------------------------------------------------------------------------

FileBackend::FileBackend(nb::handle path, const std::string &mode) {
    take_settings();
    epoch_.store(fork_epoch(), std::memory_order_relaxed);
    const OpenMode open_mode = parse_mode(mode);
    // str (encoded as the file system wants it), bytes or os.PathLike, as the built-in open()
    // takes them, with its errors: TypeError, UnicodeEncodeError, "embedded null byte".
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object holder = nb::steal(encoded);
    nb::object filename = nb::steal(PyOS_FSPath(path.ptr()));
    if (!filename)
        throw nb::python_error();
    append_mode_ = open_mode.append;
    const int fd = open_descriptor_of(PyBytes_AS_STRING(encoded), open_mode.flags, filename);
    install_descriptor(fd, true);
    struct stat st;
    if (append_mode_ && ::fstat(fd, &st) == 0)
        position_ = static_cast<uint64_t>(st.st_size);
    is_open_.store(true);
}

FileBackend::FileBackend(int fd, const std::string &mode, bool owns_fd) {
    take_settings();
    epoch_.store(fork_epoch(), std::memory_order_relaxed);
    append_mode_ = parse_adopted_mode(mode);
    install_descriptor(fd, owns_fd);
    struct stat st;
    if (append_mode_ && ::fstat(fd, &st) == 0)
        position_ = static_cast<uint64_t>(st.st_size);
    is_open_.store(true);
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

void FileBackend::install_descriptor(int fd, bool owned) {
    owns_fd_ = owned;
    for (std::atomic<uint64_t> &end : recent_ends_)
        end.store(UINT64_MAX, std::memory_order_relaxed);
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
    seekable_ = !(::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE);
}

std::shared_ptr<const Descriptor> FileBackend::open_descriptor() const {
    if (!is_open_.load())
        return nullptr;
    std::shared_ptr<const Descriptor> descriptor = descriptor_.load();
    if (!descriptor || descriptor->fd < 0)
        return nullptr;
    return descriptor;
}

// ---- fork ---------------------------------------------------------------------------------

void FileBackend::check_fork() {
    const uint64_t epoch = fork_epoch();
    if (epoch_.load(std::memory_order_acquire) != epoch)
        refresh_after_fork(epoch);
}

void FileBackend::refresh_after_fork(uint64_t epoch) {
    bool expected = false;
    if (!refreshing_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        // Another thread of the child is at it: its work takes microseconds.
        while (epoch_.load(std::memory_order_acquire) != epoch)
            std::this_thread::yield();
        return;
    }
    if (epoch_.load(std::memory_order_relaxed) != epoch) {
        // In the child, the locks may have been held by threads that do not exist here, and
        // the operations in flight were the parent's: they never end in this process. The
        // file keeps its descriptor and position, and binds to the child's loop when used.
        new (&position_mutex_) std::mutex();
        new (&bind_mutex_) std::mutex();
        new std::shared_ptr<InflightCount>(std::move(inflight_)); // its lock may be held
        inflight_ = std::make_shared<InflightCount>();
        // The parent's operations hold the descriptor too, and are never released here: the
        // child's close would never close it. The child gets a record of its own for the same
        // number; the old one is left behind, never to close it.
        if (std::shared_ptr<const Descriptor> old = descriptor_.load(); old && old->owned) {
            descriptor_.store(std::make_shared<const Descriptor>(old->fd, true));
            new std::shared_ptr<const Descriptor>(std::move(old));
        }
        bound_.store(false, std::memory_order_relaxed);
        context_.reset();
    }
    epoch_.store(epoch, std::memory_order_release);
    refreshing_.store(false, std::memory_order_release);
}

// ---- loop binding -------------------------------------------------------------------------

void FileBackend::bind_loop() {
    if (bound_.load(std::memory_order_acquire))
        return;
    nb::object loop = running_loop_or_none();
    if (!loop)
        throw std::runtime_error("No running event loop");
    ScopedLock guard(bind_mutex_);
    if (bound_.load(std::memory_order_relaxed))
        return; // another thread bound it meanwhile
    std::shared_ptr<LoopContext> context = LoopContext::for_loop(loop);
    nb::object create_future = nb::steal(PyObject_GetAttr(loop.ptr(), globals.name_create_future));
    if (!create_future)
        throw nb::python_error();
    // asyncio's own create_future is Future(loop=loop): made directly, it costs half as much,
    // and with the keywords kept in a dict of their own (the future type takes no vectorcall:
    // keyword names would be turned into a new dict per call).
    nb::object future_kwargs;
    if (PyMethod_Check(create_future.ptr()) &&
        PyMethod_GET_FUNCTION(create_future.ptr()) == globals.base_create_future) {
        nb::dict kwargs;
        kwargs["loop"] = loop;
        future_kwargs = std::move(kwargs);
    }
    loop_ = std::move(loop);
    create_future_ = std::move(create_future);
    future_kwargs_ = std::move(future_kwargs);
    context_ = std::move(context);
    // Pairs with the acquire load above: a thread that sees bound_ sees the fields.
    bound_.store(true, std::memory_order_release);
}

FileBackend::Started FileBackend::start_operation() {
    check_fork();
    try {
        bind_loop();
    } catch (const std::runtime_error &) {
        return {make_failed_future(nb::handle(), globals.value_error, "No running event loop", 0),
                false};
    }
    // While results are held back, a transfer's will be too: its future is made pending at
    // once rather than made ready and then replaced (see make_op).
    nb::object future = new_future(context_->holding_back());
    return {std::move(future), true};
}

nb::object FileBackend::new_future(bool pending) {
    PyObject *made;
    if (future_kwargs_) {
        // With a single loop there is nothing to contend with, and asyncio's own future costs
        // a little less to make and await.
        const bool ready = !pending && LoopContext::several_alive();
        made = PyObject_Call(ready ? globals.ready_future_type : globals.future_type,
                             globals.empty_tuple, future_kwargs_.ptr());
    } else {
        made = PyObject_CallNoArgs(create_future_.ptr());
    }
    if (!made)
        throw nb::python_error();
    return nb::steal(made);
}

// ---- transfers ----------------------------------------------------------------------------

PendingOpPtr FileBackend::make_op(nb::object &future, OpKind kind,
                                  std::shared_ptr<const Descriptor> descriptor) {
    // Completed later, on this loop's thread: asyncio's own future, which its tasks wait on
    // by their fast path. The ready one made at the call is dropped unseen; should the new
    // one fail to be made, it stays (it can be waited on too, only more slowly).
    if (is_ready_future(future.ptr())) {
        try {
            future = new_future(true);
        } catch (const nb::python_error &) {
        }
    }
    auto op = std::make_unique<PendingOp>();
    op->descriptor = std::move(descriptor);
    op->inflight = inflight_;
    op->future = nb::borrow(future);
    op->kind = kind;
    return op;
}

void FileBackend::hand_over(PendingOpPtr op, Route route) {
    context_->hand_over(std::move(op), route);
}

void FileBackend::transfer_in(nb::object &future, std::shared_ptr<const Descriptor> descriptor,
                              char *data, uint64_t offset, uint64_t n, bool within_file,
                              ResultKind result, nb::object buffer, Py_buffer *view) {
    if (!seekable_) {
        // A pipe or socket has no offsets: refused as pread refuses it, on both paths (a ring
        // would read the stream instead).
        if (view)
            PyBuffer_Release(view);
        fail_io(future, ESPIPE);
        return;
    }
    uint64_t done = 0;
    bool cold = false, finished = false;
    bool guessed = false; // tried on a cold file without the kernel's word that it is cached
    bool noted = false;   // note_cold_read has seen this read
    // A loop that is gone gets nothing at once: its operations behave as they always have
    // for a closed loop (see LoopContext).
    if (n <= kInlineLimit && context_->alive() && read_cold_.load(std::memory_order_relaxed)) {
        // A file whose try missed the page cache is being read cold, and a try that misses
        // costs more than it saves: it starts the file's readahead on this thread, block I/O
        // and all. So the kernel (cachestat) is asked first, and only a range it holds is
        // tried; the rest goes to the ring untried. A long run of cached ranges makes the file
        // warm again (tried without asking). Where the kernel cannot say, one read in
        // kTryColdEvery is tried, and a hit makes the file warm.
        // Sending the cached ranges to the ring as well would make a file that loses the odd
        // page to eviction pay a ring trip for each of the next reads, and wake the polling
        // kernel thread for them (see LoopContext::miss_share_).
        note_cold_read(descriptor->fd, offset, n);
        noted = true;
        const int cached = range_cached(descriptor->fd, offset, n);
        if (cached > 0) {
            if (cached_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kWarmAfterCached)
                read_cold_.store(false, std::memory_order_relaxed);
        } else if (cached == 0) {
            cached_in_a_row_.store(0, std::memory_order_relaxed);
            cold = true;
        } else {
            cold = skipped_tries_.fetch_add(1, std::memory_order_relaxed) % kTryColdEvery != 0;
            guessed = !cold;
        }
    }
    if (n <= kInlineLimit && !cold && context_->alive()) {
        iovec iov{data, n};
        const ssize_t got = ::preadv2(descriptor->fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (got < 0 && errno == EAGAIN) {
            // One miss is enough: a file partly in the page cache would otherwise stay warm
            // on its hits while every miss between them started readahead here.
            cold = true;
            cached_in_a_row_.store(0, std::memory_order_relaxed);
            read_cold_.store(true, std::memory_order_relaxed);
            if (!noted)
                note_cold_read(descriptor->fd, offset, n);
        }
        if (got >= 0) {
            if (got > 0 && guessed)
                read_cold_.store(false, std::memory_order_relaxed);
            done = static_cast<uint64_t>(got);
            // Short: the end of the file, or only the start of the range is in the page cache.
            bool complete = done == n || got == 0;
            if (complete)
                context_->note_cache_lookup(true);
            if (!complete && !within_file) {
                struct stat st;
                complete = ::fstat(descriptor->fd, &st) == 0 &&
                           offset + done >= static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
            }
            if (complete && !context_->must_yield(loop_)) {
                if (view)
                    PyBuffer_Release(view);
                if (result == ResultKind::count) {
                    set_future_int(future, done);
                } else {
                    PyObject *bytes = buffer.release().ptr();
                    if (done < n && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(done)) != 0) {
                        // The future exists: it fails with the error (MemoryError).
                        nb::object error = nb::steal(take_pending_exception());
                        settle_new_future(future, true, error.ptr());
                        return;
                    }
                    set_future_result(future, nb::steal(bytes));
                }
                return;
            }
            finished = complete; // but the loop should run first: delivered at its next turn
        }
        // EAGAIN (not in the page cache) or any other refusal: the full path does it, and
        // reports a real error itself.
    }
    // A transfer too large to try is never cold, but a sequential run of them must still
    // give the kernel its readahead back.
    if (n > kInlineLimit && advised_random_.load(std::memory_order_relaxed))
        note_cold_read(descriptor->fd, offset, n);
    PendingOpPtr op = make_op(future, OpKind::read, std::move(descriptor));
    op->data = data;
    op->size = n;
    op->offset = offset;
    op->done = done;
    op->result = result;
    op->buffer = std::move(buffer);
    if (view) {
        op->view = *view; // the op now releases the view
        op->has_view = true;
    }
    if (finished)
        context_->deliver_later(std::move(op));
    else
        hand_over(std::move(op), n - done > kInlineLimit ? Route::pool : Route::polled);
}

void FileBackend::note_cold_read(int fd, uint64_t offset, uint64_t n) noexcept {
    // Reading a file that is partly in the page cache at random, the kernel's readahead finds
    // cached pages before a missing one and guesses a run, reading pages beyond it too, and
    // marks the last so that the read that reaches it starts more. A try on this thread that
    // hits a marked page starts that readahead here, RWF_NOWAIT or not, and waits for the
    // block layer when its queue is full (measured: 1-4 ms on the loop thread, 16 reads in
    // flight). Told the reads are random (POSIX_FADV_RANDOM), the kernel reads what is asked
    // and marks nothing; told otherwise (POSIX_FADV_NORMAL, the default) when reads follow on
    // from earlier ones again, since sequential reading needs its readahead. Races between
    // threads only nudge the counts. A descriptor the file does not own is left alone: its
    // readahead is its owner's.
    if (!owns_fd_)
        return;
    bool follows = false;
    for (const std::atomic<uint64_t> &end : recent_ends_) {
        if (end.load(std::memory_order_relaxed) == offset) {
            follows = true;
            break;
        }
    }
    const uint32_t slot = next_recent_.fetch_add(1, std::memory_order_relaxed) % kRecentReads;
    recent_ends_[slot].store(offset + n, std::memory_order_relaxed);
    if (follows) {
        random_in_a_row_.store(0, std::memory_order_relaxed);
        // One read that follows on may be a random one that happened to (one in 2,048 at
        // random in a 256 MiB file); two in a row are a sequential reader.
        if (following_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= 2 &&
            advised_random_.load(std::memory_order_relaxed) &&
            advised_random_.exchange(false, std::memory_order_relaxed))
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
        return;
    }
    following_in_a_row_.store(0, std::memory_order_relaxed);
    if (random_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kRandomReads &&
        !advised_random_.load(std::memory_order_relaxed) &&
        !advised_random_.exchange(true, std::memory_order_relaxed))
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

void FileBackend::transfer_out(nb::object &future, std::shared_ptr<const Descriptor> descriptor,
                               nb::object source, uint64_t offset, bool append) {
    if (!seekable_) {
        if (append)
            finish_append(*inflight_);
        fail_io(future, ESPIPE); // as pwrite refuses it: see transfer_in
        return;
    }
    char *data = PyBytes_AS_STRING(source.ptr());
    const uint64_t n = static_cast<uint64_t>(PyBytes_GET_SIZE(source.ptr()));
    uint64_t done = 0;
    if (n <= kInlineLimit && nowait_writes_.load(std::memory_order_relaxed) && context_->alive()) {
        iovec iov{data, n};
        const ssize_t put = ::pwritev2(descriptor->fd, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (put > 0) {
            done = static_cast<uint64_t>(put);
            if (done == n) {
                if (append)
                    finish_append(*inflight_);
                if (!context_->must_yield(loop_)) {
                    set_future_int(future, n);
                    return;
                }
                // The loop should run first: the result is delivered at its next turn.
                PendingOpPtr op = make_op(future, OpKind::write, nullptr);
                op->size = op->done = n;
                op->result = ResultKind::count;
                context_->deliver_later(std::move(op));
                return;
            }
        } else if (put < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
            // This file system takes no non-blocking writes (ext4's buffered files, for one):
            // do not ask again.
            nowait_writes_.store(false, std::memory_order_relaxed);
        }
    }
    PendingOpPtr op = make_op(future, OpKind::write, std::move(descriptor));
    op->data = data;
    op->size = n;
    op->offset = offset;
    op->done = done;
    op->result = ResultKind::count;
    op->buffer = std::move(source);
    op->append = append;
    inflight_->begin_write(*op); // a flush issued after this write waits for it
    // A write the file system cannot take without blocking (ext4's buffered files) would go
    // from the ring to its kernel workers, which run the writes to one file one after the
    // other and, woken at normal priority, push the loop thread off its CPU. The pool's batch
    // threads do neither: measured, 4 KiB writes at 16 in flight run 1.4 times as fast there,
    // 1 MiB writes 1.1 times, with less lateness on the loop.
    hand_over(std::move(op), n - done > kInlineLimit || !nowait_writes_.load(std::memory_order_relaxed)
                                 ? Route::pool
                                 : Route::batched);
}

FileBackend::Transfer FileBackend::start_transfer() {
    auto [future, bound] = start_operation();
    if (!bound)
        return {std::move(future), nullptr};
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor)
        fail_closed(future);
    return {std::move(future), std::move(descriptor)};
}

template <class BeforeTaking>
FileBackend::ReadRange FileBackend::take_read_range(int fd, int64_t wanted, BeforeTaking &&before_taking) {
    ReadRange range;
    ScopedLock guard(position_mutex_);
    struct stat st;
    if (position_ > kMaxOffset) {
        range.error = EINVAL;
    } else if (::fstat(fd, &st) != 0) {
        range.error = errno;
        range.fstat_failed = true;
    } else if ((range.n = bytes_to_read(st, position_, wanted)) > 0) {
        before_taking(range.n); // may throw: then nothing is taken
        range.offset = position_;
        position_ += range.n;
    }
    return range;
}

bool FileBackend::failed(nb::handle future, const ReadRange &range) {
    if (range.fstat_failed)
        set_future_exception(future, globals.os_error, range.error, "fstat failed");
    else if (range.error)
        fail_io(future, range.error);
    return range.error != 0;
}

bool FileBackend::writable_view(nb::handle future, nb::handle buf, Py_buffer &view) {
    if (PyObject_GetBuffer(buf.ptr(), &view, PyBUF_WRITABLE) == 0)
        return true;
    PyErr_Clear();
    set_future_exception(future, globals.value_error, 0, "readinto() requires a writable buffer");
    return false;
}

nb::object FileBackend::read(int64_t size) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    nb::object bytes;
    // Allocated before the range is taken: if this throws (MemoryError at the call), nothing
    // has been reserved.
    const ReadRange range = take_read_range(descriptor->fd, size, [&](uint64_t n) { bytes = new_bytes(n); });
    if (failed(future, range))
        return future;
    if (range.n == 0) {
        set_future_bytes(future, "", 0);
        return future;
    }
    char *data = PyBytes_AS_STRING(bytes.ptr()); // before `bytes` is moved on
    transfer_in(future, std::move(descriptor), data, range.offset, range.n, true, ResultKind::bytes,
                std::move(bytes), nullptr);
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
    nb::object bytes = new_bytes(n);
    char *data = PyBytes_AS_STRING(bytes.ptr()); // before `bytes` is moved on
    transfer_in(future, std::move(descriptor), data, at, n, within_file, ResultKind::bytes,
                std::move(bytes), nullptr);
    return future;
}

nb::object FileBackend::readinto(nb::handle buf) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    OwnedView owned;
    if (!(owned.held = writable_view(future, buf, owned.view)))
        return future;
    if (owned.view.len == 0) {
        set_future_int(future, 0);
        return future;
    }
    const ReadRange range = take_read_range(descriptor->fd, owned.view.len, [](uint64_t) {});
    if (failed(future, range))
        return future;
    if (range.n == 0) {
        set_future_int(future, 0);
        return future;
    }
    owned.held = false; // transfer_in releases or hands on the view
    transfer_in(future, std::move(descriptor), static_cast<char *>(owned.view.buf), range.offset,
                range.n, true, ResultKind::count, nb::borrow(buf), &owned.view);
    return future;
}

nb::object FileBackend::readinto_at(int64_t offset, nb::handle buf) {
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    OwnedView owned;
    if (!(owned.held = writable_view(future, buf, owned.view)))
        return future;
    if (offset < 0) {
        fail_io(future, EINVAL);
        return future;
    }
    if (owned.view.len == 0) {
        set_future_int(future, 0);
        return future;
    }
    owned.held = false; // transfer_in releases or hands on the view
    transfer_in(future, std::move(descriptor), static_cast<char *>(owned.view.buf),
                static_cast<uint64_t>(offset), static_cast<uint64_t>(owned.view.len), false,
                ResultKind::count, nb::borrow(buf), &owned.view);
    return future;
}

nb::object FileBackend::write(nb::handle data) {
    nb::object source = immutable_source(data);
    auto [future, descriptor] = start_transfer();
    if (!descriptor)
        return future;
    const uint64_t length = static_cast<uint64_t>(PyBytes_GET_SIZE(source.ptr()));
    if (length == 0) {
        set_future_int(future, 0);
        return future;
    }
    // An append that has to wait for the one before it waits as this record, made before its
    // place is taken (see InflightCount).
    PendingOpPtr waiting;
    if (append_mode_ && seekable_) {
        waiting = make_op(future, OpKind::write, descriptor);
        waiting->data = PyBytes_AS_STRING(source.ptr());
        waiting->size = length;
        waiting->result = ResultKind::count;
        waiting->buffer = source;
        waiting->append = true;
        waiting->context = context_;
    }
    int error = 0;
    bool invalid = false, placed_behind = false;
    uint64_t offset = 0;
    {
        ScopedLock guard(position_mutex_);
        offset = position_;
        struct stat st;
        if (append_mode_) {
            // After the file's end, and after the appends still in flight (not in its size
            // yet), so appends at once never overlap even without O_APPEND; never merely after
            // a position a caller seeked to. The appends' end is read first: an append counts
            // itself out only once its data is in the file, so the size read afterwards covers
            // any append that was counted out in between.
            const uint64_t appends_end = inflight_->pending_appends_end();
            if (::fstat(descriptor->fd, &st) != 0)
                error = errno;
            else
                offset = std::max(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), appends_end);
        }
        if (!error && !range_valid(offset, length)) {
            invalid = true;
        } else if (!error) {
            position_ = offset + length;
            if (append_mode_)
                placed_behind = !inflight_->begin_append(offset, length, waiting);
        }
    }
    if (invalid)
        fail_io(future, EINVAL);
    else if (error)
        set_future_exception(future, globals.os_error, error, "fstat failed");
    else if (!placed_behind)
        transfer_out(future, std::move(descriptor), std::move(source), offset, append_mode_);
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
    transfer_out(future, std::move(descriptor), std::move(source), static_cast<uint64_t>(offset),
                 false);
    return future;
}

// ---- positioning and control --------------------------------------------------------------

nb::object FileBackend::seek(int64_t offset, int whence) {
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
            // A closed file's descriptor number, even one it never owned, may name another
            // file by now: it fails as a closed owned descriptor does (EBADF).
            std::shared_ptr<const Descriptor> descriptor = open_descriptor();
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

nb::object FileBackend::tell() {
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

void FileBackend::start_at(uint64_t position) {
    ScopedLock guard(position_mutex_);
    position_ = position;
}

nb::object FileBackend::truncate(int64_t size) {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    if (size < 0) {
        set_future_exception(future, globals.value_error, 0, "negative size not allowed");
        return future;
    }
    std::shared_ptr<const Descriptor> descriptor = open_descriptor(); // see seek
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
    {
        ScopedLock guard(position_mutex_);
        if (position_ > static_cast<uint64_t>(size))
            position_ = static_cast<uint64_t>(size);
    }
    set_future_result(future, Py_None);
    return future;
}

nb::object FileBackend::flush() {
    auto [future, bound] = start_operation();
    if (!bound)
        return future;
    std::shared_ptr<const Descriptor> descriptor = open_descriptor();
    if (!descriptor) {
        set_future_exception(future, globals.os_error, 0, "flush on closed file");
        return future;
    }
    // fsync may wait for the disk: never on the calling thread. It goes to the pool, after
    // the writes issued before it (see LoopContext::hand_over): a ring's fsync needs a kernel
    // worker, which a process at its thread limit cannot have (the kernel then cancels the
    // request), and it cost more there than on the pool (90 against 63 us on a clean file).
    PendingOpPtr op = make_op(future, OpKind::flush, std::move(descriptor));
    op->result = ResultKind::none;
    // Its failure keeps the message of the process's backend.
    op->fsync_failed_message = !io_uring_usable();
    hand_over(std::move(op), Route::pool);
    return future;
}

int FileBackend::fileno() {
    check_fork();
    return fd_.load();
}

// ---- closing ------------------------------------------------------------------------------

nb::object FileBackend::close() {
    check_fork();
    if (bound_.load(std::memory_order_acquire)) {
        nb::object future = new_future();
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
    bool expected = true;
    if (!is_open_.compare_exchange_strong(expected, false))
        return true; // only the first caller waits and closes
    const bool delivered = wait_for_inflight();
    if (owns_fd_) {
        fd_.store(-1);
        // The descriptor closes now, or, if an operation that outlived the wait still holds
        // it, when that operation lets go.
        descriptor_.store(nullptr);
    }
    return delivered;
}

bool FileBackend::wait_for_inflight() {
    std::shared_ptr<LoopContext> context;
    if (bound_.load(std::memory_order_acquire))
        context = context_;
    // On the loop's own thread nobody else will take this file's results: the close delivers
    // them itself (and their futures are done once it returns), those waiting for the loop's
    // next turn included. Elsewhere it only takes the ring's finished requests out, for the
    // loop to deliver when it runs.
    const bool on_loop = context && context->alive() && context->on_loop_thread() &&
                         attached_thread_state() != nullptr;
    // A delivery interrupted by KeyboardInterrupt or SystemExit ends the wait (false, the
    // error pending, for the close to raise): the rest waits in the mailbox for the loop.
    if (inflight_->count.load(std::memory_order_seq_cst) <= 0 || close_timeout_ms_ <= 0)
        return !on_loop || context->reap();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(close_timeout_ms_);
    int64_t delay_ms = 1;
    for (;;) {
        if (context) {
            if (!on_loop)
                context->collect();
            else if (!context->reap())
                return false;
        }
        if (inflight_->count.load(std::memory_order_seq_cst) <= 0)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        const int pause = static_cast<int>(std::min<int64_t>({left, delay_ms, 32}));
        if (on_loop) {
            context->wait_for_signal(pause);
        } else {
            DetachScope detached; // completions may need to attach to finish
            struct timespec remaining = {0, static_cast<long>(pause) * 1000000L};
            while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
            }
        }
        delay_ms = std::min<int64_t>(delay_ms * 2, 32);
    }
    // The last result went to the mailbox just before its count did.
    return !on_loop || context->reap();
}

} // namespace velostrom
