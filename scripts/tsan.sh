#!/usr/bin/env bash
# Runs the concurrency tests under ThreadSanitizer: a free-threaded CPython built with
# --with-thread-sanitizer (bootstrap.sh --tsan, once, into the cache, about 15 minutes), the
# extension built with -fsanitize=thread (scripts/build.sh tsan, incremental), and the stress,
# loop-bridge, closing, cleanup, ring, loop-lifetime, offset, positioning and fault tests and
# the filesystem calls' tests of threads with their own loops run on it, on each backend: io_uring as the kernel allows, and with io_uring denied (thread pool).
#
# Reports go to files under build/sanitizer-reports/tsan-<backend>/; a run that leaves any
# report fails, even when every test passed. The only suppressions (scripts/tsan_suppressions.txt)
# are for reports inside CPython itself.
#
#   bash scripts/tsan.sh                 both backends
#   VELOSTROM_TSAN_BACKENDS=thread_pool bash scripts/tsan.sh -k stress -x
# Extra arguments go to pytest.
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
bash scripts/bootstrap.sh --tsan \
    2> >(grep -v "is ignored: it is neither a file nor a directory" >&2) || exit 1
bash scripts/build.sh tsan || exit 1

py="$repo/.venv/ft-tsan/bin/python"
tests=(tests/test_stress.py tests/test_loop_bridge.py tests/test_close.py
       tests/test_cleanup_and_pools.py tests/test_uring_rings.py tests/test_faults.py
       tests/test_loop_lifetime.py tests/test_offsets.py tests/test_positioning.py
       tests/test_fs_native.py::test_threads_with_their_own_loops
       tests/test_fs_at_call.py::test_calls_from_threads_with_their_own_loops
       tests/test_fs_at_call.py::test_entries_shared_between_threads
       tests/test_fs_os.py::test_threads_with_their_own_loops)
failed=()
for backend in ${VELOSTROM_TSAN_BACKENDS:-native thread_pool}; do
    reports="$repo/build/sanitizer-reports/tsan-$backend"
    rm -rf "$reports" && mkdir -p "$reports"
    launcher=()
    [ "$backend" = thread_pool ] && launcher=("$py" scripts/deny_io_uring.py)
    printf '\n===== ft interpreter with ThreadSanitizer, %s backend =====\n' "$backend"
    # halt_on_error=0: collect every report of the run, not just the first.
    options="suppressions=$repo/scripts/tsan_suppressions.txt:log_path=$reports/report"
    TSAN_OPTIONS="$options:halt_on_error=0" \
        VELOSTROM_EXPECT_BACKEND="$backend" "${launcher[@]}" "$py" -m pytest -q \
        "${tests[@]}" "$@"
    status=$?
    # 5: the extra arguments selected none of these tests (scripts/test.sh -k transfers).
    [ $status -eq 0 ] || [ $status -eq 5 ] || failed+=("tsan/$backend")
    if [ -n "$(ls -A "$reports")" ]; then
        printf '\nThreadSanitizer reports (%s):\n' "$reports"
        for report in "$reports"/*; do
            printf -- '--- %s\n' "$report"
            cat "$report"
        done
        failed+=("tsan/$backend reports")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    printf '\nFAILED runs: %s\n' "${failed[*]}"
    exit 1
fi
printf '\nall ThreadSanitizer runs passed\n'
