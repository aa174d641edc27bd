// The private native functions of the filesystem calls (_velostrom._fs_*), which
// velostrom._fsnative builds on. Registered once, from the module's execution step.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

void register_fs_functions(nanobind::module_ m);

} // namespace velostrom
