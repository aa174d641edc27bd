"""The velostrom package: the re-exported native surface, open() as an async context manager,
and the type information shipped for type checkers."""

import asyncio
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import _velostrom
import velostrom

from conftest import failure_of, fd_is_open, run


NATIVE_NAMES = [
    "cleanup", "set_handle_pool_limits", "drain_handle_pool", "drain_buffer_pool",
    "get_handle_pool_limits", "set_worker_count", "configure", "get_config", "reset_config",
    "get_backend_info", "AsyncFile",
]


def test_package_reexports_the_native_surface():
    for name in NATIVE_NAMES:
        assert getattr(velostrom, name) is getattr(_velostrom, name)
    assert velostrom.configure.__doc__ == _velostrom.configure.__doc__
    assert isinstance(velostrom.__version__, str) and velostrom.__version__


@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode])
def test_open_accepts_paths_and_closes_on_exit(make_file, as_path):
    path = make_file(b"hello")

    async def main():
        async with velostrom.open(as_path(path), "r+b") as f:
            assert isinstance(f, _velostrom.AsyncFile)
            assert await f.read() == b"hello"
            await f.write(b" world")
            fd = f.fileno()
        assert f.closed and not fd_is_open(fd)
        f2 = await velostrom.open(path, "rb")  # awaiting it gives the file itself
        try:
            assert await f2.read() == b"hello world"
        finally:
            await f2.close()

    run(main())


def describe(f):
    """What a file tells about itself, as the built-in's binary and text files do."""
    return (f.name, f.mode, f.readable(), f.writable(), f.seekable(), f.isatty(), f.closed)


@pytest.mark.parametrize("mode", ["rb", "wb", "ab", "xb", "r+b", "w+b", "a+b", "x+b",
                                  "r", "w", "a+", "rt"])
@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode, "descriptor"])
def test_a_file_describes_itself_as_the_builtins_does(mode, as_path, tmp_path):
    path = tmp_path / "f"

    def opened(opener):
        if as_path == "descriptor":
            path.write_bytes(b"data")
            return opener(os.open(path, os.O_RDWR), mode)
        if "x" in mode and path.exists():
            path.unlink()
        elif "x" not in mode:
            path.write_bytes(b"data")
        return opener(as_path(str(path)), mode)

    def described(f):
        # A descriptor's name is its number: the same for both, as far as this goes.
        name = "descriptor" if as_path == "descriptor" and f.name == f.fileno() else f.name
        return (name,) + describe(f)[1:]

    def after_close(f):
        out = [f.closed]
        for method in (f.readable, f.writable, f.seekable, f.isatty):
            try:
                out.append(method())
            except ValueError:
                out.append("ValueError")
        return out

    builtin = opened(open)
    expected = described(builtin)
    builtin.close()
    expected_closed = after_close(builtin)

    async def main():
        f = opened(velostrom.open)
        assert described(f) == expected
        await f.close()
        assert after_close(f) == expected_closed

    run(main())


@pytest.mark.parametrize("flags, mode", [(os.O_RDONLY, "rb"), (os.O_WRONLY, "wb"),
                                         (os.O_RDWR, "rb+"), (os.O_WRONLY | os.O_APPEND, "ab"),
                                         (os.O_RDWR | os.O_APPEND, "ab+")])
def test_a_file_made_directly_describes_its_descriptor(flags, mode, make_file):
    fd = os.open(make_file(), flags)
    f = velostrom.File(fd, "rb", True)

    async def main():
        await f.close()

    assert (f.name, f.mode, f.closed, f.closefd) == (fd, mode, False, True)
    run(main())
    assert (f.name, f.mode, f.closed) == (fd, mode, True)


def test_a_terminal_is_a_terminal_and_cannot_seek():
    import pty

    leader, follower = pty.openpty()

    async def main():
        for mode in ("wb", "w"):
            f = velostrom.open(follower, mode, closefd=False)
            try:
                assert (f.isatty(), f.seekable()) == (True, False)
                if mode == "wb":
                    assert f.closefd is False
            finally:
                await f.close()

    try:
        run(main())
    finally:
        os.close(leader)
        os.close(follower)


def test_read1_and_readinto1_read_once(make_file):
    path = make_file(bytes(range(200)))

    async def main():
        async with velostrom.open(path, "rb", buffering=64) as f:
            first = await f.read1(10)
            rest = await f.read1()  # a block of buffering bytes
            buf = bytearray(500)
            n = await f.readinto1(buf)
            return first, rest, buf[:n], await f.read1()

    assert run(main()) == (bytes(range(10)), bytes(range(10, 74)), bytes(range(74, 200)), b"")


def test_peek_leaves_the_position_and_readall_reads_the_rest(make_file):
    path = make_file(bytes(range(200)))

    async def main():
        async with velostrom.open(path, "rb") as f:
            await f.seek(190)
            out = [await f.peek(), await f.peek(4), await f.tell(), await f.readall()]
            return out + [await f.peek(), await f.readall()]

    assert run(main()) == [bytes([190]), bytes(range(190, 194)), 190, bytes(range(190, 200)),
                           b"", b""]


def test_truncate_without_a_size_cuts_at_the_position(make_file):
    path = make_file(b"hello world")

    async def main():
        f = velostrom.open(path, "r+b")
        await f.seek(5)
        await f.truncate()
        size = os.path.getsize(path)
        await f.close()
        return size, await failure_of(f.truncate()), await failure_of(f.truncate(0))

    size, without, with_size = run(main())
    assert size == 5
    assert (type(without), without.args) == (type(with_size), with_size.args)


# Files whose size fstat does not tell (st_size 0) read as the built-in's do: /proc files, a
# character device, a file empty when opened. Each case runs the same steps on a velostrom
# file and a built-in one (whose methods are plain calls) and compares what they give.
async def maybe(value):
    return await value if asyncio.isfuture(value) or asyncio.iscoroutine(value) else value


async def read_twice_at_once(f):
    first, second = f.read(10), f.read(10)
    return [await maybe(first), await maybe(second), await maybe(f.tell()),
            await maybe(f.read()), await maybe(f.tell()), await maybe(f.read(5))]


async def readinto_then_read(f):
    buf = bytearray(4096)
    n = await maybe(f.readinto(buf))
    return [n, bytes(buf[:n]), await maybe(f.tell()), await maybe(f.read())]


async def read_a_lot(f):
    # (No tell(): a device's offset is the device's own business; /dev/zero's stays at 0.)
    data = await maybe(f.read(3_000_000))
    return [len(data), data.count(0)]


async def read_then_write(f):
    out = [await maybe(f.read(100)), await maybe(f.tell()), await maybe(f.write(b"x"))]
    await maybe(f.seek(0))
    return out + [await maybe(f.read())]


async def read_what_came_after_the_open(f):
    with open(f.name, "ab") as other:
        other.write(b"later")
    return [await maybe(f.read()), await maybe(f.tell())]


@pytest.mark.parametrize("target, mode, steps", [
    ("/proc/version", "rb", lambda f: maybe(f.read())),
    ("/proc/version", "rb", read_twice_at_once),
    ("/proc/self/cmdline", "rb", readinto_then_read),
    ("/dev/zero", "rb", read_a_lot),
    ("empty", "r+b", read_then_write),
    ("empty", "rb", read_what_came_after_the_open),
], ids=["proc_read", "proc_reads_at_once", "proc_readinto", "dev_zero", "empty_read_write",
        "empty_then_written"])
def test_files_fstat_cannot_size_read_as_the_builtins_do(target, mode, steps, tmp_path):
    def path():
        if target != "empty":
            return target
        empty = tmp_path / "empty"
        empty.write_bytes(b"")
        return str(empty)

    with open(path(), mode) as builtin:
        expected = asyncio.run(steps(builtin))

    async def main():
        f = velostrom.open(path(), mode)
        try:
            return await asyncio.wait_for(steps(f), 10)
        finally:
            await f.close()

    assert run(main()) == expected


def test_whole_file_helpers_read_what_fstat_cannot_size():
    with open("/proc/version", "rb") as builtin:
        expected = builtin.read()

    async def main():
        return (await velostrom.read_bytes("/proc/version"),
                await velostrom.read_text("/proc/version"))

    assert run(main()) == (expected, expected.decode())


@pytest.mark.parametrize("ending", ["raises", "cancelled"])
def test_open_closes_when_the_block_does_not_end_normally(make_file, ending):
    path = make_file(b"x" * 100_000)
    seen = {}

    async def body():
        async with velostrom.open(path, "rb") as f:
            seen["fd"] = f.fileno()
            f.read(1000)  # left in flight
            if ending == "raises":
                raise KeyError("boom")
            await asyncio.sleep(3600)  # cancelled below

    async def main():
        task = asyncio.ensure_future(body())
        if ending == "cancelled":
            while "fd" not in seen:
                await asyncio.sleep(0)
            task.cancel()
        with pytest.raises(KeyError if ending == "raises" else asyncio.CancelledError):
            await task

    run(main())
    assert not fd_is_open(seen["fd"])


def test_open_with_a_descriptor(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc")

    async def main(fd, closefd, mode="rb"):
        async with velostrom.open(fd, mode, closefd=closefd) as f:
            return await f.read()

    # As the built-in's: a descriptor handed over is read from its own offset, and one the
    # file does not close is left where the file's position ended.
    fd = os.open(path, os.O_RDONLY)
    assert run(main(fd, False)) == b"abc"
    assert fd_is_open(fd) and os.lseek(fd, 0, os.SEEK_CUR) == 3
    os.lseek(fd, 1, os.SEEK_SET)
    assert run(main(fd, False, "r")) == "bc"
    os.lseek(fd, 2, os.SEEK_SET)
    assert run(main(fd, True)) == b"c"
    assert not fd_is_open(fd)

    fd = os.open(path, os.O_WRONLY)
    os.lseek(fd, 1, os.SEEK_SET)

    async def write(fd):
        async with velostrom.open(fd, "wb", closefd=False) as f:
            await asyncio.wait_for(f.write(b"X"), 10)

    run(write(fd))
    os.write(fd, b"Y")
    os.close(fd)
    assert path.read_bytes() == b"aXY"

    # Even when the caller closed its descriptor first, the file closes without an error.
    async def caller_closes_first(fd):
        async with velostrom.open(fd, "rb", closefd=False) as f:
            assert await asyncio.wait_for(f.read(1), 10) == b"a"
            os.close(fd)

    run(caller_closes_first(os.open(path, os.O_RDONLY)))

    # A directory is refused before the file takes the descriptor: the caller's stays open.
    fd = os.open(tmp_path, os.O_RDONLY)
    with pytest.raises(IsADirectoryError):
        velostrom.open(fd, "rb")
    assert fd_is_open(fd)
    os.close(fd)
    with pytest.raises(ValueError):
        velostrom.open(str(path), closefd=False)
    with pytest.raises(FileNotFoundError):
        velostrom.open(str(tmp_path / "missing"))


# (mode, what is done through the file). A descriptor the file does not close is left where
# the built-in's would be, so the caller's own writes then go after the file's; binary reads
# leave it at the position rather than past the built-in's read-ahead, so "rb" is left out.
@pytest.mark.parametrize("mode, steps", [
    ("w", ["write"]), ("a", ["write"]), ("a+", ["write"]), ("r", ["readline"]),
    ("r+", ["readline", "write"]), ("ab", ["write"]), ("r+b", ["read", "write"]),
])
def test_a_descriptor_not_closed_is_left_where_the_builtin_leaves_it(mode, steps, tmp_path):
    path = tmp_path / "f"
    text = "b" not in mode
    piece = "XYZ" if text else b"XYZ"

    def fresh():
        path.write_text("line one\nline two\n" * 1000)
        fd = os.open(path, os.O_RDWR | (os.O_APPEND if "a" in mode else 0))
        os.lseek(fd, 3, os.SEEK_SET)
        return fd

    def after(fd):
        left_at = os.lseek(fd, 0, os.SEEK_CUR)
        os.write(fd, b"<caller>")
        os.close(fd)
        return left_at, path.read_bytes()

    async def ours(fd):
        async with velostrom.open(fd, mode, closefd=False) as f:
            for step in steps:
                await asyncio.wait_for(f.write(piece) if step == "write" else
                                       getattr(f, step)(5 if step == "read" else -1), 10)

    fd = fresh()
    run(ours(fd))
    got = after(fd)
    fd = fresh()
    with open(fd, mode, closefd=False) as f:
        for step in steps:
            f.write(piece) if step == "write" else getattr(f, step)(5 if step == "read" else -1)
    assert got == after(fd)


@pytest.mark.parametrize("mode, opener", [("wb", None), ("rb", None), ("r+", None),
                                          ("a", None), ("rb", os.open)])
def test_opened_files_are_not_inherited(tmp_path, mode, opener):
    # As the built-in's: not handed on to programs the process executes.
    path = tmp_path / "f"
    path.write_bytes(b"x")

    async def main():
        async with velostrom.open(path, mode, opener=opener) as f:
            return os.get_inheritable(f.fileno())

    assert run(main()) is False


@pytest.mark.parametrize("make", [
    lambda path: velostrom.open(path, "wb"),
    lambda path: velostrom.open(path, "x"),
    lambda path: velostrom.open(path, "a+"),
    lambda path: velostrom.write_bytes(path, b"x"),
    lambda path: velostrom.write_text(path, "x"),
], ids=["wb", "x", "a+", "write_bytes", "write_text"])
def test_new_files_get_the_permission_bits_the_builtin_gives(make, tmp_path):
    async def main():
        made = make(str(tmp_path / "ours"))
        if asyncio.iscoroutine(made):
            await made
        else:
            await made.close()

    old = os.umask(0o002)
    try:
        with open(tmp_path / "builtin", "w"):
            pass
        run(main())
    finally:
        os.umask(old)
    assert (tmp_path / "ours").stat().st_mode & 0o777 == (tmp_path / "builtin").stat().st_mode & 0o777 == 0o664


def test_files_are_not_inherited_by_programs_started_while_they_open(tmp_path):
    # A thread starts programs that keep every inheritable descriptor (close_fds=False) while
    # files open and close here: none of them may see one of these files, as none sees one
    # the built-in opened. Close-on-exec set after the open would leave a window for that.
    marker = tmp_path / "opened-here"
    marker.mkdir()
    for i in range(4):
        (marker / str(i)).write_bytes(b"x")
    stop = threading.Event()
    seen = []

    def start_programs():
        while not stop.is_set():
            listing = subprocess.run(["ls", "-l", "/proc/self/fd/"], close_fds=False,
                                     capture_output=True, text=True, timeout=30).stdout
            seen.extend(line for line in listing.splitlines() if str(marker) in line)

    async def main():
        for round in range(400):
            for i, mode in enumerate(("rb", "r+b", "r", "ab")):
                closing = velostrom.open(marker / str(i), mode).close()
                if closing is not None:
                    await asyncio.wait_for(closing, 10)
            await velostrom.read_bytes(marker / "0")
            await velostrom.write_bytes(marker / "1", b"y")

    starter = threading.Thread(target=start_programs)
    starter.start()
    try:
        run(main(), timeout=120)
    finally:
        stop.set()
        starter.join(60)
    assert not starter.is_alive()
    assert seen == []


@pytest.mark.skipif(os.environ.get("VELOSTROM_EXPECT_BACKEND") == "thread_pool",
                    reason="typing does not depend on the backend; checked in the other run")
def test_type_checker_knows_every_signature(tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import velostrom, _velostrom

        async def main() -> None:
            async with velostrom.open("data.bin", "r+b") as f:
                data: bytes = await f.read(10)
                n: int = await f.readinto(bytearray(4))
                pos: int = await f.seek(0, 2)
                await f.write(b"x")
                described: tuple[str, bool, bool] = (f.mode, f.closed, f.readable())
                once: bytes = await f.read1()
                ahead: bytes = await f.peek(2) + await f.readall()
                await f.truncate()
            velostrom.configure({"buffer_size": 131072})
            raw = _velostrom.AsyncFile(3, "rb", owns_fd=False)
            fd: int = raw.fileno()

            async with velostrom.open("notes.txt", encoding="utf-8", newline="") as t:
                line: str = await t.readline()
                async for item in t:
                    text: str = item
                lines: list[str] = await t.readlines(10)
                chars: int = await t.write("x")
                await t.writelines(["a\\n", "b\\n"])
                cookie: int = await t.tell()
                await t.seek(cookie)
                name: str = t.encoding
                await t.reconfigure(newline=None, line_buffering=True)
                owner: bool = t.write_through
            binary: velostrom.File = await velostrom.open("notes.txt").detach()
            closes: bool = binary.closefd
            writer: velostrom.TextFile = velostrom.open("notes.txt", "w", buffering=1)
            async with velostrom.open("data.bin", "rb") as b:
                first: bytes = await b.readline()
                async for raw_line in b:
                    blob: bytes = raw_line
                async for block in b.chunks(4096):
                    chunk: bytes = block
                await b.writelines([b"a", bytearray(b"b")])
            whole: bytes = await velostrom.read_bytes("data.bin")
            decoded: str = await velostrom.read_text("notes.txt", encoding="utf-8")
            written: int = await velostrom.write_bytes("data.bin", memoryview(b"x"))
            written = await velostrom.write_text("notes.txt", "x", errors="strict")

        def either(mode: str) -> velostrom.TextFile | velostrom.File:
            return velostrom.open("data.bin", mode)
    """))
    bad = tmp_path / "bad.py"
    bad.write_text(textwrap.dedent("""
        import velostrom

        async def main() -> None:
            f = velostrom.open("data.bin", "rb")
            text: str = await f.read()
            velostrom.configure([1])
            velostrom.AsyncFile(3.5)
            line: bytes = await velostrom.open("notes.txt").readline()
            await velostrom.open("notes.txt", "w").write(b"x")
            name: str = await velostrom.read_bytes("data.bin")
            async for raw in velostrom.open("data.bin", "rb"): s: str = raw
            async for item in velostrom.open("notes.txt"): b: bytes = item
    """))

    def mypy(path):
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict",
             "--cache-dir", str(tmp_path / "cache"), str(path)],
            capture_output=True, text=True, timeout=300,
        )

    ok = mypy(good)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = mypy(bad)
    assert wrong.returncode == 1
    for line in range(6, 14):
        assert f"bad.py:{line}: error" in wrong.stdout, wrong.stdout
