// InflightOps: a file's operations in flight (the InflightCount they share with it, see
// op/inflight_count.h) and the wait for them when the file closes.
//
// The count is a shared object: each record handed over holds it, since an operation may
// outlive its file. The file holds its own reference here, replaced only in a fork child by
// the file's refresh (the parent's operations never end there). The close wait runs on the
// one thread that closes the file, attached; it waits detached between its looks.
#pragma once

#include "op/inflight_count.h"

#include <cstdint>
#include <memory>

namespace velostrom {

class LoopContext;

class InflightOps {
public:
    InflightCount &operator*() const noexcept { return *count_; }
    InflightCount *operator->() const noexcept { return count_.get(); }
    /// The reference a record handed over keeps.
    const std::shared_ptr<InflightCount> &shared() const noexcept { return count_; }

    /// Waits, up to `timeout_ms`, until no operation of the file is in flight. `context`: the
    /// loop the file is bound to, or null. On the loop's own thread nobody else will take the
    /// file's results: the wait delivers them itself (their futures are done once it returns),
    /// those waiting for the loop's next turn included. Elsewhere it only takes the ring's
    /// finished requests out, for the loop to deliver when it runs. Returns false, with the
    /// error pending, when a delivery raised KeyboardInterrupt or SystemExit: that ends the
    /// wait, and the rest waits in the mailbox for the loop.
    [[nodiscard]] bool wait_at_close(const std::shared_ptr<LoopContext> &context, int32_t timeout_ms);

    /// In a fork child (the file's refresh): a count of its own, the parent's left behind (its
    /// locks may be held by threads that do not exist here).
    void forget_after_fork();

private:
    std::shared_ptr<InflightCount> count_ = std::make_shared<InflightCount>();
};

} // namespace velostrom
