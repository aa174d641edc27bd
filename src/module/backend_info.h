// get_backend_info: which backend the files of this process get. Any Python thread, attached.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

nanobind::dict get_backend_info();

} // namespace velostrom
