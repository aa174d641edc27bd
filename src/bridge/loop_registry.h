// LoopRegistry: every live LoopContext by the address of its loop, and each thread's memory
// of the loop it last bound a file to.
//
// The registry holds its contexts weakly (a context lives while its loop holds its lifeline,
// see loop_callback.h, or, in the call_soon_threadsafe fallback, while files hold it), so a
// live entry's address always names its own loop. A forked child replaces the table and
// leaves the parent's behind.
//
// Guarding: the table's mutex guards its entries; it is a leaf, and contexts are made and torn
// down without holding it. The last-bound memory is thread-local. Threads: any attached thread
// (bind on the loop thread, forget at teardown wherever the loop lets go, live for cleanup());
// take_all_after_fork in the child's fork handler, no Python.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

namespace velostrom {

class LoopContext;

namespace loop_registry {

/// The context this thread last bound a file to, if it was for `loop` and is still held.
std::shared_ptr<LoopContext> last_bound(PyObject *loop) noexcept;
/// Remembers `context` as the one this thread last bound a file to, for `loop`.
void remember_bound(PyObject *loop, const std::shared_ptr<LoopContext> &context) noexcept;

/// The context registered for `loop` (alive or not), or null.
std::shared_ptr<LoopContext> find(PyObject *loop);
/// Registers `context` for `loop`, in place of any before it.
void add(PyObject *loop, const std::shared_ptr<LoopContext> &context);
/// Forgets `loop`'s entry if it is `context`'s.
void remove(PyObject *loop, const LoopContext *context);
/// Every registered context still held.
std::vector<std::shared_ptr<LoopContext>> live();

/// In the child after fork (no Python): every context still held, taken out of a table that
/// is replaced by an empty one; this thread's memory of its last bind is cleared.
std::vector<std::shared_ptr<LoopContext>> take_all_after_fork() noexcept;

} // namespace loop_registry

} // namespace velostrom
