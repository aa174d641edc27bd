"""velostrom.open() with the built-in open()'s parameters: which file each mode gives, the
exceptions and warnings for bad arguments (type and message, compared with the built-in's),
openers, descriptors, and a text file's attributes."""

import builtins
import fcntl
import os
import pathlib
import subprocess
import sys
import warnings

import pytest

import velostrom
from conftest import open_fd_targets, run


def outcome_of(call):
    """("ok", the file) or ("error", type, message) of an open()."""
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - compared with the built-in's
        return ("error", type(exc), str(exc))


def close_now(f):
    if isinstance(f, velostrom.TextFile):
        run(f.close())
    elif isinstance(f, velostrom.File):
        f._close_impl()
    else:
        f.close()


BAD_ARGUMENTS = [
    dict(mode="rw"), dict(mode="rr"), dict(mode="q"), dict(mode=""), dict(mode="rbt"),
    dict(mode="b"), dict(mode="t"), dict(mode="+"), dict(mode="xw"), dict(mode="U"),
    dict(mode="r+b+"), dict(mode="a'"), dict(mode=5), dict(buffering="x"),
    dict(buffering=1.5), dict(encoding=5), dict(errors=b"strict"), dict(newline=5),
    dict(newline="x"), dict(newline="\n\r"), dict(mode="rb", encoding="utf-8"),
    dict(mode="rb", errors="strict"), dict(mode="rb", newline=""),
    dict(encoding="no-such-codec"), dict(mode="w", encoding="no-such-codec"),
    dict(buffering=0), dict(mode="w", buffering=0), dict(closefd=False), dict(closefd="x"),
    dict(opener=lambda path, flags: "x"), dict(opener=lambda path, flags: -1),
    dict(mode="r\0"), dict(mode="rb\0"), dict(mode="r\0", buffering="x"),
    dict(encoding="utf-8\0"), dict(errors="strict\0"), dict(newline="\0"),
]


@pytest.mark.parametrize("kwargs", BAD_ARGUMENTS, ids=repr)
def test_bad_arguments_fail_as_with_the_builtin(tmp_path, kwargs):
    theirs_path, ours_path = tmp_path / "theirs", tmp_path / "ours"
    for path in (theirs_path, ours_path):
        path.write_text("content")
    before = sorted(open_fd_targets())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = outcome_of(lambda: builtins.open(theirs_path, **kwargs))
        ours = outcome_of(lambda: velostrom.open(ours_path, **kwargs))
    if theirs[0] == "ok":  # accepted by this interpreter (closefd="x" on 3.12+)
        assert ours[0] == "ok", ours
        close_now(theirs[1])
        close_now(ours[1])
    else:
        assert ours == theirs
    # Same side effects on the file (an open() that fails late may have truncated it), and no
    # descriptor left behind.
    assert ours_path.read_bytes() == theirs_path.read_bytes()
    assert sorted(open_fd_targets()) == before


@pytest.mark.parametrize("file", [3.5, None, -1, -5, object()], ids=repr)
def test_bad_file_arguments_fail_as_with_the_builtin(file):
    theirs = outcome_of(lambda: builtins.open(file))
    ours = outcome_of(lambda: velostrom.open(file))
    assert ours == theirs


def test_bool_is_not_taken_for_a_descriptor():
    with pytest.raises(TypeError, match="not bool"):
        velostrom.open(True)


def os_error_of(call):
    try:
        f = call()
    except OSError as exc:
        return exc
    close_now(f)
    return None


@pytest.mark.parametrize("case", ["missing", "exists", "directory", "below a file"])
@pytest.mark.parametrize("mode", ["r", "x", "w", "rb"])
def test_os_errors_carry_the_builtins_errno(tmp_path, case, mode):
    (tmp_path / "plain").write_text("x")
    path = {"missing": tmp_path / "missing", "exists": tmp_path / "plain",
            "directory": tmp_path, "below a file": tmp_path / "plain" / "child"}[case]
    theirs = os_error_of(lambda: builtins.open(path, mode))
    if theirs is None and mode == "x":
        path.unlink()
    ours = os_error_of(lambda: velostrom.open(path, mode))
    assert (ours is None) == (theirs is None)
    if theirs is not None:
        assert ours.errno == theirs.errno
        if case in ("missing", "exists"):
            assert type(ours) is type(theirs)


TEXT_MODES = ["r", "rt", "tr", "w", "wt", "a", "x", "r+", "+r", "w+", "a+", "x+", "rt+"]
BINARY_MODES = ["rb", "br", "wb", "ab", "xb", "r+b", "rb+", "+rb", "w+b", "a+b", "xb+"]


@pytest.mark.parametrize("mode", TEXT_MODES + BINARY_MODES)
def test_each_mode_gives_the_file_type_and_access_of_the_builtin(tmp_path, mode):
    path = tmp_path / "f"
    if "x" not in mode:
        path.write_bytes(b"0123456789")
    with builtins.open(path, mode) as theirs:
        expected = (theirs.readable(), theirs.writable(), theirs.tell())
        expected_content = None if "w" in mode else path.read_bytes()
    if "x" in mode:
        path.unlink()
    else:
        path.write_bytes(b"0123456789")

    async def main():
        f = velostrom.open(path, mode)
        if "b" in mode:
            assert type(f) is velostrom.File
            flags = fcntl.fcntl(f.fileno(), fcntl.F_GETFL)
            readable = flags & os.O_ACCMODE in (os.O_RDONLY, os.O_RDWR)
            writable = flags & os.O_ACCMODE in (os.O_WRONLY, os.O_RDWR)
            got = (readable, writable, await f.tell())
            f._close_impl()
        else:
            assert type(f) is velostrom.TextFile
            got = (f.readable(), f.writable(), await f.tell())
            await f.close()
        return got

    assert run(main()) == expected
    if expected_content is not None:
        assert path.read_bytes() == expected_content


ATTRIBUTE_CASES = [
    dict(),
    dict(encoding="utf-8"),
    dict(encoding="locale"),
    dict(encoding="UTF8", errors="replace"),
    dict(encoding="latin-1", errors="surrogateescape", newline=""),
    dict(mode="w", buffering=1),
    dict(mode="a+", encoding="utf-16", newline="\r\n"),
]


@pytest.mark.parametrize("kwargs", ATTRIBUTE_CASES, ids=repr)
@pytest.mark.parametrize("as_path", [str, pathlib.Path, os.fsencode])
def test_text_file_attributes_match_the_builtin(tmp_path, kwargs, as_path):
    path = tmp_path / "f.txt"
    path.write_bytes(b"one\r\ntwo\n")
    with builtins.open(as_path(path), **kwargs) as theirs:
        expected = (theirs.name, theirs.mode, theirs.encoding, theirs.errors,
                    theirs.line_buffering, theirs.newlines, theirs.closed)
        if theirs.readable():
            theirs.read()
            expected_newlines = theirs.newlines

    async def main():
        f = await velostrom.open(as_path(path), **kwargs)
        got = (f.name, f.mode, f.encoding, f.errors, f.line_buffering, f.newlines, f.closed)
        if f.readable():
            await f.read()
            assert f.newlines == expected_newlines
        await f.close()
        assert f.closed
        return got

    assert run(main()) == expected


def test_descriptor_and_closefd(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("héllo\n", encoding="utf-8")

    async def main(fd, closefd):
        async with velostrom.open(fd, encoding="utf-8", closefd=closefd) as f:
            assert f.name == fd
            assert f.fileno() == fd
            return await f.read()

    fd = os.open(path, os.O_RDONLY)
    assert run(main(fd, False)) == "héllo\n"
    # Still open, and left past what was read, as the built-in leaves it.
    assert os.lseek(fd, 0, os.SEEK_CUR) == len("héllo\n".encode())
    os.lseek(fd, 0, os.SEEK_SET)
    assert run(main(fd, True)) == "héllo\n"
    with pytest.raises(OSError):
        os.fstat(fd)


@pytest.mark.parametrize("mode", ["r", "w", "a", "x", "r+", "w+", "a+", "x+", "rb", "ab+"])
def test_opener_gets_the_builtins_flags(tmp_path, mode):
    calls = []

    def opener(path, flags):
        calls.append((path, flags))
        return os.open(path, flags, 0o666)

    for name in ("theirs", "ours"):
        if "x" not in mode:
            (tmp_path / name).write_text("content")
    builtins.open(str(tmp_path / "theirs"), mode, opener=opener).close()
    f = velostrom.open(str(tmp_path / "ours"), mode, opener=opener)
    close_now(f)
    (theirs_path, theirs_flags), (ours_path, ours_flags) = calls
    assert ours_path == str(tmp_path / "ours")
    assert ours_flags == theirs_flags
    assert (tmp_path / "ours").read_bytes() == (tmp_path / "theirs").read_bytes()


def test_binary_line_buffering_warns_like_the_builtin(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with pytest.warns(RuntimeWarning) as theirs:
        builtins.open(path, "rb", buffering=1).close()
    with pytest.warns(RuntimeWarning) as ours:
        f = velostrom.open(path, "rb", buffering=1)
    f._close_impl()
    assert str(ours[0].message) == str(theirs[0].message)
    assert ours[0].filename == __file__  # attributed to the caller


def test_default_encoding_warning_points_at_the_caller(tmp_path):
    path = tmp_path / "f.txt"
    path.write_text("x")
    code = (
        "import velostrom\n"
        f"f = velostrom.open({str(path)!r})\n"
        "del f\n"
    )
    done = subprocess.run([sys.executable, "-X", "warn_default_encoding", "-c", code],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "<string>:2: EncodingWarning: 'encoding' argument not specified" in done.stderr
