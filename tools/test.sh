#!/usr/bin/env bash
# The one test command: builds kelvor_lib for every CPython from 3.8 to the
# newest one installed, and runs the test suite on the oldest and the newest.
#
#   tools/test.sh                  # everything
#   tools/test.sh -x -k journal    # extra arguments go to pytest
#   tools/test.sh tests/test_x.py  # when a path is given, only that runs
#
# KELVOR_BUILD_JOBS limits how many builds run at once (default: nproc).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
TEST_DEPS=(pytest pytest-timeout hypothesis pika requests mypy types-requests)
JOBS="${KELVOR_BUILD_JOBS:-$(nproc)}"
work_dir test

# --- RabbitMQ (the tests start their own node; only the package is needed) --
ensure_package rabbitmq-server "$RABBITMQ_SERVER"

# --- interpreters -------------------------------------------------------------
find_pythons
[ -n "${PY[3.8]:-}" ] || die "Python 3.8 is required but was not found in $PYENV_ROOT/versions or on PATH"
OLDEST=3.8
NEWEST="${VERSIONS[-1]}"
TESTED=("$OLDEST")
[ "$NEWEST" != "$OLDEST" ] && TESTED+=("$NEWEST")

say "interpreters"
for v in "${VERSIONS[@]}"; do
    role="build only"
    [[ " ${TESTED[*]} " == *" $v "* ]] && role="build + tests"
    printf '  %-5s %-45s %s\n' "$v" "${PY[$v]}" "$role"
done

# --- builds (in parallel) -----------------------------------------------------
# Each build gets its own build directory so parallel builds of the same tree
# cannot trip over each other.
install_for_tests() {
    local v="$1" py="${PY[$1]}" venv="$ROOT/.venv/py$1"
    if ! "$venv/bin/python" -c "import sys; sys.exit(sys.version_info[:2] != (3, ${v#3.}))" 2>/dev/null; then
        "$py" -m venv --clear "$venv" || return 1
    fi
    "$venv/bin/python" -m pip install \
        --config-settings=build-dir="$WORK/build/py$v" \
        "$ROOT" "${TEST_DEPS[@]}"
}

build_wheel() {
    local v="$1"
    "${PY[$v]}" -m pip wheel --no-deps -w "$WORK/wheels/py$v" \
        --config-settings=build-dir="$WORK/build/py$v" "$ROOT"
}

start_job() {  # name, command...
    local name="$1"
    shift
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
    ( "$@" >"$WORK/$name.log" 2>&1; echo $? >"$WORK/$name.status" ) &
}

say "building with up to $JOBS jobs at once (logs: $WORK/*.log)"
build_started=$SECONDS
for v in "${VERSIONS[@]}"; do
    if [[ " ${TESTED[*]} " == *" $v "* ]]; then
        start_job "py$v" install_for_tests "$v"
    else
        start_job "py$v" build_wheel "$v"
    fi
done
wait

declare -A RESULT=()
failed=0
for v in "${VERSIONS[@]}"; do
    if [ "$(cat "$WORK/py$v.status" 2>/dev/null)" = 0 ]; then
        RESULT[$v]="build ok"
    else
        RESULT[$v]="BUILD FAILED"
        failed=1
        printf '\n--- build log for Python %s (last 60 lines) ---\n' "$v"
        tail -n 60 "$WORK/py$v.log"
    fi
done
echo "builds took $((SECONDS - build_started))s"

# --- tests --------------------------------------------------------------------
# pytest runs from tests/, never from the repo root: there the source
# kelvor_lib/ (which has no compiled modules) would shadow the installed
# package, both for pytest itself and for any `python -c` a test spawns.
# Extra arguments go to pytest, paths in them taken relative to the repo
# root; the whole tests/ directory runs unless one of them names a path.
pytest_args "$@"
[ "$has_path" = 1 ] || PYTEST_ARGS=("$ROOT/tests" "${PYTEST_ARGS[@]}")

# --- stubs, examples' types, wheels (whole runs only) ---------------------------
if [ "$has_path" = 0 ] && [ "$#" -eq 0 ]; then
    # Memory checks at CI size run in the background while everything else
    # goes on: the sanitizer build over the doubles, fuzz and round-trip
    # tests, and memcheck over the doubles. Their verdicts come at the end.
    say "starting sanitizers (ASan + UBSan) and valgrind memcheck in the background"
    bash "$ROOT/tools/sanitize.sh" -q tests/test_rpc_server_doubles.py tests/test_rpc_client_doubles.py \
        tests/test_route_lookup.py tests/test_journal_post.py tests/test_fuzz.py tests/test_round_trip.py \
        >"$WORK/sanitize.log" 2>&1 &
    sanitize_pid=$!
    bash "$ROOT/tools/valgrind.sh" >"$WORK/valgrind.log" 2>&1 &
    valgrind_pid=$!
    for v in "${TESTED[@]}"; do
        [ "${RESULT[$v]}" = "build ok" ] || continue
        say "type checks on Python $v"
        if ! bash "$ROOT/tools/typecheck.sh" "$ROOT/.venv/py$v/bin/python"; then
            RESULT[$v]="${RESULT[$v]}, TYPE CHECKS FAILED"
            failed=1
        fi
    done
    say "wheels for ${TESTED[*]}"
    if bash "$ROOT/tools/wheels.sh" "${TESTED[@]}"; then
        WHEELS="wheels built, repaired and smoke-tested for ${TESTED[*]}"
    else
        WHEELS="WHEELS FAILED"
        failed=1
    fi
fi

passed_total=0
failed_total=0
for v in "${TESTED[@]}"; do
    [[ "${RESULT[$v]}" == "build ok"* ]] || continue
    say "tests on Python $v"
    (cd "$ROOT/tests" && "$ROOT/.venv/py$v/bin/python" -m pytest -p no:cacheprovider "${PYTEST_ARGS[@]}") \
        2>&1 | tee "$WORK/pytest-$v.log"
    if [ "${PIPESTATUS[0]}" = 0 ]; then
        RESULT[$v]="${RESULT[$v]}, tests passed"
    else
        RESULT[$v]="${RESULT[$v]}, TESTS FAILED"
        failed=1
    fi
    # pytest's closing line, with or without its ===== frame (-q drops it)
    last="$(grep -E '[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$WORK/pytest-$v.log" | tail -n 1)"
    n="$(grep -oE '[0-9]+ passed' <<<"$last" | grep -oE '[0-9]+')"
    f="$(grep -oE '[0-9]+ (failed|error)' <<<"$last" | awk '{s += $1} END {print s + 0}')"
    passed_total=$((passed_total + ${n:-0}))
    failed_total=$((failed_total + ${f:-0}))
done

MEMCHECKS=()
if [ -n "${sanitize_pid:-}" ]; then
    say "sanitizers and memcheck"
    for check in sanitize valgrind; do
        pid_var="${check}_pid"
        if wait "${!pid_var}"; then
            MEMCHECKS+=("$check: clean")
            tail -n 1 "$WORK/$check.log"
        else
            MEMCHECKS+=("${check^^}: FAILED")
            failed=1
            printf '\n--- %s log (last 80 lines) ---\n' "$check"
            tail -n 80 "$WORK/$check.log"
        fi
    done
fi

say "summary ($((SECONDS))s)"
for v in "${VERSIONS[@]}"; do
    printf '  Python %-5s %s\n' "$v" "${RESULT[$v]}"
done
[ -n "${WHEELS:-}" ] && echo "  $WHEELS"
for line in "${MEMCHECKS[@]:-}"; do [ -n "$line" ] && echo "  $line"; done
echo "${passed_total} passed, ${failed_total} failed"
exit "$failed"
