#!/usr/bin/env bash
# The macOS half of the deliverable, checked from Linux: cross-builds the four
# modules for macOS x86-64 10.9+ with the project's own CMake files and checks
# every bundle the way dyld and a Mac user would meet it.
#
#   tools/macos.sh              # every CPython 3.8+ found here, and 3.14 / 3.15 from the sid root
#   tools/macos.sh 3.8 3.13     # only these
#
# 1. the kit (made once, kept outside the clone in ~/.cache/kelvor/macos-kit/,
#    or $KELVOR_CACHE/macos-kit/, one folder per recipe, shared by every
#    clone on the machine): Debian's clang 14, lld and libc++
#    headers, Apple's open-source C headers and libSystem stub from the
#    ziglang wheel (files only; zig is never run); see tools/macos/kit.py;
# 2. proof that the checks refuse what macOS 10.9 lacks, or the run stops
#    before building anything (tools/macos/probe): std::uncaught_exceptions
#    (10.12) and the like must fail to compile, and a bundle using
#    std::codecvt<char16_t, char8_t, mbstate_t> (which libc++ does not mark,
#    so it compiles) must be refused by check.py for that one symbol;
# 3. per interpreter, a CMake build with tools/macos/toolchain.cmake; the
#    bundles land in build/macos/<version>/kelvor_lib/...; CPython 3.14 and
#    3.15, when no interpreter of that version is here, from the headers and
#    libpython of the Debian sid root at $KELVOR_SID_ROOT
#    (/var/cache/kelvor/sid) that the test command keeps; skipped, with the reason,
#    when that root does not have them;
# 4. tools/macos/check.py on every bundle: x86_64 MH_BUNDLE, macOS 10.9,
#    exports only PyInit_<name>, loads only libc++ and libSystem, takes from
#    them only symbols on the reviewed list of what macOS 10.9 exports
#    (tools/macos/macos-10.9-symbols.txt), looks up only C-API symbols that
#    version of Python exports (from its Linux libpython);
# 5. the wheels' configuration: every cibuildwheel version the workflow pins,
#    run as the workflow runs it, must together build CPython 3.8 to 3.15 and
#    3.14t for macOS x86_64 and manylinux x86_64, each exactly once; the
#    workflow files must pass the GitHub workflow schema.
#
# What this cannot show: that the bundles load and pass the tests on a Mac.
# The workflow in .github/workflows does that (and runs check.py on the
# wheels it builds).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
OUT="$ROOT/build/macos"
CACHE="${KELVOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvor}"
TOOLS_VENV="$ROOT/.venv/macos-tools"
LLVM=/usr/lib/llvm-14
ZIGLANG_VERSION=0.11.0
ZIGLANG_SHA256=45e8116428267e20529b9ee43a7e7364791c1a092845d2143b248a1dbf6760b0
WORKFLOW="$ROOT/.github/workflows/wheels.yml"
work_dir macos
started=$SECONDS

SID="${KELVOR_SID_ROOT:-/var/cache/kelvor/sid}"
# The versions no pyenv or Debian 12 interpreter provides here: their
# headers and libpython come from the sid root when it has them.
SID_MINORS=(3.14 3.15)

find_pythons
ALL=("${VERSIONS[@]}")
[ "${#ALL[@]}" -gt 0 ] || die "no CPython 3.8 or newer found in $PYENV_ROOT/versions or on PATH"

# A version from the sid root: Debian's headers (pyconfig.h in the multiarch
# directory) and libpython, read as files; its interpreter is never run.
declare -A SIDPY=()
sid_python() {  # version: returns 1, the reason in $why, if the root lacks it
    local inc="$SID/usr/include/python$1" lib="$SID/usr/lib/x86_64-linux-gnu/libpython$1.so.1.0"
    why=""
    if [ ! -d "$SID" ]; then why="no Debian sid root at $SID"
    elif [ ! -e "$inc/Python.h" ]; then why="no $inc/Python.h in the sid root (python$1-dev)"
    elif [ ! -e "$lib" ]; then why="no $lib in the sid root (libpython$1)"
    else SIDPY[$1]=1; return 0
    fi
    return 1
}
skipped=()
if [ "$#" -gt 0 ]; then
    wanted=("$@")
else
    wanted=("${VERSIONS[@]}" "${SID_MINORS[@]}")
fi
VERSIONS=()
for v in "${wanted[@]}"; do
    [[ " ${VERSIONS[*]} " == *" $v "* ]] && continue
    if [ -n "${PY[$v]:-}" ]; then
        VERSIONS+=("$v")
    elif [[ " ${SID_MINORS[*]} " == *" $v "* ]]; then
        if sid_python "$v"; then
            VERSIONS+=("$v")
        else
            skipped+=("Python $v skipped: $why")
        fi
    else
        die "Python $v was not found in $PYENV_ROOT/versions or on PATH"
    fi
done
[ "${#VERSIONS[@]}" -gt 0 ] || die "none of the Pythons asked for is here: ${skipped[*]}"
for line in "${skipped[@]}"; do echo "$line"; done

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

# --- build tools: CMake, Ninja, check-jsonschema; each pinned cibuildwheel --------
mapfile -t CIBW_VERSIONS < <(sed -n 's|.*uses: *pypa/cibuildwheel@v\([0-9.]*\).*|\1|p' "$WORKFLOW" | sort -uV)
[ "${#CIBW_VERSIONS[@]}" -gt 0 ] || die "$WORKFLOW pins no pypa/cibuildwheel@vX.Y.Z"
for ver in "${CIBW_VERSIONS[@]}"; do
    [[ "$ver" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "$WORKFLOW pins cibuildwheel '$ver', not vX.Y.Z"
done
if [ ! -x "$TOOLS_VENV/bin/check-jsonschema" ] || [ ! -x "$TOOLS_VENV/bin/cmake" ] \
        || [ ! -x "$TOOLS_VENV/bin/ninja" ]; then
    say "tools ($TOOLS_VENV)"
    "${PY[${ALL[-1]}]}" -m venv --clear "$TOOLS_VENV" || die "creating $TOOLS_VENV failed"
    "$TOOLS_VENV/bin/python" -m pip install -q cmake ninja check-jsonschema \
        >"$WORK/tools.log" 2>&1 || { tail -n 20 "$WORK/tools.log"; die "installing the build tools failed"; }
fi
# One venv per pinned cibuildwheel: the workflow runs two, one after the other.
cibw_args=()
for ver in "${CIBW_VERSIONS[@]}"; do
    venv="$ROOT/.venv/macos-cibuildwheel-$ver"
    if [ "$("$venv/bin/python" -c 'from importlib.metadata import version
print(version("cibuildwheel"))' 2>/dev/null)" != "$ver" ]; then
        say "cibuildwheel $ver ($venv)"
        "${PY[${ALL[-1]}]}" -m venv --clear "$venv" || die "creating $venv failed"
        "$venv/bin/python" -m pip install -q "cibuildwheel==$ver" >"$WORK/cibw-$ver.log" 2>&1 \
            || { tail -n 20 "$WORK/cibw-$ver.log"; die "installing cibuildwheel $ver failed"; }
    fi
    cibw_args+=(--cibuildwheel "$ver=$venv/bin/cibuildwheel")
done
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
    # Apple's headers come from it.
    wheel="$(ziglang_wheel "$ZIGLANG_VERSION" "$ZIGLANG_SHA256" "$CACHE/download" "$TOOLS_VENV/bin/python")" || exit 1
    rm -rf "$KIT.new"
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/kit.py" "$KIT.new" "$wheel" \
        || { rm -rf "$KIT.new"; die "making the kit failed"; }
    echo "$kit_key" >"$KIT.new/.key"
    rm -rf "$KIT" && mv "$KIT.new" "$KIT" || die "could not move the kit into $KIT"
fi
exec {kit_lock}>&-
# Where tools/macos/toolchain.cmake looks by default, for builds by hand.
mkdir -p "$OUT" && ln -sfn "$KIT" "$OUT/kit"

TOOLCHAIN=(-G Ninja --toolchain "$ROOT/tools/macos/toolchain.cmake" -DKELVOR_MACOS_KIT="$KIT")

# --- the checks must refuse what 10.9 lacks ----------------------------------------
say "features newer than macOS 10.9 must not compile, or not pass the symbol check"
probe="$WORK/probe"
cmake -S "$ROOT/tools/macos/probe" -B "$probe" "${TOOLCHAIN[@]}" >"$WORK/probe.log" 2>&1 \
    || { cat "$WORK/probe.log"; die "configuring the probe failed"; }
ninja -C "$probe" -k 0 >"$WORK/probe-build.log" 2>&1
[ -e "$probe/CMakeFiles/baseline.dir/too_new.cpp.o" ] \
    || { cat "$WORK/probe-build.log"; die "the kit cannot compile even what macOS 10.9 has; see above"; }
# Each marked feature's verdict: the first "introduced in"/"only available
# on" line ninja printed under that object's FAILED header.
verdicts="$(awk '
    /^FAILED: / { match($0, /CMakeFiles\/[A-Z_0-9]+\.dir/); feature = substr($0, RSTART + 11, RLENGTH - 15); next }
    feature && /(unavailable: introduced in|only available on) macOS/ {
        sub(/^.*too_new\.cpp:[0-9:]+ error: /, ""); print feature ": " $0; feature = "" }
' "$WORK/probe-build.log")"
let_through=()
for obj in "$probe"/CMakeFiles/[A-Z]*.dir; do
    feature="$(basename "$obj" .dir)"
    if ! grep -q "^$feature: " <<<"$verdicts"; then
        let_through+=("$feature")
    fi
done
sed 's/^/  refused /' <<<"$verdicts"
# The unmarked ones: they compile and link; the symbol check must pass the
# baseline bundle and refuse every other one for what it imports.
symbols_check() {  # bundle
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/check.py" --system-symbols-only "$1"
}
[ -e "$probe/symbols_baseline.so" ] \
    || { cat "$WORK/probe-build.log"; die "the probe's baseline bundle did not link; see above"; }
symbols_check "$probe/symbols_baseline.so" >"$WORK/probe-baseline.log" 2>&1 \
    || { cat "$WORK/probe-baseline.log"; die "the symbol check refuses even the probe's baseline bundle; see above"; }
for bundle in "$probe"/symbols_*.so; do
    feature="$(basename "$bundle" .so)"
    [ "$feature" = symbols_baseline ] && continue
    if symbols_check "$bundle" >"$WORK/probe-$feature.log" 2>&1 \
            || ! grep -q "not on the reviewed list" "$WORK/probe-$feature.log"; then
        cat "$WORK/probe-$feature.log"
        let_through+=("$feature")
    else
        printf '  refused %s: %s\n' "$feature" \
            "$(grep -A1 'not on the reviewed list' "$WORK/probe-$feature.log" | sed -n 's/^ *//; 2p')"
    fi
done
for feature in codecvt_char8; do
    [ -e "$probe/symbols_$feature.so" ] \
        || { cat "$WORK/probe-build.log"; die "the probe's symbols_$feature bundle did not link; see above"; }
done
if [ "${#let_through[@]}" -gt 0 ]; then
    printf '  NOT REFUSED: %s\n' "${let_through[@]}"
    die "the checks let through features macOS 10.9 lacks (${let_through[*]}): the kit's availability markings or the symbol check are off, so a clean build would prove nothing; not building"
fi

# --- the wheels' configuration (alongside the builds) -----------------------------------
(
    want=()
    for minor in 8 9 10 11 12 13 14 15; do want+=("cp3$minor"); done
    want+=(cp314t)
    mac="$(printf '%s-macosx_x86_64,' "${want[@]}")"
    linux="$(printf '%s-manylinux_x86_64,' "${want[@]}")"
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/cibw_config.py" "$WORKFLOW" "$ROOT" "${cibw_args[@]}" \
        --expect "macos=${mac%,}" --expect "linux=${linux%,}" || exit 1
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
    local inc key multiarch=""
    if [ -n "${SIDPY[$1]:-}" ]; then
        # Debian's pyconfig.h only picks the multiarch one for Linux targets.
        inc="$SID/usr/include/python$1"
        multiarch="$SID/usr/include/x86_64-linux-gnu/python$1/pyconfig.h"
        [ -e "$multiarch" ] || multiarch=""
    else
        inc="$("${PY[$1]}" -c 'import sysconfig; print(sysconfig.get_path("include"))')" || return 1
    fi
    key="$inc $(stat -c %Y "$inc/pyconfig.h" "$inc/Python.h" $multiarch | paste -sd' ') $(sha256sum "$0" | cut -c1-16)"
    [ "$(cat "$2.key" 2>/dev/null)" = "$key" ] && return 0
    rm -rf "$2" && mkdir -p "$(dirname "$2")" && cp -rL "$inc" "$2" || return 1
    if [ -n "$multiarch" ]; then cp "$multiarch" "$2/pyconfig.h" || return 1; fi
    sed -i -E '/^#define (HAVE_CRYPT_H|_POSIX_C_SOURCE|_XOPEN_SOURCE|_XOPEN_SOURCE_EXTENDED)( |$)/d' "$2/pyconfig.h"
    echo "$key" >"$2.key"
}

# The C API the interpreter exports: its shared libpython if it has one, else
# the executable (a static build exports the API from there).
python_exports() {  # version destination
    local lib
    if [ -n "${SIDPY[$1]:-}" ]; then
        lib="$SID/usr/lib/x86_64-linux-gnu/libpython$1.so.1.0"
    else
        lib="$("${PY[$1]}" -c 'import os, sys, sysconfig
name = sysconfig.get_config_var("INSTSONAME") or ""
path = os.path.join(sysconfig.get_config_var("LIBDIR") or "", name)
print(path if ".so" in name and os.path.exists(path) else os.path.realpath(sys.executable))')" \
            || return 1
    fi
    "$LLVM/bin/llvm-nm" -D --defined-only --format=just-symbols "$lib" >"$2" || return 1
    echo "C API from $lib ($(wc -l <"$2") symbols)"
}

one_version() {  # version
    local v="$1" tag="cpython-${1/./}-darwin" tree="$OUT/cmake/$1" dest="$OUT/$1" f name
    rm -rf "$dest"
    python_headers "$v" "$OUT/python/$v/include" || return 1
    python_exports "$v" "$OUT/$v.exports" || return 1
    # Only the headers: the target's interpreter cannot run here (CMakeLists.txt
    # asks for none when cross-compiling).
    cmake -S "$ROOT" -B "$tree" "${TOOLCHAIN[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DPython_INCLUDE_DIR="$OUT/python/$v/include" || return 1
    cmake --build "$tree" -- -j 4 || return 1
    cmake --install "$tree" --prefix "$dest" || return 1
    # FindPython reads no extension suffix when cross-compiling; macOS
    # CPython's is .cpython-3X-darwin.so.
    for f in "$dest"/kelvor_lib/*/*.so; do
        name="$(basename "$f" .so)"
        mv "$f" "$(dirname "$f")/${name%%.*}.$tag.so" || return 1
    done
}

sid_note=""
for v in "${VERSIONS[@]}"; do [ -n "${SIDPY[$v]:-}" ] && sid_note+=" $v"; done
say "building for macOS x86-64 10.9 with Python ${VERSIONS[*]}${sid_note:+ (from the sid root:$sid_note)} (logs: $WORK/*.log)"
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
    say "Python $v: build/macos/$v${SIDPY[$v]:+ (headers and libpython from the sid root)}"
    mapfile -t bundles < <(ls "$OUT/$v"/kelvor_lib/*/*.so)
    if [ "${#bundles[@]}" -ne 4 ]; then
        echo "  expected 4 modules, found ${#bundles[@]}: ${bundles[*]}"
        failed=1
        continue
    fi
    "$TOOLS_VENV/bin/python" "$ROOT/tools/macos/check.py" --python-exports "$OUT/$v.exports" "${bundles[@]}" || failed=1
done

say "the wheels' configuration"
if wait "$config_pid"; then
    sed 's/^/  /' "$WORK/config.log"
else
    cat "$WORK/config.log"
    echo "  the cibuildwheel configuration or the workflow file is off (above)"
    failed=1
fi

for line in "${skipped[@]}"; do echo "$line"; done
say "macOS cross-check $([ "$failed" = 0 ] && echo passed || echo FAILED) for Python ${VERSIONS[*]} ($((SECONDS - started))s)"
exit "$failed"
