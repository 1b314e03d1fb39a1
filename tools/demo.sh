#!/usr/bin/env bash
# The demo in one command: installs what it needs, then shows a caller and a
# server exchanging requests through a private RabbitMQ, with the journal
# each request leaves behind.
#
#   tools/demo.sh                       # default payloads
#   tools/demo.sh "some text" "more"    # your own payloads
#   tools/demo.sh --workdir /tmp/demo   # keep the logs and the journal
#
# Needs: Debian (for rabbitmq-server, installed if missing) and a CPython
# 3.8 or newer (pyenv's or the system's). Builds kelvor_lib from this
# checkout into .venv/demo, with the development support package the demo
# starts its broker with; later runs reuse the venv and rebuild only what
# changed. Leaves nothing running.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"
VENV="$ROOT/.venv/demo"

# --- RabbitMQ: only the package; the demo starts a node of its own ------------
ensure_rabbitmq

# --- Python -------------------------------------------------------------------
if ! "$VENV/bin/python" -c "import sys; sys.exit(sys.version_info < (3, 8))" 2>/dev/null; then
    PYTHON="$(pick_python)" || die "no CPython 3.8 or newer found (looked in $PYENV_ROOT/versions and PATH)"
    say "creating $VENV with $("$PYTHON" -c 'import platform; print("Python", platform.python_version())')"
    "$PYTHON" -m venv --clear "$VENV" || die "could not create $VENV"
fi
PY_TAG="$("$VENV/bin/python" -c 'import sys; print("py%d.%d" % sys.version_info[:2])')"

# --- kelvor_lib -----------------------------------------------------------------
# A build directory kept between runs makes a rebuild after a small change
# quick; one per Python version, as the build is tied to it.
LOG="$ROOT/build/demo-install.log"
mkdir -p "$ROOT/build"
say "building kelvor_lib from $ROOT into .venv/demo (log: build/demo-install.log)"
install_started=$SECONDS
if ! "$VENV/bin/python" -m pip install --config-settings=build-dir="$ROOT/build/demo-$PY_TAG" \
        "$ROOT" "$ROOT/testing" >"$LOG" 2>&1; then
    tail -n 40 "$LOG" >&2
    die "installing kelvor_lib failed; the whole log is $LOG"
fi
echo "    done in $((SECONDS - install_started)) s"

# --- the demo -------------------------------------------------------------------
demo_started=$SECONDS
status=0
"$VENV/bin/python" "$ROOT/examples/demo.py" "$@" || status=$?
echo
say "demo finished in $((SECONDS - demo_started)) s (with the install: $SECONDS s)"
exit "$status"
