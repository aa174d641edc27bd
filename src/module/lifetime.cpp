// The lifetime of rings and workers (see lifetime.h): cleanup(), the exit hook and the fork
// handler. cleanup() on any Python thread; the exit hook on the exiting thread, attached; the
// fork handler in the child, before the interpreter recovers, with no Python.
#include "module/lifetime.h"

#include "base/interpreter.h"
#include "bridge/loop_context.h"
#include "config/runtime_config.h"
#include "fs/local_mounts.h"
#include "thread_backend/global_thread_pool.h"

#include <nanobind/nanobind.h>

#include <pthread.h>

#include <chrono>
#include <mutex>

namespace velostrom {

namespace nb = nanobind;

namespace {

// How long cleanup() and the exit hook wait for the pool's workers before leaving one stuck
// in a system call.
constexpr auto kWorkerJoinBound = std::chrono::seconds(5);

// In a child after fork, before the interpreter recovers: no Python here. Every process-wide
// object that keeps threads, rings or locks starts afresh; files notice the new epoch on
// their next call.
void after_fork_in_child() {
    enter_new_fork_epoch();
    LoopContext::forget_all_after_fork();
    GlobalThreadPool::reset_after_fork();
    RuntimeConfig::instance().reset_locks_after_fork();
    local_mounts().reset_after_fork();
}

// At interpreter exit, after every exit hook registered later (such as a user's
// atexit.register(velostrom.cleanup)): native threads stop attaching, then what is still in
// flight is finished, bounded, so writes issued just before exit reach the file.
void at_exit() {
    close_interpreter_gate();
    cleanup();
}

} // namespace

void cleanup() {
    LoopContext::stop_all_rings();
    GlobalThreadPool::instance().shutdown(kWorkerJoinBound);
}

void install_lifetime_hooks() {
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, &after_fork_in_child); });
    nb::module_::import_("atexit").attr("register")(nb::cpp_function(&at_exit));
}

} // namespace velostrom
