// The module functions that read and change the configuration (the store is
// runtime_config.h). Called from any Python thread, attached.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

namespace nb = nanobind;

void configure(nb::dict options);
nb::dict get_config();
void reset_config();

} // namespace velostrom
