"""velostrom.Path against pathlib.Path of the running interpreter: pure operations on strings,
I/O methods on twin trees (results, exceptions and the trees left behind), glob and rglob
sets, a random sequence of changes, and the files open() gives."""

import asyncio
import errno
import os
import pathlib
import random
import stat
import sys
import threading

import pytest

import velostrom
import velostrom.aiofiles as vaiofiles
from conftest import FREE_THREADED, fd_is_open, run

PY312 = sys.version_info >= (3, 12)
PY313 = sys.version_info >= (3, 13)


def _message(exc):
    # pathlib's messages name its class where ours names velostrom.Path.
    return str(exc).replace("PosixPath", "Path")


def describe_error(exc, root=None):
    fields = [type(exc)]
    if isinstance(exc, OSError):
        fields += [exc.errno, exc.strerror, _rooted(exc.filename, root), _rooted(exc.filename2, root)]
    else:
        fields.append(_message(exc) if root is None else _message(exc).replace(root, "ROOT"))
    return tuple(fields)


def _rooted(value, root):
    if root is None or value is None:
        return value
    if isinstance(value, bytes):
        return value.replace(os.fsencode(root), b"ROOT")
    return str(value).replace(root, "ROOT")


def normalise(value, root, path_type):
    """A result made comparable across the two trees (and sides): paths relative to the root,
    of the side's own path type."""
    if isinstance(value, pathlib.PurePath):
        if type(value) is not path_type:
            return ("wrong type", type(value))
        return ("path", _rooted(str(value), root))
    if isinstance(value, os.stat_result):
        return ("stat", value.st_mode, value.st_size, value.st_nlink, value.st_uid)
    if isinstance(value, (list, tuple)):
        return type(value)(normalise(v, root, path_type) for v in value)
    if isinstance(value, str):
        return _rooted(value, root)
    return value


def outcome_std(call, root):
    try:
        result = call()
        if hasattr(result, "__next__"):
            result = list(result)
        return ("ok", normalise(result, root, pathlib.PosixPath))
    except Exception as exc:  # noqa: BLE001 - compared
        return ("error", describe_error(exc, root))


async def outcome_ours(call, root):
    try:
        result = call()
        if hasattr(result, "__anext__"):
            result = [item async for item in result]
        elif asyncio.iscoroutine(result):
            result = await asyncio.wait_for(result, 10)
        return ("ok", normalise(result, root, velostrom.Path))
    except Exception as exc:  # noqa: BLE001 - compared
        return ("error", describe_error(exc, root))


# ---- pure operations ------------------------------------------------------------------------

PURE_PATHS = ["", ".", "/", "//", "a", "a/b.tar.gz", "/usr/lib/x.py", ".bashrc", "a/../b", "a//b/./c",
              "..", "dir/", "x.", "/a/b/c.d.e", "é/ü.txt"]

PURE_OPS = [
    ("name", lambda p: p.name), ("parent", lambda p: p.parent), ("parents", lambda p: list(p.parents)),
    ("suffix", lambda p: p.suffix), ("suffixes", lambda p: p.suffixes), ("stem", lambda p: p.stem),
    ("parts", lambda p: p.parts), ("anchor", lambda p: p.anchor), ("drive", lambda p: p.drive),
    ("root", lambda p: p.root), ("div", lambda p: p / "x"), ("div abs", lambda p: p / "/abs"),
    ("rdiv", lambda p: "pre" / p), ("div int", lambda p: p / 3), ("rdiv int", lambda p: 3 / p),
    ("joinpath", lambda p: p.joinpath("a", "b")), ("with_name", lambda p: p.with_name("n.txt")),
    ("with_name empty", lambda p: p.with_name("")), ("with_name sep", lambda p: p.with_name("a/b")),
    ("with_stem", lambda p: p.with_stem("s")), ("with_stem empty", lambda p: p.with_stem("")),
    ("with_suffix", lambda p: p.with_suffix(".gz")), ("with_suffix bad", lambda p: p.with_suffix("gz")),
    ("with_suffix none", lambda p: p.with_suffix("")), ("with_suffix dot", lambda p: p.with_suffix(".")),
    ("relative_to", lambda p: p.relative_to("/usr")), ("relative_to a", lambda p: p.relative_to("a")),
    ("is_relative_to", lambda p: p.is_relative_to("a")), ("is_absolute", lambda p: p.is_absolute()),
    ("match", lambda p: p.match("*.py")), ("match deep", lambda p: p.match("usr/*/*.py")),
    ("match empty", lambda p: p.match("")), ("as_posix", lambda p: p.as_posix()),
    ("as_uri", lambda p: p.as_uri()), ("fspath", lambda p: os.fspath(p)), ("str", lambda p: str(p)),
    ("bytes", lambda p: bytes(p)), ("repr", lambda p: repr(p).replace("PosixPath", "Path")),
    ("hash", lambda p: hash(p)), ("eq", lambda p: p == pathlib.PurePosixPath("a")),
    ("lt", lambda p: p < pathlib.PurePosixPath("a")), ("lt str", lambda p: p < "a"),
]
if PY312:
    PURE_OPS.append(("relative_to walk_up", lambda p: p.relative_to("a/c", walk_up=True)))
if PY313:
    PURE_OPS += [("full_match", lambda p: p.full_match("**/*.py")),
                 ("full_match one", lambda p: p.full_match("*"))]


def _pure_outcome(call):
    try:
        result = call()
        if isinstance(result, pathlib.PurePath):
            return ("path", str(result), type(result))
        if isinstance(result, list) and result and isinstance(result[0], pathlib.PurePath):
            return ("paths", [str(r) for r in result], {type(r) for r in result})
        return ("value", result)
    except Exception as exc:  # noqa: BLE001 - compared
        return ("error", describe_error(exc))


@pytest.mark.parametrize("name, op", PURE_OPS, ids=[name for name, _ in PURE_OPS])
def test_pure_operations_are_pathlibs(name, op):
    for text in PURE_PATHS:
        ours = _pure_outcome(lambda: op(velostrom.Path(text)))
        theirs = _pure_outcome(lambda: op(pathlib.Path(text)))
        if ours[0] == "path":
            assert ours[2] is velostrom.Path, (text, ours)
            ours, theirs = ours[:2], theirs[:2]
        elif ours[0] == "paths":
            assert ours[2] == {velostrom.Path}, (text, ours)
            ours, theirs = ours[:2], theirs[:2]
        assert ours == theirs, text


def test_equality_hash_and_order_are_pathlibs():
    paths = [velostrom.Path(t) for t in PURE_PATHS]
    theirs = [pathlib.Path(t) for t in PURE_PATHS]
    for ours, std in zip(paths, theirs):
        assert ours == std and hash(ours) == hash(std)
        assert ours != str(std)
    assert [str(p) for p in sorted(paths)] == [str(p) for p in sorted(theirs)]
    assert {velostrom.Path("a/b"), pathlib.PurePosixPath("a/b")} == {pathlib.Path("a/b")}
    assert isinstance(velostrom.Path("a"), os.PathLike)
    assert velostrom.Path("a", pathlib.Path("b"), "c") == pathlib.Path("a/b/c")
    with pytest.raises(TypeError) as ours:
        velostrom.Path(3)
    with pytest.raises(TypeError) as theirs:
        pathlib.Path(3)
    assert str(ours.value) == str(theirs.value)


# ---- I/O methods on twin trees ------------------------------------------------------------

def make_tree(root):
    root = pathlib.Path(root)
    (root / "d" / "sub").mkdir(parents=True)
    (root / "d" / ".hid").mkdir()
    (root / "empty").mkdir()
    for name, data in [("f.txt", b"hello\r\nworld\n"), (".hidden", b"h"), ("d/a.tar.gz", b"gz"),
                       ("d/.h2", b""), ("d/sub/x.py", b"print()\n"), ("d/.hid/y.py", b"y"),
                       ("latin", "caf\xe9".encode("latin-1"))]:
        (root / name).write_bytes(data)
    (root / "ln_file").symlink_to("f.txt")
    (root / "ln_dir").symlink_to("d", target_is_directory=True)
    (root / "broken").symlink_to("nowhere")
    (root / "loop").symlink_to("loop")
    (root / "d" / "sub" / "ln_up").symlink_to("../a.tar.gz")
    (root / "ro").write_bytes(b"r")
    (root / "ro").chmod(0o400)


def tree_of(root):
    """Everything a change may leave behind: names, kinds, permission bits, contents, link
    targets."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir", stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", stat.S_IMODE(st.st_mode), st.st_nlink, f.read())
    return found


@pytest.fixture
def twins(tmp_path):
    std, ours = tmp_path / "std", tmp_path / "ours"
    for root in (std, ours):
        root.mkdir()
        make_tree(root)
    return str(std), str(ours)


TARGETS = ["f.txt", "d", "d/sub", "empty", "ln_file", "ln_dir", "broken", "loop", "nope",
           "nope/x", "f.txt/x", "ro", ".hidden", "latin", "x\0y", ""]

QUERIES = [
    ("exists", lambda p, r: p.exists()), ("is_file", lambda p, r: p.is_file()),
    ("is_dir", lambda p, r: p.is_dir()), ("is_symlink", lambda p, r: p.is_symlink()),
    ("is_mount", lambda p, r: p.is_mount()), ("stat", lambda p, r: p.stat()),
    ("stat nofollow", lambda p, r: p.stat(follow_symlinks=False)), ("lstat", lambda p, r: p.lstat()),
    ("readlink", lambda p, r: p.readlink()), ("owner", lambda p, r: p.owner()),
    ("group", lambda p, r: p.group()), ("resolve", lambda p, r: p.resolve()),
    ("resolve strict", lambda p, r: p.resolve(strict=True)), ("absolute", lambda p, r: p.absolute()),
    ("samefile", lambda p, r: p.samefile(os.path.join(r, "f.txt"))),
    ("samefile path", lambda p, r: p.samefile(type(p)(r, "ln_file"))),
    ("read_bytes", lambda p, r: p.read_bytes()), ("read_text", lambda p, r: p.read_text("utf-8")),
    ("read_text errors", lambda p, r: p.read_text("ascii", "replace")),
    ("read_text strict", lambda p, r: p.read_text("ascii")),
    ("iterdir", lambda p, r: p.iterdir()), ("expanduser", lambda p, r: p.expanduser()),
]
if PY312:
    QUERIES += [("exists nofollow", lambda p, r: p.exists(follow_symlinks=False)),
                ("walk", lambda p, r: p.walk()), ("walk up", lambda p, r: p.walk(top_down=False)),
                ("walk follow", lambda p, r: p.walk(follow_symlinks=True))]
if PY313:
    QUERIES += [("is_dir nofollow", lambda p, r: p.is_dir(follow_symlinks=False)),
                ("is_file nofollow", lambda p, r: p.is_file(follow_symlinks=False)),
                ("owner nofollow", lambda p, r: p.owner(follow_symlinks=False)),
                ("read_text newline", lambda p, r: p.read_text("utf-8", newline=""))]


@pytest.mark.parametrize("name, query", QUERIES, ids=[name for name, _ in QUERIES])
def test_queries_answer_as_pathlib(twins, name, query):
    std, ours = twins
    for target in TARGETS:
        theirs = outcome_std(lambda: query(pathlib.Path(std, target), std), std)
        mine = run(outcome_ours(lambda: query(velostrom.Path(ours, target), ours), ours))
        assert mine == theirs, target
    assert tree_of(std) == tree_of(ours)


def test_relative_paths_resolve_against_the_current_directory(twins, monkeypatch):
    std, ours = twins
    for root in (std, ours):
        monkeypatch.chdir(root)
        for target in ["", ".", "f.txt", "d/../f.txt", "ln_dir/sub", "nope"]:
            for call in (lambda p: p.absolute(), lambda p: p.resolve(), lambda p: p.iterdir(),
                         lambda p: p.exists()):
                theirs = outcome_std(lambda: call(pathlib.Path(target)), root)
                mine = run(outcome_ours(lambda: call(velostrom.Path(target)), root))
                assert mine == theirs, target
    assert run(velostrom.Path.cwd()) == pathlib.Path.cwd()
    assert type(run(velostrom.Path.cwd())) is velostrom.Path
    assert run(velostrom.Path.home()) == pathlib.Path.home()


CHANGES = [
    ("mkdir", lambda p, r: p.mkdir()), ("mkdir mode", lambda p, r: p.mkdir(0o700)),
    ("mkdir exist_ok", lambda p, r: p.mkdir(exist_ok=True)),
    ("mkdir parents", lambda p, r: (p / "a" / "b").mkdir(parents=True)),
    ("mkdir parents exist_ok", lambda p, r: (p / "a").mkdir(parents=True, exist_ok=True)),
    ("mkdir no parents", lambda p, r: (p / "a" / "b").mkdir()),
    ("rmdir", lambda p, r: p.rmdir()), ("unlink", lambda p, r: p.unlink()),
    ("unlink missing_ok", lambda p, r: p.unlink(missing_ok=True)),
    ("rename", lambda p, r: p.rename(type(p)(r, "renamed"))),
    ("rename str", lambda p, r: p.rename(os.path.join(r, "d", "renamed"))),
    ("rename onto dir", lambda p, r: p.rename(os.path.join(r, "empty"))),
    ("rename onto file", lambda p, r: p.rename(os.path.join(r, ".hidden"))),
    ("rename bytes", lambda p, r: p.rename(os.fsencode(os.path.join(r, "b")))),
    ("rename bad", lambda p, r: p.rename(3)), ("rename nul", lambda p, r: p.rename("a\0")),
    ("replace", lambda p, r: p.replace(os.path.join(r, ".hidden"))),
    ("replace dir", lambda p, r: p.replace(os.path.join(r, "empty"))),
    ("touch", lambda p, r: p.touch()), ("touch excl", lambda p, r: p.touch(exist_ok=False)),
    ("touch mode", lambda p, r: p.touch(0o640, exist_ok=False)),
    ("symlink_to", lambda p, r: p.symlink_to("f.txt")),
    ("symlink_to dir", lambda p, r: p.symlink_to(type(p)("d"), target_is_directory=True)),
    ("symlink_to bad", lambda p, r: p.symlink_to(None)),
    ("hardlink_to", lambda p, r: p.hardlink_to(os.path.join(r, "f.txt"))),
    ("hardlink_to missing", lambda p, r: p.hardlink_to(os.path.join(r, "nope"))),
    ("chmod", lambda p, r: p.chmod(0o600)), ("chmod nofollow", lambda p, r: p.chmod(0o600, follow_symlinks=False)),
    ("chmod bad", lambda p, r: p.chmod("x")), ("lchmod", lambda p, r: p.lchmod(0o600)),
    ("write_bytes", lambda p, r: p.write_bytes(b"new")),
    ("write_bytes view", lambda p, r: p.write_bytes(memoryview(b"abcd")[1:])),
    ("write_bytes str", lambda p, r: p.write_bytes("new")),
    ("write_text", lambda p, r: p.write_text("n\u00e9w\n", "utf-8")),
    ("write_text newline", lambda p, r: p.write_text("a\nb\n", "utf-8", newline="\r\n")),
    ("write_text encode error", lambda p, r: p.write_text("\u00e9", "ascii")),
    ("write_text bytes", lambda p, r: p.write_text(b"new")),
    ("open bad mode", lambda p, r: p.open("rw")), ("open wb", lambda p, r: _closed(p.open("wb"))),
    ("open x", lambda p, r: _closed(p.open("x", encoding="utf-8"))),
    ("open unbuffered text", lambda p, r: _closed(p.open("w", buffering=0))),
]


def _closed(opened):
    """Opens, reports the file's kind, name and mode, and closes it."""
    if asyncio.iscoroutine(opened):
        async def close_it():
            f = await opened
            await f.close()
            return (f.name, f.mode)
        return close_it()
    with opened as f:
        return (f.name, f.mode)


@pytest.mark.parametrize("name, change", CHANGES, ids=[name for name, _ in CHANGES])
def test_changes_act_as_pathlib(tmp_path, name, change):
    for target in TARGETS:
        std, ours = str(tmp_path / "std"), str(tmp_path / "ours")
        for root in (std, ours):
            os.mkdir(root)
            make_tree(root)
        theirs = outcome_std(lambda: change(pathlib.Path(std, target), std), std)
        mine = run(outcome_ours(lambda: change(velostrom.Path(ours, target), ours), ours))
        assert mine == theirs, target
        assert tree_of(ours) == tree_of(std), target
        for root in (std, ours):
            for dirpath, dirnames, filenames in os.walk(root, topdown=False):
                for n in filenames + dirnames:
                    p = os.path.join(dirpath, n)
                    (os.rmdir if os.path.isdir(p) and not os.path.islink(p) else os.unlink)(p)
            os.rmdir(root)


@pytest.mark.parametrize("seed", range(4))
def test_random_changes_leave_the_same_trees(tmp_path, seed):
    rng = random.Random(seed)
    std, ours = str(tmp_path / "std"), str(tmp_path / "ours")
    for root in (std, ours):
        os.mkdir(root)
    names = ["a", "b", "a/b", "a/c", "b/a", "a/b/c", "l"]
    ops = [
        lambda p, r: p.mkdir(), lambda p, r: p.mkdir(parents=True, exist_ok=True),
        lambda p, r: p.rmdir(), lambda p, r: p.unlink(missing_ok=rng.random() < 0.5),
        lambda p, r: p.touch(exist_ok=rng.random() < 0.5), lambda p, r: p.write_bytes(b"x" * rng.randrange(5)),
        lambda p, r: p.read_bytes(), lambda p, r: p.exists(), lambda p, r: p.is_dir(), lambda p, r: p.iterdir(),
        lambda p, r: p.rename(os.path.join(r, rng.choice(names))),
        lambda p, r: p.replace(os.path.join(r, rng.choice(names))),
        lambda p, r: p.symlink_to(rng.choice(names)), lambda p, r: p.hardlink_to(os.path.join(r, rng.choice(names))),
        lambda p, r: p.stat(), lambda p, r: p.is_symlink(), lambda p, r: p.resolve(),
    ]
    for step in range(150):
        op, target, state = rng.choice(ops), rng.choice(names), rng.getstate()
        theirs = outcome_std(lambda: op(pathlib.Path(std, target), std), std)
        rng.setstate(state)  # the same choices inside the operation, on our side
        mine = run(outcome_ours(lambda: op(velostrom.Path(ours, target), ours), ours))
        assert mine == theirs, (step, target)
    assert tree_of(ours) == tree_of(std)


# ---- glob and rglob -------------------------------------------------------------------------

GLOBS = ["*", "**", "**/*", "*/", "**/", ".*", "d/*", "d/**/*.py", "*.txt", "**/x.py", "[fd]*",
         "ln_dir/*", "ln_dir/**", "d/sub/..", "*/sub", "nope/*", "f.txt", "f.txt/", "d/.h*", "**/.*/*",
         # the parts the versions treat differently: "..", "**" last or before a slash, a
         # literal after "**", several "**", ".", a trailing "/" after a wildcard
         "*/..", "**/..", "d/../*", "**/*/", "d/**", "**/sub/**", "**/**/*.py", "./d/*", "d/./sub",
         "ln_dir/**/*.py", "*/*/*", "d/sub/ln_up", "**/ln_*", "[!.]*/", "loop/*", "broken"]
RGLOBS = ["*", "*.py", ".*", "sub", "*/", "sub/*", "nope", "**", "..", "x.py", "*/*"]
GLOB_ERRORS = ["", "/abs"]


def _glob_sets(std, ours, call):
    theirs = outcome_std(lambda: call(pathlib.Path(std)), std)
    mine = run(outcome_ours(lambda: call(velostrom.Path(ours)), ours))
    if theirs[0] == "ok":
        theirs, mine = (theirs[0], sorted(theirs[1])), (mine[0], sorted(mine[1]))
    return mine, theirs


@pytest.mark.parametrize("pattern", GLOBS + GLOB_ERRORS)
def test_glob_finds_what_pathlib_finds(twins, pattern):
    std, ours = twins
    variants = [lambda p: p.glob(pattern)]
    if PY312:
        variants.append(lambda p: p.glob(pattern.upper(), case_sensitive=False))
    if PY313:
        variants.append(lambda p: p.glob(pattern, recurse_symlinks=True))
    for call in variants:
        mine, theirs = _glob_sets(std, ours, call)
        assert mine == theirs


@pytest.mark.parametrize("pattern", RGLOBS + GLOB_ERRORS)
def test_rglob_finds_what_pathlib_finds(twins, pattern):
    std, ours = twins
    variants = [lambda p: p.rglob(pattern)]
    if PY313:
        variants.append(lambda p: p.rglob(pattern, recurse_symlinks=True))
    for call in variants:
        mine, theirs = _glob_sets(std, ours, call)
        assert mine == theirs


# Links for resolve(): chains, relative and absolute targets, loops of one and two, a loop
# reached through a directory, a file in the middle, "..".
RESOLVE_LINKS = [("chain1", "chain2"), ("chain2", "d/sub"), ("abs", "ROOT/d"), ("up", "d/.."),
                 ("a_to_b", "b_to_a"), ("b_to_a", "a_to_b"), ("via", "d/sub/../../loop"),
                 ("d/sub/back", "../.."), ("file_mid", "f.txt/x"), ("dotdot", "..")]
RESOLVE_TARGETS = ["chain1", "chain1/x.py", "chain1/../f.txt", "abs/sub/x.py", "up/d", "a_to_b",
                   "a_to_b/x", "via", "d/sub/back/d/sub/back/f.txt", "file_mid", "f.txt/x",
                   "nope/../f.txt", "d/sub/back/nope/x", "dotdot", "dotdot/nope", "ln_file/..", "./d//sub/",
                   "loop/x", "broken/x"]


@pytest.mark.parametrize("strict", [False, True])
def test_resolve_walks_links_as_realpath(twins, monkeypatch, strict):
    std, ours = twins
    for root in (std, ours):
        for name, target in RESOLVE_LINKS:
            os.symlink(target.replace("ROOT", root), os.path.join(root, name))
    for target in RESOLVE_TARGETS:
        for relative in (False, True):
            def call(p, r, target=target):
                return (type(p)(target) if relative else p / target).resolve(strict=strict)
            monkeypatch.chdir(std)
            theirs = outcome_std(lambda: call(pathlib.Path(std), std), std)
            monkeypatch.chdir(ours)
            mine = run(outcome_ours(lambda: call(velostrom.Path(ours), ours), ours))
            assert mine == theirs, (target, relative)


GLOB_BASES = ["nope", "f.txt", "ln_dir", "d/sub", "loop", "broken", "ro"]


@pytest.mark.parametrize("base", GLOB_BASES)
def test_glob_from_a_base_that_is_missing_a_file_or_a_link(twins, base):
    std, ours = twins
    for pattern in ["*", "**", "**/*", "*/", "..", "x.py"]:
        calls = [lambda p: p.glob(pattern), lambda p: p.rglob(pattern)]
        if PY313:
            calls.append(lambda p: p.glob(pattern, recurse_symlinks=True))
        for call in calls:
            mine, theirs = _glob_sets(std, ours, lambda p: call(p / base))
            assert mine == theirs, (base, pattern)


@pytest.mark.parametrize("pattern", ["*", "**/*.py", "d/*", "*/", "**", "../*"])
def test_glob_from_the_current_directory(twins, monkeypatch, pattern):
    # A relative base: pathlib leaves no "./" in front of what it finds.
    std, ours = twins
    for base in ["", "."]:
        monkeypatch.chdir(std)
        theirs = sorted(str(p) for p in pathlib.Path(base).glob(pattern))
        monkeypatch.chdir(ours)

        async def main():
            return sorted([str(p) async for p in velostrom.Path(base).glob(pattern)])
        assert run(main()) == theirs, (base, pattern)  # "../*": the same two trees


@pytest.mark.skipif(not PY312, reason="case_sensitive is 3.12's")
@pytest.mark.parametrize("pattern", ["D/*.PY", "**/X.py", "[F]*", "*.TXT", "d/SUB/x.py"])
def test_glob_case_sensitivity_as_pathlib(twins, pattern):
    std, ours = twins
    for case_sensitive in (None, True, False):
        for method in ("glob", "rglob"):
            mine, theirs = _glob_sets(
                std, ours, lambda p: getattr(p, method)(pattern, case_sensitive=case_sensitive))
            assert mine == theirs, (case_sensitive, method)


def test_glob_through_a_directory_loop(twins):
    # d/sub/up points back at the tree: "**" never follows it (nor recurse_symlinks=False);
    # wildcards do, as deep as the pattern goes.
    std, ours = twins
    for root in (std, ours):
        os.symlink("../..", os.path.join(root, "d", "sub", "up"))
    patterns = ["**/*.py", "**/up/*", "d/sub/up/d/sub/up/*", "*/*/*/*/*", "**/up", "**/"]
    for pattern in patterns:
        for method in ("glob", "rglob"):
            mine, theirs = _glob_sets(std, ours, lambda p: getattr(p, method)(pattern))
            assert mine == theirs, (pattern, method)


@pytest.mark.skipif(not PY313, reason="pattern objects and recurse_symlinks are 3.13's")
def test_glob_takes_a_pure_path_pattern_and_follows_links_when_asked(twins):
    std, ours = twins
    for pattern in [pathlib.PurePosixPath("d/*"), velostrom.Path("**/*.py"), "ln_dir/**/*.py"]:
        for recurse in (False, True):
            mine, theirs = _glob_sets(std, ours, lambda p: p.glob(pattern, recurse_symlinks=recurse))
            assert mine == theirs, (pattern, recurse)


def test_glob_of_many_entries_comes_in_batches(tmp_path):
    for i in range(700):
        (tmp_path / f"{i:04}.dat").touch()

    async def main():
        return [p async for p in velostrom.Path(tmp_path).glob("*.dat")]
    found = run(main())
    assert sorted(found) == sorted(pathlib.Path(tmp_path).glob("*.dat"))
    assert len(found) == 700 and all(type(p) is velostrom.Path for p in found)


# ---- files ----------------------------------------------------------------------------------

def test_open_gives_velostrom_files_with_async_with(tmp_path):
    path = velostrom.Path(tmp_path, "f.txt")

    async def main():
        async with await path.open("w", encoding="utf-8") as f:
            assert isinstance(f, velostrom.TextFile)
            await f.write("line\n")
        async with await path.open("rb") as f:
            assert isinstance(f, velostrom.File)
            assert (f.name, f.mode) == (str(path), "rb")
            data = await f.read()
        assert f.closed
        return data
    assert run(main()) == b"line\n"


def test_a_failed_open_leaves_no_descriptor(tmp_path):
    before = set(os.listdir("/proc/self/fd"))

    async def main():
        for mode, kwargs in [("rb", {}), ("r", {"encoding": "utf-8"}), ("w", {"buffering": 0})]:
            try:
                await velostrom.Path(tmp_path).open(mode, **kwargs)
            except (IsADirectoryError, ValueError):
                pass
            else:
                pytest.fail(mode)
    run(main())
    leaked = [fd for fd in set(os.listdir("/proc/self/fd")) - before if fd_is_open(int(fd))]
    assert leaked == []


def test_threads_with_their_own_loops_share_paths(tmp_path):
    import threading
    if FREE_THREADED:
        assert not sys._is_gil_enabled()
    errors = []

    def worker(n):
        async def main():
            base = velostrom.Path(tmp_path, f"t{n}")
            await (base / "a" / "b").mkdir(parents=True)
            for i in range(20):
                await (base / "a" / f"{i}.txt").write_text(f"{n}:{i}", "utf-8")
            await (base / "up").symlink_to("a/b/..")
            found = sorted([p.name async for p in base.rglob("*.txt")])
            texts = {await p.read_text("utf-8") async for p in base.glob("a/*.txt")}
            resolved = await (base / "up" / "0.txt").resolve(strict=True)
            async with vaiofiles.open(base / "a" / "b" / "new", "x", encoding="utf-8") as f:
                await f.write(str(n))
            return found, texts, resolved
        try:
            found, texts, resolved = run(main(), timeout=30)
            assert found == sorted(f"{i}.txt" for i in range(20))
            assert texts == {f"{n}:{i}" for i in range(20)}
            assert resolved == pathlib.Path(tmp_path, f"t{n}", "a", "0.txt").resolve()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for n in range(8):
        assert sorted(os.listdir(tmp_path / f"t{n}" / "a")) == sorted([f"{i}.txt" for i in range(20)] + ["b"])
        assert (tmp_path / f"t{n}" / "a" / "b" / "new").read_text("utf-8") == str(n)


def test_anyio_path_names_are_here_and_as_asynchronous():
    anyio = pytest.importorskip("anyio")
    import inspect
    # anyio's own: its thread limiter. The rest is pathlib's surface, awaited where anyio's is.
    skipped = {"limiter"}
    for name in dir(anyio.Path):
        if name.startswith("_") or name in skipped:
            continue
        assert hasattr(velostrom.Path, name), name
        theirs, ours = inspect.getattr_static(anyio.Path, name), inspect.getattr_static(velostrom.Path, name)
        unwrap = lambda f: f.__func__ if isinstance(f, (classmethod, staticmethod)) else f
        theirs, ours = unwrap(theirs), unwrap(ours)
        if callable(theirs):
            kind = lambda f: ("coroutine" if inspect.iscoroutinefunction(f) else
                              "async generator" if inspect.isasyncgenfunction(f) else "plain")
            # An async iterator is one either way: made by an async generator or returned.
            assert kind(ours) == kind(theirs) or {kind(ours), kind(theirs)} <= {"plain", "async generator"}, name
        else:
            assert not callable(ours), name


@pytest.mark.parametrize("target, kind", [("f.txt", "is_file"), ("/dev/null", "is_char_device"),
                                          ("fifo", "is_fifo"), ("nope", "is_socket"),
                                          ("/dev/loop-control", "is_block_device")])
def test_file_kinds_answer_as_pathlib(tmp_path, target, kind):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "f.txt").touch()
    for name in ("is_file", "is_char_device", "is_fifo", "is_socket", "is_block_device"):
        assert run(getattr(velostrom.Path(tmp_path, target), name)()) == \
            getattr(pathlib.Path(tmp_path, target), name)(), name
    if PY312:
        assert run(velostrom.Path(tmp_path, target).is_junction()) is False


def test_glob_lists_and_stats_through_velostroms_calls(twins, monkeypatch):
    from velostrom import _fsnative
    std, ours = twins
    asked = []
    for name in ("scandir", "stat", "stat_mode"):
        original = getattr(_fsnative, name)

        def counted(*args, _original=original, _name=name):
            asked.append((_name, threading.get_ident()))
            return _original(*args)
        monkeypatch.setattr(_fsnative, name, counted)

    async def main():
        return threading.get_ident(), sorted([p async for p in velostrom.Path(ours).glob("d/*/x.py")])
    loop_thread, found = run(main())
    assert found == [velostrom.Path(ours, "d/sub/x.py")]
    assert {name for name, _ in asked} <= {"scandir", "stat", "stat_mode"}
    assert "scandir" in {name for name, _ in asked}
    assert {thread for _, thread in asked} == {loop_thread}  # asked on the loop


def test_an_abandoned_or_cancelled_glob_lets_go(tmp_path):
    for i in range(40):
        (tmp_path / f"d{i}").mkdir()
        for j in range(20):
            (tmp_path / f"d{i}" / f"{j}").touch()

    async def first_only():
        found = velostrom.Path(tmp_path).rglob("*")
        try:
            return await found.__anext__()
        finally:
            await found.aclose()

    async def cancelled():
        async def consume():
            return [p async for p in velostrom.Path(tmp_path).rglob("*")]
        task = asyncio.get_running_loop().create_task(consume())
        await asyncio.sleep(0)  # started: its first batch is on its way
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    assert run(first_only()) is not None
    run(cancelled())
    # The drivers are free again: a whole rglob still comes through.
    async def whole():
        return len([p async for p in velostrom.Path(tmp_path).rglob("*")])
    assert run(whole()) == 40 + 40 * 20
