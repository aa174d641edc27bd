"""aiofiles.ospath on velostrom (also velostrom.aiofiles.os.path): velostrom.os.path's
functions under aiofiles' names, each also taking aiofiles' loop and executor keywords (not
used). Module state: none."""

from __future__ import annotations

import functools
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar

from ..os import path as _path

__all__ = [
    "abspath",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "exists",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "samefile",
    "sameopenfile",
]

_R = TypeVar("_R")


def _aiofiles_call(function: Callable[..., Coroutine[Any, Any, _R]]) -> Callable[..., Coroutine[Any, Any, _R]]:
    """The function, also taking (and dropping) aiofiles' loop= and executor= keywords."""

    @functools.wraps(function)
    async def call(*args: Any, loop: Any = None, executor: Any = None, **kwargs: Any) -> _R:
        return await function(*args, **kwargs)

    return call


abspath = _aiofiles_call(_path.abspath)
getatime = _aiofiles_call(_path.getatime)
getctime = _aiofiles_call(_path.getctime)
getmtime = _aiofiles_call(_path.getmtime)
getsize = _aiofiles_call(_path.getsize)
exists = _aiofiles_call(_path.exists)
isdir = _aiofiles_call(_path.isdir)
isfile = _aiofiles_call(_path.isfile)
islink = _aiofiles_call(_path.islink)
ismount = _aiofiles_call(_path.ismount)
samefile = _aiofiles_call(_path.samefile)
sameopenfile = _aiofiles_call(_path.sameopenfile)
