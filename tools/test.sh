#!/usr/bin/env bash
# The one test command: sets up what the test matrix needs on this machine
# (RabbitMQ and valgrind from Debian, nox and uv from PyPI into .venv/nox),
# then runs the matrix noxfile.py declares, side by side, and closes with
# `N passed, N failed` counted from the pytest sessions' JUnit XML.
#
#   tools/test.sh                             # every session
#   tools/test.sh -x -k journal               # the pytest sessions only, these arguments to pytest
#   tools/test.sh tests/test_x.py             # (a path given: only that runs)
#   NOXSESSION=sanitize tools/test.sh [args]  # the named sessions only (comma-separated)
#
# What the sessions would otherwise each do again is done once here: one
# RabbitMQ node for all of them (KELVOR_TEST_BROKER; set it to a description
# of your own node to use that, or empty to have every pytest run start its
# own), and one folder where each interpreter's wheel is built once
# (KELVOR_WHEELS); see noxfile.py.
#
# Exits non-zero when any session fails.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
RUNNER="$ROOT/.venv/nox"
# Pinned, so that every machine and CI run the matrix the same way.
# pika: the shared broker's readiness check.
RUNNER_REQUIREMENTS=(nox==2026.10.20 uv==0.13.15 pika==1.3.2)
work_dir test

ensure_rabbitmq  # the tests start nodes of their own; only the package is needed
# valgrind for the session of that name, which runs with the whole set
[ "$#" -eq 0 ] || [[ "${NOXSESSION:-}" == *valgrind* ]] && ensure_package valgrind valgrind

# nox looks for python3.8 ... python3.13 on PATH.
pyenv_pythons_on_path

if [ "$(cat "$RUNNER/requirements" 2>/dev/null)" != "${RUNNER_REQUIREMENTS[*]}" ]; then
    say "installing ${RUNNER_REQUIREMENTS[*]} into .venv/nox"
    python="$(pick_python)" || die "no CPython 3.8 or newer found (looked in $PYENV_ROOT/versions and PATH)"
    "$python" -m venv --clear "$RUNNER" || die "creating $RUNNER failed"
    "$RUNNER/bin/python" -m pip install -q "${RUNNER_REQUIREMENTS[@]}" >"$WORK/runner.log" 2>&1 \
        || { tail -n 40 "$WORK/runner.log"; die "installing nox failed"; }
    echo "${RUNNER_REQUIREMENTS[*]}" >"$RUNNER/requirements"
fi

# One broker for every session, started now and left to come up while the
# sessions build; tests/conftest.py waits for its description file. Its own
# session and a parent-death signal: it goes when this script goes.
broker_pid=""
stop_broker() {
    [ -n "$broker_pid" ] || return 0
    kill -TERM "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
    broker_pid=""
}
if [ -z "${KELVOR_TEST_BROKER+set}" ]; then
    export KELVOR_TEST_BROKER="$WORK/broker.json"
    PYTHONPATH="$ROOT/testing" setsid setpriv --pdeathsig TERM -- "$RUNNER/bin/python" \
        -m kelvor_testing.broker --port 0 --describe "$KELVOR_TEST_BROKER" >"$WORK/broker.log" 2>&1 &
    broker_pid=$!
    trap 'stop_broker; rm -rf "$WORK"' EXIT
fi
export KELVOR_WHEELS="$WORK/wheels"

# With pytest arguments and no session named, only the pytest sessions run.
select=()
[ "$#" -gt 0 ] && [ -z "${NOXSESSION:-}" ] && select=(--tags pytest)
rm -rf "$ROOT/build/test-results"
"$RUNNER/bin/nox" --noxfile "$ROOT/noxfile.py" "${select[@]}" -- "$@"
status=$?
if [ -n "$broker_pid" ] && ! kill -0 "$broker_pid" 2>/dev/null; then
    printf '\nthe shared broker exited early:\n' && tail -n 40 "$WORK/broker.log"
fi
stop_broker

echo "(${SECONDS}s in all)"
"$RUNNER/bin/python" "$ROOT/noxfile.py" --summary || status=1
exit "$status"
