#!/usr/bin/env bash
# Builds kelvor_lib with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv/asan and runs the test suite against that build. Exits non-zero when
# a test fails or when either sanitizer reports anything, in the test process
# or in any process it starts.
#
#   tools/sanitize.sh                      # the whole suite
#   tools/sanitize.sh tests/test_fuzz.py   # only these
#   tools/sanitize.sh -x -k lookup         # arguments go to pytest (run from the repo root)
#
# KELVOR_SANITIZE_PYTHON picks the interpreter (default: the newest CPython
# 3.11 under pyenv, else 3.8).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
VENV="$ROOT/.venv/asan"

work_dir sanitize
ensure_rabbitmq  # for the tests that start a broker

PY="${KELVOR_SANITIZE_PYTHON:-$(find_python 11 || find_python 8)}" \
    || die "no CPython 3.11 or 3.8 found (set KELVOR_SANITIZE_PYTHON)"
CXX="${CXX:-c++}"
runtime() {
    local lib
    lib="$("$CXX" -print-file-name="$1")"
    [ -f "$lib" ] || die "$CXX has no $1; install the compiler's sanitizer runtime"
    echo "$lib"
}
ASAN_LIB="$(runtime libasan.so)" || exit 1
UBSAN_LIB="$(runtime libubsan.so)" || exit 1

# --- build ----------------------------------------------------------------------
say "building with -fsanitize=address,undefined for $("$PY" -V 2>&1) into $VENV"
ensure_venv "$VENV" "$PY"
# A build directory of its own each run: a cached non-sanitized build must
# never be picked up. Unstripped, so that reports name our functions.
install_for_tests "$VENV" "$ROOT" \
    --config-settings=cmake.define.KELVOR_SANITIZE=address,undefined \
    --config-settings=install.strip=false \
    --config-settings=build-dir="$WORK/build" || die "sanitized build failed"

# The modules must really carry the sanitizers, or a clean run proves nothing.
mapfile -t MODULES < <(module_files "$VENV/bin/python")
[ "${#MODULES[@]}" -eq 4 ] || die "could not locate the built modules"
for so in "${MODULES[@]}"; do
    # Read whole first: with pipefail, grep -q leaving early fails the pipe.
    libs="$(ldd "$so")" || die "ldd $so failed"
    grep -q libasan <<<"$libs" || die "$so is not linked against libasan"
    grep -q libubsan <<<"$libs" || die "$so is not linked against libubsan"
done

# --- run --------------------------------------------------------------------------
LOGS="$WORK/reports"
mkdir -p "$LOGS"
say "running the tests under the sanitizers"
started=$SECONDS
# The interpreter is not instrumented, so the runtimes have to be loaded
# first. PYTHONMALLOC=malloc: Python objects come from malloc, where ASan sees
# them freed and reused. Leak detection is off: CPython does not free
# everything at exit.
#
# ASan writes its reports to files, from whichever process makes them. UBSan
# ignores its log_path next to ASan's runtime and writes to stderr, so pytest
# captures at the sys level only (a report written to the descriptor then
# reaches the terminal even when it ends the process) and stderr is kept to
# be searched.
(
    LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$LOGS/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "$VENV/bin/python" -m pytest -p no:cacheprovider --capture=sys "$@"
) 2> >(tee "$WORK/stderr" >&2)
status=$?
wait $! 2>/dev/null  # tee has written everything
echo "tests took $((SECONDS - started))s under the sanitizers"

found=0
for r in "$LOGS"/*; do
    [ -e "$r" ] || continue
    found=1
    printf '\n--- sanitizer report %s ---\n' "$(basename "$r")"
    cat "$r"
done
if grep -q -E "runtime error:|ERROR: AddressSanitizer|UndefinedBehaviorSanitizer" "$WORK/stderr"; then
    found=1
    printf '\n--- sanitizer output on stderr ---\n'
    grep -E -A40 "runtime error:|ERROR: AddressSanitizer|UndefinedBehaviorSanitizer" "$WORK/stderr" | head -200
fi
if [ "$found" = 1 ]; then
    echo "tools/sanitize.sh: the sanitizers reported errors (above)" >&2
    exit 1
fi
[ "$status" -eq 0 ] || { echo "tools/sanitize.sh: tests failed (pytest exit $status)" >&2; exit "$status"; }
echo "sanitizers: clean"
