// A file's position and the ranges its operations take (see file_position.h). Threads that
// call the file's operations.
#include "backend/file_position.h"

#include "backend/file_descriptor.h"

#include <unistd.h>

namespace velostrom {

void FilePosition::start(bool append, int fd) {
    append_ = append;
    struct stat st;
    if (append && ::fstat(fd, &st) == 0)
        position_ = static_cast<uint64_t>(st.st_size);
}

FilePosition::WritePlace FilePosition::place_write(int fd, uint64_t length, InflightCount &inflight,
                                                   PendingOpPtr &waiting) {
    WritePlace place;
    ScopedLock guard(mutex_);
    place.offset = position_;
    if (append_) {
        // After the file's end, and after the appends still in flight (not in its size yet),
        // so appends at once never overlap even without O_APPEND; never merely after a
        // position a caller seeked to. The appends' end is read first: an append counts itself
        // out only once its data is in the file, so the size read afterwards covers any append
        // that was counted out in between.
        const uint64_t appends_end = inflight.pending_appends_end();
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            place.fstat_error = errno;
            return place;
        }
        place.offset = std::max(static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)), appends_end);
    }
    if (!range_valid(place.offset, length)) {
        place.invalid = true;
        return place;
    }
    position_ = place.offset + length;
    if (append_)
        place.placed_behind = !inflight.begin_append(place.offset, length, waiting);
    return place;
}

FilePosition::Seek FilePosition::seek(int64_t offset, int whence, const FileDescriptor &file) {
    Seek result;
    ScopedLock guard(mutex_);
    switch (whence) {
    case SEEK_SET:
        position_ = static_cast<uint64_t>(offset);
        break;
    case SEEK_CUR:
        position_ += static_cast<uint64_t>(offset); // modulo 2^64, no range check
        break;
    case SEEK_END: {
        // A closed file's descriptor number, even one it never owned, may name another file
        // by now: it fails as a closed owned descriptor does (EBADF).
        std::shared_ptr<const Descriptor> descriptor = file.open();
        struct stat st;
        if (::fstat(descriptor ? descriptor->fd : -1, &st) != 0)
            result.fstat_error = errno;
        else
            position_ = static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(offset);
        break;
    }
    default:
        result.bad_whence = true;
    }
    result.position = position_;
    return result;
}

uint64_t FilePosition::tell() {
    ScopedLock guard(mutex_);
    return position_;
}

void FilePosition::move_to(uint64_t position) {
    ScopedLock guard(mutex_);
    position_ = position;
}

void FilePosition::clamp_to(uint64_t size) {
    ScopedLock guard(mutex_);
    if (position_ > size)
        position_ = size;
}

} // namespace velostrom
