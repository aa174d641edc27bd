// The native probes of `python -m velostrom` (module/doctor_probes.cpp). Registered once, from
// the module's execution step.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

void register_doctor_probes(nanobind::module_ &m);

} // namespace velostrom
