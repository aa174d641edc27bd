// How an operation whose I/O is over reaches its loop: the two calls the threads that end
// operations (pool workers) make into the loop's side. Declared here, beside the record, so
// that the thread pool needs only the record; defined by the loop's side
// (bridge/loop_context.cpp), where each is one direct call into the op's LoopContext.
#pragma once

#include <cstdint>

namespace velostrom {

struct PendingOp;

/// The I/O of `op` is over, on the thread that finished it: its file's bookkeeping is settled
/// and its result goes to its loop (from here the loop owns op). Any thread, attached or not,
/// holding no lock.
void finish_on_loop(PendingOp *op) noexcept;

/// The worker running `op` expects its I/O to be over at `due_ns` (CLOCK_MONOTONIC, shortly):
/// its loop may be woken ahead of the result (see LoopContext::expect). Any thread, not
/// attached.
void expect_on_loop(const PendingOp &op, int64_t due_ns) noexcept;

} // namespace velostrom
