"""aiofiles.os on velostrom: velostrom.os's functions under aiofiles' names, each also taking
aiofiles' loop and executor keywords (not used); ``path`` is aiofiles' ospath, and ``wrap``
turns any blocking function into a coroutine function run on the loop's executor, as
aiofiles' does. Module state: none."""

from __future__ import annotations

import asyncio
import functools
from collections.abc import Callable
from typing import Any, TypeVar

from .. import os as _vos
from . import ospath as path
from .ospath import _aiofiles_call

__all__ = [
    "path",
    "stat",
    "rename",
    "renames",
    "replace",
    "remove",
    "unlink",
    "mkdir",
    "makedirs",
    "rmdir",
    "removedirs",
    "symlink",
    "readlink",
    "listdir",
    "scandir",
    "access",
    "wrap",
    "getcwd",
    "link",
    "sendfile",
    "statvfs",
]

_R = TypeVar("_R")


def wrap(func: Callable[..., _R]) -> Callable[..., Any]:
    """aiofiles.os.wrap(): a coroutine function that runs ``func`` with its arguments on the
    event loop's executor (or the ``executor`` keyword's, on the ``loop`` keyword's loop)."""

    @functools.wraps(func)
    async def run(*args: Any, loop: asyncio.AbstractEventLoop | None = None,
                  executor: Any = None, **kwargs: Any) -> _R:
        if loop is None:
            loop = asyncio.get_running_loop()
        return await loop.run_in_executor(executor, functools.partial(func, *args, **kwargs))

    return run


access = _aiofiles_call(_vos.access)
getcwd = _aiofiles_call(_vos.getcwd)
listdir = _aiofiles_call(_vos.listdir)
makedirs = _aiofiles_call(_vos.makedirs)
mkdir = _aiofiles_call(_vos.mkdir)
readlink = _aiofiles_call(_vos.readlink)
remove = _aiofiles_call(_vos.remove)
removedirs = _aiofiles_call(_vos.removedirs)
rename = _aiofiles_call(_vos.rename)
renames = _aiofiles_call(_vos.renames)
replace = _aiofiles_call(_vos.replace)
rmdir = _aiofiles_call(_vos.rmdir)
scandir = _aiofiles_call(_vos.scandir)
stat = _aiofiles_call(_vos.stat)
symlink = _aiofiles_call(_vos.symlink)
unlink = _aiofiles_call(_vos.unlink)
link = _aiofiles_call(_vos.link)
sendfile = _aiofiles_call(_vos.sendfile)
statvfs = _aiofiles_call(_vos.statvfs)
