#!/usr/bin/env bash
# The one benchmark command:
#
#   bash benchmarks/run.sh           # every part but the separate ones: benchmarks/results.json, RESULTS.md, plots
#   bash benchmarks/run.sh --quick --out DIR   # smoke size, into DIR
#   bash benchmarks/run.sh --only overhead --update   # the per-call part again, into the record
#   bash benchmarks/run.sh --sid --only queue-kinds,cluster-failover --update
#                                    # the same inside the Debian sid root
#                                    # (tools/sid.sh): its RabbitMQ 4 and CPython 3.15
#   bash benchmarks/run.sh --help    # everything else run.py takes
#   python3 benchmarks/run.py --check         # parts measured on other library sources than the tree's
#   python3 benchmarks/run.py --render-only   # RESULTS.md and its plots again from results.json
#
# --update puts the parts named by --only into the existing record in place
# of its own and leaves the rest as it was; each part names the run that
# measured it, queue-kinds keeps one entry per broker version, and a part
# that fails leaves the record's own.
#
# Creates (or reuses) the venv .venv/bench with kelvor_lib built from this
# tree, and rebuilds it only when the C++ sources or the build files change.
# The peers (nameko, celery) are tried once per venv; whichever installs is
# compared, the others are skipped with the reason.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../tools/lib.sh"

# --sid: the same command inside the root tools/sid.sh keeps, for the parts
# that need its RabbitMQ 4 (a cluster of 4.x nodes, quorum queues with a
# default delivery limit). Its venv is its own, built with the root's newest
# CPython; the per-call cost on other interpreters and the peers are the
# host run's business.
if [ "${1:-}" = "--sid" ]; then
    shift
    exec bash "$ROOT/tools/sid.sh" run env KELVOR_BENCH_IN_SID=1 KELVOR_BENCH_VERSIONS= \
        bash "$ROOT/benchmarks/run.sh" "$@"
fi
if [ -n "${KELVOR_BENCH_IN_SID:-}" ]; then
    VENV="$ROOT/.venv/bench-sid"
else
    VENV="$ROOT/.venv/bench"
fi
say() { printf '==> %s\n' "$*" >&2; }

# 3.11 for the venv: the peers install and run there. Any 3.8+ does for
# kelvor_lib itself.
if ! "$VENV/bin/python" -c 'import sys' 2>/dev/null; then
    py="$(pick_python 11)" || die "no CPython >= 3.8 found"
    say "creating $VENV with $py"
    "$py" -m venv --clear "$VENV" || die "venv creation failed"
fi
# Not PY: lib.sh's find_pythons fills an array of that name.
BENCH_PY="$VENV/bin/python"

ensure_rabbitmq

# On Linux x86-64 the modules are built as the wheels users install are:
# with the kit of the manylinux2014 wheels (tools/linux.sh: zig's clang,
# libc++ linked in), so that the record's figures are those of the code that
# ships. KELVOR_BENCH_HOST_COMPILER=1 builds with the host's compiler instead.
build_flags=()
if [ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] && [ -z "${KELVOR_BENCH_HOST_COMPILER:-}" ]; then
    kit="$(bash "$ROOT/tools/linux.sh" kit | tail -n 1)" || die "making the Linux wheels' kit failed"
    build_flags=(--config-settings=cmake.define.CMAKE_TOOLCHAIN_FILE="$ROOT/tools/linux/toolchain.cmake"
                 --config-settings=cmake.define.KELVOR_LINUX_KIT="$kit")
fi
# Rebuild only when what goes into the build changed.
stamp="$VENV/.kelvor-build-stamp"
want="$(cd "$ROOT" && { cat CMakeLists.txt pyproject.toml \
    $(find src include testing tools/linux -type f ! -path '*/__pycache__/*' | sort); echo "${build_flags[*]}"; } \
    | sha256sum | cut -d' ' -f1)"
# kelvor_lib and the support package into a venv, stamped with what they
# were built from; every benchmark venv is made the same way.
build_into() {  # venv
    local build_dir rc
    build_dir="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-bench-build.XXXXXX")"
    "$1/bin/python" -m pip install -q --force-reinstall --no-deps \
        --config-settings=build-dir="$build_dir" "${build_flags[@]}" "$ROOT" "$ROOT/testing" \
        && "$1/bin/python" -m pip install -q pika requests pyperf
    rc=$?
    rm -rf "$build_dir"
    [ "$rc" = 0 ] && echo "$want" >"$1/.kelvor-build-stamp"
    return "$rc"
}

if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] \
        || ! "$BENCH_PY" -c 'import kelvor_lib.events.rpc_client, kelvor_testing.reference' 2>/dev/null; then
    say "building kelvor_lib into $VENV"
    build_into "$VENV" || die "building kelvor_lib failed"
fi

# One attempt per venv at each peer (delete .venv/bench/.peer-NAME.log to try
# again); pip's output is kept there.
for peer in nameko celery; do
    [ -n "${KELVOR_BENCH_IN_SID:-}" ] && break
    log="$VENV/.peer-$peer.log"
    [ -e "$log" ] && continue
    say "trying pip install $peer"
    if "$BENCH_PY" -m pip install -q "$peer" >"$log" 2>&1; then
        echo "installed" >>"$log"
    else
        echo "pip install $peer failed" >>"$log"
    fi
done

# Every other CPython 3.8+ found gets a venv of its own, .venv/bench-py3.X,
# built the same way (in parallel), for the per-call cost part: the ratio of
# the library to the plain-Python steps, per interpreter. Set
# KELVOR_BENCH_VERSIONS="3.8 3.13" to choose which, or to "" for none.
# run.py learns which ones are ready from KELVOR_BENCH_PYTHONS. lib.sh's
# finder picks the interpreters, as for the tests.
main_version="$("$BENCH_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [ -n "${KELVOR_BENCH_VERSIONS+set}" ]; then
    versions="$KELVOR_BENCH_VERSIONS"
else
    find_pythons
    versions="${VERSIONS[*]}"
fi
others=()
for v in $versions; do
    [ "$v" = "$main_version" ] && continue
    venv_v="$ROOT/.venv/bench-py$v"
    if ! "$venv_v/bin/python" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$v')" 2>/dev/null; then
        py_v="$(find_python "${v#3.}")" || { say "no CPython $v found: skipped"; continue; }
        "$py_v" -m venv --clear "$venv_v" || { say "venv for CPython $v failed: skipped"; continue; }
        rm -f "$venv_v/.kelvor-build-stamp"
    fi
    others+=("$v")
    if [ "$(cat "$venv_v/.kelvor-build-stamp" 2>/dev/null)" != "$want" ] \
            || ! (cd "$ROOT/benchmarks" \
                  && "$venv_v/bin/python" -c 'import kelvor_lib.events.rpc_client, kelvor_testing.reference' 2>/dev/null); then
        say "building kelvor_lib into $venv_v (log: $venv_v/.build.log)"
        rm -f "$venv_v/.kelvor-build-stamp"
        build_into "$venv_v" >"$venv_v/.build.log" 2>&1 &
    fi
done
wait
pythons=()
for v in "${others[@]}"; do
    venv_v="$ROOT/.venv/bench-py$v"
    if [ "$(cat "$venv_v/.kelvor-build-stamp" 2>/dev/null)" = "$want" ]; then
        pythons+=("$venv_v/bin/python")
    else
        say "building for CPython $v failed, so it is left out (log: $venv_v/.build.log)"
    fi
done
KELVOR_BENCH_PYTHONS="$(IFS=:; echo "${pythons[*]}")"
export KELVOR_BENCH_PYTHONS

# From benchmarks/, so the source kelvor_lib/ never shadows the built one;
# run.py takes a relative --out from where run.sh was started.
export KELVOR_BENCH_CWD="$PWD"
cd "$ROOT/benchmarks" || exit 1
exec "$BENCH_PY" "$ROOT/benchmarks/run.py" "$@"
