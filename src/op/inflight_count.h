// InflightCount: the bookkeeping of a file's operations in flight, shared by the file and by
// each of its operations handed over (an operation can outlive its file, see descriptor.h):
// how many there are (what a close waits for), the appends that run one at a time, and the
// writes a flush waits for. Guarding is written beside the fields below.
#pragma once

#include "base/interpreter.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace velostrom {

struct PendingOp;
using PendingOpPtr = std::unique_ptr<PendingOp>;

/// Operations of one file handed to a worker or a ring and whose I/O is not over yet.
///
/// `count` is incremented just before the hand-over and decremented when the I/O is over,
/// after the operation has let go of the descriptor and before anything else of it (its Python
/// references, its result) is released, so a close that sees zero knows no operation still
/// keeps the descriptor open, and a close that runs inside the release of an operation's
/// references never waits for that operation. Sequentially consistent, pairing with the load
/// in the close wait.
///
/// Appends in flight are tracked beside it: an append is placed after the end of the appends
/// still in flight (their data is not in the file's size yet), never merely after a position a
/// caller seeked to. And they run one at a time, in the order they were placed: with O_APPEND
/// the kernel writes each where the file ends when it runs, so two at once could land in
/// either order, or one inside the rest of the other after a short write. An append placed
/// while another runs waits in `waiting` (counted in `count` from then on) and is started on
/// the thread pool by the end of the one before it (end_append hands it to whoever ended that
/// one, who submits it to the pool). `appends_mutex` is a leaf
/// lock guarding the append fields; taken on loop threads (placing an append) and where an
/// append's I/O ends.
///
/// Writes in flight are counted by generation, so that a flush covers every write issued
/// before it (the kernel orders neither a ring's fsync nor the pool's against writes still
/// running): a flush issued while writes are in flight waits in `flushes`, counted in `count`,
/// and the current generation ends there, so writes issued after it do not hold it up. The
/// end of the last write of its generation and of every earlier one releases it (end_write), for
/// whoever ended that write to submit to the thread pool; no thread waits. At most kGenerations are open at once: beyond that a
/// flush closes the current generation without opening a new one, and the writes after it
/// then hold it up too (later, never wrong). `writes_mutex` is a leaf lock guarding the write
/// fields; taken where a write is handed over or placed behind an append (under
/// appends_mutex), where a flush is handed over, and where a write's I/O ends.
struct InflightCount {
    std::atomic<int64_t> count{0};

    std::mutex appends_mutex;
    uint64_t appends = 0;     // appends placed whose I/O is not over (running or waiting)
    uint64_t appends_end = 0; // end offset of the furthest one; 0 when there is none
    bool append_running = false;       // one append is being written; the rest wait
    PendingOp *waiting_head = nullptr; // appends waiting their turn, first placed first
    PendingOp *waiting_tail = nullptr;

    /// Places an append of `length` bytes at `offset`. Returns true when it is to run now;
    /// otherwise `waiting` (its record, made beforehand; null for an append that cannot wait,
    /// which then runs at once) has been taken into the queue, its offset set and counted in
    /// `count`.
    bool begin_append(uint64_t offset, uint64_t length, PendingOpPtr &waiting);
    /// An append's I/O is over (whatever its outcome): the next waiting one, now running, for
    /// the caller to submit to the thread pool, or null.
    PendingOp *end_append();
    uint64_t pending_appends_end() {
        ScopedLock guard(appends_mutex);
        return appends_end;
    }

    static constexpr uint64_t kGenerations = 32;
    std::mutex writes_mutex;
    uint64_t writes = 0;            // writes whose I/O is not over, all generations
    uint64_t oldest_generation = 0; // no write of an earlier generation is in flight
    uint64_t current_generation = 0;
    std::array<uint64_t, kGenerations> writes_of{}; // in flight, by generation modulo kGenerations
    PendingOp *flushes_head = nullptr; // flushes waiting for writes, first issued first
    PendingOp *flushes_tail = nullptr;

    /// A write handed over (or placed behind an append): counted in the current generation
    /// until its I/O is over (see end_write).
    void begin_write(PendingOp &op);
    /// A flush about to be handed over, counted in `count` already: false when no write is in
    /// flight (it is to start now); otherwise it waits (taken from `flush`) until every write
    /// issued before it is over.
    bool defer_flush(PendingOpPtr &flush);
    /// A counted write's I/O is over: the flushes it was the last to hold up, for the caller
    /// to submit to the thread pool, linked through `next`, or null.
    PendingOp *end_write(PendingOp &op);
};

} // namespace velostrom
