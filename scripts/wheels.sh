#!/usr/bin/env bash
# Builds the distributions into dist/: a wheel for each interpreter the set-up provides (the
# machine's stock python3, the stock CPython 3.13 and the free-threaded 3.13t that
# scripts/bootstrap.sh builds into the cache) and the sdist.
#
#   bash scripts/wheels.sh                 the three wheels and the sdist
#   bash scripts/wheels.sh --check-sdist   also builds a wheel from the sdist alone, in an
#                                          isolated build (pip wheel dist/*.tar.gz), to show
#                                          it builds from itself
#
# Each wheel is built by the interpreter's environment from .venv/ (no build isolation: the
# pins of requirements/dev.txt, and the build directory build/<tag> that scripts/build.sh
# shares, so an unchanged tree compiles nothing), then repaired by auditwheel, which gives it
# the manylinux tag its symbols allow. liburing and the C++ runtime are linked into the module
# (CMakeLists.txt), so the check below insists that auditwheel grafted nothing into the wheel
# and that the module needs no library beyond glibc's. dist/ is emptied first: what is there
# afterwards is this tree's.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"
log() { printf '[wheels] %s\n' "$*" >&2; }
quiet_pip() { "$@" 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2); }

check_sdist=false
for arg in "$@"; do
    case "$arg" in
    --check-sdist) check_sdist=true ;;
    *) echo "usage: $0 [--check-sdist]" >&2; exit 2 ;;
    esac
done

bash scripts/bootstrap.sh 2> >(grep -v "is ignored: it is neither a file nor a directory" >&2)
tools="$repo/.venv/std/bin"
# auditwheel runs the patchelf installed beside it.
export PATH="$tools:$PATH"
# Modest parallelism on a shared machine; scikit-build-core passes it on to the build tool.
export CMAKE_BUILD_PARALLEL_LEVEL="${VELOSTROM_JOBS:-$(nproc)}"

# The libraries glibc provides; anything else the module needs would have to be on the user's
# machine.
glibc_libs='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'

raw="$repo/build/wheelhouse"
rm -rf "$raw" "$repo/dist"
mkdir -p "$raw" "$repo/dist"

for venv in std std313 ft; do
    py="$repo/.venv/$venv/bin/python"
    log "wheel for $("$py" -c 'import sys; print(sys.implementation.cache_tag + ("t" if not getattr(sys, "_is_gil_enabled", lambda: True)() else ""))') ($venv)"
    out="$raw/$venv"
    mkdir -p "$out"
    quiet_pip "$py" -m pip wheel -q --no-build-isolation --no-deps -w "$out" "$repo"
    wheel="$(ls "$out"/*.whl)"
    "$tools/auditwheel" repair -w "$repo/dist" "$wheel" >"$out/repair.log" 2>&1 \
        || { cat "$out/repair.log" >&2; exit 1; }
done

log "sdist"
"$tools/python" -m build --sdist --no-isolation --outdir "$repo/dist" "$repo" >"$raw/sdist.log" 2>&1 \
    || { cat "$raw/sdist.log" >&2; exit 1; }

# Each wheel: auditwheel's report, nothing grafted (no velostrom.libs/), the module's needed
# libraries all glibc's, and the licence and version inside.
version="$("$tools/python" -c 'import re,sys; print(re.search(r"^__version__ = \"(.+)\"", open(sys.argv[1]).read(), re.M).group(1))' python/velostrom/__init__.py)"
for wheel in dist/*.whl; do
    printf '\n$ auditwheel show %s\n' "$(basename "$wheel")"
    "$tools/auditwheel" show "$wheel"
    case "$(basename "$wheel")" in
    velostrom-"$version"-*manylinux*) ;;
    *) log "$wheel: not a manylinux wheel of version $version"; exit 1 ;;
    esac
    listing="$("$tools/python" -m zipfile -l "$wheel")"
    if grep -q '\.libs/' <<<"$listing"; then
        log "$wheel: auditwheel grafted libraries into it:"
        grep '\.libs/' <<<"$listing" >&2
        exit 1
    fi
    grep -q "dist-info/licenses/LICENSE" <<<"$listing" || { log "$wheel: no LICENSE"; exit 1; }
    module="$(mktemp -d)"
    "$tools/python" -m zipfile -e "$wheel" "$module"
    needed="$(readelf -d "$module"/_velostrom*.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
    rm -rf "$module"
    if grep -vE "$glibc_libs" <<<"$needed" | grep -q .; then
        log "$wheel: _velostrom needs libraries beyond glibc's:"
        grep -vE "$glibc_libs" <<<"$needed" >&2
        exit 1
    fi
done

if $check_sdist; then
    log "a wheel from the sdist alone (isolated build)"
    rm -rf "$raw/from-sdist"
    quiet_pip "$repo/.venv/std/bin/python" -m pip wheel -q --no-deps -w "$raw/from-sdist" \
        dist/velostrom-"$version".tar.gz
    ls "$raw/from-sdist"/velostrom-"$version"-*.whl >/dev/null
fi

printf '\n' && ls -l dist/
