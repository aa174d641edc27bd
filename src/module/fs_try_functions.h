// Registration of the filesystem pieces answered at the call: the DirEntry type and the stat
// result layout every filesystem call uses, and private functions (prefixed _fs_try_) that reach
// the tries and listings directly, for tests and measurements. Import thread, attached.
#pragma once

#include <nanobind/nanobind.h>

namespace velostrom {

/// Sets up stat results and DirEntry (needed by every filesystem call that makes them) and
/// adds the private _fs_try_ functions to `m`. Raises nanobind::python_error on failure.
void register_fs_try_functions(nanobind::module_ m);

} // namespace velostrom
