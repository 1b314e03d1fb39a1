#!/usr/bin/env bash
# Runs the tests that need no broker under valgrind's memcheck, against a
# build of kelvor_lib with debug information in .venv/valgrind. Fails on any
# memcheck error (invalid reads and writes, use of uninitialised memory, bad
# frees) and on memory definitely lost from an allocation our modules made.
#
#   tools/valgrind.sh                          # the default set of tests
#   tools/valgrind.sh tests/test_fuzz.py -x    # these instead (pytest runs from the repo root)
#
# KELVOR_VALGRIND_PYTHON picks the interpreter (default: the newest CPython
# 3.8 under pyenv, which runs clean under memcheck; 3.13 does too with the
# suppressions; 3.11.7 does not: its int.from_bytes reads an uninitialised
# digit while the interpreter starts). KELVOR_FUZZ_EXAMPLES sets the fuzz size
# (default 8).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
VENV="$ROOT/.venv/valgrind"
SUPPRESSIONS="$ROOT/tools/valgrind-python.supp"
DEFAULT_TESTS=(tests/test_rpc_server_doubles.py tests/test_rpc_client_doubles.py tests/test_construction.py
               tests/test_interface.py tests/test_fuzz.py tests/test_route_lookup.py tests/test_journal_post.py)

work_dir valgrind
ensure_package valgrind valgrind
ensure_rabbitmq  # for the tests that start a broker

PY="${KELVOR_VALGRIND_PYTHON:-$(find_python 8)}" || die "no CPython 3.8 found (set KELVOR_VALGRIND_PYTHON)"

# --- build ----------------------------------------------------------------------
say "building with debug information for $("$PY" -V 2>&1) into $VENV"
ensure_venv "$VENV" "$PY"
install_for_tests "$VENV" "$ROOT" \
    --config-settings=cmake.build-type=RelWithDebInfo \
    --config-settings=install.strip=false \
    --config-settings=build-dir="$WORK/build" || die "build failed"

# --- run --------------------------------------------------------------------------
names_a_path "$@" || set -- "${DEFAULT_TESTS[@]}" "$@"

say "running under memcheck: $*"
started=$SECONDS
# PYTHONMALLOC=malloc: every Python object is a malloc block memcheck can
# follow. Children (the tests start a few interpreters) are not traced.
(
    PYTHONMALLOC=malloc KELVOR_FUZZ_EXAMPLES="${KELVOR_FUZZ_EXAMPLES:-8}" \
    valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
        --num-callers=40 --suppressions="$SUPPRESSIONS" --log-file="$WORK/memcheck.log" \
        "$VENV/bin/python" -m pytest -p no:cacheprovider -q "$@"
)
status=$?
echo "tests took $((SECONDS - started))s under valgrind"

# Memory definitely lost counts against us when our code made the
# allocation through the C API: one of our frames comes before any frame
# that evaluates Python code. What Python code we call allocates (imports,
# requests' own caches) is the interpreter's to free or keep at exit; 3.13
# keeps a lot. A reference we leak to such an object is the reference count
# and memory tests' to catch.
OURS='kelvor|rpc_server\.cpp|rpc_client\.cpp|route_lookup\.cpp|journal_post\.cpp|(module|ops|ref|journal)\.hpp'
awk -v ours="$OURS" '
    /are definitely lost in loss record/ { record = $0; inside = 1; decided = 0; mine = 0; next }
    inside && /^==[0-9]+== *$/ { if (mine) print record "\n"; inside = 0; next }
    inside {
        record = record "\n" $0
        if (!decided && $0 ~ ours) { mine = 1; decided = 1 }
        if (!decided && $0 ~ /_PyEval_EvalFrame/) decided = 1
    }
' "$WORK/memcheck.log" > "$WORK/ours.log"

sed -n '/ERROR SUMMARY/p; /definitely lost:/p' "$WORK/memcheck.log"
failed=0
if [ -s "$WORK/ours.log" ]; then
    printf '\n--- definitely lost from kelvor_lib ---\n'
    cat "$WORK/ours.log"
    failed=1
fi
if [ "$status" -eq 99 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$WORK/memcheck.log"; then
    printf '\n--- memcheck errors ---\n'
    sed -n '/^==[0-9]*== [A-Z][a-z].*\(Invalid\|uninitialised\|Mismatched\|free\|overlap\)/,/^==[0-9]*== *$/p' \
        "$WORK/memcheck.log" | head -400
    failed=1
elif [ "$status" -ne 0 ]; then
    echo "tools/valgrind.sh: tests failed (pytest exit $status)" >&2
    failed=1
fi
[ "$failed" = 0 ] && echo "memcheck: clean"
exit "$failed"
