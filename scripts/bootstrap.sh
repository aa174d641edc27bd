#!/usr/bin/env bash
# Sets up everything the project needs on a fresh Debian 12/13 machine, idempotently:
#   1. Debian packages: build tools, pkg-config, liburing-dev, the libraries CPython needs
#      for a working pip (ssl, zlib, ffi, bz2, lzma, sqlite), and the headers and venv module
#      of the system's python3 (for the stock interpreter's environment).
#   2. A free-threaded CPython built from Debian's source package with --disable-gil, and a
#      stock CPython (with the GIL) of the same version from the same source, each once, into
#      a cache directory outside the repository (reused when present). The stock build gives
#      scripts/wheels.sh and scripts/test.sh a second interpreter of that version.
#   3. Three virtual environments inside the checkout, .venv/ft (free-threaded), .venv/std
#      (the machine's stock python3) and .venv/std313 (the stock CPython of step 2), with the
#      pinned tools of requirements/dev.txt; .venv/std also gets the documentation's build
#      tools (requirements/docs.txt) and the wheels' (requirements/wheels.txt).
# With --tsan (scripts/tsan.sh), also:
#   4. A second free-threaded CPython from the same source, configured with
#      --with-thread-sanitizer and built with gcc (the compiler of the extension's TSan build:
#      one sanitizer runtime per process), once, into its own cache directory beside the first.
#   5. .venv/ft-tsan on it, with only the pinned tools that build and test the extension
#      (everything runs instrumented, so it installs no more than it needs).
# Prints nothing on success beyond progress lines; safe to run any number of times.
set -euo pipefail

with_tsan=false
for arg in "$@"; do
    case "$arg" in
    --tsan) with_tsan=true ;;
    *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
    esac
done

# The free-threaded interpreter: the Debian source package to build it from. A newer CPython
# is one change here (for example python3.14), once Debian's archive serves its source.
FT_SOURCE_PACKAGE="${VELOSTROM_FT_SOURCE_PACKAGE:-python3.13}"
FT_SUITE="${VELOSTROM_FT_SUITE:-trixie}"
CACHE_ROOT="${VELOSTROM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velostrom}"
FT_PREFIX="$CACHE_ROOT/${FT_SOURCE_PACKAGE}t"
STOCK_PREFIX="$CACHE_ROOT/${FT_SOURCE_PACKAGE}"
TSAN_PREFIX="$CACHE_ROOT/${FT_SOURCE_PACKAGE}t-tsan"
STD_PYTHON="${VELOSTROM_STD_PYTHON:-python3}"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { printf '[bootstrap] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
    local pkgs=(build-essential pkg-config liburing-dev libssl-dev zlib1g-dev libffi-dev
                libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev xz-utils ca-certificates
                python3-dev python3-venv)
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing Debian packages: ${missing[*]}"
        as_root apt-get update -qq
        DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Adds a deb-src entry for $FT_SUITE when apt knows no source for the package yet.
ensure_source_entry() {
    if apt-cache showsrc "$FT_SOURCE_PACKAGE" 2>/dev/null | grep -q '^Package:'; then
        return
    fi
    local list=/etc/apt/sources.list.d/velostrom-src.sources
    log "adding a deb-src entry for $FT_SUITE ($list)"
    local uri
    uri="$(grep -hoE '^URIs:[[:space:]]*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
            | awk '{print $2}' | grep -m1 -E 'debian/?$' || true)"
    [ -n "$uri" ] || uri="http://deb.debian.org/debian"
    as_root tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: $uri
Suites: $FT_SUITE
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root apt-get update -qq
}

# build_cpython PREFIX EXE WHAT [CONFIGURE ARGUMENTS...]: builds CPython from the Debian
# source package into PREFIX, unless an executable matching the glob EXE is in PREFIX/bin
# already. Arguments such as CC=gcc go to configure too.
build_cpython() {
    local prefix="$1" exe="$2" what="$3"
    shift 3
    if compgen -G "$prefix/bin/$exe" >/dev/null; then
        return
    fi
    ensure_source_entry
    local work
    work="$(mktemp -d "${TMPDIR:-/tmp}/velostrom-cpython.XXXXXX")"
    log "downloading the $FT_SOURCE_PACKAGE source package into $work"
    (cd "$work" && apt-get source --download-only -qq "$FT_SOURCE_PACKAGE" >/dev/null)
    local tarball
    tarball="$(ls "$work"/*.orig.tar.* | head -n 1)"
    tar -xf "$tarball" -C "$work"
    local src
    src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n 1)"
    log "building $what from $(basename "$src") into $prefix"
    local staging="$prefix.partial"
    rm -rf "$staging"
    (
        cd "$src"
        # Low priority: the machine may be shared, and this takes minutes.
        nice -n 10 ./configure "$@" --prefix="$staging" --with-ensurepip=install \
            >"$work/configure.log" 2>&1
        nice -n 10 make -j"${VELOSTROM_JOBS:-$(nproc)}" >"$work/make.log" 2>&1
        nice -n 10 make install >"$work/install.log" 2>&1
    ) || { log "CPython build failed; logs in $work"; exit 1; }
    # The prefix is baked into the interpreter, so build in place under the final name.
    rm -rf "$prefix"
    mv "$staging" "$prefix"
    rm -rf "$work"
}

build_free_threaded_python() {
    build_cpython "$FT_PREFIX" "python3.*t" "a free-threaded CPython (about 5 minutes)" \
        --disable-gil
}

# The same version with the GIL: its own prefix, since both install bin/python3.
build_stock_python() {
    build_cpython "$STOCK_PREFIX" "python3.[0-9]*[0-9]" "a stock CPython (about 5 minutes)"
}

# Test modules are left out: nothing here uses them, and byte-compiling them with the
# instrumented interpreter at install time is the slowest part of the build.
build_tsan_python() {
    build_cpython "$TSAN_PREFIX" "python3.*t" \
        "a free-threaded CPython with ThreadSanitizer (about 15 minutes)" \
        CC=gcc --disable-gil --with-thread-sanitizer --disable-test-modules
}

# interpreter_in PREFIX [SUFFIX]: the interpreter installed in PREFIX, the free-threaded one
# (python3.Nt) unless SUFFIX says otherwise (empty: python3.N).
interpreter_in() {
    local suffix="${2-t}" exe
    exe="$(ls "$1"/bin/python3.* 2>/dev/null | grep -E "python3\.[0-9]+$suffix\$" | head -n 1)"
    [ -n "$exe" ] || { log "no python3.N$suffix interpreter in $1"; exit 1; }
    echo "$exe"
}

# make_venv PYTHON DIR [PACKAGE...]: a virtual environment with the pins of
# requirements/dev.txt, all of them or only the packages named.
make_venv() {
    local python="$1" dir="$2"
    shift 2
    local stamp="$dir/.requirements.sha"
    local want
    want="$(cat "$repo/requirements/dev.txt" "$repo/pyproject.toml" | sha256sum | cut -c1-16)"
    if [ -x "$dir/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
        return
    fi
    log "preparing $dir with $("$python" -VV | head -n 1)"
    rm -rf "$dir"
    "$python" -m venv "$dir"
    "$dir/bin/python" -m pip install -q --upgrade pip==25.1.1 >/dev/null
    if [ $# -gt 0 ]; then
        "$dir/bin/python" -m pip install -q --no-compile -c "$repo/requirements/dev.txt" "$@"
    else
        "$dir/bin/python" -m pip install -q -r "$repo/requirements/dev.txt"
    fi
    echo "$want" >"$stamp"
}

# install_tools DIR NAME: the pins of requirements/NAME.txt into the environment DIR, once per
# version of the file (a stamp in DIR, which make_venv removes with DIR when it remakes it).
install_tools() {
    local dir="$1" name="$2"
    local stamp="$dir/.$name-requirements.sha"
    local want
    want="$(cat "$repo/requirements/$name.txt" "$repo/requirements/dev.txt" | sha256sum | cut -c1-16)"
    if [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
        return
    fi
    log "installing the tools of requirements/$name.txt into $dir"
    "$dir/bin/python" -m pip install -q -r "$repo/requirements/$name.txt" \
        -c "$repo/requirements/dev.txt"
    echo "$want" >"$stamp"
}

main() {
    install_debian_packages
    build_free_threaded_python
    build_stock_python
    make_venv "$(interpreter_in "$FT_PREFIX")" "$repo/.venv/ft"
    make_venv "$(command -v "$STD_PYTHON")" "$repo/.venv/std"
    make_venv "$(interpreter_in "$STOCK_PREFIX" "")" "$repo/.venv/std313"
    install_tools "$repo/.venv/std" docs
    install_tools "$repo/.venv/std" wheels
    if $with_tsan; then
        build_tsan_python
        make_venv "$(interpreter_in "$TSAN_PREFIX")" "$repo/.venv/ft-tsan" \
            nanobind scikit-build-core cmake ninja pytest pytest-timeout
    fi
}

main "$@"
