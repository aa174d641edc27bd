"""velostrom.shutil: the standard library's shutil copies, moves and removals as coroutine
functions (copyfile, copy, copy2, copymode, copystat, copytree, rmtree, move, disk_usage).

Each function follows shutil's algorithm step by step (the same checks in the same order), so
that results, trees on disk and exceptions are the standard library's; every system call is
awaited, through velostrom.os (its argument checks give os's TypeError and ValueError) or,
for the calls on descriptors, velostrom._fsnative directly, off the loop thread; a call in
flight is awaited to its end even when the caller is cancelled (_settled), so that no
descriptor is closed under it or lost. The data of a copy moves in the kernel (copy_file_range, which reflinks where the file system can), never through
a Python buffer. copytree and rmtree keep several files and directories in flight at once,
bounded per call by a _Pool; all of their state lives on the calling event loop's thread (the
tasks they start run there too), so nothing here is shared between threads.

Callbacks (copytree's ignore and copy_function, move's copy_function, rmtree's onerror and
onexc) are plain callables called on the loop thread; a copy_function may also be a coroutine
function (or return any awaitable), and the standard library's own shutil.copy2, shutil.copy
and shutil.copyfile are replaced by the ones here, which do the same without blocking the loop.
"""

from __future__ import annotations

import asyncio
import errno as _errno
import inspect
import os
import posixpath
import shutil as _shutil
import stat
import sys
from typing import Any, Awaitable, Callable, Iterable, Sequence, TypeVar

from . import _fsnative as _native
from . import os as _vos
from .os import _args

__all__ = [
    "Error",
    "SameFileError",
    "SpecialFileError",
    "copy",
    "copy2",
    "copyfile",
    "copymode",
    "copystat",
    "copytree",
    "disk_usage",
    "ignore_patterns",
    "move",
    "rmtree",
]

_T = TypeVar("_T")
StrPath = str | os.PathLike[str]
BytesPath = bytes | os.PathLike[bytes]
AnyPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_PathT = TypeVar("_PathT", str, bytes, os.PathLike[str], os.PathLike[bytes])

# The standard library's own classes and pure helpers: code that catches shutil.Error or
# checks for shutil's disk-usage tuple sees the same objects.
Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError
ignore_patterns = _shutil.ignore_patterns
_ntuple_diskusage = _shutil._ntuple_diskusage

# How many system calls (or whole file copies) one copytree or rmtree keeps in flight, and how
# many tasks beyond the caller's own it may run for that.
_IN_FLIGHT = 32
# How many levels of a tree walk nest their frames in one task (see _descend).
_LEVELS_PER_TASK = 16

# rmtree opens what it lists without waiting (a named pipe swapped in must not block a worker).
_OPEN_DIR = os.O_RDONLY | os.O_NONBLOCK
_RMTREE_STACK = sys.version_info >= (3, 13)  # the walk with an explicit stack (3.13)
_HAS_ONEXC = sys.version_info >= (3, 12)
# move() of a symbolic link onto the directory it points to moves the link into it (3.13).
_MOVE_INTO_LINKED = sys.version_info >= (3, 13)
_HAS_LCHMOD = hasattr(os, "lchmod")
_NOFOLLOW = {name: getattr(os, name, None) in os.supports_follow_symlinks
             for name in ("stat", "utime", "chmod")}


# --- system calls -----------------------------------------------------------------------------

async def _settled(awaitable: Awaitable[_T]) -> _T:
    """Awaits one system call to its end even when the caller is cancelled meanwhile, then
    re-raises the cancellation: a descriptor the call uses is closed only after it."""
    future = asyncio.ensure_future(awaitable)
    cancelled: BaseException | None = None
    while not future.done():
        try:
            await asyncio.wait((future,))
        except asyncio.CancelledError as exc:
            cancelled = exc
    if cancelled is not None:
        if not future.cancelled() and future.exception() is None:
            _forget(future.result())
        raise cancelled
    return future.result()


def _forget(result: object) -> None:
    """A call's result that its cancelled caller will never see (an opened descriptor is
    closed off the loop thread; nobody is left to hear how that went)."""
    if isinstance(result, _Descriptor):
        closing = asyncio.ensure_future(_native.close_fd(int(result)))
        closing.add_done_callback(lambda done: done.cancelled() or done.exception())


class _Descriptor(int):
    """A descriptor _open returned: _settled closes it when its caller was cancelled."""


async def _open(path: Any, flags: int, mode: int = 0o777,
                dir_fd: int | None = None) -> _Descriptor:
    async def opened() -> _Descriptor:
        return _Descriptor(await _native.open_fd(path, flags, mode, dir_fd))
    return await _settled(opened())


async def _close(fd: int) -> None:
    await _settled(_native.close_fd(fd))


async def _stat(path: Any, follow_symlinks: bool = True) -> os.stat_result:
    return await _vos.stat(path, follow_symlinks=follow_symlinks)


_exists = _vos.path.exists
_isdir = _vos.path.isdir
_islink = _vos.path.islink


async def _samefile(src: Any, dst: Any) -> bool:
    try:
        return await _vos.path.samefile(src, dst)
    except OSError:
        return False


def _fspath(path: Any, function: str, argument: str = "path", *, fd: bool = False,
            none: bool = False) -> Any:
    """What the os function `function` takes for path (its TypeError, ValueError if none)."""
    return _args.path(function, path, argument, allow_fd=fd, nullable=none)


class _Pool:
    """The bound of one copytree or rmtree: at most _IN_FLIGHT system calls (or whole file
    copies) in flight, and at most _IN_FLIGHT tasks besides the caller's. Used on one loop."""

    def __init__(self) -> None:
        self.calls = asyncio.Semaphore(_IN_FLIGHT)
        self.spare_tasks = _IN_FLIGHT

    async def call(self, function: Callable[..., Awaitable[_T]], *args: Any) -> _T:
        async with self.calls:
            return await _settled(function(*args))

    async def each(self, function: Callable[[Any], Awaitable[_T]],
                   items: Sequence[Any]) -> list[_T]:
        """function(item) for every item, several at once; the results in the items' order.
        When one raises, no further item is started; the first exception is raised once every
        started one has ended."""
        results: list[Any] = [None] * len(items)
        if not items:
            return results
        indices = iter(range(len(items)))
        failures: list[BaseException] = []

        async def worker() -> None:
            for index in indices:
                if failures:
                    return
                try:
                    results[index] = await function(items[index])
                except BaseException as exc:  # noqa: BLE001 - raised below, once all ended
                    failures.append(exc)
                    return

        extra = min(self.spare_tasks, len(items) - 1)
        self.spare_tasks -= extra
        tasks = [asyncio.ensure_future(worker()) for _ in range(extra)]
        try:
            await worker()
        finally:
            if failures and isinstance(failures[0], asyncio.CancelledError):
                for task in tasks:
                    task.cancel()
            await _join(tasks)
            self.spare_tasks += extra
        if failures:
            raise failures[0]
        return results


async def _descend(depth: int, walk: Awaitable[_T]) -> _T:
    """Awaits one level of a tree walk; every _LEVELS_PER_TASK levels it runs in a task of its
    own, so that a deep tree does not nest Python frames (and hit the recursion limit) as
    deep as the tree is: a task resumes from its own frames only."""
    if depth % _LEVELS_PER_TASK:
        return await walk
    return await asyncio.ensure_future(walk)


async def _join(tasks: Iterable[asyncio.Future[Any]]) -> None:
    """Waits for every task to end, even when cancelled meanwhile (then re-raises that)."""
    pending = [task for task in tasks if not task.done()]
    cancelled: BaseException | None = None
    while pending:
        try:
            await asyncio.wait(pending)
        except asyncio.CancelledError as exc:
            cancelled = exc
            for task in pending:
                task.cancel()
        pending = [task for task in pending if not task.done()]
    if cancelled is not None:
        raise cancelled


# --- copies -----------------------------------------------------------------------------------

async def _copy_data(src: Any, dst: Any) -> None:
    """What copyfile's `with open(src, 'rb')` and `open(dst, 'wb')` do, the bytes copied in
    the kernel."""
    src_path = _fspath(src, "open")
    dst_path = _fspath(dst, "open")
    src_fd = int(await _open(src_path, os.O_RDONLY | os.O_CLOEXEC, 0o666))
    try:
        # open() refuses a directory after opening it.
        if stat.S_ISDIR((await _settled(_native.stat(src_fd, None, True))).st_mode):
            raise IsADirectoryError(_errno.EISDIR, os.strerror(_errno.EISDIR), src_path)
        try:
            dst_fd = int(await _open(dst_path,
                                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666))
            try:
                try:
                    await _settled(_native.copy_file(src_fd, dst_fd))
                except OSError as err:
                    err.filename = src_path
                    err.filename2 = dst_path
                    raise err from None
            finally:
                await _close(dst_fd)
        # Issue 43219, raise a less confusing exception
        except IsADirectoryError as e:
            if not await _exists(dst):
                raise FileNotFoundError(f"Directory does not exist: {dst}") from e
            raise
    finally:
        await _close(src_fd)


async def copyfile(src: AnyPath, dst: _PathT, *, follow_symlinks: bool = True) -> _PathT:
    """Copy data from src to dst in the most efficient way possible (shutil.copyfile): the
    bytes move in the kernel. Returns dst.

    If follow_symlinks is not set and src is a symbolic link, a new symlink will be created
    instead of copying the file it points to.
    """
    sys.audit("shutil.copyfile", src, dst)

    if await _samefile(src, dst):
        raise SameFileError("{!r} and {!r} are the same file".format(src, dst))

    fn: Any  # shutil formats bytes paths with %s too ("`b'...'` is a named pipe")
    for fn in (src, dst):
        try:
            st = await _stat(fn)
        except OSError:
            # File most likely does not exist
            pass
        else:
            if stat.S_ISFIFO(st.st_mode):
                raise SpecialFileError("`%s` is a named pipe" % fn)

    if not follow_symlinks and await _islink(src):
        await _vos.symlink(await _vos.readlink(src), dst)
    else:
        await _copy_data(src, dst)
    return dst


async def copymode(src: AnyPath, dst: AnyPath, *, follow_symlinks: bool = True) -> None:
    """Copy mode bits from src to dst (shutil.copymode).

    If follow_symlinks is not set, symlinks aren't followed if and only if both src and dst
    are symlinks; where the platform cannot change a link's mode (Linux) that does nothing.
    """
    sys.audit("shutil.copymode", src, dst)

    if not follow_symlinks and await _islink(src) and await _islink(dst):
        if not _HAS_LCHMOD:
            return
        st = await _vos.lstat(src)
        chmod_follow = False
    else:
        st = await _stat(src)
        chmod_follow = True
    await _vos.chmod(dst, stat.S_IMODE(st.st_mode), follow_symlinks=chmod_follow)


async def copystat(src: AnyPath, dst: AnyPath, *, follow_symlinks: bool = True) -> None:
    """Copy the permission bits, last access and modification times and extended
    attributes from src to dst (shutil.copystat); contents, owner and group are unaffected.

    If follow_symlinks is not set, symlinks aren't followed if and only if both src and dst
    are symlinks.
    """
    sys.audit("shutil.copystat", src, dst)

    # follow symlinks (aka don't not follow symlinks)
    follow = follow_symlinks or not (await _islink(src) and await _islink(dst))

    def usable(name: str) -> bool:
        return follow or _NOFOLLOW[name]

    if usable("stat"):
        st = await _stat(src, follow_symlinks=follow)
    else:
        return  # no stat to copy from (shutil's _nop gives None, and fails on it)
    mode = stat.S_IMODE(st.st_mode)
    if usable("utime"):
        await _vos.utime(dst, ns=(st.st_atime_ns, st.st_mtime_ns), follow_symlinks=follow)
    # We must copy extended attributes before the file is (potentially) chmod()'ed
    # read-only, otherwise setxattr() will error with -EACCES.
    if hasattr(os, "listxattr"):
        await _settled(_native.copy_xattrs(_fspath(src, "listxattr", fd=True),
                                           _fspath(dst, "setxattr", fd=True), follow))
    if usable("chmod"):
        try:
            await _vos.chmod(dst, mode, follow_symlinks=follow)
        except NotImplementedError:
            # The link's mode cannot be changed here: shutil gives up silently too.
            pass


async def copy(src: AnyPath, dst: AnyPath, *, follow_symlinks: bool = True) -> Any:
    """Copy data and mode bits ("cp src dst", shutil.copy). Return the file's destination.

    The destination may be a directory. If follow_symlinks is false, symlinks won't be
    followed. If source and destination are the same file, a SameFileError will be raised.
    """
    target: Any = dst  # shutil's join mixes what it is given, and fails where it fails
    if await _isdir(target):
        target = posixpath.join(target, posixpath.basename(src))
    await copyfile(src, target, follow_symlinks=follow_symlinks)
    await copymode(src, target, follow_symlinks=follow_symlinks)
    return target


async def copy2(src: AnyPath, dst: AnyPath, *, follow_symlinks: bool = True) -> Any:
    """Copy data and metadata (shutil.copy2). Return the file's destination.

    Metadata is copied with copystat(). The destination may be a directory. If
    follow_symlinks is false, symlinks won't be followed ("cp -P src dst").
    """
    target: Any = dst  # shutil's join mixes what it is given, and fails where it fails
    if await _isdir(target):
        target = posixpath.join(target, posixpath.basename(src))
    await copyfile(src, target, follow_symlinks=follow_symlinks)
    await copystat(src, target, follow_symlinks=follow_symlinks)
    return target


def _as_coroutine_function(copy_function: Callable[..., Any]) -> Callable[..., Any]:
    """The standard library's copies become the ones here (the same steps, off the loop)."""
    return _STDLIB_COPIES.get(copy_function, copy_function)


async def _call_copy(copy_function: Callable[..., Any], src: Any, dst: Any) -> None:
    result = copy_function(src, dst)
    if inspect.isawaitable(result):
        await result


async def _entry_is_dir(srcname: Any) -> bool:
    """DirEntry.is_dir() of a symbolic link: follows it; a missing target is no directory."""
    try:
        st = await _stat(srcname)
    except FileNotFoundError:
        return False
    return stat.S_ISDIR(st.st_mode)


async def _copytree_at(pool: _Pool, src: Any, dst: Any, symlinks: bool,
                       ignore: Callable[[Any, list[Any]], Iterable[Any]] | None,
                       copy_function: Callable[..., Any], ignore_dangling_symlinks: bool,
                       dirs_exist_ok: bool, depth: int = 0) -> Any:
    sys.audit("shutil.copytree", src, dst)
    entries = await pool.call(_native.scandir, _fspath(src, "scandir", fd=True, none=True))
    if ignore is not None:
        ignored_names: Any = ignore(os.fspath(src), [x.name for x in entries])
    else:
        ignored_names = ()

    await _vos.makedirs(dst, exist_ok=dirs_exist_ok)

    async def one(srcentry: Any) -> list[Any]:
        errors: list[Any] = []
        srcname = posixpath.join(src, srcentry.name)
        dstname = posixpath.join(dst, srcentry.name)
        try:
            if srcentry.is_symlink():
                linkto = await pool.call(_native.readlink, _fspath(srcname, "readlink"), None)
                if symlinks:
                    # We can't just leave it to `copy_function` because legacy code with a
                    # custom `copy_function` may rely on copytree doing the right thing.
                    await pool.call(_native.symlink, linkto, _fspath(dstname, "symlink", "dst"),
                                    None)
                    await copystat(srcname, dstname, follow_symlinks=not symlinks)
                else:
                    # ignore dangling symlink if the flag is on
                    if not await _exists(linkto) and ignore_dangling_symlinks:
                        return errors
                    # otherwise let the copy occur. copy2 will raise an error
                    if await _entry_is_dir(srcname):
                        await _descend(depth + 1, _copytree_at(
                            pool, srcname, dstname, symlinks, ignore, copy_function,
                            ignore_dangling_symlinks, dirs_exist_ok, depth + 1))
                    else:
                        async with pool.calls:
                            await _call_copy(copy_function, srcname, dstname)
            elif srcentry.is_dir():
                await _descend(depth + 1, _copytree_at(
                    pool, srcname, dstname, symlinks, ignore, copy_function,
                    ignore_dangling_symlinks, dirs_exist_ok, depth + 1))
            else:
                # Will raise a SpecialFileError for unsupported file types
                async with pool.calls:
                    await _call_copy(copy_function, srcname, dstname)
        # catch the Error from the recursive copytree so that we can continue with other files
        except Error as err:
            errors.extend(err.args[0])
        except OSError as why:
            errors.append((srcname, dstname, str(why)))
        return errors

    wanted = [entry for entry in entries if entry.name not in ignored_names]
    errors = [error for found in await pool.each(one, wanted) for error in found]
    try:
        await copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    if errors:
        raise Error(errors)
    return dst


async def copytree(src: AnyPath, dst: AnyPath, symlinks: bool = False,
                   ignore: Callable[[Any, list[Any]], Iterable[Any]] | None = None,
                   copy_function: Callable[..., Any] = copy2,
                   ignore_dangling_symlinks: bool = False, dirs_exist_ok: bool = False) -> Any:
    """Recursively copy a directory tree and return the destination directory
    (shutil.copytree): files are copied several at once, each with copy_function (a plain
    callable or a coroutine function).

    If exception(s) occur, an Error is raised with a list of (src, dst, reason) in the order
    shutil would have met them. symlinks, ignore (a plain callable(src, names) -> ignored
    names), ignore_dangling_symlinks and dirs_exist_ok mean what they mean to shutil.
    """
    function = _as_coroutine_function(copy_function)
    return await _copytree_at(_Pool(), src, dst, symlinks, ignore, function,
                              ignore_dangling_symlinks, dirs_exist_ok)


# --- removal ----------------------------------------------------------------------------------

_OnExc = Callable[[Callable[..., Any], Any, BaseException], Any]


def _handler(ignore_errors: bool, onerror: Callable[..., Any] | None,
             onexc: Callable[..., Any] | None) -> _OnExc:
    """rmtree's choice among ignore_errors, onexc and onerror, as an onexc-like callable."""
    if ignore_errors:
        def handle(func: Any, path: Any, exc: BaseException) -> Any:
            pass
    elif onexc is not None:
        handle = onexc
    elif onerror is not None:
        def handle(func: Any, path: Any, exc: BaseException) -> Any:
            return onerror(func, path, (type(exc), exc, exc.__traceback__))
    else:
        def handle(func: Any, path: Any, exc: BaseException) -> Any:
            raise exc
    return handle


class _Removal:
    """One rmtree's walk: a directory is opened relative to its parent's descriptor, checked
    to be the one lstat() saw (not a link swapped in), listed through its own descriptor, and
    its entries removed relative to it; several entries and subdirectories at once."""

    def __init__(self, onexc: _OnExc) -> None:
        self.onexc = onexc
        self.pool = _Pool()

    async def call(self, function: Callable[..., Awaitable[_T]], *args: Any) -> _T:
        return await self.pool.call(function, *args)

    async def unlink_all(self, names: list[Any], dirfd: int) -> list[OSError | None]:
        async def unlink(name: Any) -> OSError | None:
            try:
                await self.call(_native.unlink, name, dirfd)
            except OSError as err:
                return err
            return None
        return await self.pool.each(unlink, names)

    # The walk of 3.13: a directory's files are unlinked within the try that reports its
    # open and listing, its subdirectories are walked after, then it is closed and removed.
    async def directory(self, dirfd: int | None, path: Any, entry: Any, depth: int = 0) -> None:
        name = _fspath(path, "lstat") if entry is None else entry.name
        topfd: int | None = None
        remove = False
        subdirs: list[Any] = []
        func: Any = os.lstat
        try:
            try:
                orig_st = await self.call(_native.stat, name, dirfd, False)
                func = os.open  # For error reporting.
                topfd = int(await self.pool.call(_open, name, _OPEN_DIR, 0o777, dirfd))
                func = os.path.islink  # For error reporting.
                if not posixpath.samestat(orig_st, await self.call(_native.stat, topfd, None,
                                                                   True)):
                    # Symlinks to directories are forbidden, see GH-46010.
                    raise OSError("Cannot call rmtree on a symbolic link")
                remove = True
                func = os.scandir  # For error reporting.
                entries = await self.call(_native.scandir, topfd)
                files = []
                for child in entries:
                    try:
                        if child.is_dir(follow_symlinks=False):
                            subdirs.append(child)
                            continue
                    except FileNotFoundError:
                        continue
                    except OSError:
                        pass
                    files.append(child)
                failures = await self.unlink_all([child.name for child in files], topfd)
                for child, err in zip(files, failures):
                    if err is None or isinstance(err, FileNotFoundError):
                        continue
                    try:
                        raise err
                    except OSError as err:
                        self.onexc(os.unlink, posixpath.join(path, child.name), err)
            except FileNotFoundError as err:
                if entry is None:
                    err.filename = path
                    self.onexc(func, path, err)
            except OSError as err:
                err.filename = path
                self.onexc(func, path, err)
            if topfd is not None:
                await self.pool.each(lambda child: _descend(depth + 1, self.directory(
                    topfd, posixpath.join(path, child.name), child, depth + 1)), subdirs[::-1])
        finally:
            if topfd is not None:
                fd, topfd = topfd, None
                try:
                    await self.call(_native.close_fd, fd)
                except OSError as err:
                    err.filename = path
                    self.onexc(os.close, path, err)
        if remove:
            try:
                await self.call(_native.rmdir, name, dirfd)
            except FileNotFoundError as err:
                if entry is None:
                    err.filename = path
                    self.onexc(os.rmdir, path, err)
            except OSError as err:
                err.filename = path
                self.onexc(os.rmdir, path, err)

    # The walk of 3.11 and 3.12: a subdirectory is emptied and removed in the turn of its
    # entry (here several entries at once); the top is checked and removed by top().
    async def contents(self, topfd: int, path: Any, depth: int = 0) -> None:
        try:
            entries = await self.call(_native.scandir, topfd)
        except OSError as err:
            err.filename = path
            self.onexc(os.scandir, path, err)
            return

        async def one(entry: Any) -> None:
            fullname = posixpath.join(path, entry.name)
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                is_dir = False
            else:
                if is_dir:
                    try:
                        orig_st = await self.call(_native.stat, entry.name, topfd, False)
                        is_dir = stat.S_ISDIR(orig_st.st_mode)
                    except OSError as err:
                        self.onexc(os.lstat, fullname, err)
                        return
            if is_dir:
                try:
                    dirfd = int(await self.pool.call(_open, entry.name, _OPEN_DIR, 0o777, topfd))
                except OSError as err:
                    self.onexc(os.open, fullname, err)
                    return
                # Not the directory lstat saw only if someone replaced it with a symlink
                # after the scandir or the stat above.
                await self.remove_opened(
                    dirfd, orig_st, fullname, entry.name, topfd,
                    lambda: _descend(depth + 1, self.contents(dirfd, fullname, depth + 1)))
            else:
                try:
                    await self.call(_native.unlink, entry.name, topfd)
                except OSError as err:
                    self.onexc(os.unlink, fullname, err)

        await self.pool.each(one, entries)

    async def close(self, fd: int, path: Any) -> None:
        """Closes a directory's descriptor once; a failure is reported (as os.close from 3.12,
        with the rmdir that followed it before), never retried."""
        try:
            await self.call(_native.close_fd, fd)
        except OSError as err:
            self.onexc(os.close if _HAS_ONEXC else os.rmdir, path, err)

    async def top(self, path: Any, dir_fd: int | None) -> None:
        try:
            name = _fspath(path, "lstat")
            orig_st = await self.call(_native.stat, name, dir_fd, False)
        except Exception as err:
            self.onexc(os.lstat, path, err)
            return
        try:
            name = _fspath(path, "open")
            fd = int(await self.pool.call(_open, name, _OPEN_DIR, 0o777, dir_fd))
        except Exception as err:
            self.onexc(os.open, path, err)
            return
        # Not the directory lstat saw: a symlink to a directory, which rmtree refuses.
        await self.remove_opened(fd, orig_st, path, name, dir_fd,
                                 lambda: self.contents(fd, path))

    async def remove_opened(self, fd: int, orig_st: os.stat_result, path: Any, name: Any,
                            dir_fd: int | None,
                            contents: Callable[[], Awaitable[Any]]) -> None:
        """Removes the directory open as `fd` (`name` relative to `dir_fd`, reported as
        `path`): its contents, its descriptor, then itself, if it is still the directory
        `orig_st` describes; else reports it as a symbolic link. The descriptor is closed
        once, whatever happens."""
        fd_closed = False
        try:
            if posixpath.samestat(orig_st, await self.call(_native.stat, fd, None, True)):
                await contents()
                await self.close(fd, path)
                fd_closed = True
                try:
                    await self.call(_native.rmdir, name, dir_fd)
                except OSError as err:
                    self.onexc(os.rmdir, path, err)
            else:
                try:
                    raise OSError("Cannot call rmtree on a symbolic link")
                except OSError as err:
                    self.onexc(os.path.islink, path, err)
        finally:
            if not fd_closed:
                await self.close(fd, path)


async def _rmtree(path: Any, ignore_errors: bool, onerror: Callable[..., Any] | None,
                  onexc: Callable[..., Any] | None, dir_fd: int | None) -> None:
    sys.audit("shutil.rmtree", path, dir_fd)
    removal = _Removal(_handler(ignore_errors, onerror, onexc))
    # While the unsafe rmtree works fine on bytes, the fd based does not.
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if _RMTREE_STACK:
        await removal.directory(dir_fd, path, None)
    else:
        await removal.top(path, dir_fd)


if sys.version_info >= (3, 12):
    async def rmtree(path: StrPath | BytesPath, ignore_errors: bool = False,
                     onerror: Callable[..., Any] | None = None, *,
                     onexc: Callable[..., Any] | None = None, dir_fd: int | None = None) -> None:
        """Recursively delete a directory tree (shutil.rmtree), several entries at once,
        through descriptors so that a symbolic link swapped in is never followed.

        If ignore_errors is set, errors are ignored; otherwise onexc (or the older onerror)
        is called, on the loop thread, with (func, path, exception) (onerror: exc_info),
        func being the os function that failed (os.lstat, os.open, os.scandir, os.unlink,
        os.rmdir, os.close, os.path.islink); without either the exception is raised. dir_fd:
        path is relative to that directory descriptor.
        """
        await _rmtree(path, ignore_errors, onerror, onexc, dir_fd)
else:
    async def rmtree(path: StrPath | BytesPath, ignore_errors: bool = False,
                     onerror: Callable[..., Any] | None = None, *,
                     dir_fd: int | None = None) -> None:
        """Recursively delete a directory tree (shutil.rmtree), several entries at once,
        through descriptors so that a symbolic link swapped in is never followed.

        If ignore_errors is set, errors are ignored; otherwise onerror is called, on the
        loop thread, with (func, path, exc_info), func being the os function that failed
        (os.lstat, os.open, os.scandir, os.unlink, os.rmdir, os.path.islink); without it the
        exception is raised. dir_fd: path is relative to that directory descriptor.
        """
        await _rmtree(path, ignore_errors, onerror, None, dir_fd)

rmtree.avoids_symlink_attacks = True  # type: ignore[attr-defined]


# --- move -------------------------------------------------------------------------------------

def _basename(path: Any) -> Any:
    """shutil's basename() that first strips a trailing slash (a bytes path fails on the str
    separator here exactly as it does there)."""
    path = os.fspath(path)
    sep = posixpath.sep
    return posixpath.basename(path.rstrip(sep))


def _destinsrc(src: Any, dst: Any) -> bool:
    src = posixpath.abspath(src)
    dst = posixpath.abspath(dst)
    if not src.endswith(posixpath.sep):
        src += posixpath.sep
    if not dst.endswith(posixpath.sep):
        dst += posixpath.sep
    return bool(dst.startswith(src))


async def move(src: Any, dst: Any,
               copy_function: Callable[..., Any] = copy2) -> Any:
    """Recursively move a file or directory to another location ("mv", shutil.move). Return
    the file or directory's destination.

    A rename where it can; across file systems, src is copied (copy_function, a plain callable
    or a coroutine function, for files; copytree with symlinks=True for directories) and then
    removed.
    """
    sys.audit("shutil.move", src, dst)
    function = _as_coroutine_function(copy_function)
    real_dst: Any = dst
    if await _isdir(dst):
        if await _samefile(src, dst) and not (_MOVE_INTO_LINKED and await _islink(src)):
            # We might be on a case insensitive filesystem, perform the rename anyway.
            await _vos.rename(src, dst)
            return None

        # Using _basename instead of os.path.basename is important, as we must ignore any
        # trailing slash to avoid the basename returning ''
        real_dst = posixpath.join(dst, _basename(src))

        if await _exists(real_dst):
            raise Error("Destination path '%s' already exists" % real_dst)
    try:
        await _vos.rename(src, real_dst)
    except OSError:
        if await _islink(src):
            linkto = await _vos.readlink(src)
            await _vos.symlink(linkto, real_dst)
            await _vos.unlink(src)
        elif await _isdir(src):
            if _destinsrc(src, dst):
                raise Error("Cannot move a directory '%s' into itself '%s'." % (src, dst))
            # shutil refuses immutable directories (no st_flags on Linux) and, on macOS only,
            # unwritable non-empty ones: it stats, checks access and lists all the same.
            await _stat(src)
            if not await _vos.access(src, os.W_OK):
                await _vos.listdir(src)
            await copytree(src, real_dst, copy_function=function, symlinks=True)
            await rmtree(src)
        else:
            await _call_copy(function, src, real_dst)
            await _vos.unlink(src)
    return real_dst


async def disk_usage(path: AnyPath | int) -> _shutil._ntuple_diskusage:
    """Return disk usage statistics about the given path (shutil.disk_usage): shutil's named
    tuple with attributes 'total', 'used' and 'free', in bytes."""
    st = await _vos.statvfs(path)
    free = st.f_bavail * st.f_frsize
    total = st.f_blocks * st.f_frsize
    used = (st.f_blocks - st.f_bfree) * st.f_frsize
    return _ntuple_diskusage(total, used, free)


_STDLIB_COPIES: dict[Callable[..., Any], Callable[..., Any]] = {
    _shutil.copy2: copy2,
    _shutil.copy: copy,
    _shutil.copyfile: copyfile,
}
