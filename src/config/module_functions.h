// The module functions that read and change the configuration, report the backend, and
// release native resources. Called from any Python thread, attached.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace velostrom {

namespace nb = nanobind;

void configure(nb::dict options);
nb::dict get_config();
void reset_config();
void set_worker_count(uint32_t count);
void set_handle_pool_limits(uint64_t max_per_key, uint64_t max_total);
nb::tuple get_handle_pool_limits();

nb::dict get_backend_info();

void cleanup();
void drain_buffer_pool();
void drain_handle_pool();

} // namespace velostrom
