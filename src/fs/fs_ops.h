// The system calls of the filesystem calls, worker side: each reads its FsArgs and fills its
// FsResult (fs/fs_call.h), touching no Python object, as the os function of the same name
// makes the call on Linux (the *at form where os uses one; an interrupted call made again).
// Pool workers only, detached; nothing shared. A descriptor argument is one >= 0 (fd < 0: the
// path form).
#pragma once

#include "fs/fs_call.h"

namespace velostrom::fs_ops {

// path or fd, dir_fd, follow_symlinks: read = the statx (fs/path_try.h's blocking form)
void stat(const FsArgs &, FsResult &) noexcept;
// as stat: value = st_mode, or -errno where stat fails (never fails itself)
void stat_mode(const FsArgs &, FsResult &) noexcept;
// path or fd: read = the statvfs
void statvfs(const FsArgs &, FsResult &) noexcept;
// path or fd: read = the DirListing (an error of a descriptor that is none names no file)
void listdir(const FsArgs &, FsResult &) noexcept;
// path, dir_fd
void unlink(const FsArgs &, FsResult &) noexcept;
void rmdir(const FsArgs &, FsResult &) noexcept;
void readlink(const FsArgs &, FsResult &) noexcept; // text: the target, however long
// path, n1 = mode, dir_fd
void mkdir(const FsArgs &, FsResult &) noexcept;
// path, dir_fd -> path2, dir_fd2
void rename(const FsArgs &, FsResult &) noexcept;
void link(const FsArgs &, FsResult &) noexcept; // follow_symlinks
// path (the target, not resolved), path2 (the link) in dir_fd
void symlink(const FsArgs &, FsResult &) noexcept;
// path, n1 = mode, dir_fd, flag = effective_ids, follow_symlinks: value 1 or 0, never fails
void access(const FsArgs &, FsResult &) noexcept;
// path or fd, n1 = mode, dir_fd, follow_symlinks
void chmod(const FsArgs &, FsResult &) noexcept;
// path or fd, flag: n1..n4 = atime s, ns, mtime s, ns (else now), dir_fd, follow_symlinks
void utime(const FsArgs &, FsResult &) noexcept;
// path or fd, n1 = length
void truncate(const FsArgs &, FsResult &) noexcept;
// fd = out, fd2 = in, flag: n1 = offset (else the input's position), n2 = count: value sent
void sendfile(const FsArgs &, FsResult &) noexcept;
// fd = source, fd2 = destination, each from its position to the source's end: value copied
void copy_file(const FsArgs &, FsResult &) noexcept;
// path -> path2, follow_symlinks: shutil's extended attribute copy
void copy_xattrs(const FsArgs &, FsResult &) noexcept;
// path, n1 = flags, n2 = mode, dir_fd: value the descriptor
void open(const FsArgs &, FsResult &) noexcept;
// fd
void close(const FsArgs &, FsResult &) noexcept;

} // namespace velostrom::fs_ops
