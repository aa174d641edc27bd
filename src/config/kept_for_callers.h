// The functions and options kept for existing callers that do nothing (see
// kept_for_callers.cpp). Called from any Python thread, attached.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

namespace nb = nanobind;

/// Adds set_handle_pool_limits, drain_handle_pool, drain_buffer_pool, get_handle_pool_limits
/// and set_worker_count to the module. From the module's execution step.
void register_kept_for_callers(nb::module_ m);

} // namespace velostrom
