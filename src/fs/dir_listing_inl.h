// DirListing::for_each (dir_listing.h): walks the getdents64 records of the listing's buffer.
// Whoever reads the listing; no Python.
#pragma once

#include <dirent.h>

#include <cstring>

namespace velostrom {

namespace dir_listing_detail {
// The kernel's record (getdents64(2)); glibc does not declare it.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
inline bool is_dot_or_dot_dot(const char *name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}
} // namespace dir_listing_detail

template <typename F> void DirListing::for_each(F &&f) const {
    using dir_listing_detail::LinuxDirent64;
    size_t at = 0;
    while (at < used_) {
        const auto *record = reinterpret_cast<const LinuxDirent64 *>(buffer_.get() + at);
        at += record->d_reclen;
        if (dir_listing_detail::is_dot_or_dot_dot(record->d_name))
            continue;
        const Entry entry{std::string_view(record->d_name, std::strlen(record->d_name)),
                          record->d_ino, record->d_type};
        f(entry);
    }
}

} // namespace velostrom
