"""The contenders: velostrom on each backend, its peers, and the floors that frame them.

Each class serves one event loop: the workload drivers (workloads.py) make one instance per
loop, on that loop's thread, and call its methods from there only. Module imports happen inside
the methods so that a child process imports only its own contender's library. Adding a
contender means adding a class here and listing it in CONTENDER_CLASSES.

The methods a driver calls, by workload kind (a contender leaves out what it cannot do and says
so in `kinds`, `ops` and `runs`):
- io and bigread: open(path, wl), read / readinto / write(slot, offset, ...), read_all(size),
  close(); a `serial` contender does the io rounds in run_serial() without the event loop.
  Where an operation is one call of the contender's API, direct_call(wl) gives that call and
  the driver awaits it straight away, as the synchronous floor calls os.pread straight away.
- openclose: open_close(path), or open_close_serial(paths, first, deadline) if serial.
- lines: open_lines(path), an async context manager giving an async iterable of str lines
  (open_lines_serial: a context manager giving an iterable).
- writelines: open_writer(path), an async context manager giving an object whose write(str)
  returns an awaitable (open_writer_serial: an object with a plain write).
- fs: fs_functions(), called once per workload on the loop's thread: for each operation of
  `fs_ops`, the function the driver calls (stat, exists, create, unlink: a path; rename and
  copyfile: two; listdir: a directory, giving its names; scandir: a directory, giving
  (entries, how many are directories by is_dir()); walk: a top, giving the entries seen;
  rmtree: a path), or a string saying why the contender cannot. Coroutine functions or
  functions returning an awaitable, or plain functions where `fs_sync` is set.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import queue
import shutil
import threading
import time
from typing import TYPE_CHECKING, Any, Awaitable, Callable

from .common import KiB
from .workloads import FS_OPS

if TYPE_CHECKING:
    from .workloads import OffsetSource, Workload

ALL_KINDS = frozenset({"io", "bigread", "openclose", "lines", "writelines"})


class Unavailable(Exception):
    """The contender cannot run on this machine or interpreter."""


def _version(dist: str) -> str:
    from importlib.metadata import version

    return version(dist)


class Contender:
    name = ""
    description = ""
    kinds = ALL_KINDS
    ops = frozenset({"read", "readinto", "write"})  # io operations it does
    sizes: frozenset | None = None  # io transfer sizes it runs (None: all)
    cold_ok = True  # runs the cold-cache reads
    peer = False  # one of the peers the goals compare velostrom with
    needs_deny = False  # run in a child whose io_uring calls are denied
    env: dict[str, str] = {}
    serial = False  # plain loops without the event loop: the *_serial methods instead
    fs_ops: frozenset[str] = frozenset()  # filesystem operations it runs (FS_OPS)
    fs_sync = False  # its filesystem functions are plain calls, made on the loop's thread

    @classmethod
    def probe(cls) -> dict:
        """Imports what the contender needs; returns what to report about it."""
        return {}

    @classmethod
    def finish(cls) -> None:
        """Called once at the end of the child process."""

    @classmethod
    def runs(cls, wl: Workload) -> bool:
        if wl.kind == "fs":
            return wl.op in cls.fs_ops
        if wl.kind not in cls.kinds:
            return False
        if wl.kind != "io":
            return True
        return (wl.op in cls.ops and (cls.sizes is None or wl.size in cls.sizes)
                and (cls.cold_ok or not wl.cold))

    # io and bigread
    async def open(self, path: str, wl: Workload) -> None:
        raise NotImplementedError

    async def close(self) -> None:
        pass

    async def read(self, slot: int, offset: int, size: int) -> int:
        raise NotImplementedError

    async def readinto(self, slot: int, offset: int, buf: bytearray) -> int:
        raise NotImplementedError

    async def write(self, slot: int, offset: int, data: bytes) -> int:
        raise NotImplementedError

    def direct_call(self, wl: Workload) -> Callable[[int, Any], Awaitable[Any]] | None:
        """For an io workload whose operation is one call of the contender's API: that call,
        taking (offset, argument) as read/readinto/write do and giving what it gives (bytes
        for a read, a count otherwise), for the driver to await without a coroutine of its
        own per operation, as a program would. None: the driver awaits read/readinto/write."""
        return None

    async def read_all(self, size: int) -> bytes:
        """Reads the open file's first `size` bytes (its whole length) in one call and returns
        them (the caller drops them after its measurement, as freeing them takes a while)."""
        raise NotImplementedError

    def run_serial(self, wl: Workload, offsets: OffsetSource, deadline: float) -> tuple[int, int]:
        """For serial contenders: (operations, bytes) of a plain loop until `deadline`."""
        raise NotImplementedError

    # openclose
    async def open_close(self, path: str) -> None:
        raise NotImplementedError

    def open_close_serial(self, paths: list[str], first: int, deadline: float) -> int:
        raise NotImplementedError

    # lines and writelines
    async def text_support(self, path: str, writing: bool) -> str | None:
        """None if the contender reads (writes) text; else why not."""
        return None

    def open_lines(self, path: str):
        raise NotImplementedError

    def open_lines_serial(self, path: str):
        raise NotImplementedError

    def open_writer(self, path: str):
        raise NotImplementedError

    def open_writer_serial(self, path: str):
        raise NotImplementedError

    # fs
    def fs_functions(self) -> dict[str, Callable[..., Any] | str]:
        return {}


def _scan(path):
    """os.scandir of a directory: (entries, how many are directories), each entry's is_dir()."""
    n = dirs = 0
    with os.scandir(path) as it:
        for entry in it:
            n += 1
            dirs += entry.is_dir()
    return n, dirs


def _walk(top):
    """Entries seen by os.walk of a tree."""
    n = 0
    for _root, dirnames, filenames in os.walk(top):
        n += len(dirnames) + len(filenames)
    return n


_CREATE = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC


def _create(path):
    """A new file, as open(path, "wb") makes it, closed at once."""
    os.close(os.open(path, _CREATE, 0o666))


class Velostrom(Contender):
    """One shared AsyncFile per loop. Random reads and writes call read_at / readinto_at /
    write_at, one call per operation, where the file has them; otherwise, and always in the
    seek+read variant, a seek and a read issued together (the position moves at the call, so no
    other coroutine gets in between). Sequential transfers just read or write on (the seek is
    skipped when the position is already right)."""

    expected_backend = "io_uring"
    positional = True  # use the offset methods when the file has them

    @classmethod
    def probe(cls) -> dict:
        import velostrom

        info = velostrom.get_backend_info()
        if info["backend"] != cls.expected_backend:
            raise Unavailable(f"velostrom reports backend {info['backend']!r}: {info['description']}")
        offset_api = {m: hasattr(velostrom.File, m) for m in ("read_at", "readinto_at", "write_at")}
        return {"backend_info": info, "config": velostrom.get_config(), "offset_api": offset_api,
                "seek_variant": not cls.positional,
                "uses_offset_api": cls.positional and any(offset_api.values())}

    @classmethod
    def finish(cls) -> None:
        import velostrom

        velostrom.cleanup()

    async def open(self, path, wl):
        import velostrom

        self.f = velostrom.open(path, "r+b" if wl.op == "write" else "rb")
        self.pos = 0
        at = self.positional and wl.pattern == "random"
        self.read_at = getattr(self.f, "read_at", None) if at else None
        self.readinto_at = getattr(self.f, "readinto_at", None) if at else None
        self.write_at = getattr(self.f, "write_at", None) if at else None

    def _position(self, offset, size):
        if offset != self.pos:
            self.f.seek(offset)  # already complete when it returns
        self.pos = offset + size

    def direct_call(self, wl):
        return {"read": self.read_at, "readinto": self.readinto_at, "write": self.write_at}[wl.op]

    async def read(self, slot, offset, size):
        if self.read_at is not None:
            return len(await self.read_at(offset, size))
        self._position(offset, size)
        return len(await self.f.read(size))

    async def readinto(self, slot, offset, buf):
        if self.readinto_at is not None:
            return await self.readinto_at(offset, buf)
        self._position(offset, len(buf))
        return await self.f.readinto(buf)

    async def write(self, slot, offset, data):
        if self.write_at is not None:
            return await self.write_at(offset, data)
        self._position(offset, len(data))
        return await self.f.write(data)

    async def read_all(self, size):
        read_at = getattr(self.f, "read_at", None) if self.positional else None
        if read_at is not None:
            return await read_at(0, size)
        self.f.seek(0)
        return await self.f.read()

    async def close(self):
        await self.f.close()

    async def open_close(self, path):
        # The user's path: leaving `async with` closes the file synchronously (File.__aexit__
        # calls _close_impl()), as nothing is in flight.
        import velostrom

        async with velostrom.open(path, "rb"):
            pass

    async def text_support(self, path, writing):
        import velostrom

        mode = "w" if writing else "r"
        try:
            f = velostrom.open(path, mode)
        except (ValueError, TypeError) as exc:
            return f"velostrom.open(path, {mode!r}) fails: {exc}"
        try:
            if writing:
                try:
                    await f.write("")
                except TypeError as exc:
                    return f"velostrom.open(path, 'w') takes no str: {exc}"
                return None
            if not hasattr(f, "__aiter__"):
                return "velostrom's files have no line iteration (no text mode yet)"
            async for line in f:
                return None if isinstance(line, str) else f"lines come as {type(line).__name__}"
            return None
        finally:
            await f.close()

    def open_lines(self, path):
        import velostrom

        return velostrom.open(path, "r")

    def open_writer(self, path):
        import velostrom

        return velostrom.open(path, "w")

    fs_ops = FS_OPS

    def fs_functions(self):
        import velostrom

        try:
            import velostrom.os as vos
        except ImportError as exc:
            return dict.fromkeys(FS_OPS, f"no velostrom.os in this build ({exc})")
        try:
            import velostrom.shutil as vshutil
        except ImportError as exc:
            vshutil, why = None, f"no velostrom.shutil in this build ({exc})"

        import velostrom.aiofiles as vaiofiles

        async def create(path):
            # What a program switching from aiofiles writes (the aiofiles contender's own
            # line): the open(2) is made on velostrom's workers, not on the loop thread.
            async with vaiofiles.open(path, "wb"):
                pass

        async def scandir(path):
            n = dirs = 0
            with await vos.scandir(path) as it:
                for entry in it:
                    n += 1
                    dirs += entry.is_dir()
            return n, dirs

        async def walk(top):
            n = 0
            async for _root, dirnames, filenames in vos.walk(top):
                n += len(dirnames) + len(filenames)
            return n

        return {"stat": vos.stat, "exists": vos.path.exists, "create": create, "unlink": vos.unlink,
                "rename": vos.rename, "listdir": vos.listdir, "scandir": scandir, "walk": walk,
                "copyfile": vshutil.copyfile if vshutil else why, "rmtree": vshutil.rmtree if vshutil else why}


class VelostromUring(Velostrom):
    name = "velostrom io_uring"
    description = ("velostrom on its io_uring backend; random transfers by read_at / readinto_at "
                   "/ write_at where AsyncFile has them, else seek+read")


class VelostromThreads(Velostrom):
    name = "velostrom thread pool"
    description = ("velostrom on its thread-pool backend (io_uring denied by seccomp); random "
                   "transfers by read_at / readinto_at / write_at where AsyncFile has them, else seek+read")
    expected_backend = "thread_pool"
    needs_deny = True


class _SeekRead:
    """The seek+read variant: random transfers only, always a seek then the transfer."""

    kinds = frozenset({"io"})
    fs_ops = frozenset()
    positional = False

    @classmethod
    def runs(cls, wl):
        return wl.pattern == "random" and super().runs(wl)


class VelostromUringSeek(_SeekRead, VelostromUring):
    name = "velostrom io_uring seek+read"
    description = "velostrom on io_uring, random transfers as seek() then read/readinto/write"


class VelostromThreadsSeek(_SeekRead, VelostromThreads):
    name = "velostrom thread pool seek+read"
    description = "velostrom on the thread pool, random transfers as seek() then read/readinto/write"


class Aiofiles(Contender):
    """One unbuffered file object per slot for the offset workloads (an aiofiles file has one
    position, and its seek and read are separate trips to the executor); buffering=0 so every
    call reaches the kernel. Open/close, lines and writes use aiofiles.open's defaults."""

    name = "aiofiles"
    description = ("aiofiles.open(..., buffering=0): seek then read/readinto/write, one file per "
                   "slot; async for over aiofiles.open(path, 'r') for lines")
    peer = True

    @classmethod
    def probe(cls):
        import aiofiles  # noqa: F401

        return {"version": _version("aiofiles")}

    async def open(self, path, wl):
        import aiofiles

        self.files = [await aiofiles.open(path, "r+b" if wl.op == "write" else "rb", buffering=0)
                      for _ in range(wl.depth)]

    async def read(self, slot, offset, size):
        f = self.files[slot]
        await f.seek(offset)
        return len(await f.read(size))

    async def readinto(self, slot, offset, buf):
        f = self.files[slot]
        await f.seek(offset)
        return await f.readinto(buf)

    async def write(self, slot, offset, data):
        f = self.files[slot]
        await f.seek(offset)
        return await f.write(data)

    async def read_all(self, size):
        f = self.files[0]
        await f.seek(0)
        return await f.read()

    async def close(self):
        for f in self.files:
            await f.close()

    async def open_close(self, path):
        import aiofiles

        async with aiofiles.open(path, "rb"):
            pass

    def open_lines(self, path):
        import aiofiles

        return aiofiles.open(path, "r", encoding="utf-8")

    def open_writer(self, path):
        import aiofiles

        return aiofiles.open(path, "w", encoding="utf-8")

    fs_ops = FS_OPS

    def fs_functions(self):
        import aiofiles
        import aiofiles.os

        async def create(path):
            async with aiofiles.open(path, "wb"):
                pass

        async def scandir(path):
            # aiofiles.os.scandir opens the directory on its executor; the iterator it gives is
            # os.scandir's own, read on the caller's thread
            n = dirs = 0
            with await aiofiles.os.scandir(path) as it:
                for entry in it:
                    n += 1
                    dirs += entry.is_dir()
            return n, dirs

        async def copyfile(src, dst):
            # shutil.copyfile's own way on Linux, a sendfile loop, each call on the executor
            async with aiofiles.open(src, "rb") as fsrc, aiofiles.open(dst, "wb") as fdst:
                infd, outfd = fsrc.fileno(), fdst.fileno()
                block = max((await aiofiles.os.stat(infd)).st_size, 8 << 20)
                offset = 0
                while sent := await aiofiles.os.sendfile(outfd, infd, offset, block):
                    offset += sent

        return {"stat": aiofiles.os.stat, "exists": aiofiles.os.path.exists, "create": create,
                "unlink": aiofiles.os.unlink, "rename": aiofiles.os.rename, "listdir": aiofiles.os.listdir,
                "scandir": scandir, "walk": "aiofiles has no walk", "copyfile": copyfile,
                "rmtree": "aiofiles has no rmtree"}


class AnyioPath(Contender):
    """anyio.Path on the asyncio loop: each call goes to anyio's worker threads (at most 40 at
    a time, its default limiter)."""

    name = "anyio.Path"
    description = ("anyio.Path(p).stat() / exists() / open('wb') + aclose() / unlink() / rename(); "
                   "async for over iterdir() for listings (and await is_dir() of each for scandir); "
                   "walk() where pathlib has it (3.12 on)")
    kinds = frozenset()
    peer = True
    fs_ops = FS_OPS

    @classmethod
    def probe(cls):
        import anyio  # noqa: F401

        return {"version": _version("anyio")}

    def fs_functions(self):
        from anyio import Path

        async def create(path):
            f = await Path(path).open("wb")
            await f.aclose()

        async def listdir(path):
            return [p.name async for p in Path(path).iterdir()]

        async def scandir(path):
            n = dirs = 0
            async for p in Path(path).iterdir():
                n += 1
                dirs += await p.is_dir()
            return n, dirs

        async def walk(top):
            n = 0
            async for _root, dirnames, filenames in Path(top).walk():
                n += len(dirnames) + len(filenames)
            return n

        return {"stat": lambda p: Path(p).stat(), "exists": lambda p: Path(p).exists(),
                "create": create, "unlink": lambda p: Path(p).unlink(),
                "rename": lambda a, b: Path(a).rename(b), "listdir": listdir, "scandir": scandir,
                "walk": walk if hasattr(Path, "walk") else "anyio.Path has no walk before Python 3.12",
                "copyfile": (lambda a, b: Path(a).copy(b)) if hasattr(Path, "copy")
                else "anyio.Path has no copy before Python 3.14",
                "rmtree": "anyio.Path has no rmtree"}


class Aiofile(Contender):
    """aiofile's AIOFile with positional read_bytes / write_bytes; the caio implementation is
    chosen by the CAIO_IMPL environment variable of the child. It has no readinto. Lines come
    from aiofile.LineReader, writes go through async_open's text wrapper (whose close fsyncs a
    written file, as aiofile does)."""

    ops = frozenset({"read", "write"})
    peer = True
    caio_impl = ""

    @classmethod
    def probe(cls):
        import aiofile  # noqa: F401
        import caio

        chosen = caio.preferred.__name__.rsplit(".", 1)[-1]
        wanted = {"uring": "linux_uring", "linux": "linux_aio", "thread": "thread_aio",
                  "python": "python_aio"}[cls.caio_impl]
        if chosen != wanted:
            offered = [m.__name__.rsplit(".", 1)[-1] for m in caio.variants]
            raise Unavailable(f"caio has no {wanted} here (offers {', '.join(offered)})")
        return {"version": _version("aiofile"), "caio": _version("caio"), "caio_impl": chosen}

    async def open(self, path, wl):
        import aiofile

        self.f = aiofile.AIOFile(path, "r+b" if wl.op == "write" else "rb")
        await self.f.open()

    async def read(self, slot, offset, size):
        return len(await self.f.read_bytes(size, offset))

    def direct_call(self, wl):
        read_bytes, write_bytes = self.f.read_bytes, self.f.write_bytes
        if wl.op == "read":
            return lambda offset, size: read_bytes(size, offset)
        return (lambda offset, data: write_bytes(data, offset)) if wl.op == "write" else None

    async def write(self, slot, offset, data):
        return await self.f.write_bytes(data, offset)

    async def read_all(self, size):
        return await self.f.read_bytes(size, 0)

    async def close(self):
        await self.f.close()

    async def open_close(self, path):
        import aiofile

        async with aiofile.AIOFile(path, "rb"):
            pass

    @contextlib.asynccontextmanager
    async def open_lines(self, path):
        import aiofile

        async with aiofile.AIOFile(path, "r", encoding="utf-8") as afp:
            yield aiofile.LineReader(afp)

    def open_writer(self, path):
        import aiofile

        return aiofile.async_open(path, "w", encoding="utf-8")


def _aiofile(impl: str, module: str) -> type[Aiofile]:
    return type(f"Aiofile_{impl}", (Aiofile,), {
        "name": f"aiofile caio/{module}", "caio_impl": impl, "env": {"CAIO_IMPL": impl},
        "description": f"aiofile.AIOFile on caio's {module} implementation (CAIO_IMPL={impl})"})


class Executor(Contender):
    name = "run_in_executor"
    description = ("loop.run_in_executor(None, os.pread / os.preadv / os.pwrite, ...); "
                   "os.open and os.close each through it for open/close")
    kinds = frozenset({"io", "bigread", "openclose"})  # its lines would be aiofiles' row again
    peer = True

    async def open(self, path, wl):
        self.fd = os.open(path, os.O_RDWR if wl.op == "write" else os.O_RDONLY)
        self.loop = asyncio.get_running_loop()

    async def read(self, slot, offset, size):
        return len(await self.loop.run_in_executor(None, os.pread, self.fd, size, offset))

    def direct_call(self, wl):
        run, fd = self.loop.run_in_executor, self.fd
        if wl.op == "read":
            return lambda offset, size: run(None, os.pread, fd, size, offset)
        if wl.op == "readinto":
            return lambda offset, buf: run(None, os.preadv, fd, [buf], offset)
        return lambda offset, data: run(None, os.pwrite, fd, data, offset)

    async def readinto(self, slot, offset, buf):
        return await self.loop.run_in_executor(None, os.preadv, self.fd, [buf], offset)

    async def write(self, slot, offset, data):
        return await self.loop.run_in_executor(None, os.pwrite, self.fd, data, offset)

    async def read_all(self, size):
        return await self.loop.run_in_executor(None, os.pread, self.fd, size, 0)

    async def close(self):
        os.close(self.fd)

    async def open_close(self, path):
        loop = asyncio.get_running_loop()
        fd = await loop.run_in_executor(None, os.open, path, os.O_RDONLY)
        await loop.run_in_executor(None, os.close, fd)

    fs_ops = FS_OPS

    def fs_functions(self):
        # One trip to the executor per call; a listing, a walk, a copy or an rmtree is one
        # call of the standard library's function there, as a program would send it.
        run = asyncio.get_running_loop().run_in_executor
        return {"stat": lambda p: run(None, os.stat, p), "exists": lambda p: run(None, os.path.exists, p),
                "create": lambda p: run(None, _create, p), "unlink": lambda p: run(None, os.unlink, p),
                "rename": lambda a, b: run(None, os.rename, a, b), "listdir": lambda p: run(None, os.listdir, p),
                "scandir": lambda p: run(None, _scan, p), "walk": lambda p: run(None, _walk, p),
                "copyfile": lambda a, b: run(None, shutil.copyfile, a, b),
                "rmtree": lambda p: run(None, shutil.rmtree, p)}


class ToThread(Contender):
    name = "asyncio.to_thread"
    description = "asyncio.to_thread(os.stat, path): the executor call with the caller's context"
    kinds = frozenset()
    peer = True
    fs_ops = frozenset({"stat"})

    @classmethod
    def runs(cls, wl):
        return wl.kind == "fs" and wl.op == "stat" and wl.depth == 64 and not wl.cold

    def fs_functions(self):
        return {"stat": lambda p: asyncio.to_thread(os.stat, p)}


class FsFloor(Contender):
    name = "floor: sync os"
    description = ("the os / os.path / shutil function itself, called on the loop's thread in a plain "
                   "loop: what the kernel allows one thread, the loop held throughout")
    kinds = frozenset()
    fs_ops = FS_OPS
    fs_sync = True

    def fs_functions(self):
        return {"stat": os.stat, "exists": os.path.exists, "create": _create, "unlink": os.unlink,
                "rename": os.rename, "listdir": os.listdir, "scandir": _scan, "walk": _walk,
                "copyfile": shutil.copyfile, "rmtree": shutil.rmtree}


class SyncFloor(Contender):
    name = "floor: sync os.pread"
    description = ("plain synchronous os.pread / os.preadv / os.pwrite loop, no event loop work; "
                   "for the 64 MiB read, one os.pread that blocks the loop throughout")
    kinds = frozenset({"io", "bigread"})
    serial = True

    async def open(self, path, wl):
        self.fd = os.open(path, os.O_RDWR if wl.op == "write" else os.O_RDONLY)

    def run_serial(self, wl, offsets, deadline):
        fd, size, nxt, clock = self.fd, wl.size, offsets.next, time.perf_counter
        ops = nbytes = 0
        if wl.op == "read":
            while clock() < deadline:
                nbytes += len(os.pread(fd, size, nxt()))
                ops += 1
        elif wl.op == "readinto":
            bufs = [bytearray(size)]
            while clock() < deadline:
                nbytes += os.preadv(fd, bufs, nxt())
                ops += 1
        else:
            data = os.urandom(size)
            while clock() < deadline:
                nbytes += os.pwrite(fd, data, nxt())
                ops += 1
        return ops, nbytes

    async def read_all(self, size):
        return os.pread(self.fd, size, 0)  # blocks the loop, which is the point

    async def close(self):
        os.close(self.fd)


class Builtin(Contender):
    """Python's own synchronous files, as a program without asyncio uses them: the built-in
    open() and close(), `for line in f` over a text file, f.write(line)."""

    name = "built-in open()"
    description = ("built-in open(path, 'rb') and close(); for line in open(path, 'r'); "
                   "f.write(line) to open(path, 'w'); synchronous, no event loop work")
    kinds = frozenset({"openclose", "lines", "writelines"})
    serial = True

    def open_close_serial(self, paths, first, deadline):
        clock, count, n = time.perf_counter, len(paths), 0
        while clock() < deadline:
            open(paths[(first + n) % count], "rb").close()
            n += 1
        return n

    def open_lines_serial(self, path):
        return open(path, encoding="utf-8")

    def open_writer_serial(self, path):
        return open(path, "w", encoding="utf-8")


class RoundTripFloor(Contender):
    """The cheapest asyncio round trip through another thread: the loop makes a future and
    queues it, a helper thread resolves it through call_soon_threadsafe. No I/O at all."""

    name = "floor: thread round trip"
    description = "a future resolved from another thread via call_soon_threadsafe, no I/O"
    kinds = frozenset({"io"})
    ops = frozenset({"read"})
    sizes = frozenset({4 * KiB})
    cold_ok = False

    async def open(self, path, wl):
        self.loop = asyncio.get_running_loop()
        self.requests: queue.SimpleQueue = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, name="round-trip", daemon=True)
        self.thread.start()

    def _serve(self):
        call = self.loop.call_soon_threadsafe
        while (fut := self.requests.get()) is not None:
            call(fut.set_result, 0)

    async def read(self, slot, offset, size):
        fut = self.loop.create_future()
        self.requests.put(fut)
        return await fut

    async def close(self):
        self.requests.put(None)
        self.thread.join(timeout=10)


CONTENDER_CLASSES: list[type[Contender]] = [
    VelostromUring, VelostromUringSeek, VelostromThreads, VelostromThreadsSeek, Aiofiles,
    _aiofile("uring", "linux_uring"), _aiofile("linux", "linux_aio"),
    _aiofile("thread", "thread_aio"), _aiofile("python", "python_aio"),
    Executor, SyncFloor, Builtin, RoundTripFloor, AnyioPath, ToThread, FsFloor,
]
CONTENDERS = {c.name: c for c in CONTENDER_CLASSES}
REFERENCE = VelostromUring.name
