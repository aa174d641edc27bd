// The process-wide table of local mounts (see local_mounts.h): lock-free lookups, refreshes
// from /proc/self/mountinfo under a mutex. Any thread; no Python.
#include "fs/local_mounts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <string>
#include <type_traits>

namespace velostrom {

namespace {

constexpr uint64_t kKindBits = 8;

int64_t coarse_now_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Lookups go to the table straight from every stat at the call: it must never be destroyed
// under a thread still running at exit, so it has no destructor to run.
constinit LocalMounts table;
static_assert(std::is_trivially_destructible_v<LocalMounts>);

} // namespace

bool is_local_fs_type(std::string_view type) noexcept {
    // User-space file systems (fuse, fuseblk, fuse.*) answer through a daemon; network ones
    // through a server; neither is here, and nor is any type not known: the try hands over.
    static constexpr std::string_view local[] = {
        "ext2",     "ext3",     "ext4",       "xfs",        "btrfs",     "tmpfs",
        "overlay",  "f2fs",     "ramfs",      "devtmpfs",   "proc",      "sysfs",
        "devpts",   "cgroup",   "cgroup2",    "mqueue",     "hugetlbfs", "debugfs",
        "tracefs",  "securityfs", "pstore",   "bpf",        "configfs",  "efivarfs",
        "vfat",     "msdos",    "exfat",      "ntfs3",      "jfs",       "reiserfs",
        "nilfs2",   "bcachefs", "zfs",        "squashfs",   "erofs",     "iso9660",
        "udf",      "hfsplus",  "zonefs",     "binfmt_misc", "nsfs",     "fusectl",
    };
    for (std::string_view name : local)
        if (type == name)
            return true;
    return false;
}

std::atomic<uint64_t> *LocalMounts::find_slot(uint64_t mount_id, bool insert) noexcept {
    const uint64_t key = mount_id + 1;
    if (key >= (uint64_t{1} << (64 - kKindBits)))
        return nullptr;
    size_t at = static_cast<size_t>((mount_id * 0x9E3779B97F4A7C15ull) >> 52) % kSlots;
    for (size_t probes = 0; probes < kSlots; ++probes, at = (at + 1) % kSlots) {
        const uint64_t slot = slots_[at].load(std::memory_order_acquire);
        if (slot == 0)
            return insert ? &slots_[at] : nullptr;
        if ((slot >> kKindBits) == key)
            return &slots_[at];
    }
    return nullptr;
}

void LocalMounts::store(uint64_t mount_id, MountKind kind) noexcept {
    for (size_t i = 0; i < kOverrides; ++i)
        if (override_ids_[i] == mount_id + 1) {
            kind = override_kinds_[i];
            break;
        }
    if (std::atomic<uint64_t> *slot = find_slot(mount_id, true))
        slot->store(((mount_id + 1) << kKindBits) | static_cast<uint64_t>(kind),
                    std::memory_order_release);
}

MountKind LocalMounts::kind(uint64_t mount_id) noexcept {
    maybe_recheck();
    const std::atomic<uint64_t> *slot = find_slot(mount_id, false);
    if (slot != nullptr) {
        const auto kind = static_cast<MountKind>(slot->load(std::memory_order_acquire) & 0xff);
        if (kind != MountKind::unknown)
            return kind;
    }
    // A mount not seen yet: read the table again, unless another thread is at it (then this
    // call hands over rather than wait on the loop thread).
    std::unique_lock<std::mutex> lock(refresh_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return MountKind::unknown;
    slot = find_slot(mount_id, false);
    if (slot == nullptr || (slot->load(std::memory_order_acquire) & 0xff) == 0) {
        if (!refresh_locked())
            return MountKind::unknown;
        slot = find_slot(mount_id, false);
        if (slot == nullptr || (slot->load(std::memory_order_acquire) & 0xff) == 0) {
            // Not a mount of this namespace's table (a kernel-internal one such as pipefs, or
            // one gone): remote until the table changes, so that it costs no more refreshes.
            store(mount_id, MountKind::remote);
            slot = find_slot(mount_id, false);
        }
    }
    return slot == nullptr ? MountKind::unknown
                           : static_cast<MountKind>(slot->load(std::memory_order_acquire) & 0xff);
}

void LocalMounts::maybe_recheck() noexcept {
    if (!loaded_.load(std::memory_order_acquire))
        return;
    const int64_t now = coarse_now_ns();
    int64_t due = next_recheck_ns_.load(std::memory_order_relaxed);
    if (now < due ||
        !next_recheck_ns_.compare_exchange_strong(due, now + kRecheckNs, std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> lock(refresh_mutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    if (mountinfo_fd_ < 0) { // a fork child's first recheck, or an earlier open that failed
        refresh_locked();
        return;
    }
    // The kernel flags a change of the process's mount table to each open mountinfo file
    // (POLLPRI | POLLERR), once per change; a zero timeout: never waits.
    pollfd watch{mountinfo_fd_, POLLPRI, 0};
    if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLPRI | POLLERR)) != 0)
        refresh_locked();
}

bool LocalMounts::refresh() noexcept {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    return refresh_locked();
}

bool LocalMounts::refresh_locked() noexcept {
    if (mountinfo_fd_ < 0) {
        mountinfo_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (mountinfo_fd_ < 0)
            return false;
        // A first poll takes in the table's state as of now.
        pollfd watch{mountinfo_fd_, POLLPRI, 0};
        ::poll(&watch, 1, 0);
    }
    std::string text;
    try {
        if (::lseek(mountinfo_fd_, 0, SEEK_SET) != 0)
            return false;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(mountinfo_fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
    } catch (...) {
        return false; // out of memory: the table stays as it was
    }
    // Mounts gone since the last refresh stay in their slots, as remote, until seen again.
    for (std::atomic<uint64_t> &slot : slots_) {
        const uint64_t value = slot.load(std::memory_order_relaxed);
        if (value != 0)
            slot.store((value & ~uint64_t{0xff}) | static_cast<uint64_t>(MountKind::remote),
                       std::memory_order_release);
    }
    // Each line: "id parent major:minor root mount-point options [optional...] - type source
    // super-options".
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        uint64_t id = 0;
        size_t at = 0;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9')
            id = id * 10 + static_cast<uint64_t>(line[at++] - '0');
        const size_t dash = line.find(" - ");
        if (at == 0 || dash == std::string_view::npos)
            continue;
        std::string_view type = line.substr(dash + 3);
        type = type.substr(0, type.find(' '));
        store(id, is_local_fs_type(type) ? MountKind::local : MountKind::remote);
    }
    for (size_t i = 0; i < kOverrides; ++i)
        if (override_ids_[i] != 0)
            store(override_ids_[i] - 1, override_kinds_[i]);
    loaded_.store(true, std::memory_order_release);
    next_recheck_ns_.store(coarse_now_ns() + kRecheckNs, std::memory_order_relaxed);
    return true;
}

void LocalMounts::set_override(uint64_t mount_id, MountKind kind) noexcept {
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    size_t free_at = kOverrides;
    for (size_t i = 0; i < kOverrides; ++i) {
        if (override_ids_[i] == mount_id + 1) {
            free_at = i;
            break;
        }
        if (override_ids_[i] == 0 && free_at == kOverrides)
            free_at = i;
    }
    if (free_at == kOverrides)
        return;
    if (kind == MountKind::unknown) {
        if (override_ids_[free_at] == mount_id + 1)
            override_ids_[free_at] = 0;
        refresh_locked();
        return;
    }
    override_ids_[free_at] = mount_id + 1;
    override_kinds_[free_at] = kind;
    store(mount_id, kind);
}

void LocalMounts::reset_after_fork() noexcept {
    new (&refresh_mutex_) std::mutex();
    if (mountinfo_fd_ >= 0)
        ::close(mountinfo_fd_);
    mountinfo_fd_ = -1;
    next_recheck_ns_.store(0, std::memory_order_relaxed);
}

LocalMounts &local_mounts() noexcept { return table; }

} // namespace velostrom
