"""Sends each preloaded sanitizer runtime's reports to the file its options name.

scripts/test.sh puts this directory first on PYTHONPATH for the runs of the sanitized build,
so every interpreter of those runs (pytest, the children tests start, the re-exec of
scripts/deny_io_uring.py) imports it at start-up, before the extension is loaded.

Why it is needed: gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes (libasan,
libubsan) each carry their own copy of the sanitizers' common code (their own flags and report
file) and export the same entry points. libubsan sets its report path when it starts, through
its exported __sanitizer_set_report_path, and that call binds to the first library preloaded,
libasan: libubsan's own reports would stay on stderr, where pytest's capture can swallow them,
and libasan's path becomes UBSAN_OPTIONS' log_path. So each runtime is given the log_path of
its own options here, through its own library handle (dlsym on a handle finds that library's
definition first). scripts/test.sh gives both options one log_path and different log_suffix
values, so whichever path libasan ends with, the two never write (and truncate) one file.
"""

import ctypes
import os


def _log_path(options):
    path = None
    for item in options.split(":"):
        key, _, value = item.partition("=")
        if key == "log_path":
            path = value
    return path


def _set_report_paths():
    preloaded = os.environ.get("LD_PRELOAD", "").replace(":", " ").split()
    for runtime, variable in (("libasan", "ASAN_OPTIONS"), ("libubsan", "UBSAN_OPTIONS")):
        path = _log_path(os.environ.get(variable, ""))
        library = next(
            (p for p in preloaded if os.path.basename(p).startswith(runtime + ".")), None)
        if path and library:
            ctypes.CDLL(library).__sanitizer_set_report_path(path.encode())


_set_report_paths()
