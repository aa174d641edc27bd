// LoopCallback: the Python callables a LoopContext gives its loop (`_velostrom._LoopReader`),
// and LoopCallbacks, the set of them a context keeps.
//
// A plain Python object of a type of its own (nanobind's function objects are never freed, and
// the context must learn when the loop lets go of one). The eventfd's reader, which the loop
// holds through add_reader, is the context's lifeline: it holds the context strongly, and its
// deallocation, when the loop closes its selector or is collected, tears the context down. The
// context's other callbacks (the call_soon_threadsafe fallback's reaper, and those it has the
// loop call at its next turn or after its due timers) hold it weakly: the context owns them.
//
// Threads: made, called and freed attached, on the loop thread or wherever the loop lets go
// of them. LoopCallbacks is the loop thread's, except reset/release at teardown.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <memory>

namespace velostrom {

namespace nb = nanobind;

class LoopContext;

/// What a loop callback of a context does when the loop calls it.
enum class LoopCall : uint8_t { reap, end_streak, submit, deliver_deferred, poll };
constexpr size_t kLoopCalls = 5;

namespace loop_callback {

/// Creates the type of the callbacks. Once, from the module's execution step: made on first
/// use instead, a thread binding its first loop would wait, attached, for another one making it.
void make_type();

/// The eventfd reader of `context`, holding it strongly (LoopCall::reap). Throws
/// nb::python_error.
nb::object make_lifeline(std::shared_ptr<LoopContext> context);

/// A lifeline the loop would not take: lets go of its context without tearing it down.
void cut_lifeline(nb::handle lifeline) noexcept;

/// A callback holding `context` weakly that does `action`. Throws nb::python_error.
nb::object make(std::weak_ptr<LoopContext> context, LoopCall action);

} // namespace loop_callback

/// A context's weak callbacks, one per LoopCall, each made on first use.
class LoopCallbacks {
public:
    /// The callback for `action` (null until made).
    nb::handle get(LoopCall action) const noexcept { return made_[static_cast<size_t>(action)]; }

    /// The callback for `action` of `owner`, made if needed. Throws nb::python_error.
    nb::handle made(LoopCall action, LoopContext &owner);

    /// Has `loop` call the callback for `action` of `owner`: at its next turn, or,
    /// `after_due_timers`, through a timer of no delay. False (no error set) when `loop` is
    /// null or will not take it (typically closed). Loop thread, attached.
    bool schedule(PyObject *loop, LoopCall action, LoopContext &owner, bool after_due_timers) noexcept;

    /// Drops every callback. Attached.
    void reset() noexcept;
    /// Forgets every callback without touching Python (the interpreter is gone).
    void release() noexcept;

private:
    std::array<nb::object, kLoopCalls> made_;
};

} // namespace velostrom
