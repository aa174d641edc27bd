// The bookkeeping of a file's operations in flight (see inflight_count.h). Any thread that
// places, hands over or ends an operation; the mutexes are leaves.
#include "op/inflight_count.h"

#include "op/pending_op.h"

namespace velostrom {

bool InflightCount::begin_append(uint64_t offset, uint64_t length, PendingOpPtr &waiting) {
    ScopedLock guard(appends_mutex);
    ++appends;
    if (offset + length > appends_end)
        appends_end = offset + length;
    if (!append_running || !waiting) {
        append_running = true;
        return true;
    }
    PendingOp *op = waiting.release();
    op->offset = offset;
    op->next = nullptr;
    // Counted before anyone can start it: its end is what a close waits for, and a flush
    // issued after it.
    count.fetch_add(1, std::memory_order_seq_cst);
    begin_write(*op);
    (waiting_tail ? waiting_tail->next : waiting_head) = op;
    waiting_tail = op;
    return false;
}

PendingOp *InflightCount::end_append() {
    ScopedLock guard(appends_mutex);
    if (appends > 0 && --appends == 0)
        appends_end = 0;
    PendingOp *next = waiting_head;
    if (next) {
        waiting_head = next->next;
        if (!waiting_head)
            waiting_tail = nullptr;
        next->next = nullptr;
    } else {
        append_running = false;
    }
    return next;
}

void InflightCount::begin_write(PendingOp &op) {
    ScopedLock guard(writes_mutex);
    op.generation = current_generation;
    op.counted_write = true;
    ++writes_of[current_generation % kGenerations];
    ++writes;
}

bool InflightCount::defer_flush(PendingOpPtr &flush) {
    ScopedLock guard(writes_mutex);
    if (writes == 0)
        return false;
    PendingOp *op = flush.release();
    op->generation = current_generation;
    op->next = nullptr;
    (flushes_tail ? flushes_tail->next : flushes_head) = op;
    flushes_tail = op;
    // The writes issued from now on belong to the next generation, whose slot is free: every
    // generation before the oldest one counted has no write left.
    if (current_generation + 1 - oldest_generation < kGenerations)
        ++current_generation;
    return true;
}

PendingOp *InflightCount::end_write(PendingOp &op) {
    ScopedLock guard(writes_mutex);
    --writes_of[op.generation % kGenerations];
    --writes;
    // Flushes are ready when no write of their generation or an earlier one is left.
    if (writes == 0) {
        oldest_generation = current_generation;
    } else {
        while (writes_of[oldest_generation % kGenerations] == 0)
            ++oldest_generation; // stops at or before the current generation, which has writes
    }
    PendingOp *ready = nullptr, **last = &ready;
    while (flushes_head && (writes == 0 || flushes_head->generation < oldest_generation)) {
        *last = flushes_head;
        last = &flushes_head->next;
        flushes_head = flushes_head->next;
    }
    *last = nullptr;
    if (!flushes_head)
        flushes_tail = nullptr;
    return ready;
}

} // namespace velostrom
