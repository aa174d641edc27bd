#!/usr/bin/env bash
# The project's main job: sets everything up on a fresh machine (bootstrap.sh), builds the
# extension for both interpreters, installs the benchmark's pinned peers and tools
# (requirements/bench.txt) into both virtual environments, then runs benchmarks/bench.py on the
# free-threaded interpreter: about eight minutes, tables on stdout, the figures in
# benchmarks/results/bench.json and a chart in benchmarks/results/bench.png.
# Extra arguments go to bench.py, e.g. scripts/bench.sh --quick, --workloads fs (only the
# filesystem workloads), or --also-stock to measure the stock interpreter in the same run.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
pip_noise="is ignored: it is neither a file nor a directory"
bash scripts/bootstrap.sh 2> >(grep -v "$pip_noise" >&2)
bash scripts/build.sh

# Installed once per requirements file: a stamp in each venv (which bootstrap.sh recreates from
# scratch when its own requirements change) records what was installed.
want="$(sha256sum requirements/bench.txt | cut -c1-16)"
for venv in ft std; do
    stamp=".venv/$venv/.bench-requirements.sha"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        printf '[bench] installing requirements/bench.txt into .venv/%s\n' "$venv" >&2
        ".venv/$venv/bin/python" -m pip install -q -r requirements/bench.txt 2> >(grep -v "$pip_noise" >&2)
        echo "$want" >"$stamp"
    fi
done

exec .venv/ft/bin/python benchmarks/bench.py "$@"
