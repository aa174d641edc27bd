"""Asynchronous regular-file I/O for asyncio on Linux (io_uring, or a thread pool)."""

from _velostrom import *  # noqa: F401,F403
