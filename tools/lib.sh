# Shared by the project's bash scripts (sourced, not run): where things are,
# messages, root access, Debian packages (RabbitMQ), and the interpreter
# finder: the CPythons the scripts pick from, and the PATH nox searches.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"     # from tools/
#   work_dir sanitize          # $WORK: a scratch folder removed on exit

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
RABBITMQ_SERVER=/usr/lib/rabbitmq/bin/rabbitmq-server
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

KELVOR_SCRIPT="$(realpath --relative-to="$ROOT" "$0" 2>/dev/null || basename "$0")"
say() { printf '\n==> %s\n' "$*"; }
die() { printf '%s: %s\n' "$KELVOR_SCRIPT" "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

work_dir() {
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-$1.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
}

# apt-get update, then install the Debian packages named (apt-get install
# options may come first). The test command's checks run side by side and
# some install what they need, so each waits for the others' apt-get (and
# any other) to finish rather than fail on its lock.
apt_install() {  # package...
    local wait=(-o DPkg::Lock::Timeout=600)
    as_root flock /var/lib/apt/kelvor.lock apt-get "${wait[@]}" update -q || die "apt-get update failed"
    as_root flock /var/lib/apt/kelvor.lock env DEBIAN_FRONTEND=noninteractive \
        apt-get "${wait[@]}" install -y -q "$@" || die "installing $* failed"
}

# Installs a Debian package unless COMMAND_OR_PATH is already there.
ensure_package() {  # package command-or-path
    if [ -e "$2" ] || command -v "$2" >/dev/null 2>&1; then return 0; fi
    say "installing $1"
    apt_install "$1"
}

# The rabbitmq-server package, for the private nodes the scripts start
# (kelvor_testing.broker, which also finds other installations). The package starts a system-wide broker on install;
# nothing here uses it and it would outlive the script, so service starts are
# refused for the duration of the install (unless a policy is already there).
ensure_rabbitmq() {
    [ -x "$RABBITMQ_SERVER" ] && return 0
    # Any installation the private nodes can start from (Homebrew's, say).
    PYTHONPATH="$ROOT/testing" python3 -c 'import sys
from kelvor_testing.broker import find_rabbitmq_server
sys.exit(find_rabbitmq_server() is None)' 2>/dev/null && return 0
    local policy=/usr/sbin/policy-rc.d added=0 status=0
    say "installing rabbitmq-server (Debian package; its system broker is not started)"
    if [ ! -e "$policy" ]; then
        as_root sh -c "printf '#!/bin/sh\nexit 101\n' > $policy && chmod 755 $policy" \
            || die "could not write $policy"
        added=1
    fi
    # Waits for other apt-gets as apt_install does (several checkouts may
    # be setting up at once).
    local wait=(-o DPkg::Lock::Timeout=600)
    as_root flock /var/lib/apt/kelvor.lock apt-get "${wait[@]}" update -q || status=1
    [ "$status" = 0 ] && { as_root flock /var/lib/apt/kelvor.lock env DEBIAN_FRONTEND=noninteractive \
        apt-get "${wait[@]}" install -y -q rabbitmq-server || status=2; }
    [ "$added" = 1 ] && as_root rm -f "$policy"
    [ "$status" = 1 ] && die "apt-get update failed"
    [ "$status" = 2 ] && die "installing rabbitmq-server failed"
    [ -x "$RABBITMQ_SERVER" ] || die "$RABBITMQ_SERVER still missing after the install"
}

# Prints a CPython 3.<minor> that can make virtual environments, preferring
# the newest pyenv patch release, then python3.<minor> on PATH.
find_python() {  # minor
    local minor="$1" cand
    for cand in $(printf '%s\n' "$PYENV_ROOT"/versions/3."$minor".*/bin/python | sort -rV) \
                "$(command -v "python3.$minor" || true)"; do
        [ -n "$cand" ] && [ -x "$cand" ] || continue
        # pyenv shims exist for versions that are not active; running one
        # weeds those out along with non-CPython interpreters and Debian's
        # pythons without python3-venv.
        if "$cand" -c "import sys, venv, ensurepip; sys.exit(not (sys.implementation.name == 'cpython'
                       and sys.version_info[:2] == (3, $minor)))" 2>/dev/null; then
            echo "$cand"
            return 0
        fi
    done
    return 1
}

# Fills PY["3.x"] and VERSIONS with every CPython from 3.8 up, oldest first.
declare -A PY=()
VERSIONS=()
find_pythons() {
    local minor p
    PY=()
    VERSIONS=()
    for minor in $(seq 8 40); do
        if p="$(find_python "$minor")"; then
            PY["3.$minor"]="$p"
            VERSIONS+=("3.$minor")
        fi
    done
}

# Prints the newest CPython 3.8+ (or, given minors, the first of them found).
pick_python() {  # [minor...]
    local minor
    for minor in "$@" $(seq 40 -1 8); do find_python "$minor" && return 0; done
    return 1
}

# Puts each pyenv CPython 3.x's bin/ on PATH (the newest patch release of a
# minor first), so that nox finds python3.8 ... python3.13 there; pyenv's
# shims answer for inactive versions only with an error.
pyenv_pythons_on_path() {
    local bin dirs=""
    for bin in $(printf '%s\n' "$PYENV_ROOT"/versions/3.[0-9]*/bin | sort -rV); do
        [ -x "$bin/python3" ] && dirs="$dirs$bin:"
    done
    export PATH="$dirs$PATH"
}

# The ziglang wheel of VERSION from PyPI (the Linux and macOS kits take zig,
# or files, from it), kept in DIR for the next kit: downloaded with
# PYTHON's pip unless DIR holds it already, and pinned by its hash either
# way. Prints its path; in $(...), a failure ends only that subshell.
ziglang_wheel() {  # version sha256 dir python
    local wheel="$3/ziglang-$1-py3-none-manylinux_2_12_x86_64.manylinux2010_x86_64.musllinux_1_1_x86_64.whl"
    local req log
    if [ "$(sha256sum "$wheel" 2>/dev/null | cut -d' ' -f1)" != "$2" ]; then
        mkdir -p "$3" || die "cannot create $3"
        req="$(mktemp)" log="$(mktemp)"
        echo "ziglang==$1 --hash=sha256:$2" >"$req"
        "$4" -m pip download -q --no-deps --require-hashes --only-binary=:all: --platform manylinux_2_12_x86_64 \
            -d "$3" -r "$req" >"$log" 2>&1 \
            || { tail -n 20 "$log" >&2; rm -f "$req" "$log"; die "downloading the ziglang $1 wheel failed"; }
        rm -f "$req" "$log"
    fi
    echo "$wheel"
}
