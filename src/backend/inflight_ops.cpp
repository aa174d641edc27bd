// The close wait (see inflight_ops.h). The thread that closes the file, attached; detached
// while it pauses.
#include "backend/inflight_ops.h"

#include "base/interpreter.h"
#include "bridge/loop_context.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace velostrom {

bool InflightOps::wait_at_close(const std::shared_ptr<LoopContext> &context, int32_t timeout_ms) {
    const bool on_loop = context && context->alive() && context->on_loop_thread() &&
                         attached_thread_state() != nullptr;
    // The loads of the count pair with the sequentially consistent decrement made once an
    // operation has let go of the descriptor (see InflightCount).
    if (count_->count.load(std::memory_order_seq_cst) <= 0 || timeout_ms <= 0)
        return !on_loop || context->reap();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int64_t delay_ms = 1;
    for (;;) {
        if (context) {
            if (!on_loop)
                context->collect();
            else if (!context->reap())
                return false;
        }
        if (count_->count.load(std::memory_order_seq_cst) <= 0)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return true;
        const int pause = static_cast<int>(std::min<int64_t>({left, delay_ms, 32}));
        if (on_loop) {
            context->wait_for_signal(pause);
        } else {
            DetachScope detached; // completions may need to attach to finish
            struct timespec remaining = {0, static_cast<long>(pause) * 1000000L};
            while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
            }
        }
        delay_ms = std::min<int64_t>(delay_ms * 2, 32);
    }
    // The last result went to the mailbox just before its count did.
    return !on_loop || context->reap();
}

void InflightOps::forget_after_fork() {
    new std::shared_ptr<InflightCount>(std::move(count_)); // left behind on purpose
    count_ = std::make_shared<InflightCount>();
}

} // namespace velostrom
