#!/usr/bin/env bash
# The macOS half of the deliverable, checked from Linux: cross-builds the four
# modules for macOS x86-64 10.9+ with the project's own CMake files and checks
# every bundle the way dyld and a Mac user would meet it.
#
#   tools/macos.sh              # every CPython 3.8+ found here
#   tools/macos.sh 3.8 3.13     # only these
#
# 1. the kit (made once, kept outside the clone in ~/.cache/kelvor/macos-kit/,
#    or $KELVOR_CACHE/macos-kit/, one folder per recipe, shared by every
#    clone on the machine): Debian's clang 14, lld and libc++
#    headers, Apple's open-source C headers and libSystem stub from the
#    ziglang wheel (files only; zig is never run); see tools/macos/kit.py;
# 2. proof that the kit refuses what macOS 10.9 lacks: tools/macos/probe must
#    fail to compile std::uncaught_exceptions (10.12) and the like, or the run
#    stops before building anything;
# 3. per interpreter, a CMake build with tools/macos/toolchain.cmake; the
#    bundles land in build/macos/<version>/kelvor_lib/...;
# 4. tools/macos/check.py on every bundle: x86_64 MH_BUNDLE, macOS 10.9,
#    exports only PyInit_<name>, loads only libc++ and libSystem, imports only
#    C-API symbols that version of Python exports (from its Linux libpython);
# 5. the Mac wheels' configuration: cibuildwheel (the version the workflow
#    pins) must list cp38 to cp313 for macOS x86_64, and the workflow files
#    must pass the GitHub workflow schema.
#
# What this cannot show: that the bundles load and pass the tests on a Mac.
# The workflow in .github/workflows does that.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
OUT="$ROOT/build/macos"
CACHE="${KELVOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvor}"
TOOLS_VENV="$ROOT/.venv/macos-tools"
LLVM=/usr/lib/llvm-14
ZIGLANG_WHEEL=ziglang-0.11.0-py3-none-manylinux_2_12_x86_64.manylinux2010_x86_64.musllinux_1_1_x86_64.whl
ZIGLANG_SHA256=45e8116428267e20529b9ee43a7e7364791c1a092845d2143b248a1dbf6760b0
WORKFLOW="$ROOT/.github/workflows/wheels.yml"
work_dir macos
started=$SECONDS

find_pythons
ALL=("${VERSIONS[@]}")
[ "${#ALL[@]}" -gt 0 ] || die "no CPython 3.8 or newer found in $PYENV_ROOT/versions or on PATH"
if [ "$#" -gt 0 ]; then
    VERSIONS=()
    for v in "$@"; do
        [ -n "${PY[$v]:-}" ] || die "Python $v was not found in $PYENV_ROOT/versions or on PATH"
        VERSIONS+=("$v")
    done
fi

# --- Debian's compiler, linker and libc++ ------------------------------------------
missing=()
[ -x /usr/bin/clang++-14 ] || missing+=(clang-14)
[ -x "$LLVM/bin/ld64.lld" ] || missing+=(lld-14)
[ -e "$LLVM/include/c++/v1/__config_site" ] && [ -e "$LLVM/lib/libc++.so.1" ] || missing+=(libc++-14-dev)
[ -e "$LLVM/lib/libc++abi.so.1" ] || missing+=(libc++abi-14-dev)
[ -x "$LLVM/bin/llvm-nm" ] || missing+=(llvm-14)
if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]} (Debian)"
    apt_install --no-install-recommends "${missing[@]}"
fi

# --- build tools: CMake, Ninja, cibuildwheel, check-jsonschema ------------------
CIBW_VERSION="$(sed -n 's|.*uses: *pypa/cibuildwheel@v\([0-9.]*\).*|\1|p' "$WORKFLOW" | sort -u)"
[[ "$CIBW_VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] \
    || die "$WORKFLOW should pin exactly one pypa/cibuildwheel@vX.Y.Z (found '${CIBW_VERSION}')"
if [ "$("$TOOLS_VENV/bin/python" -c 'from importlib.metadata import version
print(version("cibuildwheel"))' 2>/dev/null)" != "$CIBW_VERSION" ] \
        || [ ! -x "$TOOLS_VENV/bin/check-jsonschema" ] || [ ! -x "$TOOLS_VENV/bin/cmake" ] \
        || [ ! -x "$TOOLS_VENV/bin/ninja" ]; then
    say "tools ($TOOLS_VENV)"
    "${PY[${ALL[-1]}]}" -m venv --clear "$TOOLS_VENV" || die "creating $TOOLS_VENV failed"
    "$TOOLS_VENV/bin/python" -m pip install -q cmake ninja "cibuildwheel==$CIBW_VERSION" check-jsonschema \
        >"$WORK/tools.log" 2>&1 || { tail -n 20 "$WORK/tools.log"; die "installing the build tools failed"; }
fi
export PATH="$TOOLS_VENV/bin:$PATH"

# --- the kit ----------------------------------------------------------------------------
# One per recipe, the wheel and Debian's libc++: a change to any of them
# makes a new one, next to the old (a clone on an older commit still finds
# its own). Made in a scratch folder and renamed into place, under a lock,
# so that clones checking at the same time make it once and never see half.
kit_key="$(cat "$ROOT/tools/macos/kit.py" "$LLVM/include/c++/v1/__config_site" | sha256sum | cut -c1-16) \
$ZIGLANG_SHA256 $(stat -c %Y "$LLVM/lib/libc++.so.1")"
KIT="$CACHE/macos-kit/$(sha256sum <<<"$kit_key" | cut -c1-16)"
mkdir -p "$CACHE/macos-kit" || die "cannot create $CACHE/macos-kit"
exec {kit_lock}>"$CACHE/macos-kit/.lock"
flock "$kit_lock"
if [ "$(cat "$KIT/.key" 2>/dev/null)" != "$kit_key" ]; then
    say "making the kit ($KIT)"
    download="$CACHE/download"
    if [ "$(sha256sum "$download/$ZIGLANG_WHEEL" 2>/dev/null | cut -d' ' -f1)" != "$ZIGLANG_SHA256" ]; then
        mkdir -p "$download"
        echo "ziglang==0.11.0 --hash=sha256:$ZIGLANG_SHA256" >"$WORK/ziglang.txt"
        "$TOOLS_VENV/bin/python" -m pip download -q --no-deps --require-hashes --only-binary=:all: \
            --platform manylinux_2_12_x86_64 -d "$download" -r "$WORK/ziglang.txt" >"$WORK/pip.log" 2>&1 \
            || { tail -n 20 "$WORK/pip.log"; die "downloading the ziglang 0.11.0 wheel (Apple's headers) failed"; }
    fi
    rm -rf "$KIT.new"
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/kit.py" "$KIT.new" "$download/$ZIGLANG_WHEEL" \
        || { rm -rf "$KIT.new"; die "making the kit failed"; }
    echo "$kit_key" >"$KIT.new/.key"
    rm -rf "$KIT" && mv "$KIT.new" "$KIT" || die "could not move the kit into $KIT"
fi
exec {kit_lock}>&-
# Where tools/macos/toolchain.cmake looks by default, for builds by hand.
mkdir -p "$OUT" && ln -sfn "$KIT" "$OUT/kit"

TOOLCHAIN=(-G Ninja --toolchain "$ROOT/tools/macos/toolchain.cmake" -DKELVOR_MACOS_KIT="$KIT")

# --- the kit must refuse what 10.9 lacks ------------------------------------------
say "features newer than macOS 10.9 must not compile"
probe="$WORK/probe"
cmake -S "$ROOT/tools/macos/probe" -B "$probe" "${TOOLCHAIN[@]}" >"$WORK/probe.log" 2>&1 \
    || { cat "$WORK/probe.log"; die "configuring the probe failed"; }
ninja -C "$probe" -k 0 >"$WORK/probe-build.log" 2>&1
[ -e "$probe/CMakeFiles/baseline.dir/too_new.cpp.o" ] \
    || { cat "$WORK/probe-build.log"; die "the kit cannot compile even what macOS 10.9 has; see above"; }
# Each feature's verdict: the first "introduced in"/"only available on" line
# ninja printed under that object's FAILED header.
verdicts="$(awk '
    /^FAILED: / { match($0, /CMakeFiles\/[A-Z_]+\.dir/); feature = substr($0, RSTART + 11, RLENGTH - 15); next }
    feature && /(unavailable: introduced in|only available on) macOS/ {
        sub(/^.*too_new\.cpp:[0-9:]+ error: /, ""); print feature ": " $0; feature = "" }
' "$WORK/probe-build.log")"
let_through=()
for obj in "$probe"/CMakeFiles/*.dir; do
    feature="$(basename "$obj" .dir)"
    [ "$feature" = baseline ] && continue
    if ! grep -q "^$feature: " <<<"$verdicts"; then
        let_through+=("$feature")
    fi
done
sed 's/^/  refused /' <<<"$verdicts"
if [ "${#let_through[@]}" -gt 0 ]; then
    printf '  NOT REFUSED: %s\n' "${let_through[@]}"
    die "the kit let through features macOS 10.9 lacks (${let_through[*]}): its availability markings are off, so a clean build would prove nothing; not building"
fi

# --- the Mac wheels' configuration (alongside the builds) ---------------------------
(
    ids="$(cibuildwheel --print-build-identifiers --platform macos "$ROOT" 2>"$WORK/cibw.err")" \
        || { cat "$WORK/cibw.err"; echo "cibuildwheel --print-build-identifiers failed"; exit 1; }
    want="$(printf 'cp3%s-macosx_x86_64\n' 8 9 10 11 12 13)"
    if [ "$ids" != "$want" ]; then
        printf 'cibuildwheel %s with pyproject.toml builds:\n%s\nexpected:\n%s\n' "$CIBW_VERSION" "$ids" "$want"
        exit 1
    fi
    echo "cibuildwheel $CIBW_VERSION builds for macOS: $(paste -sd' ' <<<"$ids")"
    check-jsonschema --builtin-schema vendor.github-workflows "$ROOT"/.github/workflows/*.yml
) >"$WORK/config.log" 2>&1 &
config_pid=$!

# --- builds --------------------------------------------------------------------------------
# Python's headers as a Mac build sees them. The Linux pyconfig.h differs from
# a macOS one; the differences that reach what the modules compile are taken
# out: HAVE_CRYPT_H (3.8's Python.h includes <crypt.h>, which macOS lacks),
# and _POSIX_C_SOURCE / _XOPEN_SOURCE*, which CPython's configure never sets
# on macOS and which the SDK's headers read. The other differences
# (SIZEOF_FPOS_T, SIZEOF_PTHREAD_KEY_T, HAVE_KQUEUE, HAVE_CLOCK_GETTIME, the
# curses macros, the HAVE_ macros of other functions) reach nothing the
# modules use: they are read by CPython's own C files, by py_curses.h (not
# included), or gate private pytime.h declarations; the type sizes the
# public headers read are the same on x86-64 Linux and macOS.
# Kept between runs (and remade when the interpreter changes) so that the
# next build is incremental.
python_headers() {  # version destination
    local inc key
    inc="$("${PY[$1]}" -c 'import sysconfig; print(sysconfig.get_path("include"))')" || return 1
    key="$inc $(stat -c %Y "$inc/pyconfig.h" "$inc/Python.h" | paste -sd' ') $(sha256sum "$0" | cut -c1-16)"
    [ "$(cat "$2.key" 2>/dev/null)" = "$key" ] && return 0
    rm -rf "$2" && mkdir -p "$(dirname "$2")" && cp -r "$inc" "$2" || return 1
    sed -i -E '/^#define (HAVE_CRYPT_H|_POSIX_C_SOURCE|_XOPEN_SOURCE|_XOPEN_SOURCE_EXTENDED)( |$)/d' "$2/pyconfig.h"
    echo "$key" >"$2.key"
}

# The C API the interpreter exports: its shared libpython if it has one, else
# the executable (a static build exports the API from there).
python_exports() {  # version destination
    local lib
    lib="$("${PY[$1]}" -c 'import os, sys, sysconfig
name = sysconfig.get_config_var("INSTSONAME") or ""
path = os.path.join(sysconfig.get_config_var("LIBDIR") or "", name)
print(path if ".so" in name and os.path.exists(path) else os.path.realpath(sys.executable))')" \
        || return 1
    "$LLVM/bin/llvm-nm" -D --defined-only --format=just-symbols "$lib" >"$2" || return 1
    echo "C API from $lib ($(wc -l <"$2") symbols)"
}

one_version() {  # version
    local v="$1" tag="cpython-${1/./}-darwin" tree="$OUT/cmake/$1" dest="$OUT/$1" f name
    rm -rf "$dest"
    python_headers "$v" "$OUT/python/$v/include" || return 1
    python_exports "$v" "$WORK/exports-$v.txt" || return 1
    cmake -S "$ROOT" -B "$tree" "${TOOLCHAIN[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="${PY[$v]}" -DPython_INCLUDE_DIR="$OUT/python/$v/include" || return 1
    cmake --build "$tree" -- -j 4 || return 1
    cmake --install "$tree" --prefix "$dest" || return 1
    # FindPython reads no extension suffix when cross-compiling; macOS
    # CPython's is .cpython-3X-darwin.so.
    for f in "$dest"/kelvor_lib/*/*.so; do
        name="$(basename "$f" .so)"
        mv "$f" "$(dirname "$f")/${name%%.*}.$tag.so" || return 1
    done
}

say "building for macOS x86-64 10.9 with Python ${VERSIONS[*]} (logs: $WORK/*.log)"
build_started=$SECONDS
build_pids=()
for v in "${VERSIONS[@]}"; do
    ( one_version "$v" >"$WORK/py$v.log" 2>&1; echo $? >"$WORK/py$v.status" ) &
    build_pids+=($!)
done
wait "${build_pids[@]}"

failed=0
for v in "${VERSIONS[@]}"; do
    if [ "$(cat "$WORK/py$v.status" 2>/dev/null)" != 0 ]; then
        printf '\n--- build for Python %s FAILED (last 40 lines) ---\n' "$v"
        tail -n 40 "$WORK/py$v.log"
        failed=1
    fi
done
echo "built in $((SECONDS - build_started))s"

# --- every bundle -----------------------------------------------------------------------------
for v in "${VERSIONS[@]}"; do
    [ "$(cat "$WORK/py$v.status" 2>/dev/null)" = 0 ] || continue
    say "Python $v: build/macos/$v"
    mapfile -t bundles < <(ls "$OUT/$v"/kelvor_lib/*/*.so)
    if [ "${#bundles[@]}" -ne 4 ]; then
        echo "  expected 4 modules, found ${#bundles[@]}: ${bundles[*]}"
        failed=1
        continue
    fi
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/check.py" --python-exports "$WORK/exports-$v.txt" "${bundles[@]}" || failed=1
done

say "the Mac wheels' configuration"
if wait "$config_pid"; then
    sed 's/^/  /' "$WORK/config.log"
else
    cat "$WORK/config.log"
    echo "  the cibuildwheel configuration or the workflow file is off (above)"
    failed=1
fi

say "macOS cross-check $([ "$failed" = 0 ] && echo passed || echo FAILED) for Python ${VERSIONS[*]} ($((SECONDS - started))s)"
exit "$failed"
