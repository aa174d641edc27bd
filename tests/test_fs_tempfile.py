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
