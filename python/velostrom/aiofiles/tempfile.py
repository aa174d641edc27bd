"""aiofiles.tempfile on velostrom: NamedTemporaryFile, TemporaryFile, SpooledTemporaryFile and
TemporaryDirectory are velostrom.tempfile's (awaitable, and asynchronous context managers, as
aiofiles' are), each also taking aiofiles' loop and executor keywords, which it ignores.
velostrom.tempfile is imported at the first call. Module state: none."""

from __future__ import annotations

import importlib
from typing import Any

__all__ = [
    "NamedTemporaryFile",
    "TemporaryFile",
    "SpooledTemporaryFile",
    "TemporaryDirectory",
]


def _from_velostrom(name: str) -> Any:
    def call(*args: Any, **kwargs: Any) -> Any:
        return getattr(importlib.import_module("velostrom.tempfile"), name)(*args, **kwargs)

    call.__name__ = call.__qualname__ = name
    return call


def NamedTemporaryFile(*args: Any, loop: Any = None, executor: Any = None, **kwargs: Any) -> Any:
    """velostrom.tempfile.NamedTemporaryFile(): a named temporary velostrom file; ``async
    with`` it, or await it."""
    return _NamedTemporaryFile(*args, **kwargs)


def TemporaryFile(*args: Any, loop: Any = None, executor: Any = None, **kwargs: Any) -> Any:
    """velostrom.tempfile.TemporaryFile(): a temporary velostrom file with no name."""
    return _TemporaryFile(*args, **kwargs)


def SpooledTemporaryFile(*args: Any, loop: Any = None, executor: Any = None,
                         **kwargs: Any) -> Any:
    """velostrom.tempfile.SpooledTemporaryFile(): in memory up to max_size, then a file."""
    return _SpooledTemporaryFile(*args, **kwargs)


def TemporaryDirectory(*args: Any, loop: Any = None, executor: Any = None, **kwargs: Any) -> Any:
    """velostrom.tempfile.TemporaryDirectory(): ``async with`` gives its name and removes it
    on the way out."""
    return _TemporaryDirectory(*args, **kwargs)


_NamedTemporaryFile = _from_velostrom("NamedTemporaryFile")
_TemporaryFile = _from_velostrom("TemporaryFile")
_SpooledTemporaryFile = _from_velostrom("SpooledTemporaryFile")
_TemporaryDirectory = _from_velostrom("TemporaryDirectory")
