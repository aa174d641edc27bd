// EventFd: the eventfd that wakes one event loop, owned by one object whose destructor (or
// reset) is the only place it is closed.
//
// Owned by its loop's Mailbox. The descriptor number is read by any thread (a ring copies it
// when it is made, a closing thread polls it); signal() and reset() are serialised by the
// owner's mutex, so no thread writes to a closed (or reused) number. clear() runs on the loop
// thread.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace velostrom {

class EventFd {
public:
    EventFd() noexcept = default;
    /// A new non-blocking, close-on-exec eventfd; empty when the kernel refuses one.
    static EventFd make() noexcept { return EventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

    ~EventFd() { reset(); }
    EventFd(EventFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    EventFd &operator=(EventFd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    EventFd(const EventFd &) = delete;
    EventFd &operator=(const EventFd &) = delete;

    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// The descriptor, -1 when empty.
    int fd() const noexcept { return fd_; }

    /// Makes the descriptor readable (one more to its count).
    void signal() const noexcept {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
    }
    /// Takes the count, so that the descriptor is no longer readable (no-op when empty).
    void clear() const noexcept {
        if (fd_ < 0)
            return;
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
    }
    /// Waits until the descriptor is readable or `ms` milliseconds pass. The caller is detached.
    void wait(int ms) const noexcept {
        pollfd waiter{fd_, POLLIN, 0};
        ::poll(&waiter, 1, ms);
    }
    /// Closes the descriptor (no-op when empty).
    void reset() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    explicit EventFd(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

} // namespace velostrom
