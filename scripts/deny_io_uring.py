"""Runs a command with io_uring denied, as Docker's default seccomp profile does.

    python scripts/deny_io_uring.py [--syscalls=NAME,...] PROGRAM [ARGS...]

Installs a seccomp filter that makes io_uring_setup(2) fail with ENOSYS, then execs PROGRAM.
The filter is inherited by every child and cannot be lifted. Used by the test and benchmark
scripts to exercise the thread-pool backend on machines where io_uring works. --syscalls
names the system calls to deny instead, from SYSCALLS: the tests use it to take cachestat(2)
away, as kernels before 6.5 do not have it.
"""

import ctypes
import os
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
# Numbers from the table of new system calls that every architecture shares.
SYSCALLS = {"io_uring_setup": 425, "cachestat": 451}

BPF_LD_W_ABS = 0x20  # BPF_LD | BPF_W | BPF_ABS
BPF_JEQ_K = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
BPF_RET_K = 0x06  # BPF_RET | BPF_K


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def deny(numbers=(SYSCALLS["io_uring_setup"],)) -> None:
    """Makes the system calls `numbers` fail with ENOSYS in this process and its children."""
    program = [(BPF_LD_W_ABS, 0, 0, 0)]  # A = seccomp_data.nr
    for k, nr in enumerate(numbers):
        # Denied: jump to the ENOSYS return, past the remaining tests and the ALLOW.
        program.append((BPF_JEQ_K, len(numbers) - k, 0, nr))
    program += [
        (BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
        (BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | ENOSYS),
    ]
    raw = b"".join(struct.pack("=HBBI", *insn) for insn in program)
    buf = ctypes.create_string_buffer(raw, len(raw))
    prog = SockFprog(len(program), ctypes.cast(buf, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS) failed")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(prog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP) failed")


if __name__ == "__main__":
    args = sys.argv[1:]
    names = ["io_uring_setup"]
    if args and args[0].startswith("--syscalls="):
        names = args.pop(0).split("=", 1)[1].split(",")
    if not args:
        sys.exit(__doc__)
    deny(tuple(SYSCALLS[name] for name in names))
    os.execvp(args[0], args)
