// Objects given up on purpose, for the rest of the process: the one way this code leaves
// memory allocated without an owner, so that every such place can be found by name.
//
// Two reasons, and no others: a ring whose requests the kernel still holds (it may yet write
// to their buffers and records, so nothing they point at may be freed), and what a forked
// child inherits from its parent's threads (letting it go would run destructors that need an
// interpreter or locks that threads gone with the fork may have held).
#pragma once

#include <type_traits>
#include <utility>

namespace velostrom {

/// Moves `object` into a heap copy that is never destroyed, for one of the reasons above.
template <typename T> void never_free(T &&object) noexcept {
    new std::decay_t<T>(std::forward<T>(object));
}

} // namespace velostrom
