#!/usr/bin/env bash
# The project's test command: sets everything up on a fresh machine (bootstrap.sh), builds the
# wheels and the sdist (scripts/wheels.sh, which also builds a wheel from the sdist alone) and
# the extension for the docs and the sanitizers, checks that the folders of src/ include each
# other without a circle, builds the documentation strictly, then runs the whole suite ten
# times and the concurrency tests once more:
#   - the folders: scripts/folder_includes.py prints the graph of `#include "folder/..."` lines
#     and fails on a circle;
#   - the typed API: mypy --strict over the usage files of tests/typing/;
#   - the docs: mkdocs build --strict (mkdocs.yml) on the stock interpreter's environment, where
#     bootstrap.sh installs its tools: a broken link, a public name without a docstring or
#     missing from the API reference (docs/_hooks/docstrings.py) fails it;
#   - from the wheels: each installed into a fresh virtual environment of its interpreter
#     (.venv/wheel-ft, -std313, -std: the free-threaded 3.13t, the stock 3.13, the machine's
#     3.11), the suite run from outside the source tree so that `import velostrom` is the
#     wheel's (tests/test_wheel.py checks it, VELOSTROM_EXPECT_WHEEL=1), each once as is
#     (io_uring where the kernel allows it) and once with io_uring denied by seccomp
#     (thread-pool backend);
#   - on the machine's interpreter, from its wheel, with every event loop a uvloop loop
#     (VELOSTROM_TEST_LOOP=uvloop; uvloop has no build for 3.13), again on both backends;
#   - on the free-threaded interpreter with the extension built with AddressSanitizer and
#     UndefinedBehaviorSanitizer (scripts/build.sh asan), again on both backends. The
#     sanitizers write their reports to files under build/sanitizer-reports/; a run that leaves
#     any report there fails, even when every test passed;
#   - then scripts/tsan.sh: the concurrency and fault tests under ThreadSanitizer, on a
#     free-threaded CPython built with it (once, into the cache), on both backends.
# Fails if any run fails. Extra arguments go to pytest, e.g. scripts/test.sh -k rings -x
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
bash scripts/bootstrap.sh 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2) || exit 1
printf '\n===== wheels and sdist (scripts/wheels.sh --check-sdist) =====\n'
bash scripts/wheels.sh --check-sdist || exit 1
# The build the docs read the stubs of (shares its build directories with the wheels).
bash scripts/build.sh || exit 1
bash scripts/build.sh asan || exit 1

failed=()

# suite LABEL PYTHON BACKEND [ENV=VALUE...]: one pytest run of the whole suite.
suite() {
    local label="$1" py="$2" backend="$3"
    shift 3
    local launcher=()
    [ "$backend" = thread_pool ] && launcher=("$py" "$repo/scripts/deny_io_uring.py")
    printf '\n===== %s =====\n' "$label"
    env "$@" VELOSTROM_EXPECT_BACKEND="$backend" "${launcher[@]}" "$py" -m pytest -q \
        "${pytest_args[@]}"
}
pytest_args=("$@")

printf '\n===== folder includes (scripts/folder_includes.py) =====\n'
"$repo/.venv/std/bin/python" scripts/folder_includes.py src || failed+=("folder-includes")

# The documentation, into build/site: griffe reads the package from python/ and the stubs of
# _velostrom from .venv/std, where scripts/build.sh has just installed them.
printf '\n===== docs (mkdocs build --strict) =====\n'
"$repo/.venv/std/bin/python" -m mkdocs build --strict --quiet || failed+=("docs")

# The typed API as users call it, on the stock interpreter's environment, where build.sh has
# just installed the package: tests/typing/ holds usage files that must pass `mypy --strict`.
printf '\n===== typing (mypy --strict tests/typing) =====\n'
"$repo/.venv/std/bin/python" -m mypy --strict tests/typing || failed+=("typing")

# wheel_venv NAME: a fresh .venv/wheel-NAME on the interpreter of .venv/NAME, with the pins of
# requirements/dev.txt but the build's own tools (nothing there could build the package), and
# the interpreter's wheel from dist/; nothing from the checkout.
wheel_venv() {
    local name="$1" dir="$repo/.venv/wheel-$1"
    local base
    base="$("$repo/.venv/$name/bin/python" -c 'import sys; print(sys._base_executable)')"
    rm -rf "$dir"
    "$base" -m venv "$dir" || return 1
    grep -vE '^(nanobind|scikit-build-core|cmake|ninja)==' "$repo/requirements/dev.txt" \
        >"$outside/requirements.txt"
    "$dir/bin/python" -m pip install -q -r "$outside/requirements.txt" \
        2> >(grep -v "is ignored: it is neither a file nor a directory" >&2) || return 1
    # pip picks the one wheel of dist/ whose tags this interpreter takes.
    "$dir/bin/python" -m pip install -q --no-index --find-links "$repo/dist" --only-binary :all: \
        velostrom 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
}

# The suite from the wheels runs in a directory of its own, outside the checkout: only the
# tests' directory goes on sys.path (for conftest), never python/.
outside="$(mktemp -d "${TMPDIR:-/tmp}/velostrom-tests.XXXXXX")"
trap 'rm -rf "$outside"' EXIT
wheel_suite() {
    (cd "$outside" && suite "$@" VELOSTROM_EXPECT_WHEEL=1)
}
# pytest is run on the tests' folder by its path, from $outside.
pytest_args=("$repo/tests" "${pytest_args[@]}")
for venv in ft std313 std; do
    printf '\n===== %s: a fresh environment with the wheel =====\n' "$venv"
    if ! wheel_venv "$venv"; then
        failed+=("$venv/wheel-install")
        continue
    fi
    for backend in native thread_pool; do
        wheel_suite "$venv interpreter, from the wheel, $backend backend" \
            "$repo/.venv/wheel-$venv/bin/python" "$backend" || failed+=("$venv/$backend")
    done
done
for backend in native thread_pool; do
    wheel_suite "std interpreter + uvloop, from the wheel, $backend backend" \
        "$repo/.venv/wheel-std/bin/python" "$backend" VELOSTROM_TEST_LOOP=uvloop \
        || failed+=("std+uvloop/$backend")
done
pytest_args=("${pytest_args[@]:1}")

# The sanitized runs: the ordinary free-threaded interpreter, with the runtimes of the
# compiler that built the extension preloaded (the interpreter itself is not instrumented, and
# ASan must come first in the process). Leak detection is off: the interpreter keeps its
# objects at exit by design, which would bury any real report.
ft="$repo/.venv/ft/bin/python"
runtime() { readlink -f "$(g++ -print-file-name="$1")"; }
# scripts/sanitizer_site makes each runtime write to the file its own options name.
asan_env=(PYTHONPATH="$repo/scripts/sanitizer_site:$repo/.venv/ft-asan"
          LD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so)")
if ! env "${asan_env[@]}" ASAN_OPTIONS=detect_leaks=0 "$ft" -c '
import sys, _velostrom
sys.exit(not _velostrom.__file__.startswith(sys.argv[1]))' "$repo/.venv/ft-asan/"; then
    echo "the sanitized build is not the one imported from .venv/ft-asan" >&2
    failed+=("asan-setup")
fi
for backend in native thread_pool; do
    reports="$repo/build/sanitizer-reports/asan-$backend"
    rm -rf "$reports" && mkdir -p "$reports"
    suite "ft interpreter, $backend backend, AddressSanitizer + UBSan" "$ft" "$backend" \
        "${asan_env[@]}" \
        ASAN_OPTIONS="detect_leaks=0:log_path=$reports/report:log_suffix=.asan" \
        UBSAN_OPTIONS="print_stacktrace=1:log_path=$reports/report:log_suffix=.ubsan" \
        || failed+=("asan/$backend")
    if [ -n "$(ls -A "$reports")" ]; then
        printf '\nsanitizer reports (%s):\n' "$reports"
        for report in "$reports"/*; do
            printf -- '--- %s\n' "$report"
            cat "$report"
        done
        failed+=("asan/$backend reports")
    fi
done

# ThreadSanitizer, with its own interpreter (built once into the cache), on both backends.
printf '\n===== ThreadSanitizer (scripts/tsan.sh) =====\n'
bash scripts/tsan.sh "${pytest_args[@]}" || failed+=("tsan")

if [ ${#failed[@]} -gt 0 ]; then
    printf '\nFAILED runs: %s\n' "${failed[*]}"
    exit 1
fi
printf '\nall test runs passed\n'
