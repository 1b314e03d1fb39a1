#!/usr/bin/env bash
# The one test command: builds kelvor_lib for every CPython from 3.8 to the
# newest one installed, and runs the test suite, side by side, on 3.8, on the
# newest, and on 3.8 with the lowest pika and requests pyproject.toml claims.
#
#   tools/test.sh                  # everything
#   tools/test.sh -x -k journal    # extra arguments go to pytest
#   tools/test.sh tests/test_x.py  # when a path is given, only that runs
#
# Without arguments it also runs the type checks, the sanitizer and memcheck
# runs, the wheels and the macOS cross-build, all alongside the tests. Each
# test run has its venv under .venv/ (py3.8, py3.13, ..., lowest), kept for
# the next run and for running pytest by hand. KELVOR_BUILD_JOBS limits how many builds run at
# once (default: nproc).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
JOBS="${KELVOR_BUILD_JOBS:-$(nproc)}"
work_dir test

# --- RabbitMQ (the tests start their own node; only the package is needed) --
ensure_rabbitmq

# --- interpreters and test runs ------------------------------------------------
find_pythons
[ -n "${PY[3.8]:-}" ] || die "Python 3.8 is required but was not found in $PYENV_ROOT/versions or on PATH"
OLDEST=3.8
NEWEST="${VERSIONS[-1]}"
TESTED=("$OLDEST")
[ "$NEWEST" != "$OLDEST" ] && TESTED+=("$NEWEST")
# A test run: its venv under .venv/ and the Python version it runs on.
RUNS=()
declare -A RUN_PY=()
for v in "${TESTED[@]}"; do RUNS+=("py$v"); RUN_PY["py$v"]="$v"; done
RUNS+=(lowest)
RUN_PY[lowest]="$OLDEST"
"${PY[$NEWEST]}" "$ROOT/tools/lowest_requirements.py" >"$WORK/lowest.txt" \
    || die "could not read the lowest supported versions from pyproject.toml"

say "interpreters"
for v in "${VERSIONS[@]}"; do
    role="build only"
    [[ " ${TESTED[*]} " == *" $v "* ]] && role="build + tests"
    [ "$v" = "$OLDEST" ] && role="$role, + tests with $(paste -sd' ' "$WORK/lowest.txt")"
    printf '  %-5s %-45s %s\n' "$v" "${PY[$v]}" "$role"
done

# --- builds (in parallel) -----------------------------------------------------
# One wheel per version, each from a build directory of its own so parallel
# builds of the same tree cannot trip over each other; a tested version's
# wheel then goes into its test runs' venvs.
build_wheel() {  # version
    "${PY[$1]}" -m pip wheel -q --no-deps -w "$WORK/wheels/py$1" \
        --config-settings=build-dir="$WORK/build/py$1" "$ROOT"
}

prepare_run() {  # run wheel
    local venv="$ROOT/.venv/$1" constraints=()
    [ "$1" = lowest ] && constraints=(-c "$WORK/lowest.txt")
    ensure_venv "$venv" "${PY[${RUN_PY[$1]}]}"
    install_for_tests "$venv" "$2" "${constraints[@]}"
}

build_and_prepare() {  # version
    local v="$1" wheel run pid status=0
    build_wheel "$v" || return 1
    wheel="$(ls "$WORK/wheels/py$v"/*.whl)" || return 1
    local pids=()
    for run in "${RUNS[@]}"; do
        [ "${RUN_PY[$run]}" = "$v" ] || continue
        prepare_run "$run" "$wheel" >"$WORK/prepare-$run.log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    for run in "${RUNS[@]}"; do
        [ "${RUN_PY[$run]}" = "$v" ] && cat "$WORK/prepare-$run.log" 2>/dev/null
    done
    return "$status"
}

# name, command... in the background; its output goes to $WORK/name.log and
# its exit status to $WORK/name.status.
declare -A JOB_START=()
start_job() {
    local name="$1"
    shift
    JOB_START[$name]=$SECONDS
    ( "$@" >"$WORK/$name.log" 2>&1; echo $? >"$WORK/$name.status.tmp"; mv "$WORK/$name.status.tmp" "$WORK/$name.status" ) &
}
ok() { [ "$(cat "$WORK/$1.status" 2>/dev/null)" = 0 ]; }

# Waits for the named jobs, printing each one's verdict and time as it ends.
report_jobs() {  # name...
    local pending=("$@") left name
    while [ "${#pending[@]}" -gt 0 ]; do
        left=()
        for name in "${pending[@]}"; do
            [ -n "$name" ] || continue
            if [ -e "$WORK/$name.status" ]; then
                printf '  %-16s %-7s %ds\n' "$name" "$(ok "$name" && echo ok || echo FAILED)" \
                    $((SECONDS - ${JOB_START[$name]}))
            else
                left+=("$name")
            fi
        done
        pending=("${left[@]}")
        [ "${#pending[@]}" -eq 0 ] || sleep 1
    done
    wait
}

say "building with up to $JOBS jobs at once (logs: $WORK/*.log)"
build_started=$SECONDS
for v in "${VERSIONS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
    start_job "py$v" build_and_prepare "$v"
done
wait

declare -A RESULT=()
failed=0
for v in "${VERSIONS[@]}"; do
    if ok "py$v"; then
        RESULT[$v]="build ok"
    else
        RESULT[$v]="BUILD FAILED"
        failed=1
        printf '\n--- build log for Python %s (last 60 lines) ---\n' "$v"
        tail -n 60 "$WORK/py$v.log"
    fi
done
echo "builds took $((SECONDS - build_started))s"

# --- everything else, side by side ----------------------------------------------
# Extra arguments go to pytest, which runs from the repo root with the
# settings in pyproject.toml; the whole tests/ folder runs unless one of them
# names a path.
WHOLE=0
[ "$#" -eq 0 ] && WHOLE=1
CHECK_JOBS=()
if [ "$WHOLE" = 1 ]; then
    say "starting sanitizers (ASan + UBSan), valgrind memcheck, type checks, wheels and the macOS cross-build"
    start_job sanitize bash "$ROOT/tools/sanitize.sh" -q tests/test_rpc_server_doubles.py \
        tests/test_rpc_client_doubles.py tests/test_construction.py tests/test_route_lookup.py tests/test_journal_post.py \
        tests/test_interface.py tests/test_fuzz.py tests/test_round_trip.py
    start_job valgrind bash "$ROOT/tools/valgrind.sh"
    CHECK_JOBS=(sanitize valgrind wheels)
    for v in "${TESTED[@]}"; do
        [ "${RESULT[$v]}" = "build ok" ] || continue
        start_job "typecheck-$v" bash "$ROOT/tools/typecheck.sh" "$ROOT/.venv/py$v/bin/python"
        CHECK_JOBS+=("typecheck-$v")
    done
    start_job wheels bash "$ROOT/tools/wheels.sh" "${TESTED[@]}"
    # macOS: cross-built and checked here (tools/macos.sh), for every version.
    start_job macos bash "$ROOT/tools/macos.sh"
    CHECK_JOBS+=(macos)
fi

# The lowest versions' run leaves out, unless told otherwise, the files that
# put doubles in place of pika and requests throughout: all the rest (round
# trips, reliability, examples, journal and lookup against local services)
# makes every pika and requests call the library makes, for real.
DOUBLES_ONLY=(tests/test_rpc_server_doubles.py tests/test_rpc_client_doubles.py tests/test_construction.py
              tests/test_interface.py tests/test_fuzz.py tests/test_memory.py tests/test_benchmarks_smoke.py)
TEST_JOBS=()
for run in "${RUNS[@]}"; do
    [ "${RESULT[${RUN_PY[$run]}]}" = "build ok" ] || continue
    args=("$@")
    [ "$run" = lowest ] && [ "$WHOLE" = 1 ] && args=("${DOUBLES_ONLY[@]/#/--ignore=}")
    start_job "pytest-$run" "$ROOT/.venv/$run/bin/python" -m pytest -p no:cacheprovider "${args[@]}"
    TEST_JOBS+=("pytest-$run")
done
say "waiting for ${TEST_JOBS[*]} ${CHECK_JOBS[*]:-}"
tests_started=$SECONDS
report_jobs "${TEST_JOBS[@]}" "${CHECK_JOBS[@]:-}"
echo "tests and checks took $((SECONDS - tests_started))s"

passed_total=0
failed_total=0
declare -A RUN_RESULT=()
for run in "${RUNS[@]}"; do
    v="${RUN_PY[$run]}"
    [ "${RESULT[$v]}" = "build ok" ] || { RUN_RESULT[$run]="not run (no build)"; continue; }
    label="$("$ROOT/.venv/$run/bin/python" -c 'import pika, requests
print("pika %s, requests %s" % (pika.__version__, requests.__version__))' 2>&1)"
    [ "$run" = lowest ] && label="the lowest versions: $label"
    say "tests on Python $v, $label"
    cat "$WORK/pytest-$run.log"
    if ok "pytest-$run"; then
        RUN_RESULT[$run]="tests passed"
    else
        RUN_RESULT[$run]="TESTS FAILED"
        failed=1
    fi
    # pytest's closing line, with or without its ===== frame (-q drops it)
    last="$(grep -E '[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$WORK/pytest-$run.log" | tail -n 1)"
    n="$(grep -oE '[0-9]+ passed' <<<"$last" | grep -oE '[0-9]+')"
    f="$(grep -oE '[0-9]+ (failed|error)' <<<"$last" | awk '{s += $1} END {print s + 0}')"
    passed_total=$((passed_total + ${n:-0}))
    failed_total=$((failed_total + ${f:-0}))
done

CHECKS=()
if [ "$WHOLE" = 1 ]; then
    for v in "${TESTED[@]}"; do
        [ -e "$WORK/typecheck-$v.status" ] || continue
        say "type checks on Python $v"
        cat "$WORK/typecheck-$v.log"
        if ok "typecheck-$v"; then CHECKS+=("type checks on $v: passed")
        else CHECKS+=("TYPE CHECKS ON $v FAILED"); failed=1; fi
    done
    say "wheels for ${TESTED[*]}"
    cat "$WORK/wheels.log"
    if ok wheels; then CHECKS+=("wheels built, repaired and smoke-tested for ${TESTED[*]}")
    else CHECKS+=("WHEELS FAILED"); failed=1; fi
    say "macOS x86-64 cross-build (tools/macos.sh)"
    cat "$WORK/macos.log"
    if ok macos; then CHECKS+=("macOS x86-64 10.9 bundles cross-built and checked for ${VERSIONS[*]}")
    else CHECKS+=("MACOS CROSS-BUILD FAILED"); failed=1; fi
    say "sanitizers and memcheck"
    for check in sanitize valgrind; do
        if ok "$check"; then
            CHECKS+=("$check: clean")
            tail -n 1 "$WORK/$check.log"
        else
            CHECKS+=("${check^^}: FAILED")
            failed=1
            printf '\n--- %s log (last 80 lines) ---\n' "$check"
            tail -n 80 "$WORK/$check.log"
        fi
    done
fi

say "summary ($((SECONDS))s)"
for v in "${VERSIONS[@]}"; do
    line="${RESULT[$v]}"
    for run in "${RUNS[@]}"; do
        [ "${RUN_PY[$run]}" = "$v" ] || continue
        if [ "$run" = lowest ]; then line="$line; lowest versions: ${RUN_RESULT[$run]}"
        else line="$line, ${RUN_RESULT[$run]}"; fi
    done
    printf '  Python %-5s %s\n' "$v" "$line"
done
for line in "${CHECKS[@]:-}"; do [ -n "$line" ] && echo "  $line"; done
echo "${passed_total} passed, ${failed_total} failed"
exit "$failed"
