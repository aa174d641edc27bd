// LocalMounts: which mounts of this process are local file systems (ext4, xfs, btrfs, tmpfs,
// overlay, ...), whose cached attributes are the truth, as against network and user-space file
// systems (NFS, CIFS, FUSE, 9p, ...), whose attributes a stat must fetch. Told by the mount id
// statx reports, looked up in a table built from /proc/self/mountinfo.
//
// One process-wide table (local_mounts()). Read by any thread, attached or not (loop threads
// at the call, workers), without a lock: the table is a fixed array of atomic slots, each
// (mount id, state), written only under the refresh mutex. A refresh reads /proc/self/mountinfo
// (procfs: never waits for a disk or a network); it happens when a mount id not in the table
// turns up, and when the kernel reports (poll on a kept descriptor, asked at most every
// kRecheckNs) that the process's mount table changed, so a reused mount id is not trusted
// longer than that. A refresh that another thread holds is not waited for: the caller treats
// the mount as not local. A fork child starts the mutex and the descriptor afresh
// (reset_after_fork, from the fork handler). Nothing here touches Python.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace velostrom {

enum class MountKind : uint8_t {
    unknown = 0, // not in the table (yet), or the table cannot say: treat as not local
    local = 1,
    remote = 2, // network, user space (FUSE), or a type not known to be local
};

/// Whether a file system type of /proc/self/mountinfo (its field after " - ", e.g. "ext4",
/// "fuse.sshfs") is one whose cached attributes can be answered without a call out. Pure.
bool is_local_fs_type(std::string_view fs_type) noexcept;

class LocalMounts {
public:
    static constexpr size_t kSlots = 4096;             // mount ids past this many: not local
    static constexpr int64_t kRecheckNs = 100'000'000; // 100 ms

    LocalMounts() noexcept = default;
    LocalMounts(const LocalMounts &) = delete;
    LocalMounts &operator=(const LocalMounts &) = delete;

    /// The kind of the mount with this id (statx's stx_mnt_id, STATX_MNT_ID). An id not in the
    /// table triggers one refresh (not waited for when another thread refreshes); an id still
    /// not found afterwards is recorded as remote until the next refresh. Any thread, noexcept;
    /// the fast path is a few relaxed/acquire loads.
    MountKind kind(uint64_t mount_id) noexcept;

    /// kind(mount_id) == MountKind::local.
    bool is_local(uint64_t mount_id) noexcept { return kind(mount_id) == MountKind::local; }

    /// Re-reads /proc/self/mountinfo now (waits for the refresh mutex). Returns false if it
    /// could not be read (the table is then left as it was). Any thread, detached.
    bool refresh() noexcept;

    /// In the child after fork (the fork handler, only thread, no Python): the refresh mutex
    /// anew (a thread of the parent may have held it), and a descriptor of the child's own
    /// for change reports (the inherited one shares its reports with the parent): the next
    /// recheck reads the table again.
    void reset_after_fork() noexcept;

    /// Test and diagnostics: treat the mount with this id as `kind` whatever its type says,
    /// until cleared with MountKind::unknown (then the type decides again at the next refresh).
    void set_override(uint64_t mount_id, MountKind kind) noexcept;

private:
    // Slot: 0 empty, else (mount_id + 1) << 8 | kind. Linear probing from a hash of the id;
    // slots are never emptied (a mount gone is `unknown`), ids are small and reused.
    std::atomic<uint64_t> *find_slot(uint64_t mount_id, bool insert) noexcept;
    void store(uint64_t mount_id, MountKind kind) noexcept; // refresh_mutex_ held
    void maybe_recheck() noexcept;
    bool refresh_locked() noexcept; // refresh_mutex_ held

    std::atomic<uint64_t> slots_[kSlots]{};
    std::atomic<bool> loaded_{false};           // one refresh has gone through
    std::atomic<int64_t> next_recheck_ns_{0};   // CLOCK_MONOTONIC_COARSE
    std::mutex refresh_mutex_;                  // a leaf: nothing else is locked under it
    int mountinfo_fd_ = -1;                     // refresh_mutex_; polled for changes
    // Overrides (set_override): at most a few, refresh_mutex_ guards them.
    static constexpr size_t kOverrides = 8;
    uint64_t override_ids_[kOverrides]{};
    MountKind override_kinds_[kOverrides]{};
};

/// The process-wide table. Never destroyed (a trivially destructible object in static storage),
/// so threads still running at exit may read it.
LocalMounts &local_mounts() noexcept;

} // namespace velostrom
