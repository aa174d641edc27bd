#!/usr/bin/env bash
# The project's test command: sets everything up on a fresh machine (bootstrap.sh), builds the
# extension for both interpreters, then runs the whole suite four times: on the free-threaded
# and on the stock interpreter, each once as is (io_uring where the kernel allows it) and once
# with io_uring denied by seccomp (thread-pool backend). Fails if any run fails.
# Extra arguments go to pytest, e.g. scripts/test.sh -k dispatcher -x
set -uo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
bash scripts/bootstrap.sh 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2) || exit 1
bash scripts/build.sh || exit 1

failed=()
for venv in ft std; do
    py="$repo/.venv/$venv/bin/python"
    for backend in native thread_pool; do
        printf '\n===== %s interpreter, %s backend =====\n' "$venv" "$backend"
        if [ "$backend" = native ]; then
            launcher=()
        else
            launcher=("$py" scripts/deny_io_uring.py)
        fi
        VELOSTROM_EXPECT_BACKEND="$backend" "${launcher[@]}" "$py" -m pytest -q "$@" \
            || failed+=("$venv/$backend")
    done
done

if [ ${#failed[@]} -gt 0 ]; then
    printf '\nFAILED runs: %s\n' "${failed[*]}"
    exit 1
fi
printf '\nall test runs passed\n'
