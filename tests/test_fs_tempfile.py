"""velostrom.tempfile against the standard library's tempfile: names, modes and permission
bits, deletion rules, the rollover point and what a spooled file holds after it, errors, and
threads with their own loops making temporary files at once."""

import asyncio
import os
import random
import stat
import sys
import tempfile
import threading

import pytest

import velostrom
import velostrom.tempfile as vtempfile
from conftest import FREE_THREADED, fd_is_open, run

PY312 = sys.version_info >= (3, 12)


def describe(exc):
    if isinstance(exc, OSError):
        return (type(exc), exc.errno, exc.strerror)
    return (type(exc), str(exc))


def std_outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - compared
        return ("error", describe(exc))


async def our_outcome(coro_fn):
    try:
        return ("ok", await asyncio.wait_for(coro_fn(), 10))
    except Exception as exc:  # noqa: BLE001 - compared
        return ("error", describe(exc))


@pytest.fixture
def fixed_names(monkeypatch):
    """tempfile's name sequence replaced by a known one, for both sides."""
    def install(names):
        monkeypatch.setattr(tempfile, "_get_candidate_names", lambda: iter(list(names)))
    return install


# ---- mkstemp, mkdtemp, gettempdir -----------------------------------------------------------

@pytest.mark.parametrize("text", [False, True])
@pytest.mark.parametrize("kind", [str, bytes])
def test_mkstemp_makes_what_tempfile_makes(tmp_path, fixed_names, kind, text):
    conv = os.fsencode if kind is bytes else str
    std_dir, our_dir = tmp_path / "std", tmp_path / "ours"
    std_dir.mkdir(), our_dir.mkdir()
    for d in (std_dir, our_dir):
        (d / "pretaken.s").touch()  # the first candidate is taken: both go on to the next
    fixed_names(["taken", "free0001"])
    fd1, name1 = tempfile.mkstemp(conv(".s"), conv("pre"), conv(std_dir), text)
    fixed_names(["taken", "free0001"])
    fd2, name2 = run(vtempfile.mkstemp(conv(".s"), conv("pre"), conv(our_dir), text))
    try:
        assert type(name2) is type(name1) is kind
        assert os.path.basename(name2) == os.path.basename(name1) == conv("prefree0001.s")
        assert os.path.dirname(name2) == conv(our_dir)
        assert stat.S_IMODE(os.fstat(fd2).st_mode) == stat.S_IMODE(os.fstat(fd1).st_mode) == 0o600
        assert os.get_inheritable(fd2) is os.get_inheritable(fd1) is False
        import fcntl
        assert fcntl.fcntl(fd2, fcntl.F_GETFL) == fcntl.fcntl(fd1, fcntl.F_GETFL)
    finally:
        os.close(fd1), os.close(fd2)


@pytest.mark.parametrize("kind", [str, bytes])
def test_mkdtemp_makes_what_tempfile_makes(tmp_path, fixed_names, monkeypatch, kind):
    conv = os.fsencode if kind is bytes else str
    fixed_names(["aaaaaaaa"])
    std = tempfile.mkdtemp(conv("-s"), conv("p-"), conv(tmp_path / "."))
    os.rename(std, conv(tmp_path / "std"))
    fixed_names(["aaaaaaaa"])
    ours = run(vtempfile.mkdtemp(conv("-s"), conv("p-"), conv(tmp_path / ".")))
    assert ours == std and type(ours) is kind
    assert stat.S_IMODE(os.stat(ours).st_mode) == 0o700
    # Every candidate taken (of a few tries): tempfile's own error.
    monkeypatch.setattr(tempfile, "TMP_MAX", 5)
    fixed_names(["aaaaaaaa"] * tempfile.TMP_MAX)
    theirs = std_outcome(lambda: tempfile.mkdtemp(conv("-s"), conv("p-"), conv(tmp_path / ".")))
    fixed_names(["aaaaaaaa"] * tempfile.TMP_MAX)
    mine = run(our_outcome(lambda: vtempfile.mkdtemp(conv("-s"), conv("p-"), conv(tmp_path / "."))))
    assert mine == theirs and mine[0] == "error"


BAD_ARGUMENTS = [
    dict(suffix=b".x", prefix="p"), dict(prefix=b"p", dir="d"), dict(dir=3), dict(prefix=3),
    dict(dir="/nonexistent/dir"), dict(dir="/proc/self"),
]


@pytest.mark.parametrize("kwargs", BAD_ARGUMENTS, ids=str)
@pytest.mark.parametrize("name", ["mkstemp", "mkdtemp"])
def test_bad_arguments_fail_as_tempfile(name, kwargs):
    theirs = std_outcome(lambda: getattr(tempfile, name)(**kwargs))
    mine = run(our_outcome(lambda: getattr(vtempfile, name)(**kwargs)))
    assert mine == theirs and mine[0] == "error"


def test_gettempdir_probes_off_the_loop_and_agrees(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    monkeypatch.setattr(tempfile, "tempdir", None)
    ours = run(vtempfile.gettempdir())
    assert ours == str(tmp_path) and tempfile.tempdir == str(tmp_path)
    assert run(vtempfile.gettempdirb()) == os.fsencode(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", None)
    assert tempfile.gettempdir() == ours
    assert os.listdir(tmp_path) == []  # the probe's file is gone


# ---- NamedTemporaryFile ---------------------------------------------------------------------

MODES = [("w+b", {}), ("wb", {}), ("w+", {"encoding": "utf-8"}), ("a+", {"encoding": "latin-1"}),
         ("x+b", {}), ("w+b", {"buffering": 0}), ("w", {"encoding": "utf-8", "newline": "\r\n"})]


@pytest.mark.parametrize("mode, kwargs", MODES, ids=str)
def test_named_temporary_file_is_as_tempfiles(tmp_path, mode, kwargs):
    std = tempfile.NamedTemporaryFile(mode, suffix=".sfx", prefix="pfx", dir=tmp_path, **kwargs)

    async def main():
        async with vtempfile.NamedTemporaryFile(mode, suffix=".sfx", prefix="pfx", dir=tmp_path,
                                                **kwargs) as f:
            assert isinstance(f.file, velostrom.TextFile if "b" not in mode else velostrom.File)
            name = f.name
            assert f.file.name == name and "name" in vars(f)  # a plain attribute
            assert f.mode == std.mode
            assert os.path.dirname(name) == str(tmp_path) == os.path.dirname(std.name)
            base = os.path.basename(name)
            assert base.startswith("pfx") and base.endswith(".sfx") and len(base) == len(os.path.basename(std.name))
            assert stat.S_IMODE(os.stat(name).st_mode) == 0o600
            text = "a\nb\u00e9" if "b" not in mode else b"a\nb"
            await f.write(text)
            std.write(text)
            await f.flush()
            std.flush()
            with open(name, "rb") as mine, open(std.name, "rb") as theirs:
                assert mine.read() == theirs.read()
            assert not os.get_inheritable(f.fileno())
        assert f.file.closed
        return name
    name = run(main())
    std.close()
    assert not os.path.exists(name) and not os.path.exists(std.name)


def test_named_temporary_file_bytes_arguments_give_bytes(tmp_path):
    async def main():
        async with vtempfile.NamedTemporaryFile(prefix=b"b", dir=os.fsencode(tmp_path)) as f:
            return f.name, os.path.exists(f.name)
    name, existed = run(main())
    with tempfile.NamedTemporaryFile(prefix=b"b", dir=os.fsencode(tmp_path)) as std:
        assert type(name) is type(std.name) is bytes
    assert existed and not os.path.exists(name)


DELETIONS = [(delete, doc, steps) for delete in (True, False) for doc in (True, False)
             for steps in (("close",), ("exit",), ("close", "exit"), ("drop",))
             if PY312 or doc]


@pytest.mark.parametrize("delete, delete_on_close, steps", DELETIONS, ids=str)
def test_deletion_follows_tempfile(tmp_path, delete, delete_on_close, steps):
    kwargs = {"delete": delete, "dir": tmp_path}
    if PY312:
        kwargs["delete_on_close"] = delete_on_close

    def std_side():
        seen = []
        f = tempfile.NamedTemporaryFile(**kwargs)
        name = f.name
        if steps == ("drop",):
            f.file.close()  # quietly: the finaliser's part is what is compared
            del f
            import gc
            gc.collect()
            return [os.path.exists(name)], name
        with f:
            if "close" in steps:
                f.close()
                seen.append(os.path.exists(name))
        seen.append(os.path.exists(name))
        return seen, name

    async def our_side():
        seen = []
        m = vtempfile.NamedTemporaryFile(**kwargs)
        f = await m
        name = f.name
        if steps == ("drop",):
            await f.file.close()
            del f, m
            import gc
            gc.collect()
            return [os.path.exists(name)], name
        async with m:
            if "close" in steps:
                await f.close()
                seen.append(os.path.exists(name))
        seen.append(os.path.exists(name))
        return seen, name

    theirs, std_name = std_side()
    mine, our_name = run(our_side())
    assert mine == theirs
    for name in (std_name, our_name):
        if os.path.exists(name):
            os.unlink(name)


def test_bad_mode_creates_nothing(tmp_path):
    for mode in ("rw", "wbt", "q", "w+bb", 3):
        theirs = std_outcome(lambda: tempfile.NamedTemporaryFile(mode, dir=tmp_path))
        mine = run(our_outcome(lambda: vtempfile.NamedTemporaryFile(mode, dir=tmp_path)))
        assert mine == theirs and mine[0] == "error"
        mine = run(our_outcome(lambda: vtempfile.TemporaryFile(mode, dir=tmp_path)))
        assert mine == theirs
    theirs = std_outcome(lambda: tempfile.NamedTemporaryFile("w", buffering=0, dir=tmp_path))
    mine = run(our_outcome(lambda: vtempfile.NamedTemporaryFile("w", buffering=0, dir=tmp_path)))
    assert mine == theirs and mine[0] == "error"
    assert os.listdir(tmp_path) == []


# ---- TemporaryFile --------------------------------------------------------------------------

@pytest.mark.parametrize("o_tmpfile", [True, False])
@pytest.mark.parametrize("mode, kwargs", MODES[:4], ids=str)
def test_temporary_file_has_no_directory_entry(tmp_path, monkeypatch, o_tmpfile, mode, kwargs):
    if not o_tmpfile:
        monkeypatch.setattr(vtempfile, "_o_tmpfile_works", False)
    std = tempfile.TemporaryFile(mode, dir=tmp_path, **kwargs)

    async def main():
        async with vtempfile.TemporaryFile(mode, dir=tmp_path, **kwargs) as f:
            assert os.listdir(tmp_path) == []
            assert f.name == f.fileno() and type(f.name) is type(std.name) is int
            assert f.mode == std.mode
            assert stat.S_IMODE(os.fstat(f.fileno()).st_mode) == 0o600
            data = "x\u00e9" * 1000 if "b" not in mode else os.urandom(5000)
            await f.write(data)
            await f.seek(0)
            assert await f.read() == data
            fd = f.fileno()
        assert not fd_is_open(fd)
    run(main())
    std.close()
    assert os.listdir(tmp_path) == []


# ---- SpooledTemporaryFile -------------------------------------------------------------------

def _spooled_steps(rng, binary):
    chunk = (lambda n: os.urandom(n)) if binary else (lambda n: "".join(rng.choice("ab\u00e9\n") for _ in range(n)))
    steps = []
    for _ in range(25):
        kind = rng.choice(["write", "write", "writelines", "seek", "tell", "read", "truncate", "readline"]
                          + (["fileno"] if rng.random() < 0.1 else []) + (["rollover"] if rng.random() < 0.05 else []))
        if kind == "write":
            steps.append(("write", chunk(rng.randrange(0, 7))))
        elif kind == "writelines":
            steps.append(("writelines", [chunk(rng.randrange(0, 4)) for _ in range(rng.randrange(4))]))
        elif kind == "seek":
            steps.append(("seek", 0) if not binary else ("seek", rng.randrange(0, 20)))
        elif kind == "truncate":
            steps.append(("truncate", rng.choice([None, rng.randrange(0, 20)])) if binary else ("tell",))
        elif kind == "read":
            steps.append(("read", rng.choice([-1, 1, 3])))
        else:
            steps.append((kind,))
    return steps


def _std_step(f, step):
    kind, *args = step
    if kind == "fileno":
        f.fileno()
        return None
    return getattr(f, kind)(*args)


async def _our_step(f, step):
    kind, *args = step
    if kind == "fileno":
        await f.fileno()
        return None
    return await getattr(f, kind)(*args)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_size", [0, 1, 5, 12])
@pytest.mark.parametrize("binary", [True, False])
def test_spooled_file_rolls_over_as_tempfiles(tmp_path, seed, max_size, binary):
    rng = random.Random(seed * 100 + max_size)
    steps = _spooled_steps(rng, binary)
    mode, kwargs = ("w+b", {}) if binary else ("w+", {"encoding": "utf-8"})
    std = tempfile.SpooledTemporaryFile(max_size, mode, dir=tmp_path, **kwargs)

    async def main():
        async with vtempfile.SpooledTemporaryFile(max_size, mode, dir=tmp_path, **kwargs) as f:
            assert f.name is None and f.mode == mode
            for i, step in enumerate(steps):
                theirs = std_outcome(lambda: _std_step(std, step))
                mine = await our_outcome(lambda: _our_step(f, step))
                assert mine == theirs, (i, step)
                assert f._rolled == std._rolled, (i, step)
                assert (f.name is None) == (std.name is None), (i, step)
                assert await f.tell() == std.tell(), (i, step)
                assert f.mode == std.mode
            if std._rolled:
                assert os.listdir(tmp_path) == []
                await f.flush()
                with open(f"/proc/self/fd/{await f.fileno()}", "rb") as on_disk:
                    expected = std._file.buffer if not binary else std._file
                    expected.flush()
                    with open(f"/proc/self/fd/{std.fileno()}", "rb") as theirs_on_disk:
                        assert on_disk.read() == theirs_on_disk.read()
        return f
    f = run(main())
    std.close()
    assert f.closed


@pytest.mark.parametrize("binary", [True, False])
def test_spooled_rollover_keeps_bytes_and_position(binary):
    data = b"0123456789" if binary else "0\u00e923456789"
    mode = "w+b" if binary else "w+"

    async def main():
        f = await vtempfile.SpooledTemporaryFile(max_size=100, mode=mode, encoding=None if binary else "utf-8")
        try:
            await f.write(data)
            await f.seek(4)
            assert f.name is None
            await f.rollover()
            assert isinstance(f.name, int) and f.name == await f.fileno()
            assert await f.tell() == 4
            rest = await f.read()
            await f.seek(0)
            return rest, await f.read()
        finally:
            await f.close()
    std = tempfile.SpooledTemporaryFile(max_size=100, mode=mode, encoding=None if binary else "utf-8")
    std.write(data)
    std.seek(4)
    std.rollover()
    assert run(main()) == (std.read(), (std.seek(0), std.read())[1])
    std.close()


# ---- TemporaryDirectory ---------------------------------------------------------------------

def _awkward_tree(root, outside):
    """Read-only directories and files, and links out of the tree that cleanup must not
    follow."""
    os.makedirs(os.path.join(root, b"a", b"b"))
    with open(os.path.join(root, b"a", b"b", b"f"), "wb") as f:
        f.write(b"x")
    os.symlink(outside, os.path.join(root, b"a", b"out"))
    os.symlink(os.path.join(outside, b"kept"), os.path.join(root, b"kept_link"))
    os.chmod(os.path.join(root, b"a", b"b", b"f"), 0o400)
    os.chmod(os.path.join(root, b"a", b"b"), 0o500)
    os.chmod(os.path.join(root, b"a"), 0o500)


@pytest.mark.parametrize("kind", [str, bytes])
def test_temporary_directory_removes_its_tree_only(tmp_path, kind):
    conv = os.fsencode if kind is bytes else str
    outside = os.fsencode(tmp_path / "outside")
    os.mkdir(outside)
    with open(os.path.join(outside, b"kept"), "wb") as f:
        f.write(b"keep")
    os.chmod(outside, 0o500)

    async def main():
        async with vtempfile.TemporaryDirectory(conv("-s"), conv("p-"), conv(tmp_path)) as name:
            assert type(name) is kind
            assert stat.S_IMODE(os.stat(name).st_mode) == 0o700
            _awkward_tree(os.fsencode(name), outside)
        return name
    name = run(main())
    assert not os.path.exists(name)
    assert os.listdir(outside) == [b"kept"] and stat.S_IMODE(os.stat(outside).st_mode) == 0o500
    with tempfile.TemporaryDirectory(conv("-s"), conv("p-"), conv(tmp_path)) as std:
        assert type(std) is kind and os.path.basename(std).startswith(conv("p-"))


def test_temporary_directory_object_and_errors(tmp_path):
    async def main():
        d = await vtempfile.TemporaryDirectory(dir=tmp_path)
        assert repr(d) == f"<TemporaryDirectory {d.name!r}>"
        os.mkdir(os.path.join(d.name, "sub"))
        await d.cleanup()
        assert not os.path.exists(d.name)
        await d.cleanup()  # gone already: nothing to do
        kept = vtempfile.TemporaryDirectory(dir=tmp_path, **({"delete": False} if PY312 else {}))
        async with kept as name:
            pass
        return name
    name = run(main())
    assert os.path.exists(name) == PY312
    theirs = std_outcome(lambda: tempfile.TemporaryDirectory(dir=tmp_path / "nope"))
    mine = run(our_outcome(lambda: vtempfile.TemporaryDirectory(dir=tmp_path / "nope")))
    assert mine == theirs and mine[0] == "error"


def test_a_dropped_temporary_directory_is_removed_with_a_warning(tmp_path):
    async def main():
        d = await vtempfile.TemporaryDirectory(dir=tmp_path)
        return d.name, d
    name, d = run(main())
    assert os.path.isdir(name)
    with pytest.warns(ResourceWarning, match="Implicitly cleaning up"):
        del d
        import gc
        gc.collect()
    assert not os.path.exists(name)


# ---- threads --------------------------------------------------------------------------------

def test_threads_with_their_own_loops_make_temporary_files_at_once(tmp_path):
    if FREE_THREADED:
        assert not sys._is_gil_enabled()
    errors, names = [], []
    barrier = threading.Barrier(8)

    def worker(n):
        async def main():
            made = []
            for i in range(15):
                async with vtempfile.NamedTemporaryFile("w+", encoding="utf-8", dir=tmp_path) as f:
                    await f.write(f"{n}:{i}")
                    await f.seek(0)
                    assert await f.read() == f"{n}:{i}"
                    made.append(f.name)
                s = await vtempfile.SpooledTemporaryFile(max_size=2)
                await s.write(b"%d-%d" % (n, i))
                assert s._rolled
                await s.seek(0)
                assert await s.read() == b"%d-%d" % (n, i)
                await s.close()
                async with vtempfile.TemporaryDirectory(dir=tmp_path) as d:
                    fd, inner = await vtempfile.mkstemp(dir=d)
                    os.close(fd)
                    made.append(d)
            return made
        try:
            barrier.wait(10)
            names.extend(run(main(), timeout=60))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(names) == len(set(names)) == 8 * 15 * 2
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("ignore", [False, True])
def test_cleanup_errors_as_tempfiles(tmp_path, monkeypatch, ignore):
    """A directory that cannot be removed: raised, or ignored with ignore_cleanup_errors."""
    real_rmdir = os.rmdir

    def stubborn_rmdir(path, *args, **kwargs):
        if os.fsdecode(path).endswith("stuck"):
            raise OSError(16, "Device or resource busy", path)
        return real_rmdir(path, *args, **kwargs)

    def std_side():
        d = tempfile.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=ignore)
        os.mkdir(os.path.join(d.name, "stuck"))
        monkeypatch.setattr(os, "rmdir", stubborn_rmdir)
        try:
            return std_outcome(d.cleanup), sorted(os.listdir(tmp_path))
        finally:
            monkeypatch.setattr(os, "rmdir", real_rmdir)

    from velostrom import _fsnative
    real_native_rmdir = _fsnative.rmdir

    def stubborn_native_rmdir(path, dir_fd):
        if os.fsdecode(path).endswith("stuck"):
            raise OSError(16, "Device or resource busy", path)
        return real_native_rmdir(path, dir_fd)

    async def our_side():
        d = await vtempfile.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=ignore)
        os.mkdir(os.path.join(d.name, "stuck"))
        monkeypatch.setattr(_fsnative, "rmdir", stubborn_native_rmdir)
        try:
            return await our_outcome(d.cleanup), sorted(os.listdir(tmp_path))
        finally:
            monkeypatch.setattr(_fsnative, "rmdir", real_native_rmdir)

    theirs, left = std_side()
    for name in left:
        import shutil
        shutil.rmtree(tmp_path / name)
    mine, our_left = run(our_side())
    assert mine == theirs and (mine[0] == "error") is not ignore
    assert len(our_left) == len(left) == 1  # the directory, with "stuck" in it, stays


# A kernel refusing as it refuses an unprivileged user (the tests may run as root, whom
# permission bits do not stop): no unlink or rmdir in a directory without its write bit, and
# none at all of an entry named "immutable".
def _refused(path, dir_fd):
    parent = os.stat(dir_fd).st_mode if dir_fd is not None else \
        os.stat(os.path.dirname(path) or ".").st_mode
    if not parent & stat.S_IWUSR or os.path.basename(os.fsdecode(path)) == "immutable":
        raise PermissionError(13, os.strerror(13), path)


def _refusing_tree(root, immutable):
    os.makedirs(os.path.join(root, "a", "b", "c"))
    for name in ["a/f", "a/b/g", "a/b/c/h", "top"] + (["a/b/immutable"] if immutable else []):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x")
    os.symlink("../../outside", os.path.join(root, "a", "b", "out"))
    for name, mode in [("a/b/c/h", 0o400), ("a/b/c", 0o500), ("a/b", 0o500), ("a", 0o555)]:
        os.chmod(os.path.join(root, name), mode)


def _left(root):
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            found.append((os.path.relpath(path, root), stat.S_IMODE(os.lstat(path).st_mode)))
    return sorted(found)


# An entry that stays refused: the standard library's handler recurses without end unless
# it ignores errors, and 3.11's even then; 3.13's gives up on it with ignore_cleanup_errors.
@pytest.mark.parametrize("immutable, ignore", [(False, False), (False, True), (True, True)])
def test_cleanup_resets_read_only_entries_as_tempfile(tmp_path, monkeypatch, immutable, ignore):
    if immutable and sys.version_info < (3, 13):
        pytest.skip("3.11's handler recurses on an entry that stays refused")
    from velostrom import _fsnative
    outside = tmp_path / "outside"
    outside.mkdir()
    outside.chmod(0o500)
    real = {"unlink": os.unlink, "rmdir": os.rmdir}
    native = {"unlink": _fsnative.unlink, "rmdir": _fsnative.rmdir}

    def refusing(name):
        def call(path, *, dir_fd=None):
            _refused(path, dir_fd)
            return real[name](path, dir_fd=dir_fd)
        return call

    refusals = []

    def refusing_native(name):
        def call(path, dir_fd):
            try:
                _refused(path, dir_fd)
            except PermissionError:
                refusals.append(path)
                raise
            return native[name](path, dir_fd)
        return call

    def std_side():
        d = tempfile.TemporaryDirectory(dir=tmp_path / "std", ignore_cleanup_errors=ignore)
        _refusing_tree(d.name, immutable)
        for name in real:
            monkeypatch.setattr(os, name, refusing(name))
        try:
            return std_outcome(d.cleanup), _left(tmp_path / "std")
        finally:
            for name, function in real.items():
                monkeypatch.setattr(os, name, function)

    async def our_side():
        d = await vtempfile.TemporaryDirectory(dir=tmp_path / "ours", ignore_cleanup_errors=ignore)
        _refusing_tree(d.name, immutable)
        for name in native:
            monkeypatch.setattr(_fsnative, name, refusing_native(name))
        try:
            outcome = await our_outcome(d.cleanup)
        finally:
            for name, function in native.items():
                monkeypatch.setattr(_fsnative, name, function)
        return outcome, _left(tmp_path / "ours")

    (tmp_path / "std").mkdir()
    (tmp_path / "ours").mkdir()
    theirs = std_side()
    mine = run(our_side())
    strip = lambda left: [(("T",) + tuple(path.split(os.sep)[1:]), mode) for path, mode in left]
    assert (mine[0], strip(mine[1])) == (theirs[0], strip(theirs[1]))
    assert mine[0] == ("ok", None) and len(refusals) >= 3  # c/h, c, b at least: retried
    if not immutable:
        assert mine[1] == []
    assert stat.S_IMODE(outside.stat().st_mode) == 0o500  # the link was never followed
