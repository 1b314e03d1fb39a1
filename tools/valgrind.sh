#!/usr/bin/env bash
# Runs tests that need no broker under valgrind's memcheck, with PYTHON's
# kelvor_lib: a build with debug information, which noxfile.py's valgrind
# session makes (NOXSESSION=valgrind bash tools/test.sh [pytest args]). Fails
# on any memcheck error (invalid reads and writes, use of uninitialised
# memory, bad frees) and on memory definitely lost from an allocation our
# modules made.
#
#   tools/valgrind.sh .venv/valgrind/bin/python                        # the default set of tests
#   tools/valgrind.sh .venv/valgrind/bin/python tests/test_fuzz.py -x  # these instead
#
# KELVOR_FUZZ_EXAMPLES sets the fuzz size (default 8).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
PY="${1:-}"
[ -x "$PY" ] || die "usage: tools/valgrind.sh PYTHON [pytest args]: an interpreter with a debug build of kelvor_lib"
PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")"  # absolute, kept a venv's link
shift
command -v valgrind >/dev/null || die "valgrind is not installed (tools/test.sh installs it)"
cd "$ROOT" || exit 1
SUPPRESSIONS="$ROOT/tools/valgrind-python.supp"
# The default set, in three memcheck processes side by side (memcheck runs
# one thread at a time). Each spends about 15 s of CPU before its first test
# (the interpreter, pytest, pika and requests under memcheck, from bytecode
# compiled beforehand), so no more than three, of about the same length;
# only the fuzz tests load hypothesis (its pytest plugin alone costs another
# 15 s).
DEFAULT_SHARDS=("tests/test_interface.py -p no:hypothesispytest"
                "tests/test_fuzz.py"
                "tests/test_rpc_server_doubles.py tests/test_rpc_client_doubles.py tests/test_construction.py
                 tests/test_route_lookup.py tests/test_journal_post.py -p no:hypothesispytest")
work_dir valgrind

# pytest runs only what was named when an argument names a file or folder.
names_a_path() {
    local a
    for a in "$@"; do
        [[ "$a" != -* && -e "${a%%::*}" ]] && return 0
    done
    return 1
}

# --- run --------------------------------------------------------------------------
# Tests named: one process, with those and the other arguments.
if names_a_path "$@"; then
    SHARDS=("")
else
    SHARDS=("${DEFAULT_SHARDS[@]}")
fi

# PYTHONMALLOC=malloc: every Python object is a malloc block memcheck can
# follow. Children (the tests start a few interpreters) are not traced.
memcheck() {  # shard log-file [valgrind options]
    local shard="$1" log="$2"
    shift 2
    # shellcheck disable=SC2086 # a shard is a list of paths and options without spaces
    PYTHONMALLOC=malloc KELVOR_FUZZ_EXAMPLES="${KELVOR_FUZZ_EXAMPLES:-8}" \
    valgrind --tool=memcheck --error-exitcode=99 "$@" \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
        --num-callers=40 --suppressions="$SUPPRESSIONS" --log-file="$log" \
        "$PY" -m pytest -p no:cacheprovider -q -p no:xdist $shard "${ARGS[@]}"
}
ARGS=("$@")

clean() { grep -q "ERROR SUMMARY: 0 errors" "$1"; }

# What memcheck would spend minutes on, done first at native speed where
# every memcheck process finds it: the test modules as pytest rewrites them
# (its assertions), compiled (tests/__pycache__, even where
# PYTHONDONTWRITEBYTECODE keeps interpreters from writing what they
# compile), and hypothesis's table of Unicode characters (.hypothesis/, made
# by one fuzz example: 90 s under memcheck). Failures show in the runs below.
env -u PYTHONDONTWRITEBYTECODE "$PY" -m pytest -p no:cacheprovider -p no:xdist -q --collect-only tests \
    >/dev/null 2>&1
KELVOR_FUZZ_EXAMPLES=1 "$PY" -m pytest -p no:cacheprovider -p no:xdist -q tests/test_fuzz.py >/dev/null 2>&1

say "running under memcheck: ${SHARDS[*]} $*"
started=$SECONDS
pids=()
for k in "${!SHARDS[@]}"; do
    memcheck "${SHARDS[$k]}" "$WORK/memcheck-$k.log" >"$WORK/pytest-$k.log" 2>&1 &
    pids+=($!)
done
errors=0 tests_status=0
for k in "${!SHARDS[@]}"; do
    wait "${pids[$k]}"
    shard_status=$?
    echo "--- ${SHARDS[$k]:-$*}"
    tail -n 40 "$WORK/pytest-$k.log"
    # Without --track-origins: it finds the same errors and the same lost
    # bytes at about twice the cost. Where uninitialised memory came from is
    # for diagnosing a report, so a shard is repeated with origins only when
    # it has one; that run is the one reported, unless it came out clean.
    if [ "$shard_status" -eq 99 ] || ! clean "$WORK/memcheck-$k.log"; then
        say "memcheck reported errors: running ${SHARDS[$k]:-$*} again with --track-origins=yes"
        memcheck "${SHARDS[$k]}" "$WORK/memcheck-origins.log" --track-origins=yes >/dev/null 2>&1
        origins_status=$?
        if [ "$origins_status" -eq 99 ] || ! clean "$WORK/memcheck-origins.log"; then
            mv "$WORK/memcheck-origins.log" "$WORK/memcheck-$k.log"
        fi
        errors=1
    elif [ "$shard_status" -ne 0 ]; then
        tests_status="$shard_status"
    fi
done
echo "tests took $((SECONDS - started))s under valgrind"
cat "$WORK"/memcheck-*.log > "$WORK/memcheck.log"

# Memory definitely lost counts against us when our code made the
# allocation through the C API: one of our frames comes before any frame
# that evaluates Python code. What Python code we call allocates (imports,
# requests' own caches) is the interpreter's to free or keep at exit; 3.13
# keeps a lot. A reference we leak to such an object is the reference count
# and memory tests' to catch.
OURS='kelvor|rpc_server\.cpp|rpc_client\.cpp|route_lookup\.cpp|journal_post\.cpp|(module|ops|ref|journal|process)\.hpp'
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
if [ "$errors" -ne 0 ]; then
    printf '\n--- memcheck errors ---\n'
    sed -n '/^==[0-9]*== [A-Z][a-z].*\(Invalid\|uninitialised\|Mismatched\|free\|overlap\)/,/^==[0-9]*== *$/p' \
        "$WORK/memcheck.log" | head -400
    failed=1
elif [ "$tests_status" -ne 0 ]; then
    echo "tools/valgrind.sh: tests failed (pytest exit $tests_status)" >&2
    failed=1
fi
[ "$failed" = 0 ] && echo "memcheck: clean"
exit "$failed"
