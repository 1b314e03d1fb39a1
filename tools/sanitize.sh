#!/usr/bin/env bash
# Runs pytest (from the repo root) under AddressSanitizer and
# UndefinedBehaviorSanitizer, with PYTHON's kelvor_lib: a build with
# KELVOR_SANITIZE=address,undefined, which noxfile.py's sanitize session makes
# (NOXSESSION=sanitize bash tools/test.sh [pytest args]). Exits non-zero when
# a test fails or when either sanitizer reports anything, in the test process
# or in any process it starts.
#
#   tools/sanitize.sh .venv/sanitize/bin/python tests/test_fuzz.py -x
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
PY="${1:-}"
[ -x "$PY" ] || die "usage: tools/sanitize.sh PYTHON [pytest args]: an interpreter with a sanitized kelvor_lib"
PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"  # absolute, kept a venv's link
shift
cd "$ROOT" || exit 1
work_dir sanitize

CXX="${CXX:-c++}"
runtime() {
    local lib
    lib="$("$CXX" -print-file-name="$1")"
    [ -f "$lib" ] || die "$CXX has no $1; install the compiler's sanitizer runtime"
    echo "$lib"
}
ASAN_LIB="$(runtime libasan.so)" || exit 1
UBSAN_LIB="$(runtime libubsan.so)" || exit 1

# The modules must really carry the sanitizers, or a clean run proves nothing.
mapfile -t MODULES < <("$PY" -c 'import importlib.util
for name in ("kelvor_lib.events.rpc_server", "kelvor_lib.events.rpc_client",
             "kelvor_lib.workflow.route_lookup", "kelvor_lib.logger.journal_post"):
    print(importlib.util.find_spec(name).origin)')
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
    "$PY" -m pytest -p no:cacheprovider --capture=sys "$@"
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
