// NativeTask: work that an operation record carries in place of a file transfer (a
// filesystem system call, say), run by a pool worker and turned into its future's outcome on
// the loop thread.
//
// The record owns its task (PendingOp::task) and moves with it: made on the calling thread
// (attached), run on a worker (detached: run() touches no Python object), then asked for its
// outcome at delivery on the loop thread, or discarded, dropped or abandoned on whichever
// path the record takes (see pending_op.h). A record with a task has no descriptor, no
// in-flight count and no buffer: nothing of a file is held while it runs.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velostrom {

class NativeTask {
public:
    NativeTask() = default;
    NativeTask(const NativeTask &) = delete;
    NativeTask &operator=(const NativeTask &) = delete;
    /// Releases what the task holds of Python. Attached (or after abandon()).
    virtual ~NativeTask() = default;

    /// The work, on a pool worker, detached; its result stays in the task.
    virtual void run() noexcept = 0;

    /// The value the future gets (exception false) or the exception it fails with (true), once
    /// run() is over. New reference, or null with a Python error pending. Attached.
    virtual PyObject *outcome(bool &exception) noexcept = 0;

    /// The outcome will never be taken (the future was cancelled or is done): lets go of
    /// what it would have given (a descriptor it opened). Attached.
    virtual void discard() noexcept {}

    /// The interpreter is gone: let go of Python references without touching them.
    virtual void abandon() noexcept = 0;

    /// Nonzero for a call that changes one directory's entries (unlink, rename...): the
    /// directory, as a key. The pool runs few of those of one directory at once, since more
    /// only contend for its lock in the kernel (see global_thread_pool.h). Set on the calling
    /// thread before the record is handed over, read-only afterwards.
    uint64_t directory_key = 0;
};

} // namespace velostrom
