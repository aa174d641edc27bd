// The process-wide lifetime of what the module starts: the loops' rings and the pool's
// workers, stopped by cleanup() and at interpreter exit, and started afresh in a fork child.
#pragma once

namespace velostrom {

/// The module function cleanup(): drains and closes every loop's rings (bounded) and joins the
/// pool's workers (bounded, a worker stuck in a system call is left behind); both start again
/// when next needed. Any Python thread, attached.
void cleanup();

/// Registers the fork handler (once per process) and the exit hook. From the module's
/// execution step, attached.
void install_lifetime_hooks();

} // namespace velostrom
