#!/usr/bin/env bash
# Type checks for kelvor_lib's stubs, run against an installed build:
#   1. stubtest: the stubs against the compiled modules;
#   2. the module attributes the stubs re-export (pika, requests, uuid)
#      against those the modules really have, which stubtest leaves out;
#   3. a set of uses that must type-check and of misuses that must not
#      (typecheck/uses.py);
#   4. mypy over examples/*.py, when there are any.
#
#   tools/typecheck.sh .venv/tests-3-13/bin/python
#   PYTHON=.venv/tests-3-8/bin/python tools/typecheck.sh
#
# The interpreter's environment must have kelvor_lib installed from this tree
# with its test extra (mypy, types-requests) and the development support
# package: what noxfile.py's sessions make (.venv/tests-3-8, .venv/typecheck-3-8, ...).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
CHECKS="$ROOT/tools/typecheck"
MODULES=(kelvor_lib.events.rpc_server kelvor_lib.events.rpc_client
         kelvor_lib.workflow.route_lookup kelvor_lib.logger.journal_post)

PY="${1:-${PYTHON:-}}"
[ -n "$PY" ] || die "usage: tools/typecheck.sh PYTHON (or set \$PYTHON): an interpreter with kelvor_lib installed"
# Made absolute, since everything below runs from elsewhere.
case "$PY" in
    */*) [ -x "$PY" ] && PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")" ;;
    *) PY="$(command -v "$PY")" ;;
esac
[ -n "$PY" ] && [ -x "$PY" ] || die "no interpreter at ${1:-${PYTHON:-}}"

# Everything runs from a scratch folder, which takes mypy's cache too.
work_dir typecheck
cd "$WORK" || exit 1

"$PY" -c "import kelvor_lib.events.rpc_server" 2>/dev/null \
    || die "kelvor_lib is not installed for $PY (pip install '$ROOT[test]' $ROOT/testing)"
"$PY" -c "import mypy.stubtest" 2>/dev/null \
    || die "mypy is not installed for $PY (pip install '$ROOT[test]')"

failed=0
fail() { printf 'FAILED: %s\n' "$*"; failed=1; }
mypy() { "$PY" -m mypy --config-file "$CHECKS/mypy.ini" --cache-dir "$WORK/mypy-cache" "$@"; }

say "installed stubs are this tree's"
"$PY" "$CHECKS/installed_stubs.py" "$ROOT/src/kelvor_lib" \
    || fail "installed stubs differ from the tree; reinstall kelvor_lib"

say "stubtest"
"$PY" -m mypy.stubtest --mypy-config-file "$CHECKS/mypy.ini" \
    --allowlist "$CHECKS/stubtest-allowlist.txt" "${MODULES[@]}" || fail "stubtest"

say "re-exported modules"
"$PY" "$CHECKS/reexports.py" "${MODULES[@]}" || fail "re-exported modules"

say "uses and misuses"
mypy --strict "$CHECKS/uses.py" || fail "uses and misuses"

say "examples"
shopt -s nullglob
examples=("$ROOT"/examples/*.py)
if [ "${#examples[@]}" -eq 0 ]; then
    echo "  (no examples/*.py)"
else
    mypy --check-untyped-defs "${examples[@]}" || fail "examples"
fi

[ "$failed" = 0 ] && say "all type checks passed" || say "type checks FAILED"
exit "$failed"
