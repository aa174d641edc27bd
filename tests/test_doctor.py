"""`python -m velostrom`, the doctor: its findings agree with what this process really gets
(the backend, the GIL, the file system of a path, the kernel's refusals under a seccomp
filter), the advice names the fix for each limit it finds, and the text and JSON forms say
the same. Each case runs the command in a child, as a user would."""

import errno
import json
import os
import shutil
import subprocess
import sys

import pytest

import _velostrom
import velostrom

from conftest import DENY_IO_URING, FREE_THREADED, REPO


def doctor(*args, deny=(), timeout=60):
    cmd = [sys.executable, "-m", "velostrom", *args]
    if deny:
        cmd = [sys.executable, str(DENY_IO_URING), "--syscalls=" + ",".join(deny)] + cmd
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=str(REPO))
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return json.loads(proc.stdout) if "--json" in args else proc.stdout


def test_reports_this_process_as_it_is(tmp_path):
    report = doctor("--json", str(tmp_path))
    assert report["version"] == velostrom.__version__
    assert report["python"]["executable"] == sys.executable
    assert report["python"]["free_threaded_build"] is FREE_THREADED
    # The doctor's own import keeps the GIL off on the free-threaded interpreter.
    assert report["python"]["gil_enabled"] is (not FREE_THREADED)
    assert report["kernel"]["release"] == os.uname().release
    ring = report["io_uring"]
    # The backend the doctor reports is the one this process (same filter, same kernel) gets.
    assert report["backend"] == dict(_velostrom.get_backend_info())
    assert ring["available"] is (report["backend"]["backend"] == "io_uring")
    if ring["available"]:
        assert set(ring["opcodes"]) == {"READ", "WRITE", "FSYNC", "ASYNC_CANCEL"}
        assert ring["sqpoll_allowed"] in (True, False)
    else:
        assert ring["setup_error"] == errno.errorcode[ring["setup_errno"]]
        assert ring["opcodes"] == {} and ring["sqpoll_allowed"] is None
    with open("/proc/self/status") as f:
        seccomp = next(int(line.split()[1]) for line in f if line.startswith("Seccomp:"))
    assert ring["seccomp"] == seccomp
    [entry] = report["paths"]
    assert entry["path"] == str(tmp_path) and entry["error"] is None
    if shutil.which("findmnt"):
        fs_type = subprocess.run(["findmnt", "-no", "FSTYPE", "--target", str(tmp_path)],
                                 capture_output=True, text=True, check=True).stdout.split()[0]
        assert entry["fs_type"] == fs_type
    assert entry["nowait_read"]["works"] in (True, False)
    assert entry["nowait_write"]["works"] in (True, False)
    # The probe's temporary file is gone.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("deny,setup_errno", [
    (("io_uring_setup",), errno.ENOSYS),
    (("io_uring_setup", "cachestat"), errno.ENOSYS),
])
def test_io_uring_denied_by_seccomp_is_explained(deny, setup_errno):
    report = doctor("--json", deny=deny)
    ring = report["io_uring"]
    assert ring["available"] is False
    assert ring["setup_errno"] == setup_errno and ring["seccomp"] == 2
    assert report["backend"]["backend"] == "thread_pool"
    advice = "\n".join(report["advice"])
    assert "seccomp" in advice
    assert "io_uring_setup, io_uring_enter and io_uring_register" in advice
    if "cachestat" in deny:
        assert report["cachestat"] == {"works": False, "errno": errno.ENOSYS, "error": "ENOSYS"}
        assert "cachestat" in advice
    # The text form says the same.
    text = doctor(deny=deny)
    assert "io_uring: unavailable (ENOSYS)" in text
    assert "seccomp: filter" in text
    assert "backend: thread_pool" in text
    assert "io_uring_setup, io_uring_enter and io_uring_register" in text


def test_text_and_json_agree(tmp_path):
    data = tmp_path / "data.bin"
    data.write_bytes(b"x" * 8192)
    report = doctor("--json", str(data), str(tmp_path / "missing"))
    text = doctor(str(data), str(tmp_path / "missing"))
    lines = text.splitlines()
    assert lines[0] == f"velostrom {velostrom.__version__}"
    gil = "GIL off" if FREE_THREADED else "GIL on"
    assert gil in lines[1]
    assert f"backend: {report['backend']['backend']}" in text
    file_entry, missing = report["paths"]
    # A file is read, never written.
    assert file_entry["nowait_write"] == {"works": None, "error": None}
    assert data.read_bytes() == b"x" * 8192
    assert "not tried (a file: give a directory to try writes)" in text
    assert missing["error"] == "ENOENT"
    assert f"{tmp_path / 'missing'}: ENOENT" in report["advice"]
    for line in report["advice"]:
        assert f"  - {line}" in lines


def test_refuses_unknown_options():
    proc = subprocess.run([sys.executable, "-m", "velostrom", "--bogus"], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2
    assert "usage: python -m velostrom" in proc.stderr
