"""The calls that used to run standard-library code in Python threads (glob and rglob,
resolve, expanduser with HOME set, TemporaryDirectory's cleanup, the opens of aiofiles.open,
Path.open and touch) make no Python thread and never use the loop's executor: their system
calls run on velostrom's native workers."""

import concurrent.futures
import os
import pathlib
import threading

import pytest

import velostrom
import velostrom.aiofiles as vaiofiles
import velostrom.tempfile as vtempfile
from conftest import run


class _NoExecutor(concurrent.futures.ThreadPoolExecutor):
    def submit(self, *args, **kwargs):
        raise AssertionError("the loop's executor was used")


@pytest.fixture
def no_python_threads(monkeypatch):
    started = []
    original_start = threading.Thread.start

    def start(thread):
        started.append(thread.name)
        return original_start(thread)
    monkeypatch.setattr(threading.Thread, "start", start)
    before = set(threading.enumerate())
    yield started
    assert started == []
    assert set(threading.enumerate()) <= before


def _tree(root):
    root = pathlib.Path(root)
    (root / "d" / "sub").mkdir(parents=True)
    (root / "d" / "sub" / "x.py").write_bytes(b"x")
    (root / ".h").write_bytes(b"h")
    (root / "ln").symlink_to("d", target_is_directory=True)
    (root / "loop").symlink_to("loop")
    (root / "d" / "sub" / "up").symlink_to("../..")
    (root / "ro").mkdir()
    (root / "ro" / "f").write_bytes(b"f")
    (root / "ro").chmod(0o500)


def test_no_python_thread_nor_executor(tmp_path, monkeypatch, no_python_threads):
    _tree(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    base = velostrom.Path(tmp_path)
    expected_glob = sorted(str(p) for p in pathlib.Path(tmp_path).rglob("*"))

    async def main():
        import asyncio
        executor = _NoExecutor(max_workers=1)
        asyncio.get_running_loop().set_default_executor(executor)
        found = sorted([str(p) async for p in base.rglob("*")])
        found_glob = sorted([str(p) async for p in base.glob("**/*.py")])
        resolved = [await (base / "ln" / "sub" / "up" / "ln").resolve(),
                    await (base / "nope" / "..").resolve()]
        for strict in (False, True):
            try:
                await (base / "loop").resolve(strict=strict)
            except (RuntimeError, OSError):
                pass
        home = await velostrom.Path("~/d").expanduser(), await velostrom.Path.home()
        async with vaiofiles.open(tmp_path / "new", "w", encoding="utf-8") as f:
            await f.write("text")
        async with vaiofiles.open(tmp_path / "new", "rb") as f:
            data = await f.read()
        try:
            await vaiofiles.open(tmp_path / "missing" / "x", "rb")
        except FileNotFoundError:
            pass
        await (base / "touched").touch()
        await (base / "w").write_bytes(b"w")
        text = await (base / "new").read_text("utf-8")
        async with vtempfile.TemporaryDirectory(dir=tmp_path) as name:
            _tree(name)
        return found, found_glob, resolved, home, data, text, name
    found, found_glob, resolved, home, data, text, name = run(main())
    assert found == expected_glob
    assert found_glob == sorted(str(p) for p in pathlib.Path(tmp_path).glob("**/*.py"))
    assert resolved == [pathlib.Path(tmp_path, "d").resolve(), pathlib.Path(tmp_path).resolve()]
    assert home == (velostrom.Path(tmp_path, "d"), velostrom.Path(tmp_path))
    assert (data, text) == (b"text", "text")
    assert not os.path.exists(name)
