// The one road from completing threads to an event loop's thread: one LoopDispatcher per loop,
// shared by every file and both backends, never destroyed.
//
// A completing thread posts (bound method, value, future); the dispatcher queues it and, if no
// drain is pending, asks the loop once through call_soon_threadsafe to run `drain`, which
// delivers the whole batch on the loop thread.
//
// Guarding: `mutex_` guards queue_ and scheduled_ only; it is a leaf, held for an append or a
// swap, never while Python code runs. The registry (loop -> dispatcher) has its own mutex,
// taken last in the binding lock order (bind mutex, loop cache mutex, registry mutex); a new
// dispatcher is built, with its Python lookups, while it is held.
// Threads: post() on pool workers, ring completion threads and loop threads, always attached;
// drain() on the loop thread.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>
#include <vector>

namespace velostrom {

namespace nb = nanobind;

class LoopDispatcher {
public:
    /// The dispatcher of `loop`, made on first use; valid for the life of the process.
    /// Throws std::runtime_error("Failed to get call_soon_threadsafe from loop").
    static LoopDispatcher *for_loop(nb::handle loop);

    /// Queues callable(value) for the loop thread. `future` is the future the callable
    /// completes, used only to recognise a future cancelled meanwhile (its late result is
    /// dropped quietly, as asyncio's own executor bridge does). Failures are printed.
    void post(nb::object callable, nb::object value, nb::object future);

private:
    struct Delivery {
        nb::object callable;
        nb::object value;
        nb::object future;
    };

    LoopDispatcher() = default;
    void drain();

    nb::object call_soon_threadsafe_;
    nb::object drain_callable_;
    std::mutex mutex_;
    std::vector<Delivery> queue_;
    bool scheduled_ = false;
};

} // namespace velostrom
