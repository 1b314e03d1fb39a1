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
# own) and one for those in the Debian sid root (KELVOR_SID_TEST_BROKER,
# likewise), and one folder where each interpreter's wheel is built once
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
# Whether tools/sid.sh can make and enter its Debian sid root here.
sid_here() { [ "$(uname -s)" = Linux ] && [ "$(id -u)" -eq 0 ]; }

# The Debian sid root the 3.14 and 3.15 sessions run in: on a new machine,
# made from the start, beside the rest of the set-up (a failure here shows
# again, with its reason, in the first session that needs the root).
if [ "$#" -eq 0 ] && [ -z "${NOXSESSION:-}" ] && sid_here; then
    bash "$ROOT/tools/sid.sh" ensure >"$WORK/sid.log" 2>&1 &
fi

# The Debian 11 root the tests-bullseye session runs in, and the kit the
# Linux wheels are built with, likewise made from the start.
if [ "$#" -eq 0 ] && [ -z "${NOXSESSION:-}" ] && sid_here; then
    bash "$ROOT/tools/root.sh" bullseye ensure >"$WORK/bullseye.log" 2>&1 &
fi
[ "$(uname -s)" = Linux ] && bash "$ROOT/tools/linux.sh" kit >"$WORK/linux-kit.log" 2>&1 &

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

# One broker for the sessions on this machine's RabbitMQ and one for those
# in the sid root (its RabbitMQ 4, with the settings noxfile.py gives it),
# started now and left to come up while the sessions build;
# tests/conftest.py waits for the description file. Each in a session of its
# own, with a parent-death signal: it goes when this script goes.
broker_pids=() broker_logs=()
start_broker() {  # variable log env-assignment...
    local var="$1" log="$2"; shift 2
    export "$var=${log%.log}.json"
    env PYTHONPATH="$ROOT/testing" "$@" setsid setpriv --pdeathsig TERM -- "$RUNNER/bin/python" \
        -m kelvor_testing.broker --port 0 --describe "${!var}" >"$log" 2>&1 &
    broker_pids+=("$!") broker_logs+=("$log")
}
stop_brokers() {
    local pid
    for pid in "${broker_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${broker_pids[@]}"; do wait "$pid" 2>/dev/null; done
    broker_pids=()
}
trap 'stop_brokers; rm -rf "$WORK"' EXIT
[ -z "${KELVOR_TEST_BROKER+set}" ] && start_broker KELVOR_TEST_BROKER "$WORK/broker.log"
if [ -z "${KELVOR_SID_TEST_BROKER+set}" ] && sid_here && [[ -z "${NOXSESSION:-}" || "$NOXSESSION" == *3.1[45]* ]]; then
    sid_config="${KELVOR_BROKER_CONFIG-$("$RUNNER/bin/python" "$ROOT/noxfile.py" --sid-broker-config)}"
    start_broker KELVOR_SID_TEST_BROKER "$WORK/sid-broker.log" KELVOR_RABBITMQ=sid KELVOR_BROKER_CONFIG="$sid_config"
fi
export KELVOR_WHEELS="$WORK/wheels"

# With pytest arguments and no session named, only the pytest sessions run.
select=()
[ "$#" -gt 0 ] && [ -z "${NOXSESSION:-}" ] && select=(--tags pytest)
rm -rf "$ROOT/build/test-results"
"$RUNNER/bin/nox" --noxfile "$ROOT/noxfile.py" "${select[@]}" -- "$@"
status=$?
for i in "${!broker_pids[@]}"; do
    kill -0 "${broker_pids[$i]}" 2>/dev/null && continue
    printf '\na shared broker exited early (%s):\n' "${broker_logs[$i]}" && tail -n 40 "${broker_logs[$i]}"
done
stop_brokers

echo "(${SECONDS}s in all)"
"$RUNNER/bin/python" "$ROOT/noxfile.py" --summary || status=1
exit "$status"
