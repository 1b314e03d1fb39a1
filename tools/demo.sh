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
# checkout into .venv/demo; later runs reuse the venv and rebuild only what
# changed. Leaves nothing running.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
RABBITMQ_SERVER=/usr/lib/rabbitmq/bin/rabbitmq-server
VENV="$ROOT/.venv/demo"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

say() { printf '==> %s\n' "$*"; }
die() { printf 'tools/demo.sh: %s\n' "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# --- RabbitMQ: only the package; the demo starts a node of its own ------------
if [ ! -x "$RABBITMQ_SERVER" ]; then
    say "installing rabbitmq-server (Debian package)"
    # The package starts a system-wide broker on install. The demo never
    # uses it, and it would outlive the demo, so service starts are refused
    # for the duration of the install (unless a policy is already in place).
    POLICY=/usr/sbin/policy-rc.d
    ADDED_POLICY=0
    if [ ! -e "$POLICY" ]; then
        as_root sh -c "printf '#!/bin/sh\nexit 101\n' > $POLICY && chmod 755 $POLICY"
        ADDED_POLICY=1
        trap 'as_root rm -f "$POLICY"' EXIT
    fi
    as_root apt-get update -q || die "apt-get update failed"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q rabbitmq-server \
        || die "installing rabbitmq-server failed"
    if [ "$ADDED_POLICY" = 1 ]; then
        as_root rm -f "$POLICY"
        trap - EXIT
    fi
    [ -x "$RABBITMQ_SERVER" ] || die "$RABBITMQ_SERVER still missing after the install"
fi

# --- Python -------------------------------------------------------------------
# The newest CPython >= 3.8 that can make a venv: pyenv's first, then PATH.
find_python() {
    local cand
    for cand in $(printf '%s\n' "$PYENV_ROOT"/versions/3.*/bin/python | sort -rV) \
                "$(command -v python3 || true)"; do
        [ -n "$cand" ] && [ -x "$cand" ] || continue
        if "$cand" -c "import sys, venv, ensurepip; sys.exit(not (
                sys.implementation.name == 'cpython' and sys.version_info >= (3, 8)))" 2>/dev/null; then
            echo "$cand"
            return 0
        fi
    done
    return 1
}

if ! "$VENV/bin/python" -c "import sys; sys.exit(sys.version_info < (3, 8))" 2>/dev/null; then
    PYTHON="$(find_python)" || die "no CPython 3.8 or newer found (looked in $PYENV_ROOT/versions and PATH)"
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
if ! "$VENV/bin/python" -m pip install --config-settings=build-dir="$ROOT/build/demo-$PY_TAG" . >"$LOG" 2>&1; then
    tail -n 40 "$LOG" >&2
    die "installing kelvor_lib failed; the whole log is $LOG"
fi
echo "    done in $((SECONDS - install_started)) s"

# --- the demo -------------------------------------------------------------------
# Python puts the script's folder (examples/), not the current one, first on
# sys.path, so the demo imports the kelvor_lib just installed and not the
# checkout's kelvor_lib/, which has no compiled modules.
demo_started=$SECONDS
status=0
"$VENV/bin/python" "$ROOT/examples/demo.py" "$@" || status=$?
echo
say "demo finished in $((SECONDS - demo_started)) s (with the install: $SECONDS s)"
exit "$status"
