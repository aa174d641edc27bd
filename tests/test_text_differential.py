"""Text and binary files against the built-in open() on twin files: the same content, the same
arguments, the same operations; every result (or exception, by type and message) and the
final bytes on disk must be identical. Random cases come from hypothesis; a table of fixed
cases covers the known hard ones (characters and line endings split across block boundaries,
BOMs, invalid bytes under each errors policy)."""

import builtins
import os
import random
import zlib

import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velostrom
from conftest import run

PIECES = ["a", "b", " ", "é", "日", "😀", "\n", "\r", "\r\n", "\r\r", "\n\n"]

# (encoding the content is written in, encoding the file is opened with)
ENCODINGS = [
    ("utf-8", "utf-8"),
    ("utf-8", "utf-8-sig"),
    ("utf-8-sig", "utf-8-sig"),
    ("utf-16", "utf-16"),
    ("utf-16-be", "utf-16"),  # no BOM: read as the platform's order
    ("utf-16-le", "utf-16-le"),
    ("utf-32", "utf-32"),
    ("latin-1", "latin-1"),
    ("utf-8", "ascii"),  # non-ASCII bytes are invalid
    ("latin-1", "utf-8"),  # lone high bytes are invalid
]
ERRORS = [None, "strict", "replace", "ignore", "surrogateescape", "backslashreplace"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]
MODES = ["r", "r+", "w+", "a+", "a", "w"]
BUFFERINGS = [-1, 1, 32, 1000, 8192]


def make_text(rng, length):
    return "".join(rng.choice(PIECES) for _ in range(length))


def encode(text, encoding):
    return text.encode(encoding, "replace")


def outcome(call):
    """What a call gives: ("ok", value) or ("error", type name, message)."""
    try:
        return ("ok", call())
    except StopIteration:
        return ("end",)
    except Exception as exc:  # noqa: BLE001 - compared with the other twin's
        return ("error", type(exc).__name__, str(exc))


async def async_outcome(call):
    try:
        return ("ok", await call())
    except StopAsyncIteration:
        return ("end",)
    except Exception as exc:  # noqa: BLE001
        return ("error", type(exc).__name__, str(exc))


class TextTwins:
    """A file from the built-in open() and one from velostrom.open() on twin paths."""

    def __init__(self, tmp, data, mode, **kwargs):
        self.paths = [os.path.join(tmp, "builtin"), os.path.join(tmp, "velostrom")]
        for path in self.paths:
            with builtins.open(path, "wb") as f:
                f.write(data)
        self.mode, self.kwargs = mode, kwargs
        self.cookies = [0]
        self.log = []

    async def open(self):
        self.theirs = builtins.open(self.paths[0], self.mode, **self.kwargs)
        self.ours = await velostrom.open(self.paths[1], self.mode, **self.kwargs)

    async def apply(self, name, arg=None):
        theirs, ours = self.theirs, self.ours
        if name == "seek":
            arg = self.cookies[arg % len(self.cookies)]
        if name == "next":
            expected = outcome(lambda: next(theirs))
            got = await async_outcome(lambda: ours.__anext__())
        elif name == "seek_end":
            expected = outcome(lambda: theirs.seek(0, 2))
            got = await async_outcome(lambda: ours.seek(0, 2))
        elif name in ("tell", "flush", "truncate", "close"):
            expected = outcome(getattr(theirs, name))
            got = await async_outcome(getattr(ours, name))
        elif name == "reconfigure":
            expected = outcome(lambda: theirs.reconfigure(**arg))
            got = await async_outcome(lambda: ours.reconfigure(**arg))
            settings = ("encoding", "errors", "line_buffering", "write_through")
            if expected[0] == "ok":
                expected = expected + tuple(getattr(theirs, s) for s in settings)
                got = got + tuple(getattr(ours, s) for s in settings)
        elif name == "detach":
            expected = await self._use_detached(outcome(theirs.detach), arg)
            got = await self._use_detached(await async_outcome(ours.detach), arg)
        else:
            expected = outcome(lambda: getattr(theirs, name)(arg))
            got = await async_outcome(lambda: getattr(ours, name)(arg))
        self.log.append((name, arg, expected))
        assert got == expected, f"after {self.log[-8:]}"
        if name == "tell" and expected[0] == "ok":
            self.cookies.append(expected[1])

    @staticmethod
    async def _use_detached(result, data):
        """What the binary file a detach gave tells and holds; writes ``data`` there."""
        if result[0] != "ok":
            return result
        f = result[1]

        async def done(value):
            return await value if hasattr(value, "__await__") else value

        seen = [os.path.dirname(f.name), f.mode, await done(f.tell())]
        if f.readable():
            rest = await done(f.read())
            seen += [len(rest), zlib.crc32(rest)]
        if f.writable():
            seen.append(await done(f.write(data)))
        await done(f.close())
        return ("ok", *seen)

    async def finish(self):
        await self.apply("close")
        with builtins.open(self.paths[0], "rb") as a, builtins.open(self.paths[1], "rb") as b:
            assert b.read() == a.read()


def operations(piece, *more):
    """Sequences of up to 30 operations shared by text and binary files, writing ``piece``s,
    and the strategies in ``more``."""
    return st.lists(st.one_of(
        st.tuples(st.just("read"), st.sampled_from([-1, 0, 1, 7, 100, 9000])),
        st.tuples(st.just("readline"), st.sampled_from([-1, 0, 1, 5, 9000])),
        st.tuples(st.just("readlines"), st.sampled_from([-1, 0, 5, 100])),
        st.tuples(st.just("next"), st.none()),
        st.tuples(st.just("write"), piece),
        st.tuples(st.just("writelines"), st.lists(piece, max_size=3)),
        st.tuples(st.just("seek"), st.integers(0, 40)),
        *more,
    ), max_size=30)


text_piece = st.builds(lambda seed, n: make_text(random.Random(seed), n),
                       st.integers(0, 2**32 - 1), st.sampled_from([1, 3, 40, 3000]))
RECONFIGURATIONS = [dict(line_buffering=True), dict(line_buffering=False),
                    dict(write_through=True), dict(errors="replace"), dict(encoding="utf-8"),
                    dict(newline=None), dict(newline="\r\n")]
text_ops = operations(text_piece, st.tuples(st.just("seek_end"), st.none()),
                      st.tuples(st.sampled_from(["tell", "truncate", "flush"]), st.none()),
                      st.tuples(st.just("reconfigure"), st.sampled_from(RECONFIGURATIONS)))


@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    seed=st.integers(0, 2**32 - 1),
    length=st.sampled_from([0, 5, 2000, 30000]),
    encodings=st.sampled_from(ENCODINGS),
    errors=st.sampled_from(ERRORS),
    newline=st.sampled_from(NEWLINES),
    mode=st.sampled_from(MODES),
    buffering=st.sampled_from(BUFFERINGS),
    splices=st.lists(st.tuples(st.floats(0, 1), st.binary(min_size=1, max_size=3)), max_size=3),
    ops=text_ops,
)
def test_text_file_matches_builtin(tmp_path_factory, seed, length, encodings, errors, newline,
                                   mode, buffering, splices, ops):
    written, opened = encodings
    data = encode(make_text(random.Random(seed), length), written)
    for where, junk in splices:  # invalid or misaligned bytes
        i = int(where * len(data))
        data = data[:i] + junk + data[i:]
    twins = TextTwins(tmp_path_factory.mktemp("twins"), data, mode, buffering=buffering,
                      encoding=opened, errors=errors, newline=newline)

    async def main():
        await twins.open()
        for name, arg in ops:
            await twins.apply(name, arg)
        await twins.finish()

    run(main())


def split_at(data, boundary, piece):
    """``piece`` placed so that it straddles byte offset ``boundary`` of the file."""
    return data[:boundary - 1] + piece + data[boundary - 1:]


A = "a" * 9000
# Rows: (name, content, open arguments, operations). The wrapper reads in 8 KiB chunks and the
# window in blocks of ``buffering`` (or 64 KiB): content puts characters, BOMs and line endings
# across both boundaries.
HARD_CASES = [
    ("multibyte across chunk", split_at(A.encode(), 8192, "é日😀\n".encode()) * 3,
     dict(encoding="utf-8"), [("next", None)] * 6 + [("tell", None), ("read", 3)]),
    ("multibyte across window block", split_at(A.encode(), 4096, "😀\n".encode()) * 20,
     dict(encoding="utf-8", buffering=4096), [("readlines", -1), ("seek", 0), ("read", 9001)]),
    ("crlf across chunk, translated", split_at(A.encode(), 8192, b"\r\n") * 3,
     dict(encoding="utf-8"), [("readline", -1)] * 4 + [("tell", None), ("seek", 1)]),
    ("crlf across chunk, untranslated", split_at(A.encode(), 8192, b"\r\n") * 3,
     dict(encoding="utf-8", newline=""), [("readline", -1)] * 4 + [("read", -1)]),
    ("crlf only", (b"x\ny\r\n" * 5000), dict(encoding="utf-8", newline="\r\n"),
     [("next", None)] * 3 + [("readlines", 100), ("read", 5)]),
    ("cr only", (b"x\ny\r" * 5000), dict(encoding="utf-8", newline="\r"),
     [("readline", -1)] * 3 + [("readlines", -1)]),
    ("lone cr at the end", A.encode() + b"\r", dict(encoding="utf-8"),
     [("readline", -1), ("readline", -1), ("tell", None)]),
    ("utf-16 with BOM, tell and seek back", ("héllo\r\nwörld😀\n" * 3000).encode("utf-16"),
     dict(encoding="utf-16"), [("read", 7), ("tell", None), ("readline", -1), ("read", 5),
                               ("tell", None), ("seek", 1), ("read", 40000), ("seek", 2),
                               ("readline", -1)]),
    ("utf-8-sig BOM", "\ufeffé\n".encode() + b"x\n" * 9000, dict(encoding="utf-8-sig"),
     [("tell", None), ("read", 1), ("tell", None), ("seek", 0), ("readline", -1)]),
    ("utf-32 lines", ("日本\n" * 20000).encode("utf-32"), dict(encoding="utf-32"),
     [("next", None)] * 3 + [("readlines", 50000)]),
    ("invalid byte across chunk, strict", split_at(A.encode(), 8192, b"\xff\n") * 2,
     dict(encoding="utf-8"), [("readline", -1), ("readline", -1)]),
    ("invalid bytes, replace", split_at(A.encode(), 8192, b"\xc3\n\xe6\x97") * 2,
     dict(encoding="utf-8", errors="replace"), [("readlines", -1)]),
    ("invalid bytes, surrogateescape", split_at(A.encode(), 8192, b"\xc3\n\xe6\x97") * 2,
     dict(encoding="utf-8", errors="surrogateescape"), [("read", 8500), ("read", -1)]),
    ("invalid bytes, backslashreplace", split_at(A.encode(), 8192, b"\xff\xfe\n") * 2,
     dict(encoding="ascii", errors="backslashreplace"), [("next", None)] * 3),
    ("one line of 2 MB", b"z" * (2 << 20) + b"\nend", dict(encoding="utf-8"),
     [("readline", -1), ("readline", -1), ("readline", -1)]),
    ("empty file", b"", dict(encoding="utf-8"),
     [("read", -1), ("readline", -1), ("next", None), ("tell", None)]),
    ("no line ending at the end", b"one\ntwo", dict(encoding="utf-8"),
     [("next", None), ("next", None), ("next", None)]),
    ("a count no file could hold", A.encode() * 3, dict(encoding="utf-8"),
     [("read", 5), ("read", sys.maxsize), ("read", sys.maxsize)]),
]


@pytest.mark.parametrize("name,data,kwargs,ops", HARD_CASES, ids=[c[0] for c in HARD_CASES])
def test_hard_cases_match_builtin_and_read_ahead(tmp_path, name, data, kwargs, ops):
    twins = TextTwins(str(tmp_path), data, "r", **kwargs)

    async def main():
        await twins.open()
        for op, arg in ops:
            await twins.apply(op, arg)
        # Then the rest, line by line, as a loop would.
        while True:
            await twins.apply("next")
            if twins.log[-1][2] == ("end",):
                break
        # Everything came from the read-ahead window, none from a synchronous read.
        assert twins.ours._raw.sync_reads == 0
        await twins.finish()

    run(main(), timeout=60)


WRITE_CASES = [
    ("utf-16 appended: no second BOM", "a", ("x\n" * 10).encode("utf-16"),
     dict(encoding="utf-16"), [("write", "añadido\n"), ("tell", None)]),
    ("utf-16 new file: one BOM", "w+", b"", dict(encoding="utf-16"),
     [("write", "a\n" * 5000), ("seek", 0), ("write", "b"), ("seek", 0), ("read", -1)]),
    ("newline translation on write", "w", b"", dict(encoding="utf-8", newline="\r\n"),
     [("write", "a\nb\r\nc\r"), ("writelines", ["d\n", "e"])]),
    ("write after read goes where the wrapper is", "r+", ("line\n" * 3000).encode(),
     dict(encoding="utf-8"), [("readline", -1), ("write", "XYZ"), ("tell", None),
                              ("seek", 0), ("read", 20), ("seek", 1), ("read", 5)]),
    ("truncate then read", "r+", ("0123456789\n" * 2000).encode(), dict(encoding="utf-8"),
     [("read", 50), ("truncate", None), ("seek", 0), ("read", -1), ("seek_end", None),
      ("write", "end"), ("seek", 0), ("readlines", -1)]),
    ("unencodable characters", "w", b"", dict(encoding="ascii", errors="strict"),
     [("write", "ok"), ("write", "née"), ("write", "fine")]),
    ("line buffering", "w", b"", dict(encoding="utf-8", buffering=1),
     [("write", "partial"), ("write", " line\n"), ("flush", None)]),
    ("bytes are refused", "w", b"", dict(encoding="utf-8"), [("write", b"raw")]),
    ("write-only file cannot be read", "w", b"", dict(encoding="utf-8"),
     [("read", -1), ("readline", -1), ("next", None)]),
    ("read-only file cannot be written", "r", b"text", dict(encoding="utf-8"),
     [("write", "x"), ("writelines", ["x"]), ("truncate", None)]),
    ("reconfigured before reading, then read", "r+", "é\r\nb\rc\n".encode("latin-1") * 3000,
     dict(encoding="utf-8"), [("reconfigure", dict(encoding="latin-1", newline="")),
                              ("next", None), ("next", None), ("read", 10),
                              ("reconfigure", dict(encoding="utf-8")), ("readlines", -1)]),
    ("reconfigured while writing", "w", b"", dict(encoding="utf-8"),
     [("write", "a\nb"), ("reconfigure", dict(encoding="utf-16", newline="\r\n")),
      ("write", "c\nd"), ("reconfigure", dict(line_buffering=True)), ("write", "e\nf"),
      ("reconfigure", dict(errors="strict", encoding="ascii")), ("write", "ü")]),
    ("detached after reading", "r+", ("line\n" * 5000).encode(), dict(encoding="utf-8"),
     [("readline", -1), ("detach", b"end"), ("read", 1), ("write", "x"), ("detach", b""),
      ("readline", -1)]),
    ("detached with writes buffered", "a+", b"start\n", dict(encoding="utf-16"),
     [("write", "a\n" * 3000), ("write", "b"), ("detach", b"\0\0"), ("flush", None)]),
    ("detached write-only", "w", b"", dict(encoding="utf-8", newline="\r\n"),
     [("write", "one\ntwo"), ("detach", b"three")]),
]


@pytest.mark.parametrize("name,mode,data,kwargs,ops", WRITE_CASES, ids=[c[0] for c in WRITE_CASES])
def test_writes_match_builtin(tmp_path, name, mode, data, kwargs, ops):
    twins = TextTwins(str(tmp_path), data, mode, **kwargs)

    async def main():
        await twins.open()
        for op, arg in ops:
            await twins.apply(op, arg)
        await twins.finish()

    run(main())


# ---- binary files ---------------------------------------------------------------------------


class BinaryTwins(TextTwins):
    """velostrom.File's methods return futures; readline() and friends are coroutines.
    (truncate() is left out: the native one also pulls the position back to the new end.)"""

    async def apply(self, name, arg=None):
        theirs, ours = self.theirs, self.ours
        if name == "seek":
            arg = self.cookies[arg % len(self.cookies)]
        if name == "next":
            expected = outcome(lambda: next(theirs))
            lines = ours.__aiter__()
            got = await async_outcome(lambda: lines.__anext__())
            await lines.aclose()
        elif name == "tell":
            expected = outcome(theirs.tell)
            got = await async_outcome(ours.tell)
            if expected[0] == "ok":
                self.cookies.append(expected[1])
        else:
            expected = outcome(lambda: getattr(theirs, name)(arg))
            got = await async_outcome(lambda: getattr(ours, name)(arg))
        self.log.append((name, arg, expected))
        assert got == expected, f"after {self.log[-8:]}"


binary_piece = st.builds(lambda seed, n: encode(make_text(random.Random(seed), n), "utf-8"),
                         st.integers(0, 2**32 - 1), st.sampled_from([1, 3, 40, 3000]))
binary_ops = operations(binary_piece, st.tuples(st.just("tell"), st.none()))


@settings(max_examples=100, deadline=None, suppress_health_check=list(HealthCheck))
@given(
    seed=st.integers(0, 2**32 - 1),
    length=st.sampled_from([0, 5, 2000, 30000]),
    mode=st.sampled_from(["rb", "r+b", "w+b"]),
    buffering=st.sampled_from([-1, 64, 5000]),
    ops=binary_ops,
)
def test_binary_file_matches_builtin(tmp_path_factory, seed, length, mode, buffering, ops):
    data = encode(make_text(random.Random(seed), length), "utf-8")
    twins = BinaryTwins(tmp_path_factory.mktemp("twins"), data, mode, buffering=buffering)

    if mode == "rb":  # writing to a read-only File fails as its native write does (OSError)
        ops = [op for op in ops if op[0] not in ("write", "writelines")]

    async def main():
        await twins.open()
        for name, arg in ops:
            await twins.apply(name, arg)
        twins.theirs.close()
        await twins.ours.close()
        with builtins.open(twins.paths[0], "rb") as a, builtins.open(twins.paths[1], "rb") as b:
            assert b.read() == a.read()

    run(main())

