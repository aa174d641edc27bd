"""Paths are what the built-in open() takes: str, bytes (any bytes but NUL: Linux names are
bytes) and os.PathLike, with the same errors."""

import os
import pathlib
import random

import pytest

import _velostrom
import velostrom
from conftest import run


def opened_inode(f):
    return os.fstat(f.fileno()).st_ino


@pytest.mark.parametrize("make", [
    lambda p: p,                                # bytes, not UTF-8
    lambda p: os.fsdecode(p),                   # str carrying the bytes as surrogate escapes
    lambda p: pathlib.PurePosixPath(os.fsdecode(p)),
], ids=["bytes", "str", "pathlike"])
@pytest.mark.parametrize("opener", [_velostrom.AsyncFile, velostrom.open], ids=["native", "package"])
def test_names_that_are_not_utf8_open(make, opener, tmp_path):
    raw = os.fsencode(tmp_path) + b"/dir-\xff\xfe-latin1-\xe9"
    with open(raw, "wb") as f:
        f.write(b"payload")
    g = opener(make(raw), "rb")

    async def main():
        return await g.read()

    assert run(main()) == b"payload"
    assert opened_inode(g) == os.stat(raw).st_ino
    g._close_impl()


@pytest.mark.parametrize("bad,error", [
    ("a\0b", ValueError),            # embedded null byte
    (b"a\0b", ValueError),
    ("\ud800", UnicodeEncodeError),  # a lone surrogate that is no escaped byte
    (3.5, TypeError),
    (None, TypeError),
    (["x"], TypeError),
])
def test_bad_paths_raise_what_open_raises(bad, error):
    with pytest.raises(error) as builtin:
        open(bad, "rb")
    with pytest.raises(error) as ours:
        _velostrom.AsyncFile(bad, "rb")
    assert type(ours.value) is type(builtin.value)


def test_fuzzed_paths_behave_as_with_open(tmp_path):
    # Random names of random bytes and characters, some existing, some not: velostrom opens
    # what the built-in open() opens (the same file) and raises the same type otherwise.
    rng = random.Random(1234)
    base = os.fsencode(tmp_path)
    alphabet = [bytes([b]) for b in range(1, 256) if b != ord("/")] + [b"/"]
    mismatches = []
    for i in range(1500):
        name = b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
        raw = base + b"/" + name
        if rng.random() < 0.5:
            try:
                with open(raw, "wb"):
                    pass
            except OSError:
                pass
        candidate = raw if rng.random() < 0.5 else os.fsdecode(raw)
        if rng.random() < 0.1:
            candidate = candidate + ("\udcff\ud801" if isinstance(candidate, str) else b"\0")
        try:
            if os.path.isdir(candidate):
                continue  # a directory opens here (its reads fail), unlike with open()
        except (ValueError, UnicodeEncodeError):
            pass
        try:
            builtin = open(candidate, "rb")
        except Exception as exc:  # noqa: BLE001 - compared below
            expected = type(exc)
            builtin = None
        else:
            expected = None
        try:
            ours = _velostrom.AsyncFile(candidate, "rb")
        except Exception as exc:  # noqa: BLE001 - compared below
            got = type(exc)
            ours = None
        else:
            got = None
        if got is not expected or (ours and os.fstat(ours.fileno()).st_ino != os.fstat(builtin.fileno()).st_ino):
            mismatches.append((candidate, expected, got))
        if builtin:
            builtin.close()
        if ours:
            ours._close_impl()
    assert not mismatches, mismatches[:5]
