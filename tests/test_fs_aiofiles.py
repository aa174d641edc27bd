"""velostrom.aiofiles against aiofiles itself: the same calls on both give the same results
and the same exceptions, and a program written for aiofiles runs with
``import velostrom.aiofiles as aiofiles``."""

from __future__ import annotations

import asyncio
import io
import os
import sys

import aiofiles
import aiofiles.os
import aiofiles.ospath
import pytest

import velostrom
import velostrom.aiofiles as vaiofiles

from conftest import run


async def outcome(awaitable):
    try:
        return "ok", await awaitable
    except (OSError, TypeError, ValueError) as error:
        if isinstance(error, OSError):
            return type(error), error.errno, error.strerror, error.filename, error.filename2
        return type(error), str(error)


def test_the_same_names():
    assert set(aiofiles.__all__) <= set(vaiofiles.__all__)
    assert set(aiofiles.os.__all__) <= set(vaiofiles.os.__all__)
    assert set(aiofiles.ospath.__all__) <= set(vaiofiles.ospath.__all__)
    assert set(aiofiles.tempfile.__all__) == set(vaiofiles.tempfile.__all__)
    assert vaiofiles.os.path is vaiofiles.ospath


CALLS = [
    ("os.stat", lambda m, t: m.os.stat(t + "/f")),
    ("os.stat missing", lambda m, t: m.os.stat(t + "/missing")),
    ("os.stat float", lambda m, t: m.os.stat(1.5)),
    ("os.listdir", lambda m, t: m.os.listdir(t)),
    ("os.mkdir exists", lambda m, t: m.os.mkdir(t + "/d")),
    ("os.makedirs exist_ok", lambda m, t: m.os.makedirs(t + "/d", exist_ok=True)),
    ("os.rmdir not empty", lambda m, t: m.os.rmdir(t + "/d")),
    ("os.remove dir", lambda m, t: m.os.remove(t + "/d")),
    ("os.rename missing", lambda m, t: m.os.rename(t + "/missing", t + "/x")),
    ("os.replace missing", lambda m, t: m.os.replace(t + "/missing", t + "/x")),
    ("os.renames missing", lambda m, t: m.os.renames(t + "/missing", t + "/y/x")),
    ("os.removedirs missing", lambda m, t: m.os.removedirs(t + "/missing")),
    ("os.unlink missing", lambda m, t: m.os.unlink(t + "/missing")),
    ("os.symlink exists", lambda m, t: m.os.symlink("f", t + "/l")),
    ("os.link exists", lambda m, t: m.os.link(t + "/f", t + "/l")),
    ("os.readlink", lambda m, t: m.os.readlink(t + "/l")),
    ("os.access", lambda m, t: m.os.access(t + "/f", os.R_OK)),
    ("os.getcwd", lambda m, t: m.os.getcwd()),
    ("os.statvfs type", lambda m, t: _type_of(m.os.statvfs(t))),
    ("os.stat executor kw", lambda m, t: m.os.stat(t + "/f", executor=None)),
    ("os.path.exists", lambda m, t: m.os.path.exists(t + "/l")),
    ("ospath.exists NUL", lambda m, t: m.ospath.exists(t + "/\0")),
    ("ospath.isfile", lambda m, t: m.ospath.isfile(t + "/f")),
    ("ospath.isdir", lambda m, t: m.ospath.isdir(t + "/d")),
    ("ospath.islink", lambda m, t: m.ospath.islink(t + "/l")),
    ("ospath.ismount", lambda m, t: m.ospath.ismount(t)),
    ("ospath.getsize", lambda m, t: m.ospath.getsize(t + "/f")),
    ("ospath.getmtime", lambda m, t: m.ospath.getmtime(t + "/f")),
    ("ospath.getsize missing", lambda m, t: m.ospath.getsize(t + "/missing")),
    ("ospath.samefile", lambda m, t: m.ospath.samefile(t + "/f", t + "/l")),
    ("ospath.abspath", lambda m, t: m.ospath.abspath("x")),
    ("os.wrap", lambda m, t: m.os.wrap(os.path.join)(t, "x")),
]


async def _type_of(awaitable):
    return type(await awaitable)


@pytest.mark.parametrize("name, call", CALLS, ids=[c[0] for c in CALLS])
def test_same_outcome_as_aiofiles(tmp_path, name, call):
    (tmp_path / "f").write_bytes(b"12345")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "g").write_bytes(b"")
    os.symlink("f", tmp_path / "l")
    root = str(tmp_path)
    want = run(outcome(call(aiofiles, root)))
    got = run(outcome(call(vaiofiles, root)))
    assert got == want


def test_scandir_gives_a_synchronous_iterator(tmp_path):
    (tmp_path / "f").write_bytes(b"")
    (tmp_path / "d").mkdir()

    async def listing(module):
        with await module.os.scandir(str(tmp_path)) as it:
            return [(e.name, e.path, e.is_dir()) for e in it]

    assert run(listing(vaiofiles)) == run(listing(aiofiles))


def test_an_aiofiles_program_runs_on_velostrom(tmp_path):
    path = str(tmp_path / "notes.txt")
    (tmp_path / "keep").write_bytes(b"")  # removedirs stops here

    async def program(aiofiles):
        async with aiofiles.open(path, "w") as f:
            await f.write("one\ntwo\n")
        async with aiofiles.open(path) as f:
            lines = [line async for line in f]
        f = await aiofiles.open(path, "rb")
        data = await f.read()
        await f.close()
        await aiofiles.os.makedirs(str(tmp_path / "a" / "b"), exist_ok=True)
        await aiofiles.os.rename(path, str(tmp_path / "a" / "b" / "n.txt"))
        exists = await aiofiles.os.path.exists(str(tmp_path / "a" / "b" / "n.txt"))
        size = await aiofiles.ospath.getsize(str(tmp_path / "a" / "b" / "n.txt"))
        await aiofiles.os.remove(str(tmp_path / "a" / "b" / "n.txt"))
        await aiofiles.os.removedirs(str(tmp_path / "a" / "b"))
        return lines, data, exists, size, sorted(os.listdir(tmp_path))

    want = run(program(aiofiles))
    got = run(program(vaiofiles))
    assert got == want == (["one\n", "two\n"], b"one\ntwo\n", True, 8, ["keep"])

    async def opened():
        async with vaiofiles.open(path, "wb") as f:
            assert isinstance(f, velostrom.File)
        f = await vaiofiles.open(path, encoding="utf-8")
        assert isinstance(f, velostrom.TextFile)
        await f.close()

    run(opened())


def test_open_fails_when_awaited_as_aiofiles_does(tmp_path):
    missing = str(tmp_path / "missing")
    pending = vaiofiles.open(missing)  # nothing raised at the call
    want = run(outcome(aiofiles.open(missing)))

    async def main():
        return await outcome(pending)

    assert run(main()) == want
    assert want[0] is FileNotFoundError


def test_stdio_objects_look_up_sys_at_use(monkeypatch):
    text, raw = io.StringIO("in\n"), io.BytesIO()

    async def main():
        monkeypatch.setattr(sys, "stdin", text)
        assert await vaiofiles.stdin.readline() == "in\n"
        out = io.TextIOWrapper(raw, encoding="utf-8")
        monkeypatch.setattr(sys, "stdout", out)
        await vaiofiles.stdout.write("hello")
        await vaiofiles.stdout.flush()
        await vaiofiles.stdout_bytes.write(b"!")
        await vaiofiles.stdout_bytes.flush()
        assert vaiofiles.stdout.encoding == "utf-8"

    run(main())
    assert raw.getvalue() == b"hello!"


def test_tempfile_as_aiofiles_has_it(tmp_path):
    """The same program on aiofiles.tempfile and on the facade's: files written, read back,
    named or not, spooled, and directories removed on the way out."""

    async def program(module):
        out = []
        async with module.tempfile.TemporaryDirectory(dir=str(tmp_path), loop=None) as d:
            out.append(os.path.isdir(d))
            async with module.tempfile.NamedTemporaryFile("w+", dir=d, suffix=".txt",
                                                          executor=None) as f:
                await f.write("hello")
                await f.seek(0)
                out.append((await f.read(), f.name.endswith(".txt"), os.path.exists(f.name)))
            out.append(os.path.exists(f.name))
            async with module.tempfile.TemporaryFile(dir=d) as f:
                await f.write(b"abc")
                await f.seek(1)
                out.append(await f.read())
            async with module.tempfile.SpooledTemporaryFile(max_size=4, dir=d) as f:
                await f.write(b"12")
                await f.write(b"3456")
                await f.seek(0)
                out.append(await f.read())
            out.append(sorted(os.listdir(d)))
        out.append(os.path.exists(d))
        return out

    assert run(program(vaiofiles)) == run(program(aiofiles)) == \
        [True, ("hello", True, True), False, b"bc", b"123456", [], False]


# ---- open: the built-in's outcomes, the descriptor opened on velostrom's workers ----------------

OPENS = [
    ("f", "rb", {}), ("f", "r", {"encoding": "utf-8"}), ("f", "r+b", {}), ("f", "ab", {}),
    ("f", "a", {"encoding": "ascii"}), ("new", "wb", {}), ("new", "x", {"encoding": "utf-8"}),
    ("f", "xb", {}), ("missing/x", "rb", {}), ("missing/x", "w", {"encoding": "utf-8"}),
    ("d", "rb", {}), ("d", "r", {"encoding": "utf-8"}), ("d", "wb", {}), ("f/x", "rb", {}),
    ("f", "rw", {}), ("f", "rb", {"encoding": "utf-8"}), ("f", "w", {"buffering": 0}),
    ("f", "rb", {"closefd": False}), ("a\0b", "rb", {}), ("ro", "r+b", {}), ("f", "rb", {"buffering": 0}),
    ("f", 3, {}), (b"f", "rb", {}), ("ln", "rb", {}), ("loop", "rb", {}),
]


def _open_outcome(f):
    return "ok", f.name, f.mode, type(f).__name__.replace("TextFile", "TextIOWrapper")


@pytest.mark.parametrize("name, mode, kwargs", OPENS)
def test_open_as_the_builtin_opens(tmp_path, monkeypatch, name, mode, kwargs):
    monkeypatch.chdir(tmp_path)
    for entry, data in [("f", b"data"), ("ro", b"r")]:
        (tmp_path / entry).write_bytes(data)
    (tmp_path / "ro").chmod(0o400)
    (tmp_path / "d").mkdir()
    os.symlink("f", tmp_path / "ln")
    os.symlink("loop", tmp_path / "loop")
    kinds = {"BufferedReader": "File", "BufferedWriter": "File", "BufferedRandom": "File",
             "FileIO": "File", "TextIOWrapper": "TextIOWrapper", "File": "File"}
    for file in (name, velostrom.Path(name) if isinstance(name, str) else name):
        for created in ("new",):
            if os.path.exists(created):
                os.unlink(created)
        try:
            with open(file, mode, **kwargs) as f:
                theirs = _open_outcome(f)
        except (OSError, TypeError, ValueError) as error:
            theirs = run(outcome(_raise(error)))
        if theirs[0] == "ok":
            theirs = theirs[:3] + (kinds[theirs[3]],)
            os.path.exists("new") and os.unlink("new")

        async def ours():
            try:
                f = await vaiofiles.open(file, mode, **kwargs)
            except (OSError, TypeError, ValueError) as error:
                return await outcome(_raise(error))
            try:
                return _open_outcome(f)[:3] + (kinds[_open_outcome(f)[3]],)
            finally:
                await f.close()
        assert run(ours()) == theirs, file


async def _raise(error):
    raise error


def test_open_leaves_no_descriptor_when_it_fails_or_is_cancelled(tmp_path):
    from conftest import fd_is_open
    (tmp_path / "d").mkdir()
    before = set(os.listdir("/proc/self/fd"))

    async def main():
        for mode, kwargs in [("rb", {}), ("r", {"encoding": "utf-8"}), ("w", {"buffering": 0})]:
            with pytest.raises((IsADirectoryError, ValueError)):
                await vaiofiles.open(tmp_path / "d" if mode != "w" else tmp_path / "t", mode,
                                     **kwargs)
        # Cancelled at every point of its way: before the workers answer, after, and between.
        for i in range(60):
            task = asyncio.get_running_loop().create_task(_opened(tmp_path / f"c{i}"))
            for _ in range(i % 4):
                await asyncio.sleep(0)
            task.cancel()
            try:
                f = await asyncio.wait_for(task, 10)
            except asyncio.CancelledError:
                pass
            else:
                await f.close()
    run(main())
    leaked = [os.readlink(f"/proc/self/fd/{fd}")
              for fd in set(os.listdir("/proc/self/fd")) - before if fd_is_open(int(fd))]
    assert leaked == []


async def _opened(path):
    return await vaiofiles.open(path, "wb")


@pytest.mark.parametrize("opener", ["aiofiles", "path"])
def test_open_warns_once_as_the_builtin(tmp_path, opener):
    import warnings
    (tmp_path / "f").write_bytes(b"data")
    with warnings.catch_warnings(record=True) as theirs:
        warnings.simplefilter("always")
        open(tmp_path / "f", "rb", buffering=1).close()

    async def main():
        with warnings.catch_warnings(record=True) as mine:
            warnings.simplefilter("always")
            if opener == "aiofiles":
                f = await vaiofiles.open(tmp_path / "f", "rb", buffering=1)
            else:
                f = await velostrom.Path(tmp_path, "f").open("rb", buffering=1)
            data = await f.read()
            await f.close()
        return [(w.category, str(w.message)) for w in mine], data
    assert run(main()) == ([(w.category, str(w.message)) for w in theirs], b"data")
