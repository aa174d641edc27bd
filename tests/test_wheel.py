"""The package as a wheel installs it: the import is the installed wheel's, not the checkout's,
and its native module carries liburing inside, so it loads on a machine without liburing.

Skipped unless velostrom was installed from a repaired (manylinux) wheel; scripts/test.sh runs
the suite from the wheels with VELOSTROM_EXPECT_WHEEL=1, which turns that skip into a failure,
so a run meant to test a wheel cannot quietly test something else.
"""

import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _velostrom
import velostrom

from conftest import REPO, run_python


def _wheel_tags():
    dist = importlib.metadata.distribution("velostrom")
    wheel = dist.read_text("WHEEL") or ""
    return [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]


FROM_WHEEL = any("manylinux" in tag for tag in _wheel_tags())
if os.environ.get("VELOSTROM_EXPECT_WHEEL") == "1":
    assert FROM_WHEEL, f"this run should test an installed manylinux wheel, not {_wheel_tags()}"
pytestmark = pytest.mark.skipif(not FROM_WHEEL, reason="velostrom is not installed from a wheel")

SITE = pathlib.Path(sysconfig.get_paths()["purelib"]).resolve()


def test_the_import_is_the_installed_wheel():
    for module in (velostrom, _velostrom):
        path = pathlib.Path(module.__file__).resolve()
        assert path.is_relative_to(SITE), path
        # Not the checkout's sources nor a build directory's module (the environment itself
        # may sit in the checkout, under .venv/).
        assert not path.is_relative_to(REPO / "python"), path
        assert not path.is_relative_to(REPO / "build"), path
    assert velostrom.__version__ == importlib.metadata.version("velostrom")
    # The tag is this interpreter's: the free-threaded one gets the cp313t wheel.
    abi = sys.implementation.cache_tag.replace("cpython-", "cp")
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        abi += "t"
    assert any(tag.split("-")[1] == abi for tag in _wheel_tags()), _wheel_tags()


def test_license_ships_in_the_wheel():
    dist = importlib.metadata.distribution("velostrom")
    assert "Permission is hereby granted" in (dist.read_text("licenses/LICENSE") or "")


@pytest.mark.skipif(shutil.which("ldd") is None, reason="no ldd")
def test_native_module_needs_no_liburing():
    out = subprocess.run(["ldd", _velostrom.__file__], capture_output=True, text=True, check=True)
    assert "liburing" not in out.stdout
    # Nor the C++ runtime: the module is linked to glibc alone.
    assert "libstdc++" not in out.stdout


def test_imports_and_reads_with_a_broken_liburing_first_on_the_library_path(tmp_path):
    # A liburing that cannot load, first on the library path: a module that looked for one at
    # import would fail here. The child then does real I/O and checks what it has mapped.
    broken = tmp_path / "lib"
    broken.mkdir()
    for name in ("liburing.so.2", "liburing.so"):
        (broken / name).write_bytes(b"not a library")
    data = tmp_path / "data.bin"
    data.write_bytes(b"x" * 10_000)
    env = dict(os.environ, LD_LIBRARY_PATH=str(broken))
    proc = run_python(
        "import asyncio, velostrom\n"
        f"async def main():\n"
        f"    async with velostrom.open({str(data)!r}, 'rb') as f:\n"
        f"        assert await f.read() == b'x' * 10_000\n"
        "asyncio.run(main())\n"
        "maps = open('/proc/self/maps').read()\n"
        "assert 'liburing' not in maps, [l for l in maps.splitlines() if 'liburing' in l]\n"
        "print(velostrom.get_backend_info()['backend'])\n",
        env=env,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == velostrom.get_backend_info()["backend"]
