"""velostrom.os and velostrom.os.path on the hard cases, each against the standard library on
the same path: bytes and non-UTF-8 names, dir_fd, follow_symlinks=False, dangling links, the
errno cases, a large directory's order, the exact TypeError/ValueError messages and return
types; walk's pruning, onerror and bottom-up order; scandir's iterator; and threads with
their own loops working on one tree at once."""

from __future__ import annotations

import asyncio
import os
import pathlib
import sys
import threading
import warnings

import pytest

import velostrom
import velostrom.os as vos

from conftest import FREE_THREADED, run


async def outcome(awaitable_or_call):
    try:
        return "ok", await awaitable_or_call
    except (OSError, TypeError, ValueError, OverflowError) as error:
        if isinstance(error, OSError):
            return type(error), error.errno, error.strerror, error.filename, error.filename2
        return type(error), str(error)


def std_outcome(call):
    try:
        return "ok", call()
    except (OSError, TypeError, ValueError, OverflowError) as error:
        if isinstance(error, OSError):
            return type(error), error.errno, error.strerror, error.filename, error.filename2
        return type(error), str(error)


@pytest.fixture
def tree(tmp_path):
    """A small tree: a file, a directory with a file, links (one dangling), a non-UTF-8 name."""
    (tmp_path / "f").write_bytes(b"12345")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "g").write_bytes(b"")
    os.symlink("f", tmp_path / "l")
    os.symlink("d", tmp_path / "ld")
    os.symlink("missing", tmp_path / "dangling")
    os.mkdir(os.path.join(os.fsencode(tmp_path), b"n\xff"))
    return tmp_path


# (name, call with the tree's root as str) -> the same call on both, same outcome.
CASES = [
    ("stat dangling", lambda os_, t: os_.stat(t + "/dangling")),
    ("lstat dangling", lambda os_, t: os_.lstat(t + "/dangling")),
    ("stat nofollow", lambda os_, t: os_.stat(t + "/l", follow_symlinks=False)),
    ("stat bytes non-UTF-8", lambda os_, t: os_.stat(os.fsencode(t) + b"/n\xff")),
    ("stat ENOTDIR", lambda os_, t: os_.stat(t + "/f/x")),
    ("mkdir EEXIST", lambda os_, t: os_.mkdir(t + "/d")),
    ("mkdir ENOENT", lambda os_, t: os_.mkdir(t + "/no/x")),
    ("rmdir ENOTEMPTY", lambda os_, t: os_.rmdir(t + "/d")),
    ("rmdir ENOTDIR", lambda os_, t: os_.rmdir(t + "/f")),
    ("unlink EISDIR", lambda os_, t: os_.unlink(t + "/d")),
    ("rename dir onto file", lambda os_, t: os_.rename(t + "/d", t + "/f")),
    ("rename file onto dir", lambda os_, t: os_.rename(t + "/f", t + "/d")),
    ("replace missing", lambda os_, t: os_.replace(t + "/missing", pathlib.Path(t) / "x")),
    ("link EEXIST", lambda os_, t: os_.link(t + "/f", t + "/d/g")),
    ("symlink EEXIST", lambda os_, t: os_.symlink("f", t + "/l", True)),
    ("readlink bytes", lambda os_, t: os_.readlink(os.fsencode(t) + b"/dangling")),
    ("readlink EINVAL", lambda os_, t: os_.readlink(t + "/f")),
    ("listdir ENOTDIR", lambda os_, t: os_.listdir(t + "/f")),
    ("listdir bytes", lambda os_, t: os_.listdir(os.fsencode(t))),
    ("truncate EISDIR", lambda os_, t: os_.truncate(t + "/d", 0)),
    ("access dangling", lambda os_, t: os_.access(t + "/dangling", os.F_OK)),
    ("access nofollow", lambda os_, t: os_.access(t + "/dangling", os.F_OK, follow_symlinks=False)),
    ("chmod dangling", lambda os_, t: os_.chmod(t + "/dangling", 0o600)),
    ("utime dangling", lambda os_, t: os_.utime(t + "/dangling")),
    ("makedirs existing", lambda os_, t: os_.makedirs(t + "/d")),
    ("makedirs over a file", lambda os_, t: os_.makedirs(t + "/f/x/y")),
    ("makedirs exist_ok file", lambda os_, t: os_.makedirs(t + "/f", exist_ok=True)),
    ("removedirs ENOTEMPTY", lambda os_, t: os_.removedirs(t + "/d")),
    ("renames missing", lambda os_, t: os_.renames(t + "/missing", t + "/new/x")),
    # The messages of what is refused before any system call.
    ("float path", lambda os_, t: os_.stat(1.5)),
    ("None path", lambda os_, t: os_.lstat(None)),
    ("int for a name", lambda os_, t: os_.unlink(3)),
    ("bytearray path", lambda os_, t: os_.rmdir(bytearray(b"/nonexistent"))),
    ("embedded NUL", lambda os_, t: os_.stat(t + "/f\0")),
    ("embedded NUL in dst", lambda os_, t: os_.rename(t + "/f", t + "/\0")),
    ("embedded NUL bytes", lambda os_, t: os_.listdir(b"a\0")),
    ("bad __fspath__", lambda os_, t: os_.stat(BadPath())),
    ("utime times and ns", lambda os_, t: os_.utime(t + "/f", (1, 2), ns=(1, 2))),
    ("utime times and ns=None", lambda os_, t: os_.utime(t + "/f", (1, 2), ns=None)),
    ("utime bad times", lambda os_, t: os_.utime(t + "/f", [1, 2])),
    ("utime bad ns", lambda os_, t: os_.utime(t + "/f", ns=(1.5, 2))),
    ("utime NaN", lambda os_, t: os_.utime(t + "/f", (float("nan"), 1))),
    ("utime out of range", lambda os_, t: os_.utime(t + "/f", ns=(2**100, 1))),
    ("utime fd and nofollow", lambda os_, t: os_.utime(1, follow_symlinks=False)),
    ("stat fd with dir_fd", lambda os_, t: os_.stat(1, dir_fd=1)),
    ("stat fd nofollow", lambda os_, t: os_.stat(1, follow_symlinks=False)),
    ("dir_fd str", lambda os_, t: os_.mkdir(t + "/x", dir_fd="3")),
    ("fd too large", lambda os_, t: os_.stat(2**40)),
    ("mode str", lambda os_, t: os_.mkdir(t + "/x", "0o777")),
    ("mode too large", lambda os_, t: os_.chmod(t + "/f", 2**40)),
    ("length float", lambda os_, t: os_.truncate(t + "/f", 1.0)),
    ("listdir float", lambda os_, t: os_.listdir(1.5)),
    ("scandir float", lambda os_, t: os_.scandir(1.5)),
    ("makedirs float", lambda os_, t: os_.makedirs(1.5)),
    ("sendfile str", lambda os_, t: os_.sendfile("1", 0, 0, 1)),
]


class BadPath:
    def __fspath__(self):
        return 3


@pytest.mark.parametrize("name, call", CASES, ids=[c[0] for c in CASES])
def test_same_outcome_as_the_standard_library(tree, name, call):
    root = str(tree)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        want = std_outcome(lambda: call(os, root))
        # The tree is put back as it was where the standard library's call changed it.
        got = run(outcome(call(vos, root)))
    assert got == want


@pytest.mark.parametrize("name, call, want", [
    ("utime both", lambda: vos.utime("x", (1, 2), ns=(1, 2)),
     "utime: you may specify either 'times' or 'ns' but not both"),
    ("float path", lambda: vos.stat(1.5),
     "stat: path should be string, bytes, os.PathLike or integer, not float"),
    ("embedded NUL", lambda: vos.stat("a\0"),
     "stat: embedded null character in path" if sys.version_info >= (3, 12)
     else "embedded null byte"),
])
def test_messages_are_the_documented_ones(name, call, want):
    error = run(outcome(call()))
    assert error[1] == want


def test_return_types(tree):
    root = str(tree)

    async def main():
        for predicate in (vos.path.exists, vos.path.lexists, vos.path.isfile, vos.path.isdir,
                          vos.path.islink, vos.path.ismount):
            for target in ("/f", "/d", "/l", "/dangling", "/missing", "/f\0", "/f/x"):
                got = await predicate(root + target)
                assert type(got) is bool
                assert got == getattr(os.path, predicate.__name__)(root + target), \
                    (predicate.__name__, target)
        assert type(await vos.stat(root)) is os.stat_result
        assert type(await vos.statvfs(root)) is os.statvfs_result
        assert await vos.path.ismount("/") is True
        assert await vos.path.ismount(b"/") is True
        assert await vos.path.samefile(root + "/l", root + "/f") is True
        assert await vos.path.getsize(root + "/f") == 5
        assert await vos.path.abspath("x") == os.path.abspath("x")
        assert await vos.path.abspath(b"x") == os.path.abspath(b"x")
        assert await vos.getcwd() == os.getcwd()
        with pytest.raises(TypeError) as info:
            await vos.path.exists(1.5)
        assert str(info.value) == "stat: path should be string, bytes, os.PathLike or integer, not float"
        with pytest.raises(TypeError) as info:
            await vos.path.islink(3)
        assert str(info.value) == "lstat: path should be string, bytes or os.PathLike, not int"
        with pytest.raises(FileNotFoundError):
            await vos.path.getmtime(root + "/missing")

    run(main())


def test_dir_fd_calls(tree):
    root = str(tree)

    async def main():
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            await vos.mkdir("made", dir_fd=fd)
            assert os.path.isdir(root + "/made")
            assert await vos.stat("made", dir_fd=fd) == os.stat(root + "/made")
            await vos.symlink("made", "lm", dir_fd=fd)
            assert await vos.readlink("lm", dir_fd=fd) == "made"
            await vos.rename("lm", "lm2", src_dir_fd=fd, dst_dir_fd=fd)
            await vos.link("f", "hard", src_dir_fd=fd, dst_dir_fd=fd)
            assert os.stat(root + "/hard").st_nlink == 2
            await vos.unlink("lm2", dir_fd=fd)
            await vos.rmdir("made", dir_fd=fd)
            assert sorted(await vos.listdir(fd)) == sorted(os.listdir(root))
            assert [e.path for e in await vos.scandir(fd)] == [e.path for e in os.scandir(fd)]
            assert await vos.access("dangling", os.F_OK, dir_fd=fd, follow_symlinks=False)
            await vos.utime("f", ns=(5, 7), dir_fd=fd)
            assert os.stat(root + "/f").st_mtime_ns == 7
            await vos.chmod(fd, 0o750)
            assert os.stat(root).st_mode & 0o777 == 0o750
        finally:
            os.close(fd)

    run(main())


def test_large_directory_in_the_standard_librarys_order(tmp_path):
    for i in range(2000):
        (tmp_path / f"entry-{i * 7919 % 2000}").write_bytes(b"")

    async def main():
        assert await vos.listdir(tmp_path) == os.listdir(tmp_path)
        assert await vos.listdir(os.fsencode(tmp_path)) == os.listdir(os.fsencode(tmp_path))
        got = [(e.name, e.path, e.is_file()) for e in await vos.scandir(str(tmp_path))]
        assert got == [(e.name, e.path, e.is_file()) for e in os.scandir(str(tmp_path))]
        assert [x async for x in vos.walk(tmp_path)] == list(os.walk(tmp_path))

    run(main())


def test_scandir_iterator(tree):
    os.chdir(tree)

    async def main():
        it = await vos.scandir()
        first = next(it)
        assert first.path == "./" + first.name
        it.close()
        with pytest.raises(StopIteration):
            next(it)
        assert first.is_file() == os.path.isfile(first.path)  # entries answer after close
        with await vos.scandir(b".") as it:
            names = [e.name for e in it]
        assert names == [e.name for e in os.scandir(b".")]
        assert all(isinstance(e.path, str) for e in await vos.scandir(pathlib.Path(".")))
        entries = list(await vos.scandir(str(tree)))
        assert [(e.name, e.path, e.is_dir(), e.is_symlink(), e.inode()) for e in entries] == \
            [(e.name, e.path, e.is_dir(), e.is_symlink(), e.inode()) for e in os.scandir(str(tree))]

    cwd = os.getcwd()
    try:
        run(main())
    finally:
        os.chdir(cwd)


def _deep_tree(root):
    for path in ["a/b/c", "a/b1/c", "a/skip/deep", "b/x", "c"]:
        os.makedirs(os.path.join(root, path))
        with open(os.path.join(root, path, "file"), "w"):
            pass
    os.symlink("a", os.path.join(root, "link-to-a"))


@pytest.mark.parametrize("topdown", [True, False])
@pytest.mark.parametrize("followlinks", [True, False])
def test_walk_orders(tmp_path, topdown, followlinks):
    _deep_tree(str(tmp_path))

    async def main():
        got = [x async for x in vos.walk(str(tmp_path), topdown, None, followlinks)]
        assert got == list(os.walk(str(tmp_path), topdown, None, followlinks))
        assert all(isinstance(d, list) and isinstance(f, list) for _, d, f in got)

    run(main())


def test_walk_pruning_and_onerror(tmp_path):
    _deep_tree(str(tmp_path))
    os.chmod(tmp_path / "b", 0)  # unreadable, except to root
    os.symlink("missing", tmp_path / "dangling")

    def std():
        errors = []
        out = []
        for top, dirs, files in os.walk(tmp_path, onerror=errors.append):
            dirs[:] = [d for d in dirs if d != "skip"]
            dirs.reverse()
            out.append((top, list(dirs), files))
        return out, [(type(e), e.errno, e.filename) for e in errors]

    async def vel():
        errors = []
        out = []
        async for top, dirs, files in vos.walk(tmp_path, onerror=errors.append):
            dirs[:] = [d for d in dirs if d != "skip"]
            dirs.reverse()
            out.append((top, list(dirs), files))
        return out, [(type(e), e.errno, e.filename) for e in errors]

    async def missing():
        errors = []
        got = [x async for x in vos.walk(tmp_path / "missing", onerror=errors.append)]
        assert got == [] and len(errors) == 1
        assert isinstance(errors[0], FileNotFoundError)
        assert errors[0].filename == str(tmp_path / "missing")
        with pytest.raises(TypeError) as info:
            async for _ in vos.walk(3):
                pass
        assert str(info.value) == "expected str, bytes or os.PathLike object, not int"

    try:
        assert run(vel()) == std()
        assert not any("skip" in top for top, _, _ in run(vel())[0])
        run(missing())
    finally:
        os.chmod(tmp_path / "b", 0o755)


def test_walk_stopped_early_leaves_nothing_running(tmp_path):
    """Listings started ahead are cancelled when the walk is closed before reaching them."""
    _deep_tree(str(tmp_path))

    def listings():
        return [t for t in asyncio.all_tasks()
                if getattr(t.get_coro(), "__qualname__", "") == "_listing" and not t.done()]

    async def main():
        walker = vos.walk(tmp_path)
        seen = 0
        async for _ in walker:
            seen += 1
            if seen == 2:
                break
        started = listings()
        await walker.aclose()
        await asyncio.sleep(0)
        # Whatever was still being listed is cancelled (and nothing reaches the loop's
        # exception handler: the fixture checks).
        assert all(t.cancelled() or t.done() for t in started)
        assert not listings()

    run(main())


def test_threads_with_their_own_loops(tmp_path):
    """Eight threads, each with its own loop, build, list, rename and prune their own
    subtrees and share one directory at once; the trees are checked on disk."""
    if FREE_THREADED:
        assert sys._is_gil_enabled() is False
    shared = tmp_path / "shared"
    shared.mkdir()
    errors = []

    async def work(n):
        base = tmp_path / f"t{n}"
        for i in range(20):
            await vos.makedirs(base / f"a{i}" / "b", exist_ok=True)
            with open(base / f"a{i}" / "b" / "f", "wb") as f:
                f.write(bytes([n, i]))
            await vos.rename(base / f"a{i}", base / f"r{i}")
            await vos.symlink(f"r{i}", base / f"l{i}")
            await vos.mkdir(shared / f"{n}-{i}")
        for i in range(0, 20, 2):
            await vos.unlink(base / f"r{i}" / "b" / "f")
            await vos.removedirs(base / f"r{i}" / "b")
        walked = [x async for x in vos.walk(base)]
        assert walked == list(os.walk(base))

    def thread(n):
        try:
            run(work(n), timeout=60)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=thread, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert sorted(os.listdir(shared)) == sorted(f"{n}-{i}" for n in range(8) for i in range(20))
    for n in range(8):
        base = tmp_path / f"t{n}"
        names = sorted(os.listdir(base))
        assert names == sorted([f"r{i}" for i in range(1, 20, 2)] + [f"l{i}" for i in range(20)])
        for i in range(1, 20, 2):
            assert (base / f"l{i}" / "b" / "f").read_bytes() == bytes([n, i])


def test_package_modules_still_get_the_standard_os():
    import velostrom._file
    import velostrom._open

    assert velostrom.os is vos
    assert velostrom._file.os is os and velostrom._open.os is os
    assert vos.path.__name__ == "velostrom.os.path"


def test_walk_reads_dirnames_as_the_running_interpreter_does(tmp_path):
    """Changing a parent's dirnames while walking one of its children: 3.11's os.walk() sees
    the change, later ones took the list already; velostrom.walk() does the same on each."""
    for name in ["a/x", "b/y", "c/z", "d"]:
        os.makedirs(tmp_path / name)
    root = str(tmp_path)

    def std():
        out, parent = [], None
        for top, dirs, files in os.walk(root):
            out.append(top)
            if top == root:
                parent = dirs
                dirs.sort()
            elif top.endswith("/a"):
                parent.remove("c")  # while walking a child of root
                parent.append("d")
        return out

    async def vel():
        out, parent = [], None
        async for top, dirs, files in vos.walk(root):
            out.append(top)
            if top == root:
                parent = dirs
                dirs.sort()
            elif top.endswith("/a"):
                parent.remove("c")
                parent.append("d")
        return out

    assert run(vel()) == std()


def test_sendfile_and_getcwd(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(bytes(range(256)) * 40)

    async def main():
        with open(src, "rb") as fin, open(dst, "wb") as fout:
            assert await vos.sendfile(fout.fileno(), fin.fileno(), 100, 1000) == 1000
            assert fin.tell() == 0  # an offset leaves the position alone
            assert await vos.sendfile(fout.fileno(), fin.fileno(), None, 50) == 50
            assert fin.tell() == 50
            with pytest.raises(OSError) as info:
                await vos.sendfile(fin.fileno(), fout.fileno(), 0, 1)
            try:
                os.sendfile(fin.fileno(), fout.fileno(), 0, 1)
            except OSError as error:
                assert (info.value.errno, info.value.filename) == (error.errno, error.filename)
        assert dst.read_bytes() == src.read_bytes()[100:1100] + src.read_bytes()[:50]
        assert await vos.getcwd() == os.getcwd()
        assert await vos.getcwdb() == os.getcwdb()

    run(main())
