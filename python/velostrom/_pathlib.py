"""velostrom.Path: an asynchronous pathlib.Path with anyio.Path's method names.

Path subclasses pathlib.PurePosixPath, so every pure operation (name, parent, /, with_suffix,
relative_to, match, ...) is pathlib's own, synchronous, with pathlib's results, messages and
errors, and returns a velostrom.Path; equality, hashing and ordering are pathlib's (a Path
equals the pathlib path of the same string). What touches the file system is a coroutine
method (iterdir, glob, rglob and walk are async iterators, used without await).

Single system calls go through velostrom._fsnative with the path as str; an argument that the
os function would refuse (not a path, an embedded NUL) is handed to that os function on the
calling thread, which raises its own TypeError or ValueError while converting it, before any
system call.

glob() and rglob() are pathlib's own glob (the running version's argument checks, parsing,
translation of patterns and normalisation of results) over an awaited walk of this module's
(several directories listed at once); resolve() is the running version's realpath, awaited.
Opens (open(), touch(), and the shared _open_awaited of velostrom.aiofiles.open) make their
open(2) on the workers. The loop's executor is left only the pwd/grp look-ups (expanduser
without HOME or with ~user, owner(), group()), which may ask the network through NSS and have
no asynchronous form.

Everything here may be used from any thread that runs a loop; a Path holds no state but its
string.
"""

from __future__ import annotations

import asyncio
import io
import os
import pathlib
import posixpath
import sys
from contextlib import aclosing
from errno import EBADF, ELOOP, ENOENT, ENOTDIR
from stat import S_ISBLK, S_ISCHR, S_ISDIR, S_ISFIFO, S_ISLNK, S_ISREG, S_ISSOCK
from typing import (TYPE_CHECKING, Any, AsyncGenerator, AsyncIterator, Awaitable, Callable,
                    Iterator, List, Optional, Tuple, TypeVar, Union, cast, overload)

from . import _fsnative
from .os.path import _joinrealpath
from ._file import File
from ._open import open as _velostrom_open
from ._text import TextFile

if TYPE_CHECKING:
    from _typeshed import OpenBinaryMode, OpenTextMode

__all__ = ["Path"]

_T = TypeVar("_T")

# What pathlib's predicates (exists, is_dir, ...) take to mean "no such path" rather than an
# error to raise (pathlib's _ignore_error).
_IGNORED_ERRNOS = (ENOENT, ENOTDIR, EBADF, ELOOP)


def _acceptable(value: Any) -> bool:
    """Whether the os functions' path converter takes ``value`` without raising."""
    if not isinstance(value, (str, bytes)):
        if not isinstance(value, os.PathLike):
            return False
        try:
            value = os.fspath(value)
        except Exception:  # noqa: BLE001 - the converter raises it; it is asked to
            return False
        if not isinstance(value, (str, bytes)):
            return False
    if isinstance(value, bytes):
        return b"\0" not in value
    return "\0" not in value


def _converted(function: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
    """Raises what ``function`` raises converting ``args`` (at least one it refuses): the os
    function's own TypeError or ValueError, message included, before it calls the kernel."""
    function(*args, **kwargs)
    raise AssertionError(f"{function.__name__} took arguments judged unacceptable")  # pragma: no cover


def _fspath(value: Any) -> Any:
    return value if isinstance(value, (str, bytes)) else os.fspath(value)


def _off_loop(function: Callable[..., _T], *args: Any) -> "asyncio.Future[_T]":
    return asyncio.get_running_loop().run_in_executor(None, function, *args)


class Path(pathlib.PurePosixPath):
    """An asynchronous pathlib.Path (POSIX paths): pure operations and properties are
    pathlib's, synchronous; I/O methods are coroutines; iterdir(), glob(), rglob() and walk()
    are async iterators. Every method that gives a path gives a velostrom.Path.

        p = velostrom.Path("data") / "report.txt"
        if await p.exists():
            text = await p.read_text(encoding="utf-8")
        async for child in p.parent.glob("*.csv"):
            ...
    """

    __slots__ = ()

    # ---- helpers -------------------------------------------------------------------------

    def _os_path(self, function: Callable[..., Any], **kwargs: Any) -> str:
        """The path as the os functions take it; for one they refuse, ``function``'s error."""
        path = str(self)
        if "\0" in path:
            _converted(function, path, **kwargs)
        return path

    def _made(self, path: Any) -> "Path":
        return type(self)(path)

    async def _mode_test(self, test: Callable[[int], bool], follow_symlinks: bool) -> bool:
        """pathlib's is_dir()/is_file()/...: False where the path is missing or its string
        has an embedded NUL, the error otherwise."""
        path = str(self)
        if "\0" in path:
            return False
        mode = await _fsnative.stat_mode(path, None, follow_symlinks)
        if mode >= 0:
            return test(mode)
        if -mode in _IGNORED_ERRNOS:
            return False
        # An error pathlib raises: asked once more, for the exception itself.
        return test((await _fsnative.stat(path, None, follow_symlinks)).st_mode)

    if sys.version_info < (3, 12):
        def with_segments(self, *pathsegments: Any) -> "Path":
            """A new path of this type from ``pathsegments`` (pathlib has it from 3.12,
            anyio's Path on every version)."""
            return type(self)(*pathsegments)

    # ---- the paths pathlib makes without asking the system ---------------------------------

    @classmethod
    async def cwd(cls) -> "Path":
        """The current working directory (os.getcwd())."""
        return cls(cast(str, _fsnative.getcwd(False)))

    @classmethod
    async def home(cls) -> "Path":
        """The user's home directory (os.path.expanduser("~"))."""
        return await cls("~").expanduser()

    async def absolute(self) -> "Path":
        """This path made absolute by the current directory, neither normalised nor resolved."""
        if self.is_absolute():
            return self
        cwd = cast(str, _fsnative.getcwd(False))
        if not self.parts:  # ".", "": the current directory itself, as pathlib gives it
            return self._made(cwd)
        return self._made(cwd) / self

    async def expanduser(self) -> "Path":
        """pathlib's expanduser(): ``~`` and ``~user`` expanded (RuntimeError where the home
        directory cannot be found)."""
        parts = self.parts
        if not parts or parts[0][:1] != "~":
            return self
        if parts[0] == "~" and "HOME" in os.environ:
            # os.path.expanduser reads only the environment for "~" when HOME is set.
            return self._made(pathlib.PosixPath(self).expanduser())
        # A pwd look-up (getpwuid, getpwnam) may ask the network through NSS and has no
        # asynchronous form: the one call of this module left to the loop's executor, with
        # owner() and group()'s name look-ups.
        expanded = await _off_loop(pathlib.PosixPath(self).expanduser)
        return self._made(expanded)

    async def resolve(self, strict: bool = False) -> "Path":
        """The absolute path with every symbolic link resolved and ``..`` taken away, as
        pathlib's resolve(): the running interpreter's os.path.realpath, each lstat and
        readlink awaited."""
        if sys.version_info >= (3, 13):
            return self._made(await _realpath(str(self), strict))

        def check_eloop(error: OSError) -> None:
            if error.errno == ELOOP:
                raise RuntimeError("Symlink loop from %r" % error.filename)

        try:
            resolved = await _realpath(str(self), strict)
        except OSError as error:
            check_eloop(error)
            raise
        path = self._made(resolved)
        if not strict:
            # realpath() leaves a loop as it is when not strict: the stat tells.
            try:
                await path.stat()
            except OSError as error:
                check_eloop(error)
        return path

    async def readlink(self) -> "Path":
        """The path the symbolic link points to."""
        target = await _fsnative.readlink(self._os_path(os.readlink), None)
        return self._made(target)  # a str, for the str path asked

    # ---- stat and the predicates -----------------------------------------------------------

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """os.stat() of this path."""
        return await _fsnative.stat(self._os_path(os.stat), None, follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """os.lstat() of this path."""
        return await self.stat(follow_symlinks=False)

    if sys.version_info >= (3, 12):
        async def exists(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the path exists (with follow_symlinks=False, whether a symbolic link
            at it does)."""
            return await self._mode_test(lambda mode: True, follow_symlinks)
    else:
        async def exists(self) -> bool:
            """Whether the path exists."""
            return await self._mode_test(lambda mode: True, True)

    if sys.version_info >= (3, 13):
        async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the path is a directory."""
            return await self._mode_test(S_ISDIR, follow_symlinks)

        async def is_file(self, *, follow_symlinks: bool = True) -> bool:
            """Whether the path is a regular file."""
            return await self._mode_test(S_ISREG, follow_symlinks)
    else:
        async def is_dir(self) -> bool:
            """Whether the path is a directory."""
            return await self._mode_test(S_ISDIR, True)

        async def is_file(self) -> bool:
            """Whether the path is a regular file."""
            return await self._mode_test(S_ISREG, True)

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        return await self._mode_test(S_ISLNK, False)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device."""
        return await self._mode_test(S_ISBLK, True)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device."""
        return await self._mode_test(S_ISCHR, True)

    async def is_fifo(self) -> bool:
        """Whether the path is a FIFO."""
        return await self._mode_test(S_ISFIFO, True)

    async def is_socket(self) -> bool:
        """Whether the path is a socket."""
        return await self._mode_test(S_ISSOCK, True)

    if sys.version_info >= (3, 12):
        async def is_junction(self) -> bool:
            """Whether the path is a junction: never, on Linux."""
            return False

    if sys.version_info >= (3, 13):
        @classmethod
        def from_uri(cls, uri: str) -> "Path":
            """The path of a ``file:`` URI, as pathlib's from_uri() reads it."""
            return cls(pathlib.Path.from_uri(uri))

    async def is_mount(self) -> bool:
        """Whether the path is a mount point."""
        if sys.version_info >= (3, 12):
            # os.path.ismount(): lstat of the path and of path/..; any error means False.
            path = str(self)
            if "\0" in path:
                return False
            try:
                st = await _fsnative.stat(path, None, False)
                if S_ISLNK(st.st_mode):
                    return False
                parent_st = await _fsnative.stat(posixpath.join(path, ".."), None, False)
            except OSError:
                return False
            return st.st_dev != parent_st.st_dev or st.st_ino == parent_st.st_ino
        # 3.11's own walk: exists, a directory, then the parent path's device and inode.
        if not await self.exists() or not await self.is_dir():
            return False
        try:
            parent_st = await self.parent.stat()
        except OSError:
            return False
        st = await self.stat()
        return st.st_dev != parent_st.st_dev or st.st_ino == parent_st.st_ino

    async def samefile(self, other_path: Any) -> bool:
        """Whether ``other_path`` (a path or a string) is the same file as this path."""
        st = await self.stat()
        if isinstance(other_path, Path):
            other_st = await other_path.stat()
        elif isinstance(other_path, os.PathLike) or not hasattr(other_path, "stat"):
            # A pathlib path too: the same stat, asked off the loop.
            other_st = await self._made(other_path).stat()
        else:  # anything else with a stat(), as pathlib calls it
            other_st = other_path.stat()
            if asyncio.iscoroutine(other_st):
                other_st = await other_st
        return st.st_ino == other_st.st_ino and st.st_dev == other_st.st_dev

    # ---- owner and group -----------------------------------------------------------------

    if sys.version_info >= (3, 13):
        async def owner(self, *, follow_symlinks: bool = True) -> str:
            """The login name of the file's owner."""
            uid = (await self.stat(follow_symlinks=follow_symlinks)).st_uid
            return await _off_loop(_user_name, uid)

        async def group(self, *, follow_symlinks: bool = True) -> str:
            """The name of the file's group."""
            gid = (await self.stat(follow_symlinks=follow_symlinks)).st_gid
            return await _off_loop(_group_name, gid)
    else:
        async def owner(self) -> str:
            """The login name of the file's owner."""
            return await _off_loop(_user_name, (await self.stat()).st_uid)

        async def group(self) -> str:
            """The name of the file's group."""
            return await _off_loop(_group_name, (await self.stat()).st_gid)

    # ---- changes ---------------------------------------------------------------------------

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        """Changes the permission bits, as os.chmod()."""
        await _fsnative.chmod(self._os_path(os.chmod, mode=mode), mode, None, follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        """chmod() of the symbolic link itself, not of what it points to (where the system
        cannot, the error pathlib's lchmod() raises)."""
        await self.chmod(mode, follow_symlinks=False)

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        """Creates the directory (its missing parents too with parents=True; an existing
        directory is fine with exist_ok=True)."""
        try:
            await _fsnative.mkdir(self._os_path(os.mkdir, mode=mode), mode, None)
        except FileNotFoundError:
            if not parents or self.parent == self:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # Not EEXIST alone: the system may report EACCES or EROFS before it.
            if not exist_ok or not await self.is_dir():
                raise

    async def rmdir(self) -> None:
        """Removes the (empty) directory."""
        await _fsnative.rmdir(self._os_path(os.rmdir), None)

    async def unlink(self, missing_ok: bool = False) -> None:
        """Removes the file or link (a missing one is fine with missing_ok=True)."""
        try:
            await _fsnative.unlink(self._os_path(os.unlink), None)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def _rename(self, target: Any, function: Callable[..., Any]) -> "Path":
        if not _acceptable(target) or "\0" in str(self):
            _converted(function, str(self), target)
        await _fsnative.rename(str(self), _fspath(target), None, None)
        return self._made(target)

    async def rename(self, target: Any) -> "Path":
        """Renames this path to ``target`` (relative to the current directory, not to this
        path's); returns the new path."""
        return await self._rename(target, os.rename)

    async def replace(self, target: Any) -> "Path":
        """As rename(), replacing what ``target`` names."""
        return await self._rename(target, os.replace)

    async def symlink_to(self, target: Any, target_is_directory: bool = False) -> None:
        """Makes this path a symbolic link to ``target``."""
        if not _acceptable(target) or "\0" in str(self):
            _converted(os.symlink, target, str(self), target_is_directory)
        await _fsnative.symlink(_fspath(target), str(self), None)

    async def hardlink_to(self, target: Any) -> None:
        """Makes this path a hard link to the file ``target`` names."""
        if not _acceptable(target) or "\0" in str(self):
            _converted(os.link, target, str(self))
        await _fsnative.link(_fspath(target), str(self), None, None, True)

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """Creates the file if it does not exist; otherwise, with exist_ok, sets its times to
        now (FileExistsError without)."""
        # pathlib's first call refuses a path with an embedded NUL in its own words.
        path = self._os_path(os.utime) if exist_ok else self._os_path(os.open, flags=0, mode=mode)
        if exist_ok:
            try:
                await _fsnative.utime(path, None, None, True)
            except OSError:
                pass
            else:
                return
        flags = os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC
        if not exist_ok:
            flags |= os.O_EXCL
        await _fsnative.close_fd(await _open_fd(path, flags, mode))

    # ---- listings --------------------------------------------------------------------------

    async def iterdir(self) -> AsyncIterator["Path"]:
        """The directory's entries (not "." and ".."), in os.listdir()'s order, listed at the
        first step."""
        # 3.13's pathlib lists with scandir, earlier ones with listdir: the same order, and
        # each refuses a NUL in its own name.
        path = self._os_path(os.scandir if sys.version_info >= (3, 13) else os.listdir)
        for name in await _fsnative.listdir(path):
            yield self / name

    if sys.version_info >= (3, 13):
        def glob(self, pattern: Any, *, case_sensitive: Optional[bool] = None,
                 recurse_symlinks: bool = False) -> AsyncIterator["Path"]:
            """The paths under this one that match ``pattern``, as pathlib's glob() gives
            them (its errors at the call, as pathlib raises them)."""
            return self._globbed(pathlib.PosixPath.glob, pattern, case_sensitive,
                                 recurse_symlinks)

        def rglob(self, pattern: Any, *, case_sensitive: Optional[bool] = None,
                  recurse_symlinks: bool = False) -> AsyncIterator["Path"]:
            """glob() with ``**/`` before ``pattern``."""
            return self._globbed(pathlib.PosixPath.rglob, pattern, case_sensitive,
                                 recurse_symlinks)

        def _globbed(self, method: Callable[..., Iterator[Any]], pattern: Any,
                     case_sensitive: Optional[bool],
                     recurse_symlinks: bool) -> AsyncIterator["Path"]:
            if not isinstance(pattern, pathlib.PurePath):
                pattern = self.with_segments(pattern)  # so that its errors name velostrom.Path
            plan = _GlobPlan(str(self))
            paths = method(plan, pattern, case_sensitive=case_sensitive,
                           recurse_symlinks=recurse_symlinks)
            return _drain(self._made, plan.feed, paths)
    else:
        def glob(self, pattern: str) -> AsyncIterator["Path"]:
            """The paths under this one that match ``pattern``, as pathlib's glob() gives
            them."""
            return _glob_311(self, pattern, False)

        def rglob(self, pattern: str) -> AsyncIterator["Path"]:
            """glob() with ``**/`` before ``pattern``."""
            return _glob_311(self, pattern, True)

    if sys.version_info >= (3, 12):
        async def walk(self, top_down: bool = True,
                       on_error: Optional[Callable[[OSError], object]] = None,
                       follow_symlinks: bool = False
                       ) -> AsyncIterator[Tuple["Path", List[str], List[str]]]:
            """The tree under this directory, as pathlib's walk(): (dirpath, dirnames,
            filenames) for each directory; with top_down, pruning dirnames in place keeps
            walk out of those directories. A symbolic link is listed with the files unless
            follow_symlinks."""
            pending: List[Any] = [self]
            while pending:
                item = pending.pop()
                if isinstance(item, tuple):
                    yield item
                    continue
                path: Path = item
                try:
                    entries = await _fsnative.scandir(str(path))
                except OSError as error:
                    if on_error is not None:
                        on_error(error)
                    continue
                dirnames: List[str] = []
                filenames: List[str] = []
                for entry in entries:
                    try:
                        is_dir = entry.is_dir(follow_symlinks=follow_symlinks)
                    except OSError:
                        is_dir = False
                    (dirnames if is_dir else filenames).append(entry.name)
                if top_down:
                    yield path, dirnames, filenames
                else:
                    pending.append((path, dirnames, filenames))
                pending += [path / name for name in reversed(dirnames)]

    # ---- content ---------------------------------------------------------------------------

    @overload
    async def open(self, mode: OpenTextMode = "r", buffering: int = -1,
                   encoding: Optional[str] = None, errors: Optional[str] = None,
                   newline: Optional[str] = None) -> TextFile: ...
    @overload
    async def open(self, mode: OpenBinaryMode, buffering: int = -1, encoding: None = None,
                   errors: None = None, newline: None = None) -> File: ...
    @overload
    async def open(self, mode: str, buffering: int = -1, encoding: Optional[str] = None,
                   errors: Optional[str] = None,
                   newline: Optional[str] = None) -> Union[TextFile, File]: ...
    async def open(self, mode: Any = "r", buffering: int = -1, encoding: Optional[str] = None,
                   errors: Optional[str] = None, newline: Optional[str] = None) -> Any:
        """Opens the file as velostrom.open() does (a velostrom.File in binary modes, a
        velostrom.TextFile in text modes), the open itself done off the loop; the file
        works with ``async with``."""
        if "b" not in mode:
            encoding = io.text_encoding(encoding)
        return await _open_awaited(self, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        """The whole content of the file."""
        async with await self.open(mode="rb") as f:
            data: bytes = await f.read()
            return data

    if sys.version_info >= (3, 13):
        async def read_text(self, encoding: Optional[str] = None, errors: Optional[str] = None,
                            newline: Optional[str] = None) -> str:
            """The whole content of the file, decoded."""
            encoding = io.text_encoding(encoding)
            async with await self.open("r", -1, encoding, errors, newline) as f:
                text: str = await f.read()
                return text
    else:
        async def read_text(self, encoding: Optional[str] = None,
                            errors: Optional[str] = None) -> str:
            """The whole content of the file, decoded."""
            encoding = io.text_encoding(encoding)
            async with await self.open("r", -1, encoding, errors) as f:
                text: str = await f.read()
                return text

    async def write_bytes(self, data: Any) -> int:
        """Replaces the file's content with ``data`` (any bytes-like object); returns the
        number of bytes written."""
        view = memoryview(data)  # before the file is truncated: a TypeError leaves it alone
        async with await self.open(mode="wb") as f:
            n: int = await f.write(view)
            return n

    async def write_text(self, data: str, encoding: Optional[str] = None,
                         errors: Optional[str] = None, newline: Optional[str] = None) -> int:
        """Replaces the file's content with ``data`` encoded; returns the number of
        characters written."""
        if not isinstance(data, str):
            raise TypeError("data must be str, not %s" % data.__class__.__name__)
        encoding = io.text_encoding(encoding)
        async with await self.open("w", -1, encoding, errors, newline) as f:
            n: int = await f.write(data)
            return n


# ---- glob ------------------------------------------------------------------------------------
#
# glob() and rglob() are the running interpreter's pathlib glob with each listing and stat
# awaited on velostrom's calls: pathlib's own argument checks, pattern parsing, translation
# to regular expressions and result normalisation are used as they are; what is written here
# is the walk, awaited, with each version's rules (which parts of a pattern list a directory,
# which stat, which symbolic links are followed, which errors end a branch). A recursive
# part lists up to _GLOB_IN_FLIGHT directories at once.

_GLOB_IN_FLIGHT = 16


async def _listing(path: str) -> List[Any]:
    """os.scandir(path)'s entries, listed on the workers (os.scandir's ValueError for a NUL)."""
    if "\0" in path:
        _converted(os.scandir, path)
    return await _fsnative.scandir(path)


async def _entry_is_dir(entry: Any, follow_symlinks: bool = True) -> bool:
    """entry.is_dir(follow_symlinks=...) with its answers and errors; the stat a symbolic link
    needs is awaited rather than made on the loop thread."""
    if not follow_symlinks or not entry.is_symlink():
        return bool(entry.is_dir(follow_symlinks=False))
    mode = await _fsnative.stat_mode(entry.path, None, True)
    if mode >= 0:
        return S_ISDIR(mode)
    if -mode == ENOENT:
        return False
    await _fsnative.stat(entry.path, None, True)  # the error itself
    return False  # pragma: no cover - the stat above raised


if sys.version_info >= (3, 13):
    import glob as _glob

    class _AwaitedGlobber(_glob._StringGlobber):  # type: ignore[name-defined,misc]
        """glob's string globber (the one pathlib uses) whose selectors are async generators
        over awaited listings and lstats; the choice of selector per part (glob's selector()),
        the regular expressions (compile()) and the joins are glob's own."""

        def special_selector(self, part: str, parts: List[str]) -> Callable[..., Any]:
            select_next = self.selector(parts)

            async def select_special(path: str, exists: bool = False) -> AsyncIterator[str]:
                next_path = self.concat_path(self.add_slash(path), part)
                async with aclosing(select_next(next_path, exists)) as found_paths:
                    async for found in found_paths:
                        yield found
            return select_special

        def literal_selector(self, part: str, parts: List[str]) -> Callable[..., Any]:
            while parts and _glob.magic_check.search(parts[-1]) is None:  # type: ignore[attr-defined]
                part += self.sep + parts.pop()
            select_next = self.selector(parts)

            async def select_literal(path: str, exists: bool = False) -> AsyncIterator[str]:
                next_path = self.concat_path(self.add_slash(path), part)
                async with aclosing(select_next(next_path)) as found_paths:
                    async for found in found_paths:
                        yield found
            return select_literal

        def wildcard_selector(self, part: str, parts: List[str]) -> Callable[..., Any]:
            match = None if part == "*" else self.compile(part)
            dir_only = bool(parts)
            select_next = self.selector(parts) if dir_only else None

            async def select_wildcard(path: str, exists: bool = False) -> AsyncIterator[str]:
                try:
                    entries = await _listing(path)
                except OSError:
                    return
                for entry in entries:
                    if match is not None and not match(entry.name):
                        continue
                    if select_next is None:
                        yield entry.path
                        continue
                    try:
                        if not await _entry_is_dir(entry):
                            continue
                    except OSError:
                        continue
                    async with aclosing(select_next(entry.path, exists=True)) as _items:
                        async for found in _items:
                            yield found
            return select_wildcard

        def recursive_selector(self, part: str, parts: List[str]) -> Callable[..., Any]:
            while parts and parts[-1] == "**":
                parts.pop()
            follow_symlinks = self.recursive is not _glob._no_recurse_symlinks  # type: ignore[attr-defined]
            if follow_symlinks:
                while parts and parts[-1] not in _glob._special_parts:  # type: ignore[attr-defined]
                    part += self.sep + parts.pop()
            match = None if part == "**" else self.compile(part)
            dir_only = bool(parts)
            select_next = self.selector(parts)

            async def listed(path: str) -> Optional[List[Any]]:
                try:
                    return await _listing(path)
                except OSError:
                    return None

            async def select_recursive(path: str, exists: bool = False) -> AsyncIterator[str]:
                path = self.add_slash(path)
                match_pos = len(path)
                if match is None or match(path, match_pos):
                    async with aclosing(select_next(path, exists)) as _items:
                        async for found in _items:
                            yield found
                pending = [path]
                while pending:
                    batch = pending[-_GLOB_IN_FLIGHT:]
                    del pending[-_GLOB_IN_FLIGHT:]
                    for entries in await asyncio.gather(*map(listed, batch)):
                        for entry in entries or ():
                            try:
                                is_dir = await _entry_is_dir(entry, follow_symlinks)
                            except OSError:
                                is_dir = False
                            if is_dir or not dir_only:
                                entry_path = entry.path
                                if match is None or match(entry_path, match_pos):
                                    if dir_only:
                                        async with aclosing(select_next(
                                                entry_path, exists=True)) as _items:
                                            async for found in _items:
                                                yield found
                                    else:
                                        yield entry_path
                                if is_dir:
                                    pending.append(entry_path)
            return select_recursive

        async def select_exists(self, path: str, exists: bool = False) -> AsyncIterator[str]:
            if exists:
                yield path
                return
            if "\0" in path:
                _converted(os.lstat, path)
            if await _fsnative.stat_mode(path, None, False) >= 0:
                yield path

    class _Feed:
        """The strings the awaited selector finds, handed one at a time to pathlib's
        normalisation (maps and a generator, each one result per string)."""

        def __init__(self) -> None:
            self.found: List[str] = []
            self.select: Any = None

        def __iter__(self) -> "_Feed":
            return self

        def __next__(self) -> str:
            return self.found.pop()

    class _GlobPlan(pathlib.PosixPath):
        """The pathlib path whose glob() checks the pattern, parses it and normalises the
        results as pathlib does; its selector is the awaited one, left in ``feed``."""

        _globber = _AwaitedGlobber

        def _glob_selector(self, parts: List[str], case_sensitive: Optional[bool],
                           recurse_symlinks: bool) -> Callable[[str], _Feed]:
            select = super()._glob_selector(parts, case_sensitive, recurse_symlinks)  # type: ignore[misc]
            feed = self.feed = _Feed()

            def selected(root: str) -> _Feed:
                feed.select = select(root)
                return feed
            return selected

    async def _drain(made: Callable[[Any], "Path"], feed: "_Feed",
                     paths: Iterator[Any]) -> AsyncIterator["Path"]:
        async with aclosing(feed.select) as _items:
            async for found in _items:
                feed.found.append(found)
                yield made(str(next(paths)))

else:
    async def _select(selector: Any, parent: "Path") -> AsyncGenerator["Path", None]:
        """pathlib's selector tree (its _make_selector) walked as its _select_from walks it,
        awaited."""
        if isinstance(selector, pathlib._TerminatingSelector):  # type: ignore[attr-defined]
            yield parent
            return
        try:
            if isinstance(selector, pathlib._PreciseSelector):  # type: ignore[attr-defined]
                path = parent / selector.name
                if await (path.is_dir() if selector.dironly else path.exists()):
                    async with aclosing(_select(selector.successor, path)) as _items:
                        async for found in _items:
                            yield found
            elif isinstance(selector, pathlib._WildcardSelector):  # type: ignore[attr-defined]
                for entry in await _listing(str(parent)):
                    if selector.dironly:
                        try:
                            if not await _entry_is_dir(entry):
                                continue
                        except OSError as error:
                            if not pathlib._ignore_error(error):  # type: ignore[attr-defined]
                                raise
                            continue
                    if selector.match(entry.name):
                        child = parent / entry.name
                        async with aclosing(_select(selector.successor, child)) as _items:
                            async for found in _items:
                                yield found
            else:  # "**": the directory and every one under it, symbolic links not followed
                yielded = set()
                async with aclosing(_directories_under(parent)) as _items:
                    async for start in _items:
                        async with aclosing(_select(selector.successor, start)) as found_paths:
                            async for found in found_paths:
                                if found not in yielded:
                                    yielded.add(found)
                                    yield found
        except PermissionError:
            return

    async def _subdirectories(parent: "Path") -> List["Path"]:
        try:
            entries = await _listing(str(parent))
        except PermissionError:
            return []
        found = []
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError as error:
                if not pathlib._ignore_error(error):  # type: ignore[attr-defined]
                    raise
                is_dir = False
            if is_dir:
                found.append(parent / entry.name)
        return found

    async def _directories_under(parent: "Path") -> AsyncGenerator["Path", None]:
        pending = [parent]
        yield parent
        while pending:
            batch = pending[-_GLOB_IN_FLIGHT:]
            del pending[-_GLOB_IN_FLIGHT:]
            for children in await asyncio.gather(*map(_subdirectories, batch)):
                for child in children:
                    yield child
                pending += children

    async def _glob_311(base: "Path", pattern: Any, recursive: bool) -> AsyncGenerator["Path", None]:
        # pathlib's glob()/rglob() up to the walk: its checks, its parsing, its selectors.
        sys.audit("pathlib.Path.rglob" if recursive else "pathlib.Path.glob", base, pattern)
        if not recursive and not pattern:
            raise ValueError("Unacceptable pattern: {!r}".format(pattern))
        flavour = pathlib._posix_flavour  # type: ignore[attr-defined]
        drv, root, parts = flavour.parse_parts((pattern,))
        if drv or root:
            raise NotImplementedError("Non-relative patterns are unsupported")
        if pattern and pattern[-1] in (flavour.sep, flavour.altsep):
            parts.append("")
        selector = pathlib._make_selector(  # type: ignore[attr-defined]
            (("**",) if recursive else ()) + tuple(parts), flavour)
        if not await base.is_dir():
            return
        async with aclosing(_select(selector, base)) as _items:
            async for found in _items:
                yield found


# ---- realpath ---------------------------------------------------------------------------------
#
# os.path.realpath(filename, strict=...) as the running interpreter's posixpath has it, step for
# step, the lstat, stat and readlink of each step awaited: 3.13's walk here, 3.11's from
# velostrom.os.path (which resolves ismount's parent with it).

_NOT_GIVEN = object()


async def _lstat_mode(path: str) -> int:
    if "\0" in path:
        _converted(os.lstat, path)
    return (await _fsnative.stat(path, None, False)).st_mode


if sys.version_info >= (3, 13):
    async def _realpath(filename: str, strict: Any = False) -> str:
        sep, curdir, pardir = "/", ".", ".."
        ignored_error: Any
        if strict is getattr(posixpath, "ALLOW_MISSING", _NOT_GIVEN):
            ignored_error = FileNotFoundError
            strict = True
        elif strict:
            ignored_error = ()
        else:
            ignored_error = OSError
        # The parts still to resolve, last first; None marks the end of a link's target, the
        # link's own path under it.
        rest: List[Any] = filename.split(sep)[::-1]
        part_count = len(rest)
        path = sep if filename.startswith(sep) else cast(str, _fsnative.getcwd(False))
        seen: dict[str, Optional[str]] = {}
        while part_count:
            name = rest.pop()
            if name is None:
                seen[rest.pop()] = path
                continue
            part_count -= 1
            if not name or name == curdir:
                continue
            if name == pardir:
                path = path[:path.rindex(sep)] or sep
                continue
            newpath = path + name if path == sep else path + sep + name
            try:
                st_mode = await _lstat_mode(newpath)
                if not S_ISLNK(st_mode):
                    if strict and part_count and not S_ISDIR(st_mode):
                        raise OSError(ENOTDIR, os.strerror(ENOTDIR), newpath)
                    path = newpath
                    continue
                if newpath in seen:
                    known = seen[newpath]
                    if known is not None:
                        path = known
                        continue
                    if strict:
                        await _fsnative.stat(newpath, None, True)  # ELOOP
                    path = newpath
                    continue
                target = cast(str, await _fsnative.readlink(newpath, None))
            except ignored_error:
                pass
            else:
                if target.startswith(sep):
                    path = sep
                seen[newpath] = None
                rest.append(newpath)
                rest.append(None)
                target_parts = target.split(sep)[::-1]
                rest.extend(target_parts)
                part_count += len(target_parts)
                continue
            path = newpath
        return path
else:
    async def _realpath(filename: str, strict: Any = False) -> str:
        path, _ = await _joinrealpath(filename[:0], filename, strict, {})
        return cast(str, posixpath.abspath(path))  # the current directory, read at the call


def _close_unawaited(fd: int) -> None:
    closing = asyncio.ensure_future(_fsnative.close_fd(fd))
    closing.add_done_callback(lambda done: done.cancelled() or done.exception())


async def _open_fd(path: Any, flags: int, mode: int) -> int:
    """_fsnative.open_fd(path, flags, mode, None), with no descriptor lost to a cancellation:
    the workers close the one of a call whose future is cancelled, but a task cancelled once
    the future is done (its wake-up pending) is woken with CancelledError, the descriptor in
    the future left to this function to close."""
    opening = _fsnative.open_fd(path, flags, mode, None)
    try:
        return await opening
    except BaseException:
        done = cast("asyncio.Future[int]", opening)
        if done.done() and not done.cancelled() and done.exception() is None:
            _close_unawaited(done.result())
        raise


class _FlagsKnown(Exception):
    """Stops velostrom.open() once it has checked its arguments and computed the flags."""


async def _open_awaited(file: Any, mode: Any = "r", buffering: Any = -1, encoding: Any = None,
                        errors: Any = None, newline: Any = None, closefd: Any = True,
                        opener: Any = None) -> Any:
    """velostrom.open(file, ...) with its open(2) made on velostrom's workers: the same file
    (its name the path, as the built-in's), the same errors.

    velostrom.open() checks the arguments and computes the flags (stopped at its opener); the
    descriptor is opened with those flags on the workers (closed there if the awaiting is
    cancelled) and handed to velostrom.open() as its opener's result, from which point it
    owns the descriptor and closes it if it fails (a directory opened for reading, unbuffered
    text). A descriptor, or an opener of the caller's, is velostrom.open()'s own case."""
    if opener is not None or isinstance(file, int):
        return _velostrom_open(file, mode, buffering, encoding, errors, newline, closefd, opener)
    flags: List[int] = []

    def record(path: Any, open_flags: int) -> int:
        flags.append(open_flags)
        raise _FlagsKnown

    try:
        _velostrom_open(file, mode, buffering, encoding, errors, newline, closefd, record)
    except _FlagsKnown:
        pass
    if "b" in mode and buffering == 1:
        buffering = -1  # warned of once, above; the same read-ahead blocks as -1 gives
    path = os.fspath(file)
    if "\0" in path if isinstance(path, str) else b"\0" in path:
        io.FileIO(path)  # the built-in file's own refusal of a NUL
    fd = await _open_fd(path, flags[0], 0o666)
    return _velostrom_open(file, mode, buffering, encoding, errors, newline, closefd,
                           lambda path, open_flags: fd)


def _user_name(uid: int) -> str:
    import pwd
    return pwd.getpwuid(uid).pw_name


def _group_name(gid: int) -> str:
    import grp
    return grp.getgrgid(gid).gr_name

