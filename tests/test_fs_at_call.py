"""The filesystem pieces answered at the call, against the standard library: the cached-path
stat try and the worker's stat (field for field, and the same exceptions), native stat
results, getdents64 listings (names and order) and the native DirEntry.

Reached through the module's private _fs_try_ functions, synchronously: the try at the call,
the blocking form a worker runs, a listing read and turned into names or entries; and then
through the filesystem calls themselves (velostrom._fsnative), on event loops, where a stat
the try cannot answer runs on velostrom's workers. The hand-over is made deterministic by
telling the mount table that the test directory's mount is remote (or by switching the try
off): the try must then hand over and the worker still answer right.
"""

import asyncio
import errno
import os
import stat
import subprocess
import sys
import threading

import pytest

import _velostrom
from conftest import FREE_THREADED, new_loop
from velostrom import _fsnative

STAT_FIELDS = [
    "st_mode", "st_ino", "st_dev", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime",
    "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns", "st_blksize",
    "st_blocks", "st_rdev",
]
MOUNT_REMOTE, MOUNT_BY_TYPE = 2, 0


def assert_same_stat(expected, got):
    assert type(got) is os.stat_result
    # The sequence part holds the unnamed int times (indices 7 to 9).
    assert tuple(got) == tuple(expected)
    for name in STAT_FIELDS:
        assert getattr(got, name) == getattr(expected, name), name
        assert type(getattr(got, name)) is type(getattr(expected, name)), name
    assert got == expected and repr(got) == repr(expected)


def assert_same_error(expected, got):
    assert type(got) is type(expected)
    assert (got.errno, got.strerror, got.filename, got.filename2) == (
        expected.errno, expected.strerror, expected.filename, expected.filename2)
    assert str(got) == str(expected)


def outcome(function, *args, **kwargs):
    try:
        return function(*args, **kwargs)
    except OSError as error:
        return error


def assert_same_outcome(expected, got):
    if isinstance(expected, OSError):
        assert isinstance(got, OSError), got
        assert_same_error(expected, got)
    else:
        assert not isinstance(got, OSError), got
        assert_same_stat(expected, got)


FAR_FUTURE_NS = 4_000_000_000 * 10**9


def freeze_atimes(root):
    """Access times set past every change time, so that reading a file, a symbolic link or a
    directory (relatime) no longer moves them between two stats being compared."""
    for directory, dirnames, filenames in os.walk(root):
        for name in [""] + dirnames + filenames:
            path = os.path.join(directory, name) if name else directory
            mtime = os.stat(path, follow_symlinks=False).st_mtime_ns
            os.utime(path, ns=(FAR_FUTURE_NS, mtime), follow_symlinks=False)


@pytest.fixture
def tree(tmp_path):
    """A directory of the kinds a stat meets."""
    (tmp_path / "f").write_bytes(b"x" * 5000)
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "inner").write_bytes(b"in")
    os.link(tmp_path / "f", tmp_path / "hard")
    os.symlink("f", tmp_path / "lf")
    os.symlink("d", tmp_path / "ld")
    os.symlink("missing", tmp_path / "dangling")
    os.symlink("loop2", tmp_path / "loop1")
    os.symlink("loop1", tmp_path / "loop2")
    os.mkfifo(tmp_path / "fifo")
    try:  # a device of the test's own: nothing else reads or writes it (st_rdev)
        os.mknod(tmp_path / "null", stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pass
    (tmp_path / os.fsdecode(b"n\xff\xfeame")).write_bytes(b"odd")
    freeze_atimes(tmp_path)
    return tmp_path


def stat_cases(root):
    r = str(root)
    long_component = "c" * 300
    return [
        (r + "/f", True), (r + "/d", True), (r + "/hard", True), (r + "/fifo", True),
        (r + "/lf", True), (r + "/lf", False), (r + "/ld", True), (r + "/ld", False),
        (r + "/dangling", True), (r + "/dangling", False), (r + "/loop1", True),
        (r + "/loop1", False), (r + "/missing", True), (r + "/missing/deeper", False),
        (r + "/f/", True), (r + "/f/x", True), (r + "/d/", True), (r + "/ld/", False),
        (r + "/d/../f", True), (r + "/d/./inner", True), (r + "//d//inner", True),
        (r + "/lf/", False), ("", True), (r + "/" + long_component, True),
        ("/" + "a/" * 3000 + "f", True), (os.fsencode(r) + b"/n\xff\xfeame", True),
        (os.fsencode(r) + b"/f", False), (r + "/n\udcff\udcfeame", True),
        (r + "/null", True), ("/", True), ("/etc/../etc/./", False),
    ]


def at_call_then_blocking(path, dir_fd=None, follow_symlinks=True):
    """What the try answers, or (handed over) what the worker's form answers, and whether
    the try answered."""
    try:
        got = _velostrom._fs_try_stat(path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    except OSError as error:
        return error, True
    if got is not None:
        return got, True
    return outcome(_velostrom._fs_try_blocking_stat, path, dir_fd=dir_fd,
                   follow_symlinks=follow_symlinks), False


def test_stat_cases_match_os(tree):
    answered = 0
    for path, follow in stat_cases(tree):
        for _ in range(2):  # the second time every dentry the walk met is cached
            expected = outcome(os.stat, path, follow_symlinks=follow)
            got, at_call = at_call_then_blocking(path, follow_symlinks=follow)
            assert_same_outcome(expected, got)
            answered += at_call
            assert_same_outcome(expected, outcome(_velostrom._fs_try_blocking_stat, path,
                                                  follow_symlinks=follow))
            mode = _velostrom._fs_try_stat_mode(path, follow_symlinks=follow)
            if mode is not None:
                want = -expected.errno if isinstance(expected, OSError) else expected.st_mode
                assert mode == want, (path, follow)
    if _velostrom._fs_try_available():
        assert answered > len(stat_cases(tree))


def test_cached_file_answers_at_the_call(tree):
    if not _velostrom._fs_try_available():
        pytest.skip("this kernel cannot resolve from its caches alone")
    path = str(tree / "f")
    expected = os.stat(path)
    before = _velostrom._fs_try_counts()
    assert_same_stat(expected, _velostrom._fs_try_stat(path))
    # A missing name just looked up is a negative dentry: answered, without an exception
    # object in the mode form.
    missing = str(tree / "gone")
    with pytest.raises(FileNotFoundError):
        os.stat(missing)
    assert _velostrom._fs_try_stat_mode(missing) == -errno.ENOENT
    after = _velostrom._fs_try_counts()
    assert after[0] - before[0] >= 2


@pytest.mark.parametrize("follow", [True, False])
def test_dir_fd_cases_match_os(tree, follow):
    dir_fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    file_fd = os.open(tree / "f", os.O_RDONLY)
    try:
        cases = [("f", dir_fd), ("lf", dir_fd), ("d/inner", dir_fd),
                 ("../" + tree.name + "/f", dir_fd), ("missing", dir_fd), ("", dir_fd),
                 (str(tree / "f"), 99999), ("f", 99999), ("f", file_fd), (b"hard", dir_fd)]
        for path, fd in cases:
            expected = outcome(os.stat, path, dir_fd=fd, follow_symlinks=follow)
            got, _ = at_call_then_blocking(path, dir_fd=fd, follow_symlinks=follow)
            assert_same_outcome(expected, got)
    finally:
        os.close(dir_fd)
        os.close(file_fd)


def test_descriptor_stats_match_os(tree):
    fds = [os.open(tree / "f", os.O_RDONLY), os.open(tree / "d", os.O_RDONLY),
           os.open(tree / "lf", os.O_PATH | os.O_NOFOLLOW)]
    read_end, write_end = os.pipe()
    try:
        # -1 is os.stat's "no descriptor": EFAULT from a null path, not EBADF.
        for fd in fds + [read_end, 0, 99999, -1, -2, -100]:
            expected = outcome(os.stat, fd)
            got, _ = at_call_then_blocking(fd)
            assert_same_outcome(expected, got)
            assert_same_outcome(expected, outcome(_velostrom._fs_try_blocking_stat, fd))
    finally:
        for fd in fds + [read_end, write_end]:
            os.close(fd)


def test_replaced_file_answers_its_new_inode(tree):
    path = str(tree / "f")
    first, _ = at_call_then_blocking(path)
    (tree / "new").write_bytes(b"y" * 77)
    os.replace(tree / "new", path)
    got, _ = at_call_then_blocking(path)
    assert_same_stat(os.stat(path), got)
    assert got.st_ino != first.st_ino and got.st_size == 77
    # Written through another name of the same inode: the cached attributes follow.
    with open(tree / "hard", "ab") as f:
        f.write(b"z")
    assert_same_stat(os.stat(tree / "hard"), at_call_then_blocking(str(tree / "hard"))[0])
    os.unlink(path)
    assert_same_outcome(outcome(os.stat, path), at_call_then_blocking(path)[0])


def test_times_and_large_values_match_os(tree):
    path = str(tree / "f")
    for ns in (0, 1, 999_999_999, 1_700_000_000_123_456_789, -1, -1_000_000_001,
               2**33 * 10**9 + 5, 123_456_789_987_654_321):
        try:
            os.utime(path, ns=(ns, ns + 7))
        except OSError:
            continue
        assert_same_stat(os.stat(path), at_call_then_blocking(path)[0])
    os.truncate(path, 2**40)  # sparse: st_blocks small, st_size large
    assert_same_stat(os.stat(path), at_call_then_blocking(path)[0])


@pytest.fixture
def remote_mount(tmp_path):
    """The mount of tmp_path told to the table as remote: every stat of a file on it hands
    over (the mount check does not depend on the dentry cache)."""
    mount_id = _velostrom._fs_try_mount_id(str(tmp_path))
    _velostrom._fs_try_set_mount_kind(mount_id, MOUNT_REMOTE)
    try:
        yield
    finally:
        _velostrom._fs_try_set_mount_kind(mount_id, MOUNT_BY_TYPE)


def test_remote_mount_hands_over_and_the_worker_answers(tree, remote_mount):
    for path, follow in stat_cases(tree):
        expected = outcome(os.stat, path, follow_symlinks=follow)
        got, at_call = at_call_then_blocking(path, follow_symlinks=follow)
        assert_same_outcome(expected, got)
        if not isinstance(expected, OSError) and str(tree) in os.fsdecode(path):
            assert not at_call, path
            assert _velostrom._fs_try_stat_mode(path, follow_symlinks=follow) is None
    fd = os.open(tree / "f", os.O_RDONLY)
    try:
        assert _velostrom._fs_try_stat(fd) is None
        assert_same_stat(os.stat(fd), _velostrom._fs_try_blocking_stat(fd))
    finally:
        os.close(fd)


MOUNT_CHILD = """
import os, subprocess, sys, _velostrom
top = sys.argv[1]
os.stat(top)
_velostrom._fs_try_stat(top)  # reads the mount table, before the mount below
subprocess.run(["mount", "-t", "tmpfs", "none", top], check=True)
with open(top + "/on-tmpfs", "w") as f:
    f.write("x")
expected = os.stat(top + "/on-tmpfs")
got = _velostrom._fs_try_stat(top + "/on-tmpfs")
assert got == expected, (got, expected)
assert got.st_dev != os.stat(os.path.dirname(top)).st_dev
subprocess.run(["umount", top], check=True)
os.stat(top)
got = _velostrom._fs_try_stat(top)
assert got is None or got == os.stat(top)
# A fork child keeps the table and finds its own new mounts.
pid = os.fork()
if pid == 0:
    code = 1
    try:
        subprocess.run(["mount", "-t", "tmpfs", "none", top], check=True)
        os.stat(top)
        got = _velostrom._fs_try_stat(top)
        code = 0 if got == os.stat(top) else 2
        subprocess.run(["umount", top], check=True)
    finally:
        os._exit(code)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
print("answered", _velostrom._fs_try_counts()[0])
"""


def test_a_new_mount_is_found(tmp_path):
    # In a mount namespace of its own, a child mounts a tmpfs after its table was read: the
    # try finds the new mount id, reads the table again and answers for the file on it.
    top = tmp_path / "mnt"
    top.mkdir()
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no mount namespace to be had here")
    child = subprocess.run(["unshare", "-m", sys.executable, "-c", MOUNT_CHILD, str(top)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("answered ") and int(child.stdout.split()[1]) >= 1


def test_switched_off_try_hands_everything_over(tree):
    _velostrom._fs_try_set_enabled(False)
    try:
        for path in (str(tree / "f"), str(tree / "missing"), ""):
            assert _velostrom._fs_try_stat(path) is None
            assert _velostrom._fs_try_stat_mode(path) is None
    finally:
        _velostrom._fs_try_set_enabled(True)


async def stat_on_loop(path, follow_symlinks=True):
    """A stat as the filesystem calls make it: at the call when the try answers, else on a
    worker (here the loop's executor) through the blocking form."""
    loop = asyncio.get_running_loop()
    try:
        got = _velostrom._fs_try_stat(path, follow_symlinks=follow_symlinks)
    except OSError as error:
        future = loop.create_future()
        future.set_exception(error)
        return await future
    if got is not None:
        return got
    return await loop.run_in_executor(
        None, lambda: _velostrom._fs_try_blocking_stat(path, follow_symlinks=follow_symlinks))


def entry_kinds(entry):
    def call(method, **kwargs):
        try:
            return method(**kwargs)
        except OSError as error:
            return error.errno
    return (call(entry.is_dir), call(entry.is_file), call(entry.is_symlink),
            call(entry.is_dir, follow_symlinks=False))


def test_threads_with_their_own_loops(tree):
    if FREE_THREADED:
        assert sys._is_gil_enabled() is False
    mount_id = _velostrom._fs_try_mount_id(str(tree))
    cases = stat_cases(tree)
    failures = []
    start = threading.Barrier(9)

    def worker(index):
        loop = new_loop()
        try:
            start.wait()
            mine = tree / f"own{index}"

            async def body():
                for round_ in range(20):
                    for path, follow in cases[index::3]:
                        expected = outcome(os.stat, path, follow_symlinks=follow)
                        try:
                            got = await asyncio.wait_for(stat_on_loop(path, follow), 10)
                        except OSError as error:
                            got = error
                        assert_same_outcome(expected, got)
                    assert _velostrom._fs_try_listdir(str(mine)) == os.listdir(mine)
                    shared = _velostrom._fs_try_scandir(str(tree))
                    with os.scandir(tree) as it:
                        expected_entries = list(it)
                    assert [e.name for e in shared] == [e.name for e in expected_entries]
                    for want, have in zip(expected_entries, shared):
                        assert entry_kinds(have) == entry_kinds(want)

            loop.run_until_complete(asyncio.wait_for(body(), 60))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)
        finally:
            loop.close()

    def flipper():
        # The table's refreshes and overrides while the others read it.
        start.wait()
        for i in range(200):
            kind = MOUNT_REMOTE if i % 2 == 0 else MOUNT_BY_TYPE
            _velostrom._fs_try_set_mount_kind(mount_id, kind)
        _velostrom._fs_try_set_mount_kind(mount_id, MOUNT_BY_TYPE)

    for index in range(8):
        (tree / f"own{index}").mkdir()
        for i in range(50):
            (tree / f"own{index}" / f"e{i}").write_bytes(b"q" * i)
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    threads.append(threading.Thread(target=flipper))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive()
    assert not failures, failures[0]


# --- listings ---------------------------------------------------------------------------


@pytest.fixture
def big_dir(tmp_path):
    d = tmp_path / "big"
    d.mkdir()
    for i in range(2000):
        (d / f"entry-{i:05d}-{'x' * (i % 200)}").write_bytes(b"")
    for raw in (b"\xff\xfe", b"caf\xc3\xa9", b"a\x80b", b"\xe2\x82"):
        with open(os.path.join(os.fsencode(d), raw), "wb"):
            pass
    os.mkdir(d / "subdir")
    os.symlink("subdir", d / "to-subdir")
    return d


def test_listdir_names_and_order_match_os(big_dir):
    assert len(os.listdir(big_dir)) == 2006
    for argument in (str(big_dir), os.fsencode(big_dir), str(big_dir) + "/", str(big_dir) + "//."):
        expected = os.listdir(argument)
        got = _velostrom._fs_try_listdir(argument)
        assert got == expected
        assert [type(n) for n in got] == [type(n) for n in expected]


def test_listdir_of_a_descriptor_as_os_does(big_dir):
    fd = os.open(big_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        expected = os.listdir(fd)
        assert _velostrom._fs_try_listdir(fd) == expected
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0  # rewound, as os leaves it
        assert _velostrom._fs_try_listdir(fd) == expected  # and not closed
    finally:
        os.close(fd)
    # Listed from where the descriptor is: two descriptors moved alike (an os.scandir of each,
    # one entry taken and left open, reads its first buffer through a duplicate).
    fds = [os.open(big_dir, os.O_RDONLY | os.O_DIRECTORY) for _ in range(2)]
    iterators = [os.scandir(fd) for fd in fds]
    try:
        for it in iterators:
            next(it)
        assert os.lseek(fds[0], 0, os.SEEK_CUR) == os.lseek(fds[1], 0, os.SEEK_CUR) != 0
        rest = os.listdir(fds[0])
        assert 0 < len(rest) < 2006
        assert _velostrom._fs_try_listdir(fds[1]) == rest
        assert os.lseek(fds[1], 0, os.SEEK_CUR) == 0
    finally:
        for it in iterators:
            it.close()
        for fd in fds:
            os.close(fd)


def test_minus_one_lists_the_working_directory_as_os_does(kinds_dir, monkeypatch):
    # os takes -1 for "no descriptor", the default path ".".
    monkeypatch.chdir(kinds_dir)
    assert _velostrom._fs_try_listdir(-1) == os.listdir(-1)
    expected, got = native_and_os_entries(-1)
    assert [entry_answers(e) for e in got] == [entry_answers(e) for e in expected]


def test_listdir_errors_match_os(tree):
    file_fd = os.open(tree / "f", os.O_RDONLY)
    path_fd = os.open(tree / "d", os.O_PATH)
    os.lseek(file_fd, 3, os.SEEK_SET)
    try:
        for argument in (str(tree / "missing"), str(tree / "f"), os.fsencode(tree / "f/"), "",
                         str(tree / "dangling"), str(tree / "loop1"), 99999, file_fd, path_fd,
                         "x" * 5000):
            expected = outcome(os.listdir, argument)
            assert isinstance(expected, OSError), argument
            assert_same_error(expected, outcome(_velostrom._fs_try_listdir, argument))
            assert_same_error(outcome(lambda: list(os.scandir(argument))),
                              outcome(_velostrom._fs_try_scandir, argument))
            assert os.lseek(file_fd, 0, os.SEEK_CUR) == 3  # a file's offset is left alone
    finally:
        os.close(file_fd)
        os.close(path_fd)


@pytest.fixture
def kinds_dir(tmp_path):
    d = tmp_path / "kinds"
    d.mkdir()
    (d / "file").write_bytes(b"abc")
    (d / "dir").mkdir()
    os.symlink("file", d / "link-file")
    os.symlink("dir", d / "link-dir")
    os.symlink("nowhere", d / "dangling")
    os.symlink("loop", d / "loop")
    os.mkfifo(d / "fifo")
    with open(os.path.join(os.fsencode(d), b"raw\xff"), "wb"):
        pass
    (d / "caf\u00e9").write_bytes(b"")
    freeze_atimes(d)
    return d


def entry_answers(entry):
    """Everything a DirEntry answers, exceptions as (type, errno, strerror, filename)."""
    def call(function, *args, **kwargs):
        try:
            result = function(*args, **kwargs)
        except OSError as error:
            return (type(error), error.errno, error.strerror, error.filename, error.filename2)
        if isinstance(result, os.stat_result):
            return tuple(getattr(result, name) for name in STAT_FIELDS)
        return result

    answers = {
        "name": entry.name, "path": entry.path, "fspath": os.fspath(entry), "repr": repr(entry),
        "inode": entry.inode(), "is_symlink": call(entry.is_symlink),
        "is_dir": call(entry.is_dir), "is_dir_nofollow": call(entry.is_dir, follow_symlinks=False),
        "is_file": call(entry.is_file),
        "is_file_nofollow": call(entry.is_file, follow_symlinks=False),
        "stat": call(entry.stat), "lstat": call(entry.stat, follow_symlinks=False),
    }
    if sys.version_info >= (3, 12):
        answers["is_junction"] = entry.is_junction()
    return answers


def native_and_os_entries(argument):
    with os.scandir(argument) as it:
        expected = list(it)
    return expected, _velostrom._fs_try_scandir(argument)


@pytest.mark.parametrize("kind", ["str", "bytes", "str-slash", "fd"])
def test_scandir_entries_match_os(kinds_dir, kind):
    fd = None
    if kind == "str":
        argument = str(kinds_dir)
    elif kind == "bytes":
        argument = os.fsencode(kinds_dir)
    elif kind == "str-slash":
        argument = str(kinds_dir) + "/"
    else:
        fd = argument = os.open(kinds_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        expected, got = native_and_os_entries(argument)
        assert [e.name for e in got] == [e.name for e in expected]
        for want, have in zip(expected, got):
            assert entry_answers(have) == entry_answers(want)
        if fd is not None:
            assert os.lseek(fd, 0, os.SEEK_CUR) == 0
            for have in got:
                assert have.path == have.name
    finally:
        if fd is not None:
            os.close(fd)


@pytest.mark.parametrize("kind", ["str", "fd"])
def test_entries_without_types_match_os(kinds_dir, kind):
    # A file system that gives no d_type (DT_UNKNOWN): every answer comes from a stat.
    fd = os.open(kinds_dir, os.O_RDONLY | os.O_DIRECTORY) if kind == "fd" else None
    argument = str(kinds_dir) if fd is None else fd
    try:
        with os.scandir(argument) as it:
            expected = list(it)
        got = _velostrom._fs_try_scandir(argument, types_unknown=True)
        assert [e.name for e in got] == [e.name for e in expected]
        for want, have in zip(expected, got):
            assert entry_answers(have) == entry_answers(want)
    finally:
        if fd is not None:
            os.close(fd)


def test_entries_of_2000_files_match_os(big_dir):
    expected, got = native_and_os_entries(str(big_dir))
    assert len(got) == 2006
    assert [e.name for e in got] == [e.name for e in expected]
    for want, have in zip(expected, got):
        assert (have.path, have.inode(), have.is_dir(), have.is_file(), have.is_symlink()) == (
            want.path, want.inode(), want.is_dir(), want.is_file(), want.is_symlink())


def test_entries_cache_and_answer_after_changes(kinds_dir):
    expected, got = native_and_os_entries(str(kinds_dir))
    by_name = {e.name: e for e in got}
    os_by_name = {e.name: e for e in expected}
    # Cached once asked: a later change is not seen, as os.DirEntry does not see it.
    for entries in (by_name, os_by_name):
        entries["file"].stat()
    (kinds_dir / "file").write_bytes(b"longer now")
    assert by_name["file"].stat().st_size == os_by_name["file"].stat().st_size == 3
    assert by_name["file"].stat() is by_name["file"].stat()
    # Never asked before the change: the answers of a file gone since the listing.
    os.unlink(kinds_dir / "link-dir")
    os.rmdir(kinds_dir / "dir")
    for name in ("dir", "link-dir"):
        assert entry_answers(by_name[name]) == entry_answers(os_by_name[name])


def test_entry_type_surface():
    entry = _velostrom._fs_try_scandir("/")[0]
    with pytest.raises(TypeError) as caught:
        type(entry)()
    assert "cannot create" in str(caught.value)
    os_entry = next(iter(os.scandir("/")))
    calls = [lambda e: e.is_dir(1), lambda e: e.stat(1, 2), lambda e: e.is_file(x=1),
             lambda e: e.inode(1), lambda e: e.is_symlink(1), lambda e: e.inode(x=1),
             lambda e: e.stat(x=1, follow_symlinks=1), lambda e: e.__fspath__(1)]
    if sys.version_info >= (3, 13):
        calls.append(lambda e: e.is_symlink(x=1))
    for call in calls:
        with pytest.raises(TypeError) as want:
            call(os_entry)
        with pytest.raises(TypeError) as have:
            call(entry)
        assert str(have.value) == str(want.value)
    assert type(entry)[int].__args__ == (int,)
    assert isinstance(entry, os.PathLike)


def test_entries_shared_between_threads(kinds_dir):
    entries = _velostrom._fs_try_scandir(str(kinds_dir))
    seen = [[] for _ in range(8)]
    start = threading.Barrier(8)

    def worker(index):
        start.wait()
        for entry in entries:
            try:
                seen[index].append((entry.path, id(entry.stat())))
            except OSError as error:
                seen[index].append((entry.path, error.errno))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    # One stat result kept per entry, whichever thread made it.
    assert all(s == seen[0] for s in seen)


def test_statvfs_matches_os(tree):
    fd = os.open(tree, os.O_RDONLY)
    try:
        for argument in (str(tree), os.fsencode(tree), fd, "/proc", str(tree / "missing"), 99999,
                         -1):
            expected = outcome(os.statvfs, argument)
            got = outcome(_velostrom._fs_try_statvfs, argument)
            if isinstance(expected, OSError):
                assert_same_error(expected, got)
                continue
            assert type(got) is os.statvfs_result
            # Free counts move with other writers: compare what does not.
            for name in ("f_bsize", "f_frsize", "f_blocks", "f_files", "f_flag", "f_namemax",
                         "f_fsid"):
                assert getattr(got, name) == getattr(expected, name), name
            assert len(got) == len(expected)
    finally:
        os.close(fd)


# --- through the filesystem calls (velostrom._fsnative) ----------------------------------


async def through_calls(path, dir_fd=None, follow_symlinks=True):
    try:
        return await asyncio.wait_for(_fsnative.stat(path, dir_fd, follow_symlinks), 10)
    except OSError as error:
        return error


@pytest.mark.parametrize("where", ["at-call", "remote-mount", "try-off"])
def test_calls_stat_cases_match_os(tree, where, request):
    # The same table through the calls: answered at the call where the try can, else on
    # velostrom's workers (every case of the tree when its mount is told to be remote, or
    # with the try switched off), every field and every exception as os's.
    if where == "remote-mount":
        request.getfixturevalue("remote_mount")
    elif where == "try-off":
        _velostrom._fs_try_set_enabled(False)
        request.addfinalizer(lambda: _velostrom._fs_try_set_enabled(True))
    cases = stat_cases(tree)

    async def main():
        got = []
        for path, follow in cases:
            got.append(await through_calls(path, None, follow))
            mode = await asyncio.wait_for(_fsnative.stat_mode(path, None, follow), 10)
            got.append(mode)
        return got

    loop = new_loop()
    try:
        before = _velostrom._fs_try_counts()
        got = loop.run_until_complete(main())
        after = _velostrom._fs_try_counts()
    finally:
        loop.close()
    for (path, follow), result, mode in zip(cases, got[0::2], got[1::2]):
        expected = outcome(os.stat, path, follow_symlinks=follow)
        assert_same_outcome(expected, result)
        assert mode == (-expected.errno if isinstance(expected, OSError) else expected.st_mode)
    if where == "try-off":
        assert after[0] == before[0]


def test_calls_listings_match_os(big_dir, kinds_dir):
    async def main():
        fd = os.open(kinds_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            return [await asyncio.wait_for(call(argument), 10)
                    for call in (_fsnative.listdir, _fsnative.scandir)
                    for argument in (str(big_dir), os.fsencode(big_dir), str(kinds_dir),
                                     os.fsencode(kinds_dir), fd)], fd
        finally:
            os.close(fd)

    loop = new_loop()
    try:
        (names_big, names_big_b, names_kinds, names_kinds_b, names_fd,
         entries_big, entries_big_b, entries_kinds, entries_kinds_b, entries_fd), fd = \
            loop.run_until_complete(main())
    finally:
        loop.close()
    assert names_big == os.listdir(big_dir) and names_big_b == os.listdir(os.fsencode(big_dir))
    assert names_kinds == os.listdir(kinds_dir) == names_fd
    assert names_kinds_b == os.listdir(os.fsencode(kinds_dir))
    for argument, got in ((str(big_dir), entries_big), (os.fsencode(big_dir), entries_big_b)):
        with os.scandir(argument) as it:
            assert [(e.name, e.path) for e in got] == [(e.name, e.path) for e in it]
    for argument, got in ((str(kinds_dir), entries_kinds),
                          (os.fsencode(kinds_dir), entries_kinds_b)):
        with os.scandir(argument) as it:
            assert [entry_answers(e) for e in got] == [entry_answers(e) for e in it]
    assert [e.name for e in entries_fd] == names_kinds


def test_calls_from_threads_with_their_own_loops(tree, kinds_dir):
    if FREE_THREADED:
        assert sys._is_gil_enabled() is False
    cases = stat_cases(tree)
    expected = [outcome(os.stat, p, follow_symlinks=f) for p, f in cases]
    with os.scandir(kinds_dir) as it:
        expected_entries = [entry_answers(e) for e in it]
    failures = []
    start = threading.Barrier(8)

    def worker():
        loop = new_loop()
        try:
            start.wait()

            async def body():
                for _ in range(10):
                    got = await asyncio.gather(*(through_calls(p, None, f) for p, f in cases))
                    for want, have in zip(expected, got):
                        assert_same_outcome(want, have)
                    entries = await asyncio.wait_for(_fsnative.scandir(str(kinds_dir)), 10)
                    assert [entry_answers(e) for e in entries] == expected_entries

            loop.run_until_complete(asyncio.wait_for(body(), 60))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)
        finally:
            loop.close()

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive()
    assert not failures, failures[0]
