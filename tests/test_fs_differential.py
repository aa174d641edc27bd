"""velostrom's filesystem functions against the standard library's, on twin directory trees.

A seeded random sequence of operations runs with os (and os.path) on tmp_path/a and with
velostrom.os on tmp_path/b: every operation must give the same result and raise the same
exception (class, errno, strerror, filename and filename2 with the trees' roots mapped, the
message of a TypeError or ValueError), and the trees must be identical at the end (names,
types, modes, sizes, contents, link targets, link counts). Read-only operations are also run
with os on tree b and must give exactly what velostrom gave there (the same directory lists
in the same order; a stat result equal field for field).

OPERATIONS is the table of operations: each is ``async def op(api, at, r)``, where ``api``
has the standard library's names (api.os, api.path; see StdApi) run either synchronously by
the standard library or awaited on velostrom, ``at(name)`` gives a path under the tree's root
(of a random type: str, bytes or pathlib.Path), and ``r`` is a random.Random seeded the same
for both trees. Other modules add their own entries (with api attributes of their own).
"""

from __future__ import annotations

import asyncio
import os
import pathlib
import random
import shutil
import stat
import sys
from types import SimpleNamespace

import pytest

import velostrom.os as vos
import velostrom.shutil as vshutil

from conftest import run

# Names the trees are made of: a few directories, files and links, one non-UTF-8.
NAMES = ["d0", "d1", "f0", "f1", "l0", "é", "sp ace", "x\udcff"]
TARGETS = ["f0", "d0", "../f1", "d1/f0", "missing", "l0", "."]


class StdApi:
    """The standard library's functions, called synchronously inside a coroutine."""

    def __init__(self) -> None:
        def wrap(function):
            async def call(*args, **kwargs):
                return function(*args, **kwargs)
            return call

        self.os = SimpleNamespace(**{n: wrap(getattr(os, n)) for n in _OS_NAMES})
        self.path = SimpleNamespace(**{n: wrap(getattr(os.path, n)) for n in _PATH_NAMES})
        self.shutil = SimpleNamespace(**{n: wrap(getattr(shutil, n)) for n in _SHUTIL_NAMES})

        async def walk(*args, **kwargs):
            return list(os.walk(*args, **kwargs))
        self.walk = walk

        async def scandir(path):
            with os.scandir(path) as it:
                return [_entry(e) for e in it]
        self.scandir = scandir


class VelostromApi:
    """velostrom's functions, awaited."""

    def __init__(self) -> None:
        self.os = vos
        self.path = vos.path
        self.shutil = vshutil

        async def walk(*args, **kwargs):
            return [item async for item in vos.walk(*args, **kwargs)]
        self.walk = walk

        async def scandir(path):
            with await vos.scandir(path) as it:
                return [_entry(e) for e in it]
        self.scandir = scandir


_OS_NAMES = ["stat", "lstat", "mkdir", "makedirs", "rename", "renames", "replace", "remove",
             "unlink", "rmdir", "removedirs", "link", "symlink", "readlink", "listdir",
             "access", "chmod", "utime", "truncate", "statvfs"]
_SHUTIL_NAMES = ["copyfile", "copy", "copy2", "copytree", "rmtree", "move"]
_PATH_NAMES = ["exists", "lexists", "isfile", "isdir", "islink", "ismount", "getsize",
               "samefile", "abspath"]


def _entry(e):
    return (e.name, e.path, e.is_dir(), e.is_file(), e.is_symlink(),
            e.is_dir(follow_symlinks=False), e.is_file(follow_symlinks=False))


def _rel(r, depth=3):
    return "/".join(r.choice(NAMES) for _ in range(r.randint(1, depth)))


def _stat_fields(st, is_dir=None):
    """What twins share: everything but the inode, the device and the times (and a
    directory's size, which follows its file system's own bookkeeping)."""
    dir_ = stat.S_ISDIR(st.st_mode)
    return (st.st_mode, st.st_nlink, st.st_uid, st.st_gid, None if dir_ else st.st_size)


# --- The operations -------------------------------------------------------------------------

async def op_mkdir(api, at, r):
    return await api.os.mkdir(at(_rel(r)), r.choice([0o777, 0o755, 0o700]))


async def op_makedirs(api, at, r):
    return await api.os.makedirs(at(_rel(r, 4)), r.choice([0o777, 0o750]),
                                 exist_ok=r.random() < 0.5)


async def op_write(api, at, r):
    # Files get their bytes through the built-in open on both trees: this is set-up, not
    # an operation under test.
    path = at(_rel(r))
    data = r.randbytes(r.randint(0, 300))
    with open(path, "wb") as f:
        f.write(data)


async def op_rename(api, at, r):
    function = r.choice([api.os.rename, api.os.replace, api.os.renames])
    return await function(at(_rel(r)), at(_rel(r)))


async def op_remove(api, at, r):
    function = r.choice([api.os.remove, api.os.unlink, api.os.rmdir, api.os.removedirs])
    return await function(at(_rel(r)))


async def op_link(api, at, r):
    choice = r.random()
    if choice < 0.35:
        return await api.os.link(at(_rel(r)), at(_rel(r)), follow_symlinks=r.random() < 0.5)
    if choice < 0.7:
        return await api.os.symlink(r.choice(TARGETS), at(_rel(r)),
                                    target_is_directory=r.random() < 0.5)
    return await api.os.readlink(at(_rel(r)))


async def op_list(api, at, r):
    path = at(_rel(r, 2)) if r.random() < 0.8 else at("")
    choice = r.random()
    if choice < 0.3:
        return await api.os.listdir(path)
    if choice < 0.6:
        return await api.scandir(path)
    topdown = r.random() < 0.6
    errors = []
    result = await api.walk(path, topdown=topdown, onerror=errors.append,
                            followlinks=r.random() < 0.3)
    return result, [(type(e), e.errno, e.filename) for e in errors]


async def op_walk_pruned(api, at, r):
    """Top-down with dirnames pruned in place: names with a 1 are skipped."""
    out = []
    walk = api.walk if api.__class__ is StdApi else None
    if walk is not None:
        for top, dirs, files in os.walk(at("")):
            dirs[:] = [d for d in dirs if "1" not in str(d)]
            out.append((top, list(dirs), files))
    else:
        async for top, dirs, files in vos.walk(at("")):
            dirs[:] = [d for d in dirs if "1" not in str(d)]
            out.append((top, list(dirs), files))
    return out


async def op_stat(api, at, r):
    path = at(_rel(r))
    if r.random() < 0.5:
        st = await api.os.stat(path, follow_symlinks=r.random() < 0.7)
    else:
        st = await api.os.lstat(path)
    return _stat_fields(st)


async def op_predicate(api, at, r):
    name = r.choice(["exists", "lexists", "isfile", "isdir", "islink", "ismount", "getsize"])
    return await getattr(api.path, name)(at(_rel(r)))


async def op_samefile(api, at, r):
    return await api.path.samefile(at(_rel(r)), at(_rel(r)))


async def op_chmod(api, at, r):
    return await api.os.chmod(at(_rel(r)), r.choice([0o644, 0o600, 0o755, 0o700, 0o4755]))


async def op_utime(api, at, r):
    path = at(_rel(r))
    follow = r.random() < 0.7
    if r.random() < 0.5:
        await api.os.utime(path, (r.randint(0, 2**31), r.random() * 1e9), follow_symlinks=follow)
    else:
        await api.os.utime(path, ns=(r.randint(-2**40, 2**62), r.randint(0, 2**62)),
                           follow_symlinks=follow)
    st = await api.os.stat(path, follow_symlinks=follow)
    return st.st_atime_ns, st.st_mtime_ns


async def op_truncate(api, at, r):
    return await api.os.truncate(at(_rel(r)), r.choice([0, 1, 100, 5000]))


async def op_access(api, at, r):
    return await api.os.access(at(_rel(r)), r.choice([os.F_OK, os.R_OK, os.W_OK | os.X_OK]),
                               follow_symlinks=r.random() < 0.5)


async def op_bad_arguments(api, at, r):
    """What is refused before any system call: the messages must match."""
    path = at(_rel(r))
    choice = r.randrange(6)
    if choice == 0:
        return await api.os.stat(r.choice([1.5, None, [path]]))
    if choice == 1:
        return await api.os.lstat(path + ("\0" if isinstance(path, str) else b"\0")
                                  if not isinstance(path, pathlib.Path) else str(path) + "\0")
    if choice == 2:
        return await api.os.utime(path, (1, 2), ns=(1, 2))
    if choice == 3:
        return await api.path.exists(str(at("")) + "/\0")
    if choice == 4:
        return await api.os.rename(path, 3)
    return await api.os.mkdir(path, "mode")


def _copies_into_itself(src, dst):
    """Whether dst lies inside src once links are resolved (checked on the tree before the
    operation, alike on both): such a tree copy depends on the order of its steps."""
    src, dst = os.path.realpath(os.fsdecode(src)), os.path.realpath(os.fsdecode(dst))
    return dst == src or dst.startswith(src.rstrip("/") + "/") or os.path.islink(src)


async def op_shutil_copy(api, at, r):
    function = getattr(api.shutil, r.choice(["copyfile", "copy", "copy2"]))
    return await function(at(_rel(r)), at(_rel(r)), follow_symlinks=r.random() < 0.7)


async def op_shutil_copytree(api, at, r):
    src, dst = at(_rel(r, 2)), at(_rel(r, 2))
    if _copies_into_itself(src, dst):
        return None
    return await api.shutil.copytree(src, dst, symlinks=True, dirs_exist_ok=r.random() < 0.5,
                                     ignore=shutil.ignore_patterns("f1") if r.random() < 0.3
                                     else None)


async def op_shutil_rmtree(api, at, r):
    path, kind = at(_rel(r, 2)), r.randrange(3)
    if kind == 0:
        return await api.shutil.rmtree(path)
    if kind == 1:
        return await api.shutil.rmtree(path, ignore_errors=True)
    calls = []
    await api.shutil.rmtree(path, onerror=lambda func, p, info: calls.append(
        (func, p, type(info[1]), info[1].errno, info[1].filename)))
    return calls


async def op_shutil_move(api, at, r):
    src, dst = at(_rel(r)), at(_rel(r))
    if _copies_into_itself(src, dst):
        return None
    return await api.shutil.move(src, dst)


OPERATIONS = [
    (op_mkdir, 6), (op_makedirs, 5), (op_write, 8), (op_rename, 6), (op_remove, 6),
    (op_link, 6), (op_list, 6), (op_walk_pruned, 1), (op_stat, 6), (op_predicate, 6),
    (op_samefile, 2), (op_chmod, 3), (op_utime, 3), (op_truncate, 3), (op_access, 2),
    (op_bad_arguments, 2), (op_shutil_copy, 3), (op_shutil_copytree, 2),
    (op_shutil_rmtree, 2), (op_shutil_move, 3),
]
# Operations that change nothing: also run with the standard library on velostrom's tree,
# and the two results compared as they are.
READ_ONLY = {op_list, op_walk_pruned, op_stat, op_predicate, op_samefile, op_access}


# --- Comparing ------------------------------------------------------------------------------

def _mapper(root):
    roots = {str: str(root), bytes: os.fsencode(str(root))}

    def map_(value):
        if isinstance(value, (str, bytes)):
            prefix = roots[type(value)]
            return value.replace(prefix, "<R>" if isinstance(value, str) else b"<R>")
        if isinstance(value, pathlib.PurePath):
            return ("Path", map_(str(value)))
        if isinstance(value, (list, tuple)):
            return type(value)(map_(v) for v in value)
        return value

    return map_


def _outcome(error, map_):
    if isinstance(error, shutil.Error):  # its message and its list of (src, dst, why)
        return (type(error), map_(str(error)), map_(error.args))
    if isinstance(error, OSError):
        return (type(error), error.errno, error.strerror, map_(error.filename),
                map_(error.filename2))
    return (type(error), str(error))


async def _attempt(coro, map_):
    try:
        return ("ok", map_(await coro))
    except (OSError, TypeError, ValueError, OverflowError, NotImplementedError) as error:
        return ("raised", _outcome(error, map_))


def _tree(root):
    """Everything a tree holds, as a sorted list: lstat-level facts and contents."""
    out = []
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                out.append((rel, "link", os.readlink(path)))
            elif stat.S_ISDIR(st.st_mode):
                out.append((rel, "dir", stat.S_IMODE(st.st_mode), st.st_nlink))
            else:
                with open(path, "rb") as f:
                    data = f.read()
                out.append((rel, "file", stat.S_IMODE(st.st_mode), st.st_nlink, data))
    return sorted(out)


def _path_maker(root, r_types):
    def at(rel):
        full = os.path.join(str(root), rel) if rel else str(root)
        kind = r_types.random()
        if kind < 0.2:
            return os.fsencode(full)
        if kind < 0.35:
            return pathlib.Path(full)
        return full
    return at


async def _run_sequence(tmp_path, seed, steps):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    std, vel = StdApi(), VelostromApi()
    map_a, map_b = _mapper(a), _mapper(b)
    ops = [op for op, weight in OPERATIONS for _ in range(weight)]
    chooser = random.Random(seed)
    for step in range(steps):
        op = chooser.choice(ops)
        op_seed = chooser.getrandbits(64)
        expected = await _attempt(op(std, _path_maker(a, random.Random(op_seed)),
                                     random.Random(op_seed)), map_a)
        got = await _attempt(op(vel, _path_maker(b, random.Random(op_seed)),
                                random.Random(op_seed)), map_b)
        context = f"seed {seed}, step {step}: {op.__name__}"
        assert got == expected, context
        if op in READ_ONLY:
            again = await _attempt(op(std, _path_maker(b, random.Random(op_seed)),
                                      random.Random(op_seed)), map_b)
            assert got == again, context + " (the standard library on the same tree)"
    assert _tree(b) == _tree(a), f"seed {seed}: the trees differ"


@pytest.mark.parametrize("seed", range(12))
def test_random_sequences_match_the_standard_library(tmp_path, seed):
    run(_run_sequence(tmp_path, seed, 150), timeout=60)


def test_stat_results_equal_field_for_field(tmp_path):
    """velostrom's stat result is the standard library's type and equal to it in every field
    (times included) for the same path, following links or not."""
    (tmp_path / "f").write_bytes(b"abc")
    (tmp_path / "d").mkdir()
    os.symlink("f", tmp_path / "l")
    os.symlink("missing", tmp_path / "dangling")

    async def main():
        for name in ["f", "d", "l"]:
            for follow in (True, False):
                path = str(tmp_path / name)
                got = await vos.stat(path, follow_symlinks=follow)
                want = os.stat(path, follow_symlinks=follow)
                assert type(got) is os.stat_result
                assert got == want
                for field in dir(want):
                    if field.startswith("st_"):
                        assert getattr(got, field) == getattr(want, field), (name, field)
        assert await vos.lstat(str(tmp_path / "dangling")) == os.lstat(tmp_path / "dangling")

    run(main())
