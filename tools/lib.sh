# Shared by the scripts in tools/ (sourced, not run): where things are,
# messages, root access, interpreters, virtual environments and the pytest
# argument convention.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#   work_dir sanitize          # $WORK: a scratch folder removed on exit

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYENV_ROOT="${PYENV_ROOT:-$HOME/.pyenv}"
RABBITMQ_SERVER=/usr/lib/rabbitmq/bin/rabbitmq-server
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

KELVOR_SCRIPT="tools/$(basename "$0")"
say() { printf '\n==> %s\n' "$*"; }
die() { printf '%s: %s\n' "$KELVOR_SCRIPT" "$*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

work_dir() {
    WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-$1.XXXXXX")"
    trap 'rm -rf "$WORK"' EXIT
}

# Installs a Debian package unless COMMAND_OR_PATH is already there.
ensure_package() {  # package command-or-path
    if [ -e "$2" ] || command -v "$2" >/dev/null 2>&1; then return 0; fi
    say "installing $1"
    as_root apt-get update -q || die "apt-get update failed"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$1" || die "installing $1 failed"
}

# Prints a working CPython 3.<minor>, preferring the newest pyenv patch release.
find_python() {
    local minor="$1" cand
    for cand in $(printf '%s\n' "$PYENV_ROOT"/versions/3."$minor".*/bin/python | sort -rV) \
                "$(command -v "python3.$minor" || true)"; do
        [ -n "$cand" ] && [ -x "$cand" ] || continue
        # pyenv shims exist for versions that are not active; running one
        # weeds those out along with non-CPython interpreters.
        if "$cand" -c "import sys; sys.exit(not (sys.implementation.name == 'cpython'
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
    for minor in $(seq 8 40); do
        if p="$(find_python "$minor")"; then
            PY["3.$minor"]="$p"
            VERSIONS+=("3.$minor")
        fi
    done
}

base_prefix() { "$1" -c "import sys; print(sys.base_prefix)" 2>/dev/null; }

# (Re)creates VENV unless it already runs on PYTHON's installation.
ensure_venv() {  # venv python
    if [ ! -x "$1/bin/python" ] || [ "$(base_prefix "$1/bin/python")" != "$(base_prefix "$2")" ]; then
        "$2" -m venv --clear "$1" || die "creating $1 failed"
    fi
}

# Splits the script's arguments for pytest, which runs from tests/ (never from
# the repo root, where the source kelvor_lib/ would shadow the installed
# build): paths are taken relative to the repo root; has_path tells whether
# any argument named one.
pytest_args() {
    local a
    PYTEST_ARGS=()
    has_path=0
    for a in "$@"; do
        if [[ "$a" != -* && -e "$ROOT/${a%%::*}" || "$a" == /* && -e "${a%%::*}" ]]; then
            has_path=1
            [[ "$a" == /* ]] || a="$ROOT/$a"
        fi
        PYTEST_ARGS+=("$a")
    done
}
