#!/usr/bin/env bash
# Builds the extension and installs the package. Incremental: scikit-build-core keeps a build
# directory per variant and interpreter under build/, so a rebuild compiles what changed.
#
#   bash scripts/build.sh        the normal (Release) build, into both virtual environments
#                                made by bootstrap.sh: free-threaded .venv/ft and stock .venv/std
#   bash scripts/build.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer build for the
#                                free-threaded interpreter (build/asan-<tag>), installed as a
#                                plain package directory, .venv/ft-asan, which scripts/test.sh
#                                puts first on PYTHONPATH; .venv/ft keeps the normal build
#   bash scripts/build.sh tsan   ThreadSanitizer build (build/tsan-<tag>) into .venv/ft-tsan,
#                                the environment of the TSan CPython (scripts/tsan.sh makes it)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# pip warns about the local package indexes of some machines; nothing to act on.
quiet_pip() { "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

# Sanitizer builds keep debug information (file:line in reports) with optimisation on, as the
# code that ships is optimised. They use g++: its sanitizer runtimes are the ones the test
# scripts preload, and the TSan CPython is built with gcc too (one runtime per process).
sanitized_settings() {
    local kind="$1" sanitizers="$2"
    printf '%s\n' -C cmake.build-type=RelWithDebInfo -C cmake.define.CMAKE_CXX_COMPILER=g++ \
        -C "cmake.define.VELOSTROM_SANITIZE=$sanitizers" \
        -C "build-dir=build/$kind-{wheel_tag}"
}

case "${1:-}" in
"")
    for venv in ft std; do
        printf '[build] %s\n' "$venv" >&2
        quiet_pip "$repo/.venv/$venv/bin/python" -m pip install -q --no-build-isolation \
            --no-deps "$repo"
    done
    ;;
asan)
    printf '[build] ft, address and undefined-behaviour sanitizers\n' >&2
    mapfile -t settings < <(sanitized_settings asan address,undefined)
    quiet_pip "$repo/.venv/ft/bin/python" -m pip install -q --no-build-isolation --no-deps \
        --upgrade --target "$repo/.venv/ft-asan" "${settings[@]}" "$repo"
    ;;
tsan)
    printf '[build] ft, thread sanitizer\n' >&2
    mapfile -t settings < <(sanitized_settings tsan thread)
    quiet_pip "$repo/.venv/ft-tsan/bin/python" -m pip install -q --no-build-isolation \
        --no-deps "${settings[@]}" "$repo"
    ;;
*)
    echo "usage: $0 [asan|tsan]" >&2
    exit 2
    ;;
esac
