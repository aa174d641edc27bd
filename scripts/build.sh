#!/usr/bin/env bash
# Builds the extension and installs the package into both virtual environments made by
# bootstrap.sh (free-threaded .venv/ft and stock .venv/std). Incremental: scikit-build-core
# keeps a build directory per interpreter under build/.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for venv in ft std; do
    printf '[build] %s\n' "$venv" >&2
    "$repo/.venv/$venv/bin/python" -m pip install -q --no-build-isolation --no-deps "$repo" \
        2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
done
