"""Opening files from a path and adopting descriptors: mode strings, flags, errors."""

import errno
import fcntl
import os
import struct
from contextlib import contextmanager

import pytest

import _velostrom
from conftest import failure_of, fd_is_open, run

R, W, RW = os.O_RDONLY, os.O_WRONLY, os.O_RDWR
ORIGINAL = b"0123456789"

# mode: (access mode, O_APPEND, truncates, exclusive, creates, position at open)
MODES = {
    "rb": (R, False, False, False, False, 0),
    "r": (R, False, False, False, False, 0),
    "rt": (R, False, False, False, False, 0),
    "r+b": (RW, False, False, False, False, 0),
    "rb+": (RW, False, False, False, False, 0),
    "rw": (W, False, True, False, True, 0),
    "w": (W, False, True, False, True, 0),
    "wb": (W, False, True, False, True, 0),
    "w+": (RW, False, True, False, True, 0),
    "a": (W, True, False, False, True, 10),
    "ab": (W, True, False, False, True, 10),
    "a+": (RW, True, False, False, True, 10),
    "x": (W, False, False, True, True, 0),
    "xb+": (RW, False, False, True, True, 0),
    "rx": (W, False, False, True, True, 0),
    "xa": (W, True, False, False, True, 10),
    "ax+": (RW, True, False, False, True, 10),
    "wa": (W, False, True, False, True, 0),
    "w+a": (RW, False, True, False, True, 0),
    "ra": (W, True, False, False, True, 10),
    "ar+": (RW, True, False, False, True, 10),
}


def flags_of(fd):
    return fcntl.fcntl(fd, fcntl.F_GETFL)


@pytest.mark.parametrize("mode", sorted(MODES))
def test_mode_on_existing_file(mode, make_file):
    access, append, truncates, exclusive, _, position = MODES[mode]
    path = make_file(ORIGINAL)
    if exclusive:
        with pytest.raises(FileExistsError) as info:
            _velostrom.AsyncFile(path, mode)
        assert info.value.args == (errno.EEXIST, "Failed to open file")
        assert info.value.filename == path
        assert open(path, "rb").read() == ORIGINAL
        return

    f = _velostrom.AsyncFile(path, mode)
    fd = f.fileno()
    assert flags_of(fd) & os.O_ACCMODE == access
    assert bool(flags_of(fd) & os.O_APPEND) == append
    assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC == 0
    assert open(path, "rb").read() == (b"" if truncates else ORIGINAL)

    async def main():
        return await f.tell()

    assert run(main()) == position
    f._close_impl()


@pytest.mark.parametrize("mode", sorted(MODES))
def test_mode_on_missing_file(mode, tmp_path):
    creates = MODES[mode][4]
    path = str(tmp_path / "new")
    if not creates:
        with pytest.raises(FileNotFoundError) as info:
            _velostrom.AsyncFile(path, mode)
        assert info.value.args == (errno.ENOENT, "Failed to open file")
        assert info.value.filename == path
        assert not os.path.exists(path)
        return
    f = _velostrom.AsyncFile(path, mode)
    assert os.path.getsize(path) == 0
    f._close_impl()


@contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002, 0o000])
@pytest.mark.parametrize("mode", ["w", "x+", "a"])
def test_new_file_permissions(mask, mode, tmp_path):
    path = tmp_path / "new"
    with umask(mask):
        f = _velostrom.AsyncFile(str(path), mode)
    assert path.stat().st_mode & 0o777 == 0o644 & ~mask
    f._close_impl()


@pytest.mark.parametrize("mode,message", [
    ("", "Invalid mode: missing mode character"),
    ("b", "Invalid mode: missing mode character"),
    ("+", "Invalid mode: missing mode character"),
    ("t", "Invalid mode: missing mode character"),
    ("bt+", "Invalid mode: missing mode character"),
    ("xw", "Invalid mode: cannot combine x and w"),
    ("wx+", "Invalid mode: cannot combine x and w"),
    ("rxwa", "Invalid mode: cannot combine x and w"),
])
def test_invalid_mode(mode, message, make_file, tmp_path):
    existing = make_file(ORIGINAL)
    missing = str(tmp_path / "missing")
    for path in (existing, missing):
        with pytest.raises(ValueError) as info:
            _velostrom.AsyncFile(path, mode)
        assert info.value.args == (message,)
    # A mode error is raised before anything is opened.
    assert open(existing, "rb").read() == ORIGINAL
    assert not os.path.exists(missing)

    fd = os.open(existing, os.O_RDONLY)
    try:
        with pytest.raises(ValueError) as info:
            _velostrom.AsyncFile(fd, mode, True)
        assert info.value.args == (message,)
        assert fd_is_open(fd)
    finally:
        os.close(fd)


class TestOpenErrors:
    def test_path_below_regular_file(self, make_file):
        path = make_file(ORIGINAL) + "/child"
        with pytest.raises(FileNotFoundError) as info:
            _velostrom.AsyncFile(path, "rb")
        assert info.value.errno == errno.ENOTDIR
        assert info.value.args == (errno.ENOTDIR, "Failed to open file")
        assert info.value.filename == path

    def test_directory_for_writing(self, tmp_path):
        # EISDIR has no row of its own; OSError's constructor picks the subclass.
        with pytest.raises(IsADirectoryError) as info:
            _velostrom.AsyncFile(str(tmp_path), "w")
        assert info.value.args == (errno.EISDIR, "Failed to open file")
        assert info.value.filename == str(tmp_path)

    def test_immutable_file_gives_permission_error(self, make_file):
        path = make_file(ORIGINAL)
        fd = os.open(path, os.O_RDONLY)
        try:
            try:
                old = struct.unpack("l", fcntl.ioctl(fd, 0x80086601, struct.pack("l", 0)))[0]
                fcntl.ioctl(fd, 0x40086602, struct.pack("l", old | 0x10))  # FS_IMMUTABLE_FL
            except OSError as exc:
                pytest.skip(f"cannot mark a file immutable here: {exc}")
            try:
                with pytest.raises(PermissionError) as info:
                    _velostrom.AsyncFile(path, "r+b")
                assert info.value.args == (errno.EPERM, "Failed to open file")
                assert info.value.filename == path
            finally:
                fcntl.ioctl(fd, 0x40086602, struct.pack("l", old))
        finally:
            os.close(fd)

    def test_embedded_nul_is_refused(self, tmp_path):
        truncated = tmp_path / "abc"
        for mode in ("w", "a", "x", "rb"):
            with pytest.raises(ValueError):
                _velostrom.AsyncFile(str(truncated) + "\0def", mode)
        assert not truncated.exists()
        assert os.listdir(tmp_path) == []


class TestAdoptedDescriptor:
    def test_append_mode_starts_at_end(self, make_file):
        fd = os.open(make_file(ORIGINAL * 10), os.O_RDWR)
        f = _velostrom.AsyncFile(fd, "a", True)

        async def main():
            return await f.tell()

        assert run(main()) == 100
        f._close_impl()
        assert not fd_is_open(fd)

    def test_path_append_starts_at_end(self, make_file):
        f = _velostrom.AsyncFile(make_file(ORIGINAL * 10), "a")

        async def main():
            return await f.tell()

        assert run(main()) == 100
        f._close_impl()

    def test_mode_is_not_compared_with_descriptor(self, make_file):
        path = make_file(ORIGINAL)
        fd = os.open(path, os.O_WRONLY)
        f = _velostrom.AsyncFile(fd, "r", True)

        async def main():
            return await f.write(b"abc")

        assert run(main()) == 3
        f._close_impl()
        assert open(path, "rb").read() == b"abc3456789"

    def test_descriptor_minus_one_reports_closed_file(self):
        f = _velostrom.AsyncFile(-1, "r+b", True)
        assert f.fileno() == -1

        async def main():
            errors = [
                await failure_of(f.read()),
                await failure_of(f.write(b"x")),
                await failure_of(f.readinto(bytearray(4))),
            ]
            return errors

        for exc in run(main()):
            assert type(exc) is ValueError
            assert exc.args == ("I/O operation on closed file.",)
        f._close_impl()
        assert f.fileno() == -1
