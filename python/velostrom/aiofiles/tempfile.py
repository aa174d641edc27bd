"""aiofiles.tempfile on velostrom: velostrom.tempfile's NamedTemporaryFile, TemporaryFile,
SpooledTemporaryFile and TemporaryDirectory (asynchronous context managers, as aiofiles'),
looked up in velostrom.tempfile when first used. Module state: none."""

from __future__ import annotations

import importlib
from typing import Any

__all__ = [
    "NamedTemporaryFile",
    "TemporaryFile",
    "SpooledTemporaryFile",
    "TemporaryDirectory",
]


def __getattr__(name: str) -> Any:
    if name in __all__:
        return getattr(importlib.import_module("velostrom.tempfile"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
