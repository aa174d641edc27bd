"""``python -m velostrom [PATH ...] [--json]``: what velostrom can do on this machine, and why not.

Reports the version, the interpreter (and whether the GIL is off), the kernel, whether an
io_uring ring can be set up and, if not, the likely reason (a seccomp filter, the
kernel.io_uring_disabled sysctl, the memory-lock limit of older kernels, a kernel without
io_uring), the io_uring operations velostrom uses that the kernel offers, whether SQPOLL is
allowed, whether cachestat(2) and non-blocking reads (RWF_NOWAIT) work, and the backend files
get. For each PATH, its file system's type and whether non-blocking reads and writes work
there (writes are tried on a temporary file in PATH when it is a directory; a file is only
read). Ends with one line of advice for each limit found. ``--json`` prints the same as one
JSON object. The probes run in this process, afresh; nothing else of velostrom's is touched.
"""

from __future__ import annotations

import errno
import json
import os
import platform
import resource
import sys
import sysconfig
import tempfile
from typing import Any

import _velostrom

from . import __version__

# Kernels before 5.12 charge a ring's memory to RLIMIT_MEMLOCK; later ones to the memory cgroup.
_MEMLOCK_KERNEL = (5, 12)
# Unprivileged SQPOLL rings came with 5.11.
_SQPOLL_KERNEL = (5, 11)
_SECCOMP_MODES = {0: "none", 1: "strict", 2: "filter"}
_DOCKER_SECCOMP = (
    "allow io_uring_setup, io_uring_enter and io_uring_register in the container's seccomp "
    "profile (Docker: a profile with those entries, passed with --security-opt seccomp=FILE)"
)


def _errno_name(code: int | None) -> str | None:
    if not code:
        return None
    return errno.errorcode.get(code, str(code))


def _read_int(path: str) -> int | None:
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _seccomp_mode() -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Seccomp:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def _kernel_version() -> tuple[int, ...]:
    numbers = []
    for part in platform.release().split("-")[0].split(".")[:3]:
        digits = "".join(c for c in part if c.isdigit())
        numbers.append(int(digits or 0))
    return tuple(numbers)


def _unescape_mount_field(field: str) -> str:
    # mountinfo writes space, tab, newline and backslash in paths as octal escapes.
    return field.encode().decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


def _mount_of(path: str) -> tuple[str | None, str | None]:
    """The file system type and mount point of the mount holding `path`, from mountinfo."""
    try:
        st = os.stat(path)
        with open("/proc/self/mountinfo") as f:
            lines = f.read().splitlines()
    except OSError:
        return None, None
    device = f"{os.major(st.st_dev)}:{os.minor(st.st_dev)}"
    real = os.path.realpath(path)
    best: tuple[int, str, str] | None = None
    for line in lines:
        fields = line.split()
        try:
            sep = fields.index("-")
        except ValueError:
            continue
        mount_point = _unescape_mount_field(fields[4])
        fs_type = fields[sep + 1]
        inside = real == mount_point or real.startswith(mount_point.rstrip("/") + "/")
        # The longest mount point over the path on the path's own device; several mounts of
        # one device (bind mounts) all name the same type.
        if fields[2] == device and inside and (best is None or len(mount_point) > best[0]):
            best = (len(mount_point), fs_type, mount_point)
    if best is None:
        return None, None
    return best[1], best[2]


def _try_nowait(fd: int, write: bool) -> dict[str, Any]:
    """One non-blocking transfer of a page at offset 0: whether the file system takes it."""
    try:
        if write:
            os.pwritev(fd, [b"\0" * 4096], 0, os.RWF_NOWAIT)
        else:
            os.preadv(fd, [bytearray(4096)], 0, os.RWF_NOWAIT)
    except OSError as e:
        # EAGAIN: the kernel takes the flag, but this transfer would have waited.
        return {"works": e.errno == errno.EAGAIN, "error": _errno_name(e.errno)}
    return {"works": True, "error": None}


def _probe_path(path: str) -> dict[str, Any]:
    fs_type, mount_point = _mount_of(path)
    out: dict[str, Any] = {"path": path, "fs_type": fs_type, "mount_point": mount_point}
    if not os.path.exists(path):
        out["error"] = _errno_name(errno.ENOENT)
        return out
    out["error"] = None
    if os.path.isdir(path):
        try:
            fd, name = tempfile.mkstemp(prefix=".velostrom-doctor-", dir=path)
        except OSError as e:
            out["nowait_read"] = out["nowait_write"] = {"works": None, "error": _errno_name(e.errno)}
            return out
        try:
            os.unlink(name)
            out["nowait_write"] = _try_nowait(fd, write=True)
            # The page just written (or written now, plainly) is cached: a read must not wait.
            os.pwrite(fd, b"\0" * 4096, 0)
            out["nowait_read"] = _try_nowait(fd, write=False)
        finally:
            os.close(fd)
    else:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as e:
            out["nowait_read"] = {"works": None, "error": _errno_name(e.errno)}
        else:
            try:
                out["nowait_read"] = _try_nowait(fd, write=False)
            finally:
                os.close(fd)
        out["nowait_write"] = {"works": None, "error": None}  # a file is only read
    return out


def _nowait_reads_in_tempdir() -> dict[str, Any]:
    """A non-blocking read of a cached page of a file in the temporary directory: whether the
    kernel takes RWF_NOWAIT reads at all (a file system of its own may still refuse them)."""
    where = tempfile.gettempdir()
    out: dict[str, Any] = {"path": where, "fs_type": _mount_of(where)[0]}
    try:
        with tempfile.TemporaryFile(dir=where) as f:
            os.pwrite(f.fileno(), b"\0" * 4096, 0)
            out.update(_try_nowait(f.fileno(), write=False))
    except OSError as e:
        out.update(works=None, error=_errno_name(e.errno))
    return out


def _memlock() -> int | None:
    soft, _ = resource.getrlimit(resource.RLIMIT_MEMLOCK)
    return None if soft == resource.RLIM_INFINITY else soft


def _advice(report: dict[str, Any]) -> list[str]:
    advice = []
    ring = report["io_uring"]
    setup = ring["setup_errno"]
    kernel = tuple(report["kernel"]["version"])
    if setup:
        disabled = ring["io_uring_disabled"]
        if disabled == 2:
            advice.append("io_uring is switched off for every process (kernel.io_uring_disabled=2): "
                          "set it to 0 (sysctl -w kernel.io_uring_disabled=0) to use it")
        elif disabled == 1 and setup == errno.EPERM:
            advice.append("io_uring is allowed only to the group kernel.io_uring_group "
                          "(kernel.io_uring_disabled=1): add this user to that group, or set "
                          "the sysctl to 0")
        elif ring["seccomp"] == 2 and setup in (errno.EPERM, errno.ENOSYS):
            advice.append(f"a seccomp filter denies io_uring: {_DOCKER_SECCOMP}")
        elif setup == errno.ENOSYS:
            advice.append("this kernel has no io_uring (before Linux 5.1, or built without "
                          "CONFIG_IO_URING): use Linux 5.6 or later for the io_uring backend")
        elif setup == errno.ENOMEM and kernel < _MEMLOCK_KERNEL:
            advice.append(f"the memory-lock limit ({ring['memlock_limit']} bytes) is too small for "
                          "a ring on kernels before 5.12: raise it (ulimit -l; Docker: "
                          "--ulimit memlock=-1)")
        else:
            advice.append(f"io_uring_setup failed with {_errno_name(setup)}: files use the "
                          "thread pool")
    else:
        missing = [name for name, offered in ring["opcodes"].items() if not offered]
        if missing:
            advice.append(f"the kernel lacks the io_uring operations {', '.join(missing)}: use "
                          "Linux 5.6 or later")
        if ring["sqpoll_errno"]:
            why = (" (before 5.11 only privileged processes may)" if kernel < _SQPOLL_KERNEL else "")
            advice.append(f"SQPOLL rings are refused ({_errno_name(ring['sqpoll_errno'])}){why}: "
                          "keep the io_uring_sqpoll option off, its default")
    cachestat = report["cachestat"]["errno"]
    if cachestat == errno.ENOSYS:
        advice.append("no cachestat(2) (Linux 6.5+): reads of a file read cold are tried at the "
                      "call less often, so a few more go to the ring or the pool")
    elif cachestat:
        advice.append(f"cachestat(2) is denied ({_errno_name(cachestat)}): allow it in the "
                      "seccomp profile too")
    nowait = report["nowait_reads"]
    if nowait["works"] is False:
        advice.append(f"no non-blocking reads (RWF_NOWAIT) in {nowait['path']} "
                      f"({nowait['fs_type']}): reads there are never served at the call; "
                      "Linux 4.14+ and a file system that takes them (ext4, xfs, btrfs) can")
    for entry in report["paths"]:
        where = f"{entry['path']} ({entry['fs_type'] or 'unknown file system'})"
        if entry["error"]:
            advice.append(f"{entry['path']}: {entry['error']}")
            continue
        read, write = entry["nowait_read"], entry["nowait_write"]
        if read["works"] is False:
            advice.append(f"{where} takes no non-blocking reads: its cached data is not read at "
                          "the call, every read waits for the ring or the pool")
        if write["works"] is False:
            advice.append(f"{where} takes no non-blocking writes: writes there are not tried at "
                          "the call, each goes to the ring or the pool (this kernel's choice)")
        if read["works"] is None and read["error"]:
            advice.append(f"{where}: could not be tried ({read['error']})")
    return advice


def diagnose(paths: list[str]) -> dict[str, Any]:
    """The doctor's findings, as the JSON output gives them."""
    native = _velostrom._doctor_probes()
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    report: dict[str, Any] = {
        "version": __version__,
        "python": {
            "version": platform.python_version(),
            "implementation": platform.python_implementation(),
            "executable": sys.executable,
            "free_threaded_build": bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
            "gil_enabled": gil,
        },
        "kernel": {
            "release": platform.release(),
            "version": list(_kernel_version()),
            "machine": platform.machine(),
        },
        "io_uring": {
            "available": native["setup_errno"] == 0,
            "setup_errno": native["setup_errno"],
            "setup_error": _errno_name(native["setup_errno"]),
            "seccomp": _seccomp_mode(),
            "io_uring_disabled": _read_int("/proc/sys/kernel/io_uring_disabled"),
            "memlock_limit": _memlock(),
            "opcodes": dict(native["opcodes"]),
            "sqpoll_errno": native["sqpoll_errno"],
            "sqpoll_allowed": None if native["sqpoll_errno"] is None else native["sqpoll_errno"] == 0,
        },
        "cachestat": {"works": native["cachestat_errno"] == 0, "errno": native["cachestat_errno"],
                      "error": _errno_name(native["cachestat_errno"])},
        "nowait_reads": _nowait_reads_in_tempdir(),
        "backend": dict(_velostrom.get_backend_info()),
        "paths": [_probe_path(p) for p in paths],
    }
    report["advice"] = _advice(report)
    return report


def _yes_no(value: object, error: object = None) -> str:
    if value is None:
        return f"not tried ({error})" if error else "not tried"
    if value and error == "EAGAIN":
        return "yes (this one would have waited: not cached)"
    text = "yes" if value else "no"
    return f"{text} ({error})" if error else text


def format_report(report: dict[str, Any]) -> str:
    """The findings as the text output gives them."""
    py, ring = report["python"], report["io_uring"]
    if py["free_threaded_build"]:
        gil = "free-threaded build, GIL " + ("on" if py["gil_enabled"] else "off")
    else:
        gil = "GIL on"
    seccomp = ring["seccomp"]
    lines = [
        f"velostrom {report['version']}",
        f"python: {py['implementation']} {py['version']} ({gil}) {py['executable']}",
        f"kernel: Linux {report['kernel']['release']} {report['kernel']['machine']}",
        f"io_uring: {'available' if ring['available'] else 'unavailable (' + str(ring['setup_error']) + ')'}",
        f"  seccomp: {_SECCOMP_MODES.get(seccomp, str(seccomp)) if seccomp is not None else 'unknown'}",
        f"  kernel.io_uring_disabled: {'absent' if ring['io_uring_disabled'] is None else ring['io_uring_disabled']}",
        f"  RLIMIT_MEMLOCK: {'unlimited' if ring['memlock_limit'] is None else str(ring['memlock_limit']) + ' bytes'}",
    ]
    if ring["available"]:
        ops = ", ".join(f"{name}{'' if ok else ' (missing)'}" for name, ok in ring["opcodes"].items())
        lines.append(f"  operations used: {ops}")
        lines.append(f"  SQPOLL allowed: {_yes_no(ring['sqpoll_allowed'], _errno_name(ring['sqpoll_errno']))}")
    lines.append(f"cachestat: {_yes_no(report['cachestat']['works'], report['cachestat']['error'])}")
    nowait = report["nowait_reads"]
    lines.append(f"non-blocking reads (RWF_NOWAIT) in {nowait['path']} ({nowait['fs_type']}): "
                 f"{_yes_no(nowait['works'], nowait['error'])}")
    backend = report["backend"]
    lines.append(f"backend: {backend['backend']} ({backend['description']})")
    for entry in report["paths"]:
        lines.append(f"path {entry['path']}: {entry['fs_type'] or 'unknown file system'}"
                     + (f" mounted at {entry['mount_point']}" if entry["mount_point"] else ""))
        if entry["error"]:
            lines.append(f"  error: {entry['error']}")
            continue
        read, write = entry["nowait_read"], entry["nowait_write"]
        lines.append(f"  non-blocking reads: {_yes_no(read['works'], read['error'])}")
        if write["works"] is None and not write["error"]:
            lines.append("  non-blocking writes: not tried (a file: give a directory to try writes)")
        else:
            lines.append(f"  non-blocking writes: {_yes_no(write['works'], write['error'])}")
    if report["advice"]:
        lines.append("advice:")
        lines += [f"  - {line}" for line in report["advice"]]
    else:
        lines.append("advice: none, nothing limits velostrom here")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    """The command line: ``python -m velostrom [PATH ...] [--json]``."""
    args = sys.argv[1:] if argv is None else argv
    as_json = "--json" in args
    paths = [a for a in args if a != "--json"]
    if any(a.startswith("-") and a != "-" for a in paths) or "-h" in args:
        print("usage: python -m velostrom [PATH ...] [--json]", file=sys.stderr)
        return 2
    report = diagnose(paths)
    print(json.dumps(report, indent=2) if as_json else format_report(report))
    return 0


if __name__ == "__main__":
    sys.exit(main())
