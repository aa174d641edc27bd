"""Asynchronous regular-file I/O for asyncio on Linux.

Each file does its reads, writes and fsyncs on the io_uring ring of its event loop where the
kernel lets the process create one, and on a process-wide pool of worker threads otherwise
(see get_backend_info()). The native module _velostrom is re-exported whole; open() adds an
async context manager on top of AsyncFile.

    async with velostrom.open("data.bin", "rb") as f:
        data = await f.read()
"""

from __future__ import annotations

import asyncio
import os
from typing import TYPE_CHECKING, Any, Generator, Union

from _velostrom import (
    AsyncFile,
    cleanup,
    configure,
    drain_buffer_pool,
    drain_handle_pool,
    get_backend_info,
    get_config,
    get_handle_pool_limits,
    reset_config,
    set_handle_pool_limits,
    set_worker_count,
)

__version__ = "0.1.0"

__all__ = [
    "AsyncFile",
    "File",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open",
    "reset_config",
    "set_handle_pool_limits",
    "set_worker_count",
]

StrPath = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]


class File(AsyncFile):
    """An AsyncFile that is also an async context manager and awaitable (returns itself).

    Leaving an ``async with`` block closes the file, whether the block ends normally, raises or
    is cancelled; closing waits (bounded by close_timeout_ms) for the file's operations still
    in flight.
    """

    if TYPE_CHECKING:
        # The native methods return asyncio futures; these are their precise types.
        def read(self, size: int = -1) -> asyncio.Future[bytes]: ...
        def write(self, data: Any, /) -> asyncio.Future[int]: ...
        def readinto(self, buf: Any) -> asyncio.Future[int]: ...
        def seek(self, offset: int, whence: int = 0) -> asyncio.Future[int]: ...
        def tell(self) -> asyncio.Future[int]: ...
        def flush(self) -> asyncio.Future[None]: ...
        def truncate(self, size: int) -> asyncio.Future[None]: ...
        def close(self) -> asyncio.Future[None] | None: ...

    async def __aenter__(self) -> File:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        # The synchronous close: it never hands back a future (which would belong to the loop
        # the file was first used on), so it works from any loop and under cancellation.
        self._close_impl()

    def __await__(self) -> Generator[Any, None, File]:
        return self._itself().__await__()

    async def _itself(self) -> File:
        return self


def open(file: StrPath | int, mode: str = "rb", *, closefd: bool = True) -> File:  # noqa: A001
    """Open a file for asynchronous I/O.

    ``file`` is a path (str, bytes or os.PathLike) or an open descriptor. The mode is a Python
    mode string ("rb", "wb", "ab", "r+b", "xb", ...). With a descriptor, ``closefd`` says whether
    closing the file closes the descriptor (as with the built-in open); with a path it must be
    True. The file opens at once; use it directly, await it, or use it as an async context
    manager::

        async with velostrom.open(path, "wb") as f:
            await f.write(b"hello")
    """
    if isinstance(file, bool):
        raise TypeError("open() expects a path or a file descriptor, not bool")
    if isinstance(file, int):
        return File(file, mode, closefd)
    if not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    return File(file, mode)
