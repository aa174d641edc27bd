"""The module's public surface: names, docstrings, constructor overloads and argument checks."""

import builtins
import fcntl
import os
import sys

import pytest

import _velostrom
from conftest import FREE_THREADED, fd_is_open, run, run_python

FUNCTIONS = [
    "cleanup",
    "set_handle_pool_limits",
    "drain_handle_pool",
    "drain_buffer_pool",
    "get_handle_pool_limits",
    "set_worker_count",
    "configure",
    "get_config",
    "reset_config",
    "get_backend_info",
]

SHORT_DOCS = {
    "cleanup": "Perform native cleanup (safe to call from Python atexit)",
    "set_handle_pool_limits": "Set handle pool max_per_key and max_total",
    "drain_handle_pool": "Drain all cached handles from the pool (useful between benchmark rounds)",
    "drain_buffer_pool": "Drain all cached I/O buffers from the buffer pool",
    "get_handle_pool_limits": "Get current handle pool limits as (max_per_key, max_total)",
    "set_worker_count": "Set global IO worker count (cross-platform)",
    "get_config": "Get current configuration as a dictionary",
    "reset_config": "Reset configuration to defaults",
}

CONFIGURE_DOC = "\n".join([
    "Configure velostrom with a dictionary of options.",
    "",
    "Options:",
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)",
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)",
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)",
    "    buffer_pool_max (int): Max cached buffers (default 512)",
    "    buffer_size (int): Buffer size in bytes (default 65536)",
    "    close_timeout_ms (int): Close timeout in ms (default 4000)",
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)",
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)",
    "    enable_debug_log (bool): Enable debug logging (default False)",
    "",
    "Example:",
    "    >>> velostrom.configure({",
    '    ...     "io_worker_count": 8,',
    '    ...     "buffer_size": 131072,',
    '    ...     "close_timeout_ms": 2000,',
    "    ... })",
]) + "\n"

BACKEND_INFO_DOC = "\n".join([
    "Get current backend information.",
    "",
    "Returns:",
    "    Dictionary with keys:",
    '        - platform: str ("windows", "linux", "macos", "posix")',
    '        - backend: str ("iocp", "io_uring", "thread_pool")',
    "        - is_truly_async: bool",
    "        - description: str",
    "",
    "Example:",
    "    >>> info = velostrom.get_backend_info()",
    "    >>> print(info)",
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}",
]) + "\n"

METHODS = ["read", "write", "seek", "flush", "close", "tell", "truncate", "readinto",
           "fileno", "_close_impl"]


def test_module_doc_and_names():
    assert _velostrom.__doc__ == "Cross-platform async file I/O module"
    for name in FUNCTIONS:
        assert callable(getattr(_velostrom, name)), name
    assert isinstance(_velostrom.AsyncFile, type)
    assert _velostrom.AsyncFile.__doc__ is None
    for name in METHODS:
        assert callable(getattr(_velostrom.AsyncFile, name)), name


@pytest.mark.parametrize("name,doc", sorted(SHORT_DOCS.items()))
def test_short_docstrings(name, doc):
    # The binding library puts the rendered signature first; the docstring closes the text.
    assert getattr(_velostrom, name).__doc__.endswith("\n" + doc)


@pytest.mark.parametrize("name,doc", [("configure", CONFIGURE_DOC),
                                      ("get_backend_info", BACKEND_INFO_DOC)])
def test_long_docstrings(name, doc):
    assert getattr(_velostrom, name).__doc__.endswith("\n" + doc)


@pytest.mark.skipif(not FREE_THREADED, reason="free-threaded interpreter only")
def test_import_keeps_gil_disabled():
    assert sys._is_gil_enabled() is False
    # A fresh interpreter would re-enable the GIL (and warn) if the module did not declare
    # that it runs without it.
    child = run_python("import sys, _velostrom; print(sys._is_gil_enabled())")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "False"
    assert child.stderr == ""


def test_globals_not_cached_at_import_make_calls_fail_cleanly(tmp_path):
    # One of the objects the module caches at import is missing: the import goes on with its
    # warning, and what would use the cache raises instead of running on a null pointer.
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    code = f"""
import asyncio, os
del asyncio.TimerHandle
import _velostrom
print("imported", flush=True)
errors = []
def attempt(call):
    try:
        call()
    except RuntimeError as exc:
        errors.append(str(exc))
attempt(lambda: _velostrom.AsyncFile({str(path)!r}, "rb"))
fd = os.open({str(path)!r}, os.O_RDONLY)
attempt(lambda: _velostrom.AsyncFile(fd, "rb"))
async def main():
    attempt(lambda: _velostrom._run_until(asyncio.get_running_loop()))
asyncio.run(main())
print(_velostrom.get_config()["buffer_size"])
for error in errors:
    print(error)
"""
    child = run_python(code)
    assert child.returncode == 0, child.stdout + child.stderr
    lines = child.stdout.splitlines()
    assert lines[0].startswith("Warning: Failed to cache globals: ")
    assert "TimerHandle" in lines[0]
    assert lines[1] == "imported"
    assert lines[2] == "65536"  # what needs no cached object still works
    assert len(lines) == 6, child.stdout
    for error in lines[3:]:
        assert error.startswith("_velostrom cannot run: the Python objects it uses could not be "
                                "cached at import (")
        assert "TimerHandle" in error


def access_mode(fd):
    return fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE


class TestConstructorOverloads:
    def test_path_with_default_mode_is_read_only(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"abc"))
        assert access_mode(f.fileno()) == os.O_RDONLY
        f._close_impl()

    def test_fd_with_defaults_does_not_own_descriptor(self, make_file):
        fd = os.open(make_file(b"abc"), os.O_RDONLY)
        try:
            f = _velostrom.AsyncFile(fd)
            assert f.fileno() == fd
            f._close_impl()
            assert fd_is_open(fd)
            assert f.fileno() == fd
        finally:
            os.close(fd)

    def test_keyword_forms(self, make_file):
        path = make_file(b"abc")
        f = _velostrom.AsyncFile(path=path, mode="r+b")
        assert access_mode(f.fileno()) == os.O_RDWR
        f._close_impl()

        fd = os.open(path, os.O_RDONLY)
        g = _velostrom.AsyncFile(fd=fd, mode="rb", owns_fd=True)
        assert g.fileno() == fd
        g._close_impl()
        assert not fd_is_open(fd)
        assert g.fileno() == -1

    @pytest.mark.parametrize("args,kwargs", [
        ((3, "rb", 1), {}),            # owns_fd must be a real bool
        ((3.0,), {}),                  # floats never convert to an int parameter
        ((None,), {}),
        (("/tmp/x", None), {}),
        ((2**31,), {}),                # outside signed 32 bits
        ((), {"fd": 3, "owns_fd": "yes"}),
    ])
    def test_unmatched_arguments_raise_type_error(self, args, kwargs):
        with pytest.raises(TypeError):
            _velostrom.AsyncFile(*args, **kwargs)

    def test_fileno_needs_no_loop(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"abc"), "rb")
        assert isinstance(f.fileno(), int) and f.fileno() >= 0
        f._close_impl()


class TestMethodArguments:
    def test_write_is_positional_only(self, make_file):
        f = _velostrom.AsyncFile(make_file(), "wb")

        async def main():
            with pytest.raises(TypeError):
                f.write(data=b"x")
            with pytest.raises(TypeError):
                f.write(b=b"x")
            return await f.tell()

        assert run(main()) == 0
        f._close_impl()

    def test_truncate_requires_size(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"abc"), "r+b")
        with pytest.raises(TypeError):
            f.truncate()
        f._close_impl()

    def test_keywords_of_read_seek_readinto(self, make_file):
        f = _velostrom.AsyncFile(make_file(b"0123456789"), "rb")

        async def main():
            assert await f.seek(offset=2, whence=0) == 2
            assert await f.read(size=3) == b"234"
            buf = bytearray(2)
            assert await f.readinto(buf=buf) == 2
            return bytes(buf)

        assert run(main()) == b"56"
        f._close_impl()


@pytest.mark.parametrize("call", [
    lambda: _velostrom.set_worker_count(-1),
    lambda: _velostrom.set_worker_count(2**32),
    lambda: _velostrom.set_handle_pool_limits(-1, 10),
    lambda: _velostrom.set_handle_pool_limits(10, -1),
    lambda: _velostrom.set_handle_pool_limits(10),
    lambda: _velostrom.configure([("buffer_size", 4096)]),
    lambda: _velostrom.configure(None),
    lambda: _velostrom.configure(),
])
def test_module_function_argument_errors(call):
    with pytest.raises(TypeError):
        call()
    assert _velostrom.get_config()["buffer_size"] == 65536


def test_exception_types_are_not_looked_up_at_call_time(tmp_path, monkeypatch):
    # Rebinding a builtin name must not change what the module raises.
    class Impostor(Exception):
        pass

    monkeypatch.setattr(builtins, "FileNotFoundError", Impostor)
    real = OSError(2, "x").__class__
    with pytest.raises(real) as info:
        _velostrom.AsyncFile(str(tmp_path / "missing"), "rb")
    assert type(info.value) is real
    assert not isinstance(info.value, Impostor)
