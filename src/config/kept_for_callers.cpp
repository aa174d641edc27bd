// What is kept for existing callers and does nothing: every such function and option of the
// module is here, or named here. Their Python-visible behaviour (names, signatures, argument
// checks, docstrings, reported values) stays as it was, so that code written against them
// keeps running; none of them changes what a file does.
//
//   set_worker_count(count)        checks count (0 to 128), then does nothing: the pool's size
//                                  is configure({"io_worker_count": ...}).
//   set_handle_pool_limits(...)    does nothing, and get_handle_pool_limits() reports the
//   get_handle_pool_limits()       defaults (64, 2048): there is no pool of open handles, each
//   drain_handle_pool()            file owns its descriptor.
//   drain_buffer_pool()            does nothing: reads land straight in the bytes object they
//                                  return, so there are no pooled buffers.
//   configure options              handle_pool_max_per_key, handle_pool_max_total and
//                                  buffer_pool_max are checked, stored and reported by
//                                  get_config() (config/runtime_config.h) and steer nothing;
//                                  enable_debug_log is named in configure's docstring and, as
//                                  any key configure does not know, ignored.
//
// Called from any Python thread, attached; no state.
#include "config/kept_for_callers.h"

#include <cstdint>
#include <stdexcept>

namespace velostrom {

namespace {

void set_worker_count(uint32_t count) {
    if (count > 128)
        throw std::runtime_error("worker count must be 0 (auto) or 1-128");
}

void set_handle_pool_limits(uint64_t, uint64_t) {}

nb::tuple get_handle_pool_limits() { return nb::make_tuple(64, 2048); }

void drain_buffer_pool() {}

void drain_handle_pool() {}

} // namespace

void register_kept_for_callers(nb::module_ m) {
    using namespace nb::literals;
    m.def("set_handle_pool_limits", &set_handle_pool_limits, "max_per_key"_a, "max_total"_a,
          "Set handle pool max_per_key and max_total");
    m.def("drain_handle_pool", &drain_handle_pool,
          "Drain all cached handles from the pool (useful between benchmark rounds)");
    m.def("drain_buffer_pool", &drain_buffer_pool, "Drain all cached I/O buffers from the buffer pool");
    m.def("get_handle_pool_limits", &get_handle_pool_limits,
          "Get current handle pool limits as (max_per_key, max_total)");
    m.def("set_worker_count", &set_worker_count, "count"_a, "Set global IO worker count (cross-platform)");
}

} // namespace velostrom
