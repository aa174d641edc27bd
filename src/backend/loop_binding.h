// LoopBinding: the event loop a file belongs to, and the futures its operations return.
//
// A file binds to the running loop of its first operation (the one that binds it) and stays
// with it: the loop, its LoopContext, its create_future, and whether futures may be made
// directly as asyncio's own (the keywords for that) are kept here. The binding is published
// once: `bind_mutex_` serialises the first binding, `bound_` is stored with release after the
// fields and read with acquire, and from then on the fields are read-only, read without a lock
// by every thread that calls the file's operations (attached). Only a fork child starts the
// binding afresh (forget_after_fork, from the file's refresh, with no other thread of the
// child in the file). Lock order: `bind_mutex_`, then the loop-context registry mutex.
#pragma once

#include "bridge/loop_context.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace velostrom {

namespace nb = nanobind;

class LoopBinding {
public:
    struct Started {
        nb::object future;
        bool bound; // false: `future` already failed with "No running event loop"
    };
    /// Binds to the caller's running loop unless bound already, then makes the operation's
    /// future: pending at once while the loop holds results back (a transfer's would be made
    /// pending anyway, see make_pending). A binding that fails (no running loop, an object that
    /// is not a usable event loop) binds nothing and is reported as ValueError("No running
    /// event loop"), whose __cause__ says why: raised here (nb::python_error) when no loop
    /// runs, else the future, failed with it. Other Python errors propagate.
    Started start();

    bool bound() const noexcept { return bound_.load(std::memory_order_acquire); }
    /// Once bound: the loop's context, and the loop.
    LoopContext &context() const noexcept { return *context_; }
    const std::shared_ptr<LoopContext> &shared_context() const noexcept { return context_; }
    nb::handle loop() const noexcept { return loop_; }
    /// The context when bound, else null.
    std::shared_ptr<LoopContext> bound_context() const {
        return bound() ? context_ : std::shared_ptr<LoopContext>();
    }

    /// A new future of the bound loop: of the ready type (base/ready_future.h) when the
    /// loop keeps asyncio's create_future and other loops are alive, unless `pending`.
    /// Throws nb::python_error.
    nb::object new_future(bool pending = false);

    /// `future` is about to be completed later, on the loop's thread: a ready-type one is
    /// replaced by asyncio's own, which the caller returns instead.
    void make_pending(nb::object &future) noexcept;

    /// In a fork child (the file's refresh): unbound, with a fresh lock; the parent's loop is
    /// not this process's.
    void forget_after_fork() noexcept;

private:
    /// Why a binding failed: the loop that runs (null when none does) and the cause.
    struct Failure {
        nb::object loop;
        nb::object cause;
    };
    /// Binds, or throws Failure (or nb::python_error for other Python errors).
    void bind();
    /// ValueError("No running event loop") from `cause`: raised when no loop runs, else a
    /// future of the loop failed with it.
    static nb::object report(Failure &failure);

    std::atomic<bool> bound_{false};
    std::mutex bind_mutex_;
    nb::object loop_;
    nb::object create_future_;
    nb::object future_kwargs_; // {"loop": loop_} when the loop's create_future is asyncio's own
    std::shared_ptr<LoopContext> context_;
};

} // namespace velostrom
