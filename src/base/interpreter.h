// Helpers for moving between attached and detached states of the interpreter.
//
// Every thread that touches Python objects must be attached; every thread that waits (for a
// mutex held by another thread, a sleep, a join) must be detached, so that completions on
// other threads can attach and a stop-the-world pause of the free-threaded interpreter (or the
// GIL of the stock one) is never held up by a waiter. These helpers are used on Python threads
// and on pool workers alike (rings have no thread of their own: whoever harvests one is
// already one of these). Also here: the fork epoch, and taking and restoring the pending
// Python error.
#pragma once

#include <Python.h>

#include <mutex>
#include <shared_mutex>

namespace velostrom {

/// Closes the door through which native threads attach, for good, and waits until every
/// thread that is attached through it has detached. Called by the module's exit hook, while
/// the interpreter is still whole: a thread that tried to attach later, once finalisation has
/// begun, would be stopped by the interpreter inside the attach (and the process aborted), or
/// would attach to a thread state that finalisation has freed. Afterwards completions drop
/// their Python references without touching them.
void close_interpreter_gate();

/// How many times this process is a fork child of the one that imported the module (0 in that
/// one). Objects that keep locks, threads or rings compare the epoch they were made in with
/// this one and start afresh when it differs. Any thread; a relaxed atomic load.
uint64_t fork_epoch() noexcept;

/// In the child after fork, from the fork handler (no Python): a new epoch, and the attach
/// gate's count of attached native threads starts from zero (they do not exist here).
void enter_new_fork_epoch() noexcept;

/// The calling thread's attached thread state, or null when it is detached (or has none).
PyThreadState* attached_thread_state() noexcept;

/// The two halves of reattach(): enter_reattach() counts the calling thread in at the gate and
/// returns true when it may attach (then leave_reattach() follows the attach), false when it
/// must not (the gate is closed and the thread is not exempt). park_for_good() waits, detached,
/// until the process ends.
bool enter_reattach() noexcept;
void leave_reattach() noexcept;
[[noreturn]] void park_for_good() noexcept;

// The scope guards below are declared alike on purpose: the constructor takes (a state, an
// attach, a lock), the destructor gives it back, and none is copied.

/// Marks the calling thread as a native thread of this module (a pool worker)
/// for its whole life. The first attach of such a thread creates a thread state that is kept,
/// detached, until the thread ends, so each later attach is cheap instead of creating and
/// destroying a thread state every time. Construct one at the top of the thread's body.
class NativeThreadScope {
public:
    NativeThreadScope() noexcept;
    ~NativeThreadScope();
    NativeThreadScope(const NativeThreadScope &) = delete;
    NativeThreadScope &operator=(const NativeThreadScope &) = delete;
};

/// Attaches the calling thread for a scope (PyGILState_Ensure / PyGILState_Release), unless
/// the interpreter is shutting down (close_interpreter_gate() ran, or it is finalising): then
/// it does nothing and converts to false. Nests; nearly free on a thread already attached.
class AttachScope {
public:
    AttachScope() noexcept;
    ~AttachScope();
    AttachScope(const AttachScope &) = delete;
    AttachScope &operator=(const AttachScope &) = delete;

    explicit operator bool() const { return entered_; }

private:
    bool entered_;
    PyGILState_STATE state_{};
};

/// Re-attaches a thread that DetachScope or ScopedLock detached, with `saved`, its thread
/// state. Once the module's exit hook has closed the gate, the interpreter is about to be
/// finalised, and it would stop a thread that attaches then inside the attach itself (CPython
/// 3.11 to 3.13 end it with pthread_exit, whose unwinding cannot pass the native frames between
/// here and Python, so the process aborts). A thread that could meet that never returns from
/// here instead: it calls `release` (to give back what it holds that the exit may need) and
/// waits, detached and holding nothing of the interpreter's, until the process ends, as the
/// interpreter itself leaves daemon threads. Exempt are the thread that closed the gate (the
/// one finalising) and threads attached through AttachScope (the closer waits for them).
template <class Release> void reattach(PyThreadState *saved, Release &&release) noexcept {
    if (!enter_reattach()) {
        release();
        park_for_good();
    }
    PyEval_RestoreThread(saved);
    leave_reattach();
}

/// Detaches the calling thread for a scope if it is attached; does nothing otherwise.
class DetachScope {
public:
    DetachScope() noexcept : saved_(attached_thread_state() ? PyEval_SaveThread() : nullptr) {}
    ~DetachScope() {
        if (saved_)
            reattach(saved_, [] {});
    }
    DetachScope(const DetachScope &) = delete;
    DetachScope &operator=(const DetachScope &) = delete;

private:
    PyThreadState *saved_;
};

/// Takes a lock through `try_lock` (the uncontended path) or else `lock`, waiting detached if
/// the calling thread is attached; a thread that may not re-attach any more (see reattach)
/// calls `unlock` before it parks. The one body of ScopedLock and ScopedSharedLock.
template <class TryLock, class Lock, class Unlock>
void lock_detached_if_contended(TryLock &&try_lock, Lock &&lock, Unlock &&unlock) {
    if (try_lock())
        return;
    PyThreadState *saved = attached_thread_state() ? PyEval_SaveThread() : nullptr;
    lock();
    if (saved)
        reattach(saved, unlock);
}

/// std::lock_guard that waits detached when the mutex is contended. The uncontended path is a
/// plain try_lock. Safe on attached and detached threads.
template <class Mutex> class ScopedLock {
public:
    explicit ScopedLock(Mutex &m) : m_(m) {
        lock_detached_if_contended([this] { return m_.try_lock(); }, [this] { m_.lock(); },
                                   [this] { m_.unlock(); });
    }
    ~ScopedLock() { m_.unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    Mutex &m_;
};

/// Shared (reader) counterpart of ScopedLock for std::shared_mutex.
class ScopedSharedLock {
public:
    explicit ScopedSharedLock(std::shared_mutex &m) : m_(m) {
        lock_detached_if_contended([this] { return m_.try_lock_shared(); },
                                   [this] { m_.lock_shared(); }, [this] { m_.unlock_shared(); });
    }
    ~ScopedSharedLock() { m_.unlock_shared(); }
    ScopedSharedLock(const ScopedSharedLock &) = delete;
    ScopedSharedLock &operator=(const ScopedSharedLock &) = delete;

private:
    std::shared_mutex &m_;
};

} // namespace velostrom

namespace velostrom {

/// Takes the pending Python error as one normalised exception object (new reference) and
/// clears it; null when none is pending. Attached callers only.
PyObject *take_pending_exception() noexcept;

/// Makes `exception` (a reference taken over; may be null) the pending Python error again.
void restore_pending_exception(PyObject *exception) noexcept;

} // namespace velostrom
