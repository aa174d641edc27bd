"""How the process ends around velostrom, and what it refuses: daemon threads whose loops are
inside velostrom when the interpreter exits, fork children of a process that is using it, and
subinterpreters. Each case runs in a child process, whose exit status and stderr are checked:
the exit must be clean and silent."""

import json

import pytest

from conftest import ADDRESS_SANITIZER, run_python

SUBINTERPRETER_REFUSAL = "module _velostrom does not support loading in subinterpreters"


def run_script(code, *args):
    return run_python(f"import sys; sys.argv[1:] = {list(map(str, args))!r}\n" + code, timeout=60)


def assert_clean(child):
    assert (child.returncode, child.stderr) == (0, ""), child.stderr[-3000:]


# ---- daemon threads inside velostrom at exit --------------------------------------------------

# Daemon threads each run an event loop that keeps writing, reading, flushing, opening and
# closing, so at any moment some are inside velostrom (on the stock interpreter several wait
# there for the interpreter); the main thread exits as soon as every one has done a few rounds.
DAEMON_LOOPS = r"""
import asyncio, threading, _velostrom
path, count = sys.argv[1], int(sys.argv[2])
running = threading.Barrier(count + 1)

def background(index):
    async def main():
        f = _velostrom.AsyncFile(path, "r+b")
        rounds = 0
        while True:
            await f.write_at(index * 512, bytes([index + 1]) * 512)
            await f.read_at(0, 8192)
            await f.flush()
            g = _velostrom.AsyncFile(path, "rb")
            await g.read_at(index, 100)
            await g.close()
            rounds += 1
            if rounds == 10:
                running.wait(30)
    asyncio.run(main())

for index in range(count):
    threading.Thread(target=background, args=(index,), daemon=True).start()
running.wait(30)
"""


def test_exit_beside_daemon_loops_inside_velostrom(tmp_path):
    # A race that most runs met before the fix: a few runs of it.
    path = tmp_path / "shared.bin"
    path.write_bytes(bytes(8192))
    for _ in range(20):
        assert_clean(run_script(DAEMON_LOOPS, path, 8))
    data = path.read_bytes()
    assert len(data) == 8192
    assert all(data[i * 512 : (i + 1) * 512] == bytes([i + 1]) * 512 for i in range(8))


# ---- what threads that never finish keep: nothing is reported ----------------------------------

# A daemon thread holds an open file (its loop waits on something else) when the process exits.
DAEMON_HOLDS_FILE = r"""
import asyncio, threading, _velostrom
path = sys.argv[1]
holding = threading.Event()

def background():
    async def main():
        f = _velostrom.AsyncFile(path, "r+b")
        await f.write_at(0, b"held")
        holding.set()
        await asyncio.Event().wait()
    asyncio.run(main())

threading.Thread(target=background, daemon=True).start()
assert holding.wait(30)
"""

# A child forked while another thread awaits velostrom ends through the interpreter's exit
# (not os._exit); the parent reports its status. Both write to the same stderr.
FORK_WHILE_AWAITING = r"""
import asyncio, os, threading, warnings, _velostrom
warnings.simplefilter("ignore", DeprecationWarning)  # "multi-threaded, use of fork()": deliberate
path = sys.argv[1]
busy = threading.Event()

def background():
    async def main():
        f = _velostrom.AsyncFile(path, "r+b")
        while True:
            await f.write_at(0, b"busy")
            busy.set()
    asyncio.run(main())

threading.Thread(target=background, daemon=True).start()
assert busy.wait(30)
pid = os.fork()
if pid == 0:
    async def child():
        f = _velostrom.AsyncFile(path, "r+b")
        await f.write_at(4, b"child")
        await f.close()
    asyncio.run(child())
    sys.exit(0)  # the interpreter's own exit, exit hooks and all
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


# gcc 12's AddressSanitizer takes no lock of its allocator around fork(): a child forked while
# another thread allocates can find that lock held for ever (seen: every thread of the child
# waiting for it in calloc).
FORK_UNDER_ASAN = pytest.mark.skipif(
    ADDRESS_SANITIZER, reason="AddressSanitizer's allocator may stay locked in a fork child")


@pytest.mark.parametrize("script", [
    DAEMON_HOLDS_FILE,
    pytest.param(FORK_WHILE_AWAITING, marks=FORK_UNDER_ASAN),
], ids=["daemon", "fork"])
def test_exit_with_objects_of_unfinished_threads_is_silent(tmp_path, script):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(16))
    assert_clean(run_script(script, path))
    if script is FORK_WHILE_AWAITING:
        assert path.read_bytes()[:9] == b"busychild"


# ---- subinterpreters ------------------------------------------------------------------------

# The import is tried in a subinterpreter, made with each API this interpreter has, before or
# after the main interpreter imported the module; the main interpreter then uses it as usual.
SUBINTERPRETER = r"""
import asyncio, json
path, api, order = sys.argv[1], sys.argv[2], sys.argv[3]
report = path + ".sub"
code = f'''
try:
    import _velostrom
    outcome = "imported"
except ImportError as exc:
    outcome = "ImportError: " + str(exc)
with open({report!r}, "w") as out:
    out.write(outcome)
'''
if order == "main first":
    import _velostrom
if api == "_testcapi":
    import _testcapi
    assert _testcapi.run_in_subinterp(code) == 0
else:
    from test.support import interpreters
    interp = interpreters.create()
    (interp.exec if hasattr(interp, "exec") else interp.run)(code)
    interp.close()
    del interp  # its __del__ at interpreter exit would find its module torn down
import _velostrom

async def main():
    f = _velostrom.AsyncFile(path, "w+b")
    writes = [await f.write_at(i * 3, b"abc") for i in range(100)]
    data = await f.read_at(0, 300)
    await f.close()
    try:
        _velostrom.AsyncFile(path + ".missing/x", "rb")
        missing = None
    except FileNotFoundError as exc:
        missing = exc.errno
    return writes == [3] * 100 and data == b"abc" * 100, missing

ok, missing = asyncio.run(main())
print(json.dumps({"sub": open(report).read(), "ok": ok, "missing": missing}))
"""


def subinterpreter_apis():
    apis = ["_testcapi"]
    try:
        from test.support import interpreters  # noqa: F401
    except ImportError:
        pass
    else:
        apis.append("test.support.interpreters")
    return apis


@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
@pytest.mark.parametrize("api", subinterpreter_apis())
def test_subinterpreter_import_is_refused_and_main_keeps_working(tmp_path, api, order):
    child = run_script(SUBINTERPRETER, tmp_path / "data.bin", api, order)
    assert_clean(child)
    out = json.loads(child.stdout.strip().splitlines()[-1])
    assert out == {"sub": "ImportError: " + SUBINTERPRETER_REFUSAL, "ok": True, "missing": 2}
