"""velostrom._fsnative against the os functions it stands for, and the lifetime of its calls.

Each case runs twice on the same tree at the same place: once through os (or shutil), once
through _fsnative; the outcomes (value, or the exception's class, errno, strerror, filename,
filename2 and args) and the trees left on disk must be identical, for str and bytes paths.
Then: futures of calls in flight when their loop closes, when cleanup() runs and when they are
cancelled; several threads, each with its own loop, changing trees at once.
"""

import asyncio
import errno
import os
import shutil
import stat
import sys
import threading

import pytest

import _velostrom
import velostrom
from velostrom import _fsnative

from conftest import FREE_THREADED, gather, run

NON_UTF8 = b"n\xff\xfe"
# Times the utime cases set are all before this (2020); the tree's own are now.
SET_BEFORE_NS = 1_600_000_000 * 10**9


def make_tree(root):
    """A small tree: a file, a directory with a file, links (one dangling), a non-UTF-8 name
    and a file with an extended attribute where the file system keeps them."""
    os.mkdir(root)
    with open(os.path.join(root, "f"), "wb") as f:
        f.write(b"0123456789")
    os.mkdir(os.path.join(root, "d"))
    os.mkdir(os.path.join(root, "d", "x"))
    with open(os.path.join(root, "d", "g"), "wb") as f:
        f.write(b"g")
    os.mkdir(os.path.join(root, "e"))
    os.symlink("f", os.path.join(root, "l"))
    os.symlink("nowhere", os.path.join(root, "dl"))
    with open(os.path.join(os.fsencode(root), NON_UTF8), "wb") as f:
        f.write(b"odd")
    try:
        os.setxattr(os.path.join(root, "f"), "user.k", b"v")
    except OSError:
        pass


def snapshot(root, times=False):
    """Everything the cases may change: each entry's kind, mode, contents or target (and its
    times when asked), by path relative to root."""
    root = os.fsencode(root)
    seen = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_nlink]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry.append(f.read())
                try:
                    entry.append(sorted((n, os.getxattr(path, n)) for n in os.listxattr(path)))
                except OSError:
                    pass
            if times:  # those the case set (reading a link here moves its atime)
                entry += [t for t in (st.st_atime_ns, st.st_mtime_ns) if t < SET_BEFORE_NS]
            seen[os.path.relpath(path, root)] = entry
    return seen


def outcome_of(call):
    """What a call gave, comparable across runs: ("ok", value) or the exception's details."""
    try:
        return ("ok", call())
    except OSError as exc:
        return (type(exc), exc.errno, exc.strerror, exc.filename, exc.filename2, exc.args)
    except Exception as exc:  # noqa: BLE001 - compared, not handled
        return (type(exc), exc.args)


class OsSide:
    """The standard library, called as _fsnative's functions are."""

    unlink = staticmethod(lambda p, d: os.unlink(p, dir_fd=d))
    rmdir = staticmethod(lambda p, d: os.rmdir(p, dir_fd=d))
    mkdir = staticmethod(lambda p, m, d: os.mkdir(p, m, dir_fd=d))
    rename = staticmethod(lambda s, t, sd, td: os.rename(s, t, src_dir_fd=sd, dst_dir_fd=td))
    link = staticmethod(lambda s, t, sd, td, f: os.link(s, t, src_dir_fd=sd, dst_dir_fd=td,
                                                         follow_symlinks=f))
    symlink = staticmethod(lambda s, t, d: os.symlink(s, t, dir_fd=d))
    readlink = staticmethod(lambda p, d: os.readlink(p, dir_fd=d))
    access = staticmethod(lambda p, m, d, e, f: os.access(p, m, dir_fd=d, effective_ids=e,
                                                          follow_symlinks=f))
    chmod = staticmethod(lambda p, m, d, f: os.chmod(p, m, dir_fd=d, follow_symlinks=f))
    truncate = staticmethod(os.truncate)
    sendfile = staticmethod(os.sendfile)
    copy_file = staticmethod(_fsnative._copy)
    copy_xattrs = staticmethod(lambda s, t, f: shutil._copyxattr(s, t, follow_symlinks=f))
    open_fd = staticmethod(lambda p, fl, m, d: os.open(p, fl, m, dir_fd=d))
    close_fd = staticmethod(os.close)
    stat = staticmethod(lambda p, d, f: os.stat(p, dir_fd=d, follow_symlinks=f))
    stat_mode = staticmethod(_fsnative._mode)
    statvfs = staticmethod(os.statvfs)
    listdir = staticmethod(os.listdir)
    scandir = staticmethod(_fsnative._scan)

    @staticmethod
    def utime(p, ns, d, f):
        if ns is None:
            return os.utime(p, None, dir_fd=d, follow_symlinks=f)
        return os.utime(p, ns=ns, dir_fd=d, follow_symlinks=f)


class NativeSide:
    """_fsnative, each call awaited on a loop of its own."""

    def __getattr__(self, name):
        function = getattr(_fsnative, name)

        def call(*args):
            async def main():
                return await asyncio.wait_for(function(*args), 10)
            return run(main())
        return call


def descriptor_case(opener):
    """A case that opens a descriptor: compares what it is (flags, inheritable), not its number."""
    def case(fs, p, d):
        fd = opener(fs, p, d)
        try:
            return (os.get_inheritable(fd), os.get_blocking(fd), os.lseek(fd, 0, os.SEEK_CUR))
        finally:
            os.close(fd)
    return case


def with_fds(body):
    """A case given descriptors of root/f (read) and of a new root/out (write)."""
    def case(fs, p, d):
        src = os.open(p("f"), os.O_RDONLY)
        dst = os.open(p("out"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            return body(fs, src, dst), os.lseek(src, 0, os.SEEK_CUR), os.lseek(dst, 0, os.SEEK_CUR)
        finally:
            os.close(src)
            os.close(dst)
    return case


STAT_FIELDS = ("st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size",
               "st_atime", "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns",
               "st_blksize", "st_blocks", "st_rdev")
# Those another process writing to the same file system does not move meanwhile.
STATVFS_FIELDS = ("f_bsize", "f_frsize", "f_blocks", "f_files", "f_flag", "f_namemax", "f_fsid")


def fields(result, names):
    return type(result), tuple(result)[:7] if names is STAT_FIELDS else None, \
        tuple(getattr(result, n) for n in names)


def same_stat(fs, *args):
    """The case's stat through fs, compared with os.stat's on the same tree (read right
    after: a stat reads no file, so nothing moves in between)."""
    got = fs.stat(*args)
    expected = OsSide.stat(*args)
    return fields(got, STAT_FIELDS) == fields(expected, STAT_FIELDS)


def same_statvfs(fs, path):
    return fields(fs.statvfs(path), STATVFS_FIELDS) == fields(os.statvfs(path), STATVFS_FIELDS)


def same_listing(fs, path):
    """listdir through fs equal to os.listdir's (its order too), and the names sorted."""
    names = fs.listdir(path)
    assert names == os.listdir(path)
    return sorted(names)


def entry_view(entry):
    return (type(entry.name), entry.name, entry.path, entry.inode(), entry.is_dir(),
            entry.is_file(), entry.is_symlink(), entry.is_dir(follow_symlinks=False),
            fields(entry.stat(follow_symlinks=False), STAT_FIELDS), repr(entry), os.fspath(entry))


def same_entries(fs, path):
    """scandir through fs against os.scandir: every answer of every entry, in order."""
    entries = fs.scandir(path)
    with os.scandir(path) as expected:
        assert [entry_view(e) for e in entries] == [entry_view(e) for e in expected]
    return sorted(e.name for e in entries)


CASES = {
    # stat, stat_mode, statvfs
    "stat": lambda fs, p, d: same_stat(fs, p("f"), None, True),
    "stat-link": lambda fs, p, d: same_stat(fs, p("l"), None, True),
    "lstat-link": lambda fs, p, d: same_stat(fs, p("l"), None, False),
    "stat-dangling": lambda fs, p, d: same_stat(fs, p("dl"), None, True),
    "stat-missing": lambda fs, p, d: same_stat(fs, p("missing"), None, True),
    "stat-through-file": lambda fs, p, d: same_stat(fs, p("f/x"), None, True),
    "stat-non-utf8-dir-fd": lambda fs, p, d: same_stat(fs, p.rel(NON_UTF8), d, False),
    "stat-fd": lambda fs, p, d: same_stat(fs, d, None, True),
    "stat-bad-fd": lambda fs, p, d: same_stat(fs, 1 << 20, None, True),
    "stat-mode": lambda fs, p, d: [fs.stat_mode(p(n), None, f) for n in ("f", "d", "l", "dl", "missing", "f/x")
                                   for f in (True, False)],
    "stat-mode-fd": lambda fs, p, d: (fs.stat_mode(d, None, True), fs.stat_mode(1 << 20, None, True)),
    "statvfs": lambda fs, p, d: same_statvfs(fs, p("f")),
    "statvfs-fd": lambda fs, p, d: same_statvfs(fs, d),
    "statvfs-missing": lambda fs, p, d: fs.statvfs(p("missing")),
    "statvfs-bad-fd": lambda fs, p, d: fs.statvfs(1 << 20),
    # listdir, scandir
    "listdir": lambda fs, p, d: same_listing(fs, p("")),
    "listdir-fd": lambda fs, p, d: (same_listing(fs, d), os.lseek(d, 0, os.SEEK_CUR)),
    "listdir-missing": lambda fs, p, d: fs.listdir(p("missing")),
    "listdir-file": lambda fs, p, d: fs.listdir(p("f")),
    "listdir-bad-fd": lambda fs, p, d: fs.listdir(1 << 20),
    "scandir": lambda fs, p, d: same_entries(fs, p("")),
    "scandir-sub": lambda fs, p, d: same_entries(fs, p("d")),
    "scandir-fd": lambda fs, p, d: same_entries(fs, d),
    "scandir-missing": lambda fs, p, d: fs.scandir(p("missing")),
    "scandir-file": lambda fs, p, d: fs.scandir(p("f")),

    # unlink, rmdir
    "unlink": lambda fs, p, d: fs.unlink(p("f"), None),
    "unlink-missing": lambda fs, p, d: fs.unlink(p("missing"), None),
    "unlink-dir": lambda fs, p, d: fs.unlink(p("d"), None),
    "unlink-non-utf8": lambda fs, p, d: fs.unlink(p(NON_UTF8), None),
    "unlink-dir-fd": lambda fs, p, d: fs.unlink(p.rel("l"), d),
    "unlink-through-file": lambda fs, p, d: fs.unlink(p("f/x"), None),
    "rmdir": lambda fs, p, d: fs.rmdir(p("e"), None),
    "rmdir-not-empty": lambda fs, p, d: fs.rmdir(p("d"), None),
    "rmdir-file": lambda fs, p, d: fs.rmdir(p("f"), None),
    "rmdir-dir-fd": lambda fs, p, d: fs.rmdir(p.rel("e"), d),
    # mkdir
    "mkdir": lambda fs, p, d: fs.mkdir(p("new"), 0o750, None),
    "mkdir-exists": lambda fs, p, d: fs.mkdir(p("f"), 0o777, None),
    "mkdir-no-parent": lambda fs, p, d: fs.mkdir(p("a/b"), 0o777, None),
    "mkdir-dir-fd": lambda fs, p, d: fs.mkdir(p.rel(NON_UTF8 + b"d"), 0o700, d),
    # rename
    "rename": lambda fs, p, d: fs.rename(p("f"), p("g"), None, None),
    "rename-missing": lambda fs, p, d: fs.rename(p("missing"), p("g"), None, None),
    "rename-onto-dir": lambda fs, p, d: fs.rename(p("f"), p("d"), None, None),
    "rename-dir-onto-nonempty": lambda fs, p, d: fs.rename(p("e"), p("d"), None, None),
    "rename-dir-fds": lambda fs, p, d: fs.rename(p.rel(NON_UTF8), p.rel("e/moved"), d, d),
    # link
    "link": lambda fs, p, d: fs.link(p("f"), p("h"), None, None, True),
    "link-symlink-default": lambda fs, p, d: fs.link(p("l"), p("h"), None, None, True),
    "link-symlink-nofollow": lambda fs, p, d: fs.link(p("l"), p("h"), None, None, False),
    "link-symlink-dir-fd": lambda fs, p, d: fs.link(p.rel("l"), p.rel("h"), d, d, True),
    "link-exists": lambda fs, p, d: fs.link(p("f"), p("d"), None, None, True),
    "link-missing": lambda fs, p, d: fs.link(p("missing"), p("h"), None, None, True),
    # symlink, readlink
    "symlink": lambda fs, p, d: fs.symlink(p.rel(NON_UTF8), p("s"), None),
    "symlink-exists": lambda fs, p, d: fs.symlink(p.rel("x"), p("f"), None),
    "symlink-dir-fd": lambda fs, p, d: fs.symlink(p.rel("f"), p.rel("s"), d),
    "readlink": lambda fs, p, d: fs.readlink(p("l"), None),
    "readlink-file": lambda fs, p, d: fs.readlink(p("f"), None),
    "readlink-missing": lambda fs, p, d: fs.readlink(p("missing"), None),
    "readlink-dir-fd": lambda fs, p, d: fs.readlink(p.rel("dl"), d),
    "readlink-long": lambda fs, p, d: (os.symlink("t" * 4000, p("long")), fs.readlink(p("long"), None)),
    # access
    "access": lambda fs, p, d: fs.access(p("f"), os.R_OK | os.W_OK, None, False, True),
    "access-missing": lambda fs, p, d: fs.access(p("missing"), os.F_OK, None, False, True),
    "access-dangling": lambda fs, p, d: fs.access(p("dl"), os.F_OK, None, False, True),
    "access-dangling-nofollow": lambda fs, p, d: fs.access(p("dl"), os.F_OK, None, False, False),
    "access-effective-dir-fd": lambda fs, p, d: fs.access(p.rel("d"), os.X_OK, d, True, True),
    # chmod
    "chmod": lambda fs, p, d: fs.chmod(p("f"), 0o604, None, True),
    "chmod-missing": lambda fs, p, d: fs.chmod(p("missing"), 0o600, None, True),
    "chmod-symlink-nofollow": lambda fs, p, d: fs.chmod(p("l"), 0o600, None, False),
    "chmod-symlink-nofollow-dir-fd": lambda fs, p, d: fs.chmod(p.rel("l"), 0o600, d, False),
    "chmod-file-nofollow": lambda fs, p, d: fs.chmod(p("f"), 0o600, None, False),
    "chmod-fd": lambda fs, p, d: fs.chmod(d, 0o700, None, True),
    "chmod-bad-fd": lambda fs, p, d: fs.chmod(1 << 20, 0o700, None, True),
    # utime
    "utime-ns": lambda fs, p, d: fs.utime(p("f"), (1_500_000_000_123_456_789, -1), None, True),
    "utime-nofollow": lambda fs, p, d: fs.utime(p("l"), (5, 6), None, False),
    "utime-dir-fd": lambda fs, p, d: fs.utime(p.rel("e"), (7, 8), d, True),
    "utime-fd": lambda fs, p, d: fs.utime(d, (10**9, 2 * 10**9), None, True),
    "utime-missing": lambda fs, p, d: fs.utime(p("missing"), None, None, True),
    "utime-bad-fd": lambda fs, p, d: fs.utime(1 << 20, (1, 2), None, True),
    # truncate
    "truncate": lambda fs, p, d: fs.truncate(p("f"), 3),
    "truncate-grow": lambda fs, p, d: fs.truncate(p("f"), 20),
    "truncate-negative": lambda fs, p, d: fs.truncate(p("f"), -1),
    "truncate-dir": lambda fs, p, d: fs.truncate(p("d"), 0),
    "truncate-fd": with_fds(lambda fs, s, t: fs.truncate(t, 5)),
    "truncate-fd-read-only": with_fds(lambda fs, s, t: fs.truncate(s, 5)),
    "truncate-bad-fd": lambda fs, p, d: fs.truncate(1 << 20, 5),
    # sendfile, copies
    "sendfile": with_fds(lambda fs, s, t: fs.sendfile(t, s, None, 4)),
    "sendfile-offset": with_fds(lambda fs, s, t: fs.sendfile(t, s, 6, 100)),
    "sendfile-wrong-way": with_fds(lambda fs, s, t: fs.sendfile(s, t, None, 4)),
    "copy-file": with_fds(lambda fs, s, t: fs.copy_file(s, t)),
    "copy-file-from-middle": with_fds(lambda fs, s, t: (os.lseek(s, 4, 0), fs.copy_file(s, t))),
    "copy-file-wrong-way": with_fds(lambda fs, s, t: fs.copy_file(t, s)),
    "copy-xattrs": lambda fs, p, d: fs.copy_xattrs(p("f"), p(NON_UTF8), True),
    "copy-xattrs-missing": lambda fs, p, d: fs.copy_xattrs(p("missing"), p("f"), True),
    "copy-xattrs-to-missing": lambda fs, p, d: fs.copy_xattrs(p("f"), p("missing"), True),
    "copy-xattrs-nofollow": lambda fs, p, d: fs.copy_xattrs(p("l"), p("dl"), False),
    # descriptors
    "open": descriptor_case(lambda fs, p, d: fs.open_fd(p("f"), os.O_RDONLY, 0, None)),
    "open-create-dir-fd": descriptor_case(
        lambda fs, p, d: fs.open_fd(p.rel("c"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o640, d)),
    "open-nonblocking": descriptor_case(
        lambda fs, p, d: fs.open_fd(p("f"), os.O_RDONLY | os.O_NONBLOCK, 0, None)),
    "open-exclusive-exists": lambda fs, p, d: fs.open_fd(p("f"), os.O_CREAT | os.O_EXCL, 0o600, None),
    "open-missing": lambda fs, p, d: fs.open_fd(p("missing"), os.O_RDONLY, 0, None),
    "open-dir-for-writing": lambda fs, p, d: fs.open_fd(p("d"), os.O_WRONLY, 0, None),
    "close-bad": lambda fs, p, d: fs.close_fd(1 << 20),
    "close": lambda fs, p, d: fs.close_fd(os.dup(d)),
}
TIMED = {name for name in CASES if name.startswith("utime") and name != "utime-missing"}


class Paths:
    """Path makers of one type: absolute under the tree's root, or relative (for dir_fd)."""

    def __init__(self, root, kind):
        self.root, self.kind = os.fsencode(root), kind

    def _as(self, path):
        return path if self.kind is bytes else os.fsdecode(path)

    def __call__(self, name):
        return self._as(os.path.join(self.root, os.fsencode(name)))

    def rel(self, name):
        return self._as(os.fsencode(name))


def run_case(case, root, kind, side):
    make_tree(root)
    d = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        result = outcome_of(lambda: case(side, Paths(root, kind), d))
    finally:
        os.close(d)
    return result


@pytest.mark.parametrize("kind", [str, bytes], ids=["str", "bytes"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_same_as_os(tmp_path, name, kind):
    root = str(tmp_path / "tree")
    expected = run_case(CASES[name], root, kind, OsSide)
    expected_tree = snapshot(root, name in TIMED)
    shutil.rmtree(root)
    got = run_case(CASES[name], root, kind, NativeSide())
    assert got == expected
    assert snapshot(root, name in TIMED) == expected_tree


@pytest.fixture(params=[True, False], ids=["try-at-call", "worker"])
def stat_try(request):
    """The stat try at the call on (where the kernel has it) or off: every stat on a worker."""
    _velostrom._fs_try_set_enabled(request.param)
    yield request.param and _velostrom._fs_try_available()
    _velostrom._fs_try_set_enabled(True)


def test_stat_at_call_or_on_worker(tmp_path, stat_try):
    root = str(tmp_path / "tree")
    make_tree(root)
    names = ["f", "d", NON_UTF8, "l", "dl", "missing", "f/x"]
    paths = [os.path.join(os.fsencode(root), os.fsencode(n)) for n in names]
    paths += [os.fsdecode(p) for p in paths]
    # Entries just made, on a local file system: in the kernel's caches, answered at the call.
    cached = [os.fsdecode(p).rsplit("/", 1)[1] in ("f", "d", os.fsdecode(NON_UTF8))
              for p in paths for f in (True, False)]

    async def main():
        stats = [_fsnative.stat(p, None, f) for p in paths for f in (True, False)]
        modes = [_fsnative.stat_mode(p, None, f) for p in paths for f in (True, False)]
        if stat_try:
            assert all(f.done() for f, c in zip(stats, cached) if c)
            assert all(f.done() for f, c in zip(modes, cached) if c)
        else:
            assert not any(f.done() for f in stats + modes)
        return ([outcome_of(f.result) if f.done() else await asyncio.wait_for(wrap(f), 10)
                 for f in stats], await gather(modes))

    stats, modes = run(main())
    expected = [outcome_of(lambda: os.stat(p, follow_symlinks=f)) for p in paths for f in (True, False)]
    # Following a link reads it, which moves its atime: left out here (the table compares it).
    no_atime = tuple(n for n in STAT_FIELDS if "atime" not in n)
    assert [(o[0], fields(o[1], no_atime)[2]) if o[0] == "ok" else o for o in stats] == \
        [(o[0], fields(o[1], no_atime)[2]) if o[0] == "ok" else o for o in expected]
    assert modes == [_fsnative._mode(p, None, f) for p in paths for f in (True, False)]


async def wrap(future):
    try:
        return ("ok", await future)
    except OSError as exc:
        return (type(exc), exc.errno, exc.strerror, exc.filename, exc.filename2, exc.args)


def test_utime_now_and_access_are_live(tmp_path):
    # The two cases whose outcome the table cannot pin down: "now", and a real answer of access.
    path = tmp_path / "f"
    path.write_bytes(b"")
    os.utime(path, ns=(0, 0))
    os.chmod(path, 0o400)

    async def main():
        await _fsnative.utime(str(path), None, None, True)
        return (await _fsnative.access(str(path), os.R_OK, None, False, True),
                await _fsnative.access(str(path), os.W_OK, None, False, True))

    readable, writable = run(main())
    assert os.stat(path).st_mtime_ns > 0
    assert readable is True
    assert writable == os.access(path, os.W_OK)  # root may write anyway


@pytest.mark.parametrize("call", [
    lambda: _fsnative.unlink("x", None),
    lambda: _fsnative.rename("x", "y", None, None),
    lambda: _fsnative.stat(".", None, True),  # answered at the call
    lambda: _fsnative.close_fd(1 << 40),      # beyond a C int: os.close judges it
], ids=["native", "native-two-paths", "at-call", "executor-fallback"])
def test_no_running_loop_as_files_say_it(call):
    with pytest.raises(ValueError, match="^No running event loop$") as info:
        call()
    assert isinstance(info.value.__cause__, RuntimeError)


@pytest.mark.parametrize("function,args", [
    (_velostrom._fs_unlink, ("a\0b", None)),
    (_velostrom._fs_rename, ("a", b"b\0", None, None)),
    (_velostrom._fs_open, (b"\0", os.O_RDONLY, 0, None)),
])
def test_embedded_nul_refused(function, args):
    async def main():
        function(*args)
    with pytest.raises(ValueError, match="embedded null character in path"):
        run(main())


def test_surrogate_escaped_name_reaches_disk_as_bytes(tmp_path):
    # A str path carrying undecodable bytes (as os.fsdecode makes it) names the bytes on disk.
    name = os.fsdecode(NON_UTF8)

    async def main():
        await _fsnative.mkdir(os.path.join(str(tmp_path), name), 0o777, None)
        await _fsnative.symlink(name, os.path.join(str(tmp_path), "s"), None)
        return await _fsnative.readlink(os.path.join(str(tmp_path), "s"), None)

    assert run(main()) == name
    assert sorted(os.listdir(os.fsencode(tmp_path))) == sorted([NON_UTF8, b"s"])


# ---- lifetime ---------------------------------------------------------------------------------

class BlockedWorker:
    """The pool's one worker held in open() of a FIFO until release(): the calls queued behind
    it are in flight for as long as the test wants. The open's own future is `.opened`."""

    def __init__(self, tmp_path):
        _velostrom.configure({"io_worker_count": 1})
        velostrom.cleanup()  # the pool restarts with one worker
        self.fifo = str(tmp_path / "fifo")
        os.mkfifo(self.fifo)
        self.opened = None
        self._writer = None
        self._thread = None

    def block(self):
        self.opened = _fsnative.open_fd(self.fifo, os.O_RDONLY, 0, None)
        return self.opened

    def release(self):
        """Opens the writing end (from a thread: it waits for the reader's open to begin)."""
        def open_writer():
            self._writer = os.open(self.fifo, os.O_WRONLY)
        self._thread = threading.Thread(target=open_writer)
        self._thread.start()

    def writer(self):
        self._thread.join(10)
        assert not self._thread.is_alive()
        return self._writer


def files(tmp_path, n):
    paths = [str(tmp_path / f"file{i}") for i in range(n)]
    for path in paths:
        open(path, "wb").close()
    return paths


def test_loop_closed_with_calls_in_flight(tmp_path):
    blocked = BlockedWorker(tmp_path)
    paths = files(tmp_path, 20)
    loop = asyncio.new_event_loop()

    async def start():
        blocked.block()
        return ([_fsnative.unlink(p, None) for p in paths] +
                [_fsnative.unlink(str(tmp_path / "missing"), None)])

    futures = loop.run_until_complete(start())
    loop.close()  # nothing delivered yet: every call waits behind the blocked open
    assert not any(f.done() for f in futures)
    blocked.release()
    velostrom.cleanup()  # every queued call has run once it returns
    os.close(blocked.writer())
    # Settled all the same, with what each call gave, though their loop is gone.
    assert all(f.done() for f in futures + [blocked.opened])
    assert [f.result() for f in futures[:-1]] == [None] * len(paths)
    assert isinstance(futures[-1].exception(), FileNotFoundError)
    os.close(blocked.opened.result())
    assert not any(os.path.exists(p) for p in paths)


def test_cleanup_with_calls_in_flight(tmp_path):
    paths = files(tmp_path, 200)

    async def main():
        futures = [_fsnative.rename(p, p + ".moved", None, None) for p in paths]
        velostrom.cleanup()  # from the loop thread, none of them delivered yet
        assert not any(f.done() for f in futures)
        return await gather(futures)

    assert run(main()) == [None] * len(paths)
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) + ".moved" for p in paths)


def test_cancelled_calls_dropped_quietly(tmp_path):
    blocked = BlockedWorker(tmp_path)
    paths = files(tmp_path, 3)

    async def main():
        opened = blocked.block()
        doomed = [_fsnative.unlink(p, None) for p in paths] + [_fsnative.unlink("/nonexistent", None)]
        after = _fsnative.mkdir(str(tmp_path / "after"), 0o777, None)
        for future in [opened] + doomed:
            future.cancel()
        blocked.release()
        await asyncio.wait_for(after, 10)  # queued last: the others are delivered by now
        return opened

    opened = run(main())
    assert opened.cancelled()
    # The descriptor the cancelled open made is closed, not leaked: the FIFO has no reader.
    writer = blocked.writer()
    try:
        with pytest.raises(BrokenPipeError):
            os.write(writer, b"x")
    finally:
        os.close(writer)
    assert not any(os.path.exists(p) for p in paths)  # cancelled, but done
    assert os.path.isdir(tmp_path / "after")


@pytest.mark.skipif(not FREE_THREADED, reason="free-threaded interpreter only")
def test_threads_with_their_own_loops(tmp_path):
    assert sys._is_gil_enabled() is False
    threads, rounds = 8, 40
    failures = []
    barrier = threading.Barrier(threads)

    async def work(t):
        base = str(tmp_path / f"t{t}")
        await _fsnative.mkdir(base, 0o777, None)
        names = [os.path.join(base, f"n{i}") for i in range(rounds)]
        await gather([_fsnative.mkdir(n, 0o777, None) for n in names])
        fds = await gather([_fsnative.open_fd(os.path.join(n, "f"), os.O_CREAT | os.O_WRONLY, 0o644, None)
                            for n in names])
        await gather([_fsnative.close_fd(fd) for fd in fds])
        await gather([_fsnative.rename(os.path.join(n, "f"), os.path.join(n, "g"), None, None)
                      for n in names])
        await gather([_fsnative.unlink(os.path.join(n, "g"), None) for n in names[::2]])
        await gather([_fsnative.rmdir(n, None) for n in names[::2]])
        errors = await gather([failure_or_none(_fsnative.rmdir(n, None)) for n in names[1::2]])
        return errors

    def body(t):
        try:
            barrier.wait(10)
            errors = run(work(t), timeout=30)
            assert all(isinstance(e, OSError) and e.errno == errno.ENOTEMPTY for e in errors)
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append(exc)

    workers = [threading.Thread(target=body, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(60)
    assert not failures, failures
    for t in range(threads):
        base = tmp_path / f"t{t}"
        assert sorted(os.listdir(base)) == sorted(f"n{i}" for i in range(1, rounds, 2))
        for i in range(1, rounds, 2):
            assert os.listdir(base / f"n{i}") == ["g"]


async def failure_or_none(awaitable):
    try:
        await awaitable
    except OSError as exc:
        return exc
    return None


def test_loop_at_a_reused_address_gets_its_own_context(tmp_path):
    # Loop after loop on one thread, each closed before the next is made (so may take the
    # old one's address): each call's result reaches the loop that made it.
    async def mkdir(path):
        return await _fsnative.mkdir(path, 0o777, None)

    for i in range(20):
        assert run(mkdir(str(tmp_path / f"d{i}"))) is None
    assert len(os.listdir(tmp_path)) == 20


EXIT_CHILD = """
import asyncio, os, sys
from velostrom import _fsnative

paths = sys.argv[1:]
kept = []

async def start():
    kept.extend(_fsnative.rename(p, p + ".moved", None, None) for p in paths)

loop = asyncio.new_event_loop()
loop.run_until_complete(start())
if {close}:
    loop.close()
# The interpreter exits with every call in flight: they run at exit, and their results are
# let go of without a word, whether their loop is closed or merely never run again.
"""


@pytest.mark.parametrize("close", [True, False], ids=["loop-closed", "loop-open"])
def test_exit_with_calls_in_flight(tmp_path, close):
    paths = files(tmp_path, 50)
    child = run_python_args(EXIT_CHILD.format(close=close), paths)
    assert (child.returncode, child.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path)) == sorted(os.path.basename(p) + ".moved" for p in paths)


FORK_CHILD = """
import asyncio, os, sys, warnings
from velostrom import _fsnative

# The pool's workers make the process multi-threaded, which 3.12+ warns of at fork.
warnings.simplefilter("ignore", DeprecationWarning)

base = sys.argv[1]

async def mkdir(name):
    await asyncio.wait_for(_fsnative.mkdir(os.path.join(base, name), 0o777, None), 10)

asyncio.run(mkdir("parent-before"))
pid = os.fork()
if pid == 0:
    # The pool and the contexts start afresh in the child; its loop is its own.
    try:
        asyncio.run(mkdir("child"))
    finally:
        os._exit(0 if os.path.isdir(os.path.join(base, "child")) else 3)
asyncio.run(mkdir("parent-after"))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_calls_after_fork(tmp_path):
    child = run_python_args(FORK_CHILD, [str(tmp_path)])
    assert (child.returncode, child.stderr) == (0, "")
    assert sorted(os.listdir(tmp_path)) == ["child", "parent-after", "parent-before"]


def run_python_args(code, args):
    import subprocess
    from conftest import REPO, _CHILD_PRELUDE
    return subprocess.run([sys.executable, "-c", _CHILD_PRELUDE + code, *args],
                          capture_output=True, text=True, timeout=60, cwd=str(REPO))


def test_stats_answered_at_the_call_let_the_loop_run(tmp_path, stat_try):
    # Awaiting a done future does not yield: a coroutine making stat after cached stat would
    # hold the loop for ever, were the answers not held back for a turn now and then, as a
    # file's cached reads are.
    path = str(tmp_path)
    beats = []

    async def heartbeat():
        while True:
            beats.append(None)
            await asyncio.sleep(0)

    async def main():
        beat = asyncio.create_task(heartbeat())
        await asyncio.sleep(0)
        before = len(beats)
        results = [await _fsnative.stat_mode(path, None, True) for _ in range(20000)]
        results.append(await _fsnative.stat(path, None, True))
        beat.cancel()
        return len(beats) - before, results

    beaten, results = run(main())
    assert beaten > 0
    assert set(results[:-1]) == {os.stat(path).st_mode} and results[-1].st_ino == os.stat(path).st_ino


# Many calls changing the same directories on few workers: those of a directory beyond what the
# pool runs of it at once wait their turn, calls of other directories and other work pass them,
# and none is left behind (more directories than the pool counts at once included).
DIRECTORIES_CHILD = r"""
import asyncio, os, sys
import velostrom
from velostrom import _fsnative
velostrom.configure({{"io_worker_count": {workers}}})
root = sys.argv[1]
dirs = [os.path.join(root, f"d{{i}}") for i in range({dirs})]
for d in dirs:
    os.mkdir(d)
    for j in range({per_dir}):
        open(os.path.join(d, f"f{{j}}"), "wb").close()

async def main():
    order = []
    def note(name):
        return lambda future: order.append(name)
    calls = []
    for d in dirs:
        for j in range({per_dir}):
            p = os.path.join(d, f"f{{j}}")
            call = (_fsnative.unlink(p, None) if j % 2 else
                    _fsnative.rename(p, os.path.join(d, f"g{{j}}"), None, None))
            calls.append(call)
    calls[-1].add_done_callback(note("last"))
    other = _fsnative.statvfs(root)  # no directory's: never held back
    other.add_done_callback(note("other"))
    made = _fsnative.mkdir(os.path.join(root, "new"), 0o777, None)
    results = await asyncio.wait_for(asyncio.gather(*calls, other, made), 30)
    assert results[:len(calls)] == [None] * len(calls), results
    print(" ".join(order))

asyncio.run(main())
"""


@pytest.mark.parametrize("workers,dirs,per_dir", [(3, 1, 400), (4, 3, 150), (3, 100, 6)],
                         ids=["one-directory", "few-directories", "more-than-counted"])
def test_calls_on_one_directory_wait_their_turn(tmp_path, workers, dirs, per_dir):
    child = run_python_args(DIRECTORIES_CHILD.format(workers=workers, dirs=dirs, per_dir=per_dir),
                            [str(tmp_path)])
    assert (child.returncode, child.stderr) == (0, "")
    assert sorted(child.stdout.split()) == ["last", "other"]
    assert sorted(os.listdir(tmp_path)) == sorted([f"d{i}" for i in range(dirs)] + ["new"])
    for i in range(dirs):
        assert sorted(os.listdir(tmp_path / f"d{i}")) == sorted(f"g{j}" for j in range(0, per_dir, 2))


# A burst of calls wakes one sleeping worker, which wakes the next, and so on: every worker must
# end up running. Each call here is an open of a FIFO, which waits for its writer, and the
# writer opens them last first: unless all of them run at once, it waits for ever (a child, so
# that a failure times out rather than hangs). Twice: the second burst finds the workers asleep.
BURST_CHILD = r"""
import asyncio, os, sys, threading
import velostrom
from velostrom import _fsnative
workers = 6
velostrom.configure({"io_worker_count": workers})
root = sys.argv[1]

async def burst(round_):
    fifos = [os.path.join(root, f"fifo{round_}-{i}") for i in range(workers)]
    for fifo in fifos:
        os.mkfifo(fifo)
    opens = [_fsnative.open_fd(fifo, os.O_RDONLY, 0, None) for fifo in fifos]
    writers = []
    thread = threading.Thread(
        target=lambda: writers.extend(os.open(f, os.O_WRONLY) for f in reversed(fifos)), daemon=True)
    thread.start()
    readers = await asyncio.wait_for(asyncio.gather(*opens), 20)
    thread.join(20)
    for fd in readers + writers:
        os.close(fd)
    return len(readers), len(writers)

async def main():
    await _fsnative.statvfs(root)  # the workers start, then go to sleep
    for round_ in range(2):
        print(*await burst(round_))
        await asyncio.sleep(0.01)

asyncio.run(main())
"""


def test_a_burst_of_calls_wakes_every_worker(tmp_path):
    child = run_python_args(BURST_CHILD, [str(tmp_path)])
    assert (child.returncode, child.stderr) == (0, "")
    assert child.stdout.split() == ["6"] * 4
