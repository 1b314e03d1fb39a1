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
# Exits non-zero when any session fails.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT" || exit 1
RUNNER="$ROOT/.venv/nox"
# Pinned, so that every machine and CI run the matrix the same way.
RUNNER_REQUIREMENTS=(nox==2026.10.20 uv==0.13.15)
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

# With pytest arguments and no session named, only the pytest sessions run.
select=()
[ "$#" -gt 0 ] && [ -z "${NOXSESSION:-}" ] && select=(--tags pytest)
rm -rf "$ROOT/build/test-results"
"$RUNNER/bin/nox" --noxfile "$ROOT/noxfile.py" "${select[@]}" -- "$@"
status=$?

echo "(${SECONDS}s in all)"
"$RUNNER/bin/python" "$ROOT/noxfile.py" --summary || status=1
exit "$status"
