"""Asynchronous regular-file I/O for asyncio on Linux.

Each file does its reads, writes and fsyncs on the io_uring ring of its event loop where the
kernel lets the process create one, and on a process-wide pool of worker threads otherwise
(see get_backend_info()). The native module _velostrom is re-exported whole. open() takes the
built-in open()'s arguments and returns a File (binary modes: an AsyncFile that also reads
lines and blocks) or a TextFile (text modes); read_bytes(), read_text(), write_bytes() and
write_text() move a whole file in one go.

    async with velostrom.open("notes.txt", encoding="utf-8") as f:
        async for line in f:
            ...
    data = await velostrom.read_bytes("data.bin")
"""

from __future__ import annotations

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

from . import os  # velostrom.os; the package's own modules still import the standard library's
from ._file import File
from ._open import open, read_bytes, read_text, write_bytes, write_text
from ._text import TextFile
from . import shutil  # velostrom.shutil (left out of __all__: a star import must not shadow shutil)

__version__ = "0.1.0"

__all__ = [
    "AsyncFile",
    "File",
    "TextFile",
    "cleanup",
    "configure",
    "drain_buffer_pool",
    "drain_handle_pool",
    "get_backend_info",
    "get_config",
    "get_handle_pool_limits",
    "open",
    "read_bytes",
    "read_text",
    "reset_config",
    "set_handle_pool_limits",
    "set_worker_count",
    "write_bytes",
    "write_text",
]
