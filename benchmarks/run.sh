#!/usr/bin/env bash
# The one benchmark command:
#
#   bash benchmarks/run.sh           # full size, writes benchmarks/RESULTS.md
#   bash benchmarks/run.sh --quick   # smoke size, for CI
#   bash benchmarks/run.sh --help    # everything else run.py takes
#
# Creates (or reuses) the venv .venv/bench with kelvor_lib built from this
# tree, and rebuilds it only when the C++ sources or the build files change.
# The peers (nameko, celery) are tried once per venv; whichever installs is
# compared, the others are skipped with the reason.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib.sh"
VENV="$ROOT/.venv/bench"
say() { printf '==> %s\n' "$*" >&2; }

# 3.11 for the venv: the peers install and run there. Any 3.8+ does for
# kelvor_lib itself.
if ! "$VENV/bin/python" -c 'import sys' 2>/dev/null; then
    py="$(pick_python 11)" || die "no CPython >= 3.8 found"
    say "creating $VENV with $py"
    "$py" -m venv --clear "$VENV" || die "venv creation failed"
fi
PY="$VENV/bin/python"

ensure_rabbitmq

# Rebuild only when what goes into the build changed.
stamp="$VENV/.kelvor-build-stamp"
want="$(cd "$ROOT" && cat CMakeLists.txt pyproject.toml \
    $(find src include testing -type f ! -path '*/__pycache__/*' | sort) | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] \
        || ! "$PY" -c 'import kelvor_lib.events.rpc_client, kelvor_testing.broker' 2>/dev/null; then
    say "building kelvor_lib into $VENV"
    build_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-bench-build.XXXXXX")"
    "$PY" -m pip install -q --force-reinstall --no-deps \
        --config-settings=build-dir="$build_dir" "$ROOT" "$ROOT/testing" \
        && "$PY" -m pip install -q pika requests
    rc=$?
    rm -rf "$build_dir"
    [ "$rc" = 0 ] || die "building kelvor_lib failed"
    echo "$want" >"$stamp"
fi

# One attempt per venv at each peer (delete .venv/bench/.peer-NAME.log to try
# again); run.py reports the outcome kept here.
for peer in nameko celery; do
    log="$VENV/.peer-$peer.log"
    [ -e "$log" ] && continue
    say "trying pip install $peer"
    if "$PY" -m pip install -q "$peer" >"$log" 2>&1; then
        echo "installed" >>"$log"
    else
        echo "pip install $peer failed" >>"$log"
    fi
done

# From benchmarks/, so the source kelvor_lib/ never shadows the built one.
cd "$ROOT/benchmarks" || exit 1
exec "$PY" "$ROOT/benchmarks/run.py" "$@"
