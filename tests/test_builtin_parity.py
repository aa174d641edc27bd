"""velostrom's files next to the built-in open()'s where they are misused: closed, handed the
wrong buffer or size, dropped unclosed, or left unclosed until the interpreter exits.

Each case is run on both and compared: the same exception type (and message, where
velostrom raises at the call as the built-in does; a method that returns a future fails it
with the one message every transfer of a closed file gives), the same result otherwise.
"""

import array
import asyncio
import gc
import io
import os
import warnings

import pytest

import velostrom
from conftest import run, run_python

CLOSED = "I/O operation on closed file."
CONTENT = b"first line\nsecond line\n"


async def outcome(call):
    """("ok", result) or (exception type, message, raised at the call)."""
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - compared by the caller
        return type(exc), str(exc), True
    if hasattr(result, "__await__"):
        try:
            result = await asyncio.wait_for(result, 10)
        except Exception as exc:  # noqa: BLE001
            return type(exc), str(exc), False
    if isinstance(result, (list, bytes, str, int, bool, type(None))):
        return "ok", result
    return "ok", type(result).__name__


def builtin_outcome(call):
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc), True
    if isinstance(result, (list, bytes, str, int, bool, type(None))):
        return "ok", result
    return "ok", type(result).__name__


def assert_alike(ours, theirs):
    if theirs[0] in (io.UnsupportedOperation, AttributeError):
        return  # a method the built-in's class lacks, or refuses in this mode whatever the state
    if theirs[0] == "ok":
        assert ours == theirs
        return
    assert ours[0] is theirs[0], (ours, theirs)
    expected = theirs[1] if ours[2] else CLOSED
    assert ours[1] == expected, (ours, theirs)


# (velostrom's method, the built-in's, arguments)
BINARY_CALLS = [
    ("read", "read", ()), ("read", "read", (3,)), ("readinto", "readinto", (bytearray(3),)),
    ("write", "write", (b"x",)), ("seek", "seek", (0,)), ("seek", "seek", (0, 2)),
    ("tell", "tell", ()), ("flush", "flush", ()), ("truncate", "truncate", ()),
    ("truncate", "truncate", (0,)), ("fileno", "fileno", ()), ("readline", "readline", ()),
    ("readlines", "readlines", ()), ("writelines", "writelines", ([b"x"],)),
    ("read1", "read1", ()), ("readinto1", "readinto1", (bytearray(3),)),
    ("peek", "peek", ()), ("readable", "readable", ()), ("writable", "writable", ()),
    ("seekable", "seekable", ()), ("isatty", "isatty", ()),
    ("__aenter__", "__enter__", ()), ("__aiter__", "__iter__", ()), ("close", "close", ()),
]
TEXT_CALLS = [
    ("read", "read", ()), ("read", "read", (3,)), ("readline", "readline", ()),
    ("readlines", "readlines", ()), ("write", "write", ("x",)),
    ("writelines", "writelines", (["x"],)), ("seek", "seek", (0,)), ("tell", "tell", ()),
    ("flush", "flush", ()), ("truncate", "truncate", ()), ("truncate", "truncate", (0,)),
    ("fileno", "fileno", ()), ("readable", "readable", ()), ("writable", "writable", ()),
    ("seekable", "seekable", ()), ("isatty", "isatty", ()), ("detach", "detach", ()),
    ("__aenter__", "__enter__", ()), ("__aiter__", "__iter__", ()),
    ("__anext__", "__next__", ()), ("close", "close", ()),
]


@pytest.mark.parametrize("mode", ["rb", "wb", "ab", "r+b", "w+b", "a+b", "r", "w", "a", "r+",
                                  "w+", "a+"])
def test_every_method_of_a_closed_file_fails_as_the_builtins(mode, make_file):
    binary = "b" in mode
    calls = BINARY_CALLS if binary else TEXT_CALLS
    kwargs = {} if binary else {"encoding": "utf-8"}
    paths = [make_file(CONTENT), make_file(CONTENT)]

    async def main():
        ours = velostrom.open(paths[0], mode, **kwargs)
        theirs = open(paths[1], mode, **kwargs)
        if ours.readable():  # bound to this loop, as a file in use is
            await ours.read(1)
            theirs.read(1)
        else:
            await ours.write(CONTENT[:1] if binary else "f")
            theirs.write(CONTENT[:1] if binary else "f")
        await ours.close()
        theirs.close()
        for name, builtin_name, args in calls:
            got = await outcome(lambda: getattr(ours, name)(*args))
            expected = builtin_outcome(lambda: getattr(theirs, builtin_name)(*args))
            assert_alike(got, expected)

    run(main())
    # Nothing reached the file through a closed one.
    with open(paths[0], "rb") as a, open(paths[1], "rb") as b:
        assert a.read() == b.read()


def test_a_closed_file_that_did_not_own_its_descriptor_leaves_it_alone(make_file):
    # Adopted with closefd=False, the descriptor stays open after the close: truncate() and
    # seek() must not go on through it.
    path = make_file(CONTENT)
    fd = os.open(path, os.O_RDWR)

    async def main():
        f = velostrom.open(fd, "r+b", closefd=False)
        await f.read(4)
        await f.close()
        return [await outcome(call) for call in (
            lambda: f.truncate(0), lambda: f.seek(0, 2), lambda: f.tell(), f.fileno)]

    try:
        for got in run(main()):
            assert got[0] is ValueError
        assert os.lseek(fd, 0, os.SEEK_CUR) == 4
    finally:
        os.close(fd)
    assert open(path, "rb").read() == CONTENT


def noncontiguous():
    return memoryview(bytearray(8))[::2]


# (method, arguments): arguments of the wrong kind or size, to an open file
BINARY_MISUSES = [
    ("read", (None,)), ("read", ("3",)), ("read", (1.5,)), ("read", (2**63,)),
    ("read", (-2**63 - 1,)), ("read", (True,)),
    ("readinto", (b"abc",)), ("readinto", (memoryview(bytearray(3)).toreadonly(),)),
    ("readinto", (noncontiguous(),)), ("readinto", ("abc",)), ("readinto", (None,)),
    ("readinto", (7,)), ("readinto", (array.array("b", [0, 0]),)),
    ("readinto", (memoryview(bytearray(4)).cast("B", (2, 2)),)),
    ("read1", (2**63,)), ("readline", (2**63,)), ("readline", ("x",)),
    ("readlines", (2**63,)), ("peek", (2**63,)),
]
TEXT_MISUSES = [
    ("read", (None,)), ("read", ("3",)), ("read", (2**63,)), ("readline", (2**63,)),
    ("readline", ("x",)), ("readlines", (2**63,)),
]


@pytest.mark.parametrize("mode, name, args", [("r+b", *m) for m in BINARY_MISUSES]
                         + [("r+", *m) for m in TEXT_MISUSES])
def test_arguments_of_the_wrong_kind_or_size_fail_as_the_builtins(mode, name, args, make_file):
    kwargs = {} if "b" in mode else {"encoding": "utf-8"}
    paths = [make_file(CONTENT), make_file(CONTENT)]

    async def main():
        async with velostrom.open(paths[0], mode, **kwargs) as ours:
            got = await outcome(lambda: getattr(ours, name)(*args))
            position = await ours.tell()
        with open(paths[1], mode, **kwargs) as theirs:
            expected = builtin_outcome(lambda: getattr(theirs, name)(*args))
            return got, expected, position, theirs.tell()

    got, expected, position, their_position = run(main())
    if expected[0] == "ok":
        assert got == expected
        assert position == their_position
    else:
        assert got[0] is expected[0], (got, expected)
        if name in ("read", "readinto"):  # the one message each raises, whatever the size
            assert got[1] == expected[1], (got, expected)
            assert got[2] or "b" not in mode  # a binary file's raise at the call, as theirs
        assert position == 0


@pytest.mark.parametrize("mode", ["rb", "w+b", "r", "w", "detached"])
def test_a_file_dropped_unclosed_warns_as_the_builtins(mode, make_file):
    # One ResourceWarning, "unclosed file <repr>", with the file as its source: a text file's
    # own, not its binary file's as well. A binary file given back by detach() warns itself.
    path = make_file(CONTENT)

    async def drop(opener):
        if mode == "detached":
            text = opener(path, "r", encoding="utf-8")
            f = text.detach()
            if opener is velostrom.open:
                f = await f
            del text
        else:
            f = opener(path, mode, **({} if "b" in mode else {"encoding": "utf-8"}))
        described, kind = repr(f), type(f)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del f
            gc.collect()
        found = [(w.category, str(w.message), type(w.source)) for w in caught]
        return found, described, kind

    for opener in (open, velostrom.open):
        found, described, kind = run(drop(opener))
        assert found == [(ResourceWarning, f"unclosed file {described}", kind)]


def test_closed_files_do_not_warn(make_file):
    path = make_file(CONTENT)

    async def main():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            async with velostrom.open(path, "rb") as f:
                await f.read()
            async with velostrom.open(path, "r", encoding="utf-8") as t:
                await t.read()
            t = velostrom.open(path, "r", encoding="utf-8")
            binary = await t.detach()
            await binary.close()
            del f, t, binary
            gc.collect()
        return [str(w.message) for w in caught]

    assert run(main()) == []


# A daemon thread is alive at exit, and a text file was left unclosed with text buffered: the
# file is finalised only once the interpreter has cleared its modules.
SHUTDOWN_CHILD = r"""
import asyncio, os, sys, threading
import velostrom

path, how = sys.argv[1], sys.argv[2]
threading.Thread(target=threading.Event().wait, daemon=True).start()

async def main():
    if how == "descriptor":
        fd = os.open(path, os.O_RDWR)
        f = velostrom.open(fd, "r+", encoding="utf-8", closefd=False)
        await f.read(6)
    else:
        f = velostrom.open(path, how, encoding="utf-8")
        if how == "r+":
            await f.read(6)
    await f.write("buffered text\n")
    return f

kept = asyncio.run(main())
"""


@pytest.mark.parametrize("how, expected", [
    ("w", "buffered text\n"), ("a", "start buffered text\n"), ("r+", "start buffered text\n"),
    ("descriptor", "start buffered text\n"),
], ids=["w", "a", "r+", "descriptor"])
def test_text_left_unclosed_at_exit_is_written(how, expected, tmp_path):
    path = tmp_path / "left.txt"
    path.write_text("start ")
    code = "import sys; sys.argv[1:] = [{!r}, {!r}]\n".format(str(path), how) + SHUTDOWN_CHILD
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert path.read_text() == expected
