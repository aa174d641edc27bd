"""velostrom.shutil against the standard library's shutil, on twin trees.

Each differential case runs once with shutil and once with velostrom.shutil, each in its own
copy of the same tree (the working directory is the tree's root, so that paths, messages and
filenames are the same strings), and compares what they returned or raised (class, errno,
strerror, filename, filename2, message, args, cause) and both trees afterwards (names, kinds,
modes, bytes, link targets, extended attributes, and the modification times that were set on
purpose). "shm" in each tree is a link to a directory on /dev/shm (tmpfs, another device),
where moves must copy. Then: a large copy whose bytes never pass through a Python buffer, the
copy functions velostrom accepts, cancellation, and threads with loops of their own.
"""

import asyncio
import errno
import hashlib
import inspect
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import threading
import tracemalloc
import uuid

import pytest

import velostrom
import velostrom.shutil as vshutil
from conftest import FREE_THREADED, gather, open_fd_targets, run

ONEXC = sys.version_info >= (3, 12)
SHM = "/dev/shm"
HAVE_SHM = os.path.isdir(SHM) and os.stat(SHM).st_dev != os.stat("/tmp").st_dev
# The modification time every entry of a fresh tree gets; later times are "recent".
FIXED_NS = 1_000_000_000_123_456_789


def _can_set_immutable(where):
    probe = os.path.join(where, "probe")
    os.mkdir(probe)
    try:
        done = subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
        if done:
            subprocess.run(["chattr", "-i", probe], check=True)
        return done
    except OSError:
        return False
    finally:
        os.rmdir(probe)


def _set_xattr(path, name, value):
    try:
        os.setxattr(path, name, value)
    except OSError as exc:
        if exc.errno not in (errno.ENOTSUP, errno.EPERM):
            raise


def populate(root, shm_dir, immutable):
    """The tree both sides start from."""
    os.makedirs(root)
    os.chdir(root)
    for d in ("src/d/sub/deeper", "src/ro", "src/empty", "other/d", "bad/imm", "move/a/b"):
        os.makedirs(d)
    files = {"src/f": b"hello\n", "src/notes.txt": b"x" * 5000, "src/d/g": b"g",
             "src/d/sub/h.txt": b"h" * 70000, "src/d/sub/deeper/i": b"",
             "src/ro/r": b"read only", "other/keep": b"keep", "other/d/old": b"old",
             "bad/imm/x": b"stuck", "move/a/b/c": b"c", "move/file": b"file"}
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)
    os.chmod("src/f", 0o640)
    os.chmod("src/notes.txt", 0o604)
    _set_xattr("src/f", "user.tag", b"tagged")
    os.symlink("f", "src/link_f")
    os.symlink("d", "src/link_d")
    os.symlink("nowhere", "src/dangling")
    os.mkfifo("src/fifo")
    if shm_dir is not None:
        os.makedirs(shm_dir)
        os.symlink(shm_dir, "shm")
        os.mkdir(os.path.join(shm_dir, "existing"))
    for dirpath, dirnames, filenames in os.walk(".", topdown=False):
        for name in dirnames + filenames:
            os.utime(os.path.join(dirpath, name), ns=(FIXED_NS, FIXED_NS), follow_symlinks=False)
    os.chmod("src/ro", 0o555)
    if immutable:
        subprocess.run(["chattr", "+i", "bad/imm"], check=True)


def snapshot(root):
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            record = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode)]
            if stat.S_ISLNK(st.st_mode):
                target = os.readlink(path)
                # Each tree's "shm" leads to its own directory there.
                record.append("<shm>" if target.startswith(f"{SHM}/velostrom-shutil-") else target)
            else:
                if stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        record.append(f.read())
                record.append(st.st_mtime_ns if st.st_mtime_ns < FIXED_NS + 10**9 else "recent")
                record.append(sorted((n, os.getxattr(path, n)) for n in os.listxattr(path)))
            tree[os.path.relpath(path, root)] = record
    return tree


def describe(exc):
    if exc is None:
        return None
    info = {"type": type(exc), "str": str(exc), "args": exc.args,
            "cause": type(exc.__cause__)}
    if isinstance(exc, OSError):
        info.update(errno=exc.errno, strerror=exc.strerror, filename=exc.filename,
                    filename2=exc.filename2)
    return info


async def _a(value):
    return await value if inspect.isawaitable(value) else value


@pytest.fixture
def twins(tmp_path, monkeypatch):
    """twins(case) runs case(shutil) in one tree and case(velostrom.shutil) in its twin and
    returns both outcomes and snapshots."""
    immutable = _can_set_immutable(str(tmp_path))
    shm_dirs, roots = [], []

    def compare(case):
        outcomes = []
        tag = uuid.uuid4().hex
        for side, module in (("std", shutil), ("vel", vshutil)):
            root = str(tmp_path / f"{side}-{tag}")
            roots.append(root)
            shm_dir = f"{SHM}/velostrom-shutil-{tag}-{side}" if HAVE_SHM else None
            if shm_dir:
                shm_dirs.append(shm_dir)
            populate(root, shm_dir, immutable)
            monkeypatch.chdir(root)
            try:
                result, error = run(case(module), timeout=30), None
            except Exception as exc:  # noqa: BLE001 - compared below
                result, error = None, exc
            trees = (snapshot(root), snapshot(shm_dir) if shm_dir else None)
            outcomes.append((result, describe(error), trees))
        (std_result, std_error, std_trees), (vel_result, vel_error, vel_trees) = outcomes
        assert vel_error == std_error
        assert vel_result == std_result
        assert type(vel_result) is type(std_result)
        assert vel_trees == std_trees
        return std_result, std_error

    compare.immutable = immutable
    yield compare
    for root in roots:
        subprocess.run(["chattr", "-i", os.path.join(root, "bad", "imm")], capture_output=True)
    for shm_dir in shm_dirs:
        shutil.rmtree(shm_dir, ignore_errors=True)


def _recorder(calls):
    """onexc (or, before 3.12, onerror) that records (function, path, exception)."""
    if ONEXC:
        return {"onexc": lambda func, path, exc: calls.append((func, path, describe(exc)))}
    return {"onerror": lambda func, path, info: calls.append((func, path, describe(info[1])))}


def _onerror_recorder(calls):
    return {"onerror": lambda func, path, info: calls.append(
        (func, path, info[0], describe(info[1]), info[2] is not None))}


CASES = {
    # copyfile
    "copyfile to a new file": lambda sh: sh.copyfile("src/f", "out"),
    "copyfile over a file": lambda sh: sh.copyfile("src/f", "src/notes.txt"),
    "copyfile to a directory": lambda sh: sh.copyfile("src/f", "src/d"),
    "copyfile onto itself": lambda sh: sh.copyfile("src/f", "src/f"),
    "copyfile onto a link to itself": lambda sh: sh.copyfile("src/f", "src/link_f"),
    "copyfile through a link": lambda sh: sh.copyfile("src/link_f", "out"),
    "copyfile of a link, not followed": lambda sh: sh.copyfile("src/link_f", "out",
                                                               follow_symlinks=False),
    "copyfile of a dangling link": lambda sh: sh.copyfile("src/dangling", "out"),
    "copyfile of a named pipe": lambda sh: sh.copyfile("src/fifo", "out"),
    "copyfile onto a named pipe": lambda sh: sh.copyfile("src/f", "src/fifo"),
    "copyfile of a missing file": lambda sh: sh.copyfile("src/missing", "out"),
    "copyfile into a missing directory": lambda sh: sh.copyfile("src/f", "nodir/out"),
    "copyfile to a missing directory's name": lambda sh: sh.copyfile("src/f", "nodir/"),
    "copyfile of a directory": lambda sh: sh.copyfile("src/d", "out"),
    "copyfile, bytes paths": lambda sh: sh.copyfile(b"src/f", b"out"),
    "copyfile, Path objects": lambda sh: sh.copyfile(pathlib.Path("src/f"), pathlib.Path("o")),
    "copyfile, not a path": lambda sh: sh.copyfile(1.5, "out"),
    "copyfile, embedded NUL": lambda sh: sh.copyfile("src/f\0", "out"),
    # copy, copy2, copymode, copystat
    "copy into a directory": lambda sh: sh.copy("src/f", "src/d"),
    "copy into a directory, Path": lambda sh: sh.copy(pathlib.Path("src/f"), pathlib.Path("src/d")),
    "copy to a file": lambda sh: sh.copy("src/notes.txt", "out"),
    "copy of a link, not followed": lambda sh: sh.copy("src/link_f", "out", follow_symlinks=False),
    "copy onto itself": lambda sh: sh.copy("src/f", "src"),
    "copy2 into a directory": lambda sh: sh.copy2("src/f", "other"),
    "copy2 to a file, bytes": lambda sh: sh.copy2(b"src/notes.txt", b"other/n"),
    "copy2 of a link, not followed": lambda sh: sh.copy2("src/link_d", "other/l",
                                                         follow_symlinks=False),
    "copy2 through a link to a directory": lambda sh: sh.copy2("src/link_d", "other/l"),
    "copy2 to a missing directory": lambda sh: sh.copy2("src/f", "nodir/x"),
    "copymode": lambda sh: sh.copymode("src/f", "other/keep"),
    "copymode, links not followed": lambda sh: sh.copymode("src/link_f", "src/link_d",
                                                           follow_symlinks=False),
    "copymode of a missing file": lambda sh: sh.copymode("src/missing", "other/keep"),
    "copystat": lambda sh: sh.copystat("src/f", "other/keep"),
    "copystat, links not followed": lambda sh: sh.copystat("src/link_f", "src/dangling",
                                                           follow_symlinks=False),
    "copystat onto a missing file": lambda sh: sh.copystat("src/f", "nothing"),
    # copytree
    "copytree with failing entries": lambda sh: sh.copytree("src", "t"),
    "copytree, links kept": lambda sh: sh.copytree("src", "t", symlinks=True),
    "copytree, dangling links ignored": lambda sh: sh.copytree(
        "src", "t", ignore=shutil.ignore_patterns("fifo"), ignore_dangling_symlinks=True),
    "copytree, ignore": lambda sh: sh.copytree(
        "src", "t", ignore=sh.ignore_patterns("fifo", "dangling", "*.txt", "sub")),
    "copytree onto an existing directory": lambda sh: sh.copytree("src/d", "other"),
    "copytree, dirs_exist_ok": lambda sh: sh.copytree("src/d", "other", dirs_exist_ok=True),
    "copytree with shutil.copy": lambda sh: sh.copytree("src/d", "t", copy_function=shutil.copy),
    "copytree with its own copy": lambda sh: sh.copytree("src/d", "t", copy_function=sh.copy),
    "copytree of a missing tree": lambda sh: sh.copytree("missing", "t"),
    "copytree of a file": lambda sh: sh.copytree("src/f", "t"),
    "copytree, bytes": lambda sh: sh.copytree(b"src/d", b"t"),
    "copytree, Path": lambda sh: sh.copytree(pathlib.Path("src/d"), pathlib.Path("t")),
    "copytree to another device": lambda sh: sh.copytree("src/d", "shm/t"),
    # rmtree
    "rmtree": lambda sh: sh.rmtree("src"),
    "rmtree, bytes": lambda sh: sh.rmtree(b"src/d"),
    "rmtree, Path": lambda sh: sh.rmtree(pathlib.Path("src/d")),
    "rmtree of a file": lambda sh: sh.rmtree("src/f"),
    "rmtree of a link to a directory": lambda sh: sh.rmtree("src/link_d"),
    "rmtree of a missing tree": lambda sh: sh.rmtree("missing"),
    "rmtree of a missing tree, ignore_errors": lambda sh: sh.rmtree("missing", ignore_errors=True),
    "rmtree of a file, ignore_errors": lambda sh: sh.rmtree("src/f", True),
    "rmtree, not a path": lambda sh: sh.rmtree(1.5),
    # move
    "move within a directory": lambda sh: sh.move("src/f", "src/moved"),
    "move into a directory": lambda sh: sh.move("src/f", "other"),
    "move a directory into a directory": lambda sh: sh.move("src/d", "other/d"),
    "move onto an existing name": lambda sh: sh.move("other/d", "src"),
    "move a directory into itself": lambda sh: sh.move("move/a", "move/a/b/inside"),
    "move onto itself": lambda sh: sh.move("src/d", "src/d"),
    "move a link": lambda sh: sh.move("src/link_d", "other/moved"),
    "move a link to a directory into it": lambda sh: sh.move("src/link_d", "src/d"),
    "move a missing file": lambda sh: sh.move("src/missing", "other/x"),
    "move, bytes into a str directory": lambda sh: sh.move(b"src/f", "other"),
    "move a directory across devices, bytes and str": lambda sh: sh.move(b"src/d", "shm/d"),
    "move a file to another device": lambda sh: sh.move("src/f", "shm/f"),
    "move a file into a directory on another device": lambda sh: sh.move("src/f", "shm/existing"),
    "move a tree to another device": lambda sh: sh.move("src/d", "shm/d"),
    "move a tree with links to another device": lambda sh: sh.move("src", "shm/src2"),
    "move a link to another device": lambda sh: sh.move("src/link_f", "shm/l"),
    "move to another device with shutil.copy": lambda sh: sh.move("move/file", "shm/x",
                                                                  copy_function=shutil.copy),
    "move to another device with its own copy": lambda sh: sh.move("move/file", "shm/x",
                                                                   sh.copyfile),
}

NEEDS_SHM = {name for name in CASES if "device" in name}


@pytest.mark.parametrize("name", list(CASES))
def test_differential(twins, name):
    if name in NEEDS_SHM and not HAVE_SHM:
        pytest.skip("no /dev/shm on another device")

    async def case(sh):
        return await _a(CASES[name](sh))
    twins(case)


def test_cases_raise_what_they_should(twins):
    """A few outcomes pinned, so that the table compares what it means to."""
    async def same(sh):
        return await _a(sh.copyfile("src/f", "src/f"))
    assert twins(same)[1]["type"] is shutil.SameFileError

    async def pipe(sh):
        return await _a(sh.copyfile("src/fifo", "out"))
    assert twins(pipe)[1]["type"] is shutil.SpecialFileError

    async def tree(sh):
        return await _a(sh.copytree("src", "t"))
    error = twins(tree)[1]
    assert error["type"] is shutil.Error
    assert {src for src, dst, why in error["args"][0]} == {"src/fifo", "src/dangling"}

    async def link(sh):
        return await _a(sh.rmtree("src/link_d"))
    assert twins(link)[1]["args"] == ("Cannot call rmtree on a symbolic link",)


RMTREE_HANDLED = {
    "a file": "src/f",
    "a link to a directory": "src/link_d",
    "a missing tree": "missing",
    "a tree": "src",
}


@pytest.mark.parametrize("what", list(RMTREE_HANDLED))
@pytest.mark.parametrize("handler", ["onexc", "onerror"])
def test_rmtree_handlers(twins, what, handler):
    """The handler hears of each failure with the standard library's function (the os
    function object itself), path and exception; onerror gets exc_info."""
    if handler == "onexc" and not ONEXC:
        pytest.skip("onexc is new in 3.12")

    async def case(sh):
        calls = []
        kwargs = _recorder(calls) if handler == "onexc" else _onerror_recorder(calls)
        await _a(sh.rmtree(RMTREE_HANDLED[what], **kwargs))
        return calls
    calls, _ = twins(case)
    if what == "a file":
        assert calls and calls[0][0] in (os.scandir, os.open)
        assert all(call[0].__name__ in ("scandir", "rmdir", "open") for call in calls)


def test_rmtree_handlers_with_failing_entries(twins):
    """Entries that really fail (an immutable directory, as root too): the unlink inside it,
    its rmdir and its parents' rmdir, reported alike; the rest of the tree removed."""
    if not twins.immutable:
        pytest.skip("chattr +i is not permitted here")

    async def case(sh):
        calls = []
        await _a(sh.rmtree("bad", **_recorder(calls)))
        return calls
    calls, _ = twins(case)
    assert [call[0] for call in calls] == [os.unlink, os.rmdir, os.rmdir]
    assert calls[0][2]["errno"] == errno.EPERM

    async def raising(sh):
        return await _a(sh.rmtree("bad"))
    _, error = twins(raising)
    assert error["type"] is PermissionError


def test_rmtree_dir_fd(twins):
    async def case(sh):
        fd = os.open("src", os.O_RDONLY)
        try:
            calls = []
            await _a(sh.rmtree("d", dir_fd=fd))
            await _a(sh.rmtree("f", dir_fd=fd, **_recorder(calls)))
            return calls
        finally:
            os.close(fd)
    twins(case)


def test_copytree_callbacks(twins):
    """ignore is called with the directory and its names; a plain copy_function with each
    (src, dst) that shutil passes (in another order: velostrom copies several at once)."""
    async def case(sh):
        seen, copied = [], []

        def ignore(path, names):
            seen.append((path, sorted(names)))
            return {"fifo", "dangling"}

        def copy_function(src, dst):
            copied.append((os.fspath(src), dst))
            return shutil.copy2(src, dst)
        await _a(sh.copytree("src", "t", ignore=ignore, copy_function=copy_function))
        return sorted(seen), sorted(copied)
    twins(case)


def test_copy2_keeps_times_modes_and_xattrs(tmp_path):
    src = tmp_path / "src"
    src.write_bytes(b"payload")
    os.chmod(src, 0o751)
    _set_xattr(str(src), "user.origin", b"here")
    os.utime(src, ns=(FIXED_NS, FIXED_NS + 42))
    dsts = [tmp_path / "dst"]
    if HAVE_SHM:
        shm_dir = pathlib.Path(SHM) / f"velostrom-copy2-{uuid.uuid4().hex}"
        shm_dir.mkdir()
        dsts.append(shm_dir / "dst")
    try:
        for dst in dsts:
            assert run(vshutil.copy2(src, dst)) == dst
            st, dt = os.stat(src), os.stat(dst)
            assert dt.st_mtime_ns == st.st_mtime_ns == FIXED_NS + 42
            assert stat.S_IMODE(dt.st_mode) == 0o751
            assert dst.read_bytes() == b"payload"
            assert {n: os.getxattr(dst, n) for n in os.listxattr(dst)} == \
                {n: os.getxattr(src, n) for n in os.listxattr(src)}
    finally:
        if HAVE_SHM:
            shutil.rmtree(shm_dir)


def test_disk_usage(tmp_path):
    for path in (str(tmp_path), os.fsencode(tmp_path), tmp_path) + ((SHM,) if HAVE_SHM else ()):
        # Others write to these file systems meanwhile: compare at a quiet moment, where the
        # standard library's answer is the same before and after ours.
        for _ in range(50):
            before = shutil.disk_usage(path)
            ours = run(vshutil.disk_usage(path))
            after = shutil.disk_usage(path)
            if before == ours == after:
                break
        assert type(ours) is type(before)
        assert ours.total == before.total
        if before != ours or ours != after:  # never quiet: ours lies between the two
            for field in ("used", "free"):
                low, high = sorted((getattr(before, field), getattr(after, field)))
                assert low <= getattr(ours, field) <= high
    for bad in ("missing/nowhere", 1.5):
        with pytest.raises(Exception) as std:
            shutil.disk_usage(bad)
        with pytest.raises(Exception) as vel:
            run(vshutil.disk_usage(bad))
        assert describe(vel.value) == describe(std.value)


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.digest()


@pytest.mark.parametrize("where", ["same file system", "another device"])
def test_large_copy_moves_no_bytes_through_python(tmp_path, where):
    """A copy of 256 MiB: the bytes arrive, and no Python buffer of anything near that size
    (nor many small ones at once) ever held them."""
    if where == "another device" and not HAVE_SHM:
        pytest.skip("no /dev/shm on another device")
    size = 256 << 20
    src = tmp_path / "big"
    with open(src, "wb") as f:
        for i in range(size >> 20):
            f.write(os.urandom(1 << 20))
    if where == "same file system":
        dst_dir = tmp_path
    else:
        dst_dir = pathlib.Path(SHM) / f"velostrom-big-{uuid.uuid4().hex}"
        dst_dir.mkdir()
    try:
        tracemalloc.start()
        try:
            result = run(vshutil.copyfile(str(src), str(dst_dir / "copy")), timeout=120)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert result == str(dst_dir / "copy")
        assert peak < size // 32, f"a Python buffer of {peak} bytes was used"
        assert os.path.getsize(dst_dir / "copy") == size
        assert _digest(src) == _digest(dst_dir / "copy")
    finally:
        if where != "same file system":
            shutil.rmtree(dst_dir)


def test_copy_function_kinds(tmp_path):
    """copy_function may be the standard library's (replaced, so as not to block the loop),
    velostrom's own coroutine function, any coroutine function, or a plain callable."""
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    (src / "a" / "f").write_bytes(b"f")
    (src / "g").write_bytes(b"g")
    calls = []

    async def async_copy(s, d):
        calls.append(("async", s))
        return await vshutil.copyfile(s, d)

    def plain_copy(s, d):
        calls.append(("plain", s))
        return shutil.copyfile(s, d)

    kinds = [shutil.copy2, shutil.copy, shutil.copyfile, vshutil.copy2, vshutil.copy,
             async_copy, plain_copy]
    for i, kind in enumerate(kinds):
        assert run(vshutil.copytree(src, tmp_path / f"t{i}", copy_function=kind)) == \
            tmp_path / f"t{i}"
        assert (tmp_path / f"t{i}" / "a" / "f").read_bytes() == b"f"
        assert (tmp_path / f"t{i}" / "g").read_bytes() == b"g"
    assert sorted(kind for kind, _ in calls) == ["async"] * 2 + ["plain"] * 2


def _wide_tree(root, dirs=40, files=6):
    for i in range(dirs):
        d = os.path.join(root, f"d{i}", "inner")
        os.makedirs(d)
        for j in range(files):
            with open(os.path.join(d, f"f{j}"), "wb") as f:
                f.write(bytes([i, j]) * 100)
            os.symlink(f"f{j}", os.path.join(d, f"l{j}"))


def test_wide_trees_and_descriptors(tmp_path):
    """A tree wider than the bound on calls in flight: copied and removed whole, with no
    descriptor left open."""
    _wide_tree(str(tmp_path / "src"))
    before = sorted(open_fd_targets())

    async def main():
        await vshutil.copytree(tmp_path / "src", tmp_path / "dst", symlinks=True)
        assert snapshot(str(tmp_path / "dst")) == snapshot(str(tmp_path / "src"))
        await gather([vshutil.rmtree(tmp_path / "src"), vshutil.rmtree(tmp_path / "dst")])
    run(main(), timeout=60)
    assert os.listdir(tmp_path) == []
    assert sorted(open_fd_targets()) == before


def _deep_tree(root, depth):
    """root/d/d/.../d/f, made through descriptors (its paths outgrow PATH_MAX)."""
    os.mkdir(root)
    fd = os.open(root, os.O_RDONLY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
    finally:
        os.close(fd)


def test_deep_trees(tmp_path):
    """Trees deeper than the recursion limit allows frames: copied and removed whole (the
    standard library's 3.13 rmtree removes them too; its copytree and 3.11's rmtree recurse)."""
    _deep_tree(str(tmp_path / "shallow"), 300)
    _deep_tree(str(tmp_path / "deep"), sys.getrecursionlimit() + 200)

    async def main():
        await vshutil.copytree(tmp_path / "shallow", tmp_path / "copy")
        assert snapshot(str(tmp_path / "copy")).keys() == snapshot(str(tmp_path / "shallow")).keys()
        await gather([vshutil.rmtree(tmp_path / name) for name in ("shallow", "copy", "deep")],
                     timeout=60)
    run(main(), timeout=90)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("operation", ["copytree", "rmtree", "copyfile"])
def test_cancelled_midway(tmp_path, operation):
    """Cancelled part of the way: the task ends cancelled, no descriptor stays open, and what
    is left can still be removed."""
    _wide_tree(str(tmp_path / "src"), dirs=30)
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(64 << 20)
    before = sorted(open_fd_targets())

    async def main():
        if operation == "copytree":
            work = vshutil.copytree(tmp_path / "src", tmp_path / "dst")
        elif operation == "rmtree":
            work = vshutil.rmtree(tmp_path / "src")
        else:
            work = vshutil.copyfile(big, tmp_path / "big2")
        task = asyncio.ensure_future(work)
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await asyncio.wait_for(task, 30)
        except asyncio.CancelledError:
            pass
        # Descriptors opened by calls that ended after the cancellation are closed by then.
        for _ in range(20):
            await asyncio.sleep(0)
    run(main(), timeout=60)
    assert sorted(open_fd_targets()) == before
    shutil.rmtree(tmp_path)
    tmp_path.mkdir()


def test_threads_with_their_own_loops(tmp_path):
    """Several threads, each with its own event loop, copy and remove trees at once; the trees
    on disk are right afterwards."""
    if FREE_THREADED:
        assert sys._is_gil_enabled() is False
    _wide_tree(str(tmp_path / "src"), dirs=12, files=4)
    expected = snapshot(str(tmp_path / "src"))
    errors = []
    threads = 6

    def worker(n):
        try:
            async def main():
                dst = tmp_path / f"copy{n}"
                await vshutil.copytree(tmp_path / "src", dst, symlinks=True)
                assert snapshot(str(dst)) == expected
                await vshutil.copytree(dst, tmp_path / f"again{n}", symlinks=True)
                moved = await vshutil.move(tmp_path / f"again{n}", tmp_path / f"moved{n}")
                assert moved == tmp_path / f"moved{n}"
                await vshutil.rmtree(dst)
                assert not os.path.exists(dst)
            run(main(), timeout=60)
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            errors.append(exc)

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(120)
    assert not any(t.is_alive() for t in workers)
    assert errors == []
    assert sorted(os.listdir(tmp_path)) == sorted(["src"] + [f"moved{n}" for n in range(threads)])
    for n in range(threads):
        assert snapshot(str(tmp_path / f"moved{n}")) == expected
    assert snapshot(str(tmp_path / "src")) == expected


def test_module_surface():
    assert velostrom.shutil is vshutil
    assert vshutil.Error is shutil.Error
    assert vshutil.SameFileError is shutil.SameFileError
    assert vshutil.SpecialFileError is shutil.SpecialFileError
    assert vshutil.rmtree.avoids_symlink_attacks is True
    for name in ("copyfile", "copy", "copy2", "copymode", "copystat", "copytree", "rmtree",
                 "move", "disk_usage"):
        ours, theirs = getattr(vshutil, name), getattr(shutil, name)
        assert inspect.iscoroutinefunction(ours)
        assert list(inspect.signature(ours).parameters) == \
            list(inspect.signature(theirs).parameters)
