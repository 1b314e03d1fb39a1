#!/usr/bin/env bash
# Debian roots kept outside the clone, one per recipe in tools/roots/NAME.sh,
# for what this Debian 12 host lacks: sid's newest CPythons and RabbitMQ
# (tools/roots/sid.sh), and an older system with its own interpreter,
# compiler and broker (tools/roots/bullseye.sh). Each is made once with
# mmdebstrap and kept at /var/cache/kelvor/NAME (or $KELVOR_<NAME>_ROOT,
# e.g. KELVOR_ROOT_DIR), so that every clone and CI run on the machine
# reuses it; made again only when its recipe changes (the root holds the
# recipe's hash). Needs root (mmdebstrap, mounts, chroot).
#
#   tools/root.sh NAME ensure        # make or keep the root; prints its path
#   tools/root.sh NAME run CMD...    # CMD inside the root, from the same directory
#
# `run` gives CMD private mount and PID namespaces: the root sees /proc,
# /dev, the host's /tmp, the project tree (and its git directory) and the
# machine's kelvor cache (toolchain kits) at the same paths, the host's
# resolver and CA bundle; CMD shares the host's network, so brokers on
# 127.0.0.1 and the package index work as outside. When CMD ends, or root.sh
# is stopped or killed, the namespaces go and everything started in them
# (brokers, their epmd) goes too; no mount is left behind.
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

RECIPE_FILE=.kelvor-recipe
# Bounds, in seconds: waiting for another session's build, one try at a
# build (measured here: sid's 26 s on a quiet machine, 930 MB; Debian 11's
# 50 s on a busy one, 783 MB). sid's mirrors change under a build at times ("Couldn't download packages: ..."), so a
# failed build is tried again, TRIES times in all.
LOCK_WAIT=2400 BUILD_TIME=1800 TRIES=3

# --- the recipe: tools/roots/NAME.sh sets MIRROR, SUITE and PACKAGES;
# changing any of them, or build_root, makes every machine build that root
# again on its next use (the hash covers exactly these).
NAME="${1:-}"
[[ "$NAME" =~ ^[a-z0-9]+$ ]] && [ -e "$ROOT/tools/roots/$NAME.sh" ] \
    || die "usage: tools/root.sh NAME ensure | run COMMAND... (NAME: one of $(cd "$ROOT/tools/roots" && ls | sed 's/\.sh$//' | paste -sd' '))"
shift
BUILD_NICE=-10  # a recipe may set its own: see ensure
source "$ROOT/tools/roots/$NAME.sh"
build_root() {  # dir
    local dir="$1" hook
    # RabbitMQ's node names are name@localhost; pip and uv inside need a resolver.
    hook='printf "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n" >"$1/etc/hosts"
          cp -L /etc/resolv.conf "$1/etc/resolv.conf"'
    # mmdebstrap rather than debootstrap: apt fetches in parallel and installs
    # the base system and the packages in one pass, in half the time, and no
    # daemon (rabbitmq-server's system service) starts while it works.
    # - its mounts for the packages' scripts (/proc, /dev, ...) are made in a
    #   mount namespace of its own: a build killed halfway leaves none behind;
    # - sid's Release file is often past its Valid-Until by the time a mirror
    #   or snapshot serves it;
    # - dpkg does not sync each file it unpacks (on a busy disk, most of the
    #   build's time): the root is synced once, whole, before it is put in
    #   place.
    timeout -k 10 "$BUILD_TIME" unshare --mount --propagation private -- mmdebstrap --mode=root --variant=minbase \
        --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Retries "3"' \
        --dpkgopt=force-unsafe-io --include="$(IFS=,; echo "${PACKAGES[*]}")" --customize-hook="$hook" \
        "$SUITE" "$dir" "$MIRROR" >"$dir.log" 2>&1 || { tail -n 30 "$dir.log"; return 1; }
    sync -f "$dir"
}
# --- end of the recipe

root_var="KELVOR_${NAME^^}_ROOT"
ROOT_DIR="${!root_var:-/var/cache/kelvor/$NAME}"
LOCK="$ROOT_DIR.lock"
CACHE="${KELVOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kelvor}"

recipe_hash() {
    { declare -p MIRROR SUITE PACKAGES; declare -f build_root; } | sha256sum | cut -d' ' -f1
}

current() { [ "$(cat "$ROOT_DIR/$RECIPE_FILE" 2>/dev/null)" = "$(recipe_hash)" ]; }

ensure() {
    current && return 0
    mkdir -p "$(dirname "$ROOT_DIR")" || die "cannot create $(dirname "$ROOT_DIR")"
    exec 8>"$LOCK"
    # One session builds; the others wait for it and find the root made. They
    # look for the root rather than queue for the lock: runs in the root hold
    # it shared, and a queued builder would wait for all of them to end.
    local waited=0
    until flock -n 8; do
        current && { exec 8>&-; return 0; }
        [ "$waited" -lt "$LOCK_WAIT" ] || die "$LOCK still held after ${LOCK_WAIT}s (a build, or runs in the old root)"
        sleep 1
        waited=$((waited + 1))
    done
    if ! current; then
        ensure_package mmdebstrap mmdebstrap
        local new="$ROOT_DIR.new" start=$SECONDS try
        say "making the Debian $SUITE root $ROOT_DIR (mmdebstrap, with ${#PACKAGES[@]} packages)"
        [ -z "$(findmnt -rn -o TARGET | grep -F "$ROOT_DIR")" ] || die "something is mounted under $ROOT_DIR"
        for try in $(seq "$TRIES"); do
            rm -rf "$new" "$new.log"
            # At the recipe's priority (BUILD_NICE): the sid root ahead of the
            # rest of the machine, since the sessions that run in it wait for
            # it and end the command; the Debian 11 root, whose one short
            # session has time to spare, behind it, for CPU and disk alike.
            ( renice -n "$BUILD_NICE" -p "$BASHPID" >/dev/null
              [ "$BUILD_NICE" -le 0 ] || ionice -c 2 -n 7 -p "$BASHPID" 2>/dev/null
              build_root "$new" ) && break
            rm -rf "$new"
            [ "$try" -lt "$TRIES" ] || die "making the root failed $TRIES times (log: $new.log)"
            say "making the root failed (try $try of $TRIES); trying again in 10 s"
            sleep 10
        done
        recipe_hash >"$new/$RECIPE_FILE"
        rm -rf "$ROOT_DIR" && mv "$new" "$ROOT_DIR" && mv "$new.log" "$ROOT_DIR.log" \
            || die "could not put the new root in place"
        say "made $ROOT_DIR in $((SECONDS - start))s ($(du -sh "$ROOT_DIR" | cut -f1))"
    fi
    exec 8>&-
}

run() {  # command...
    [ "$#" -gt 0 ] || die "run: no command given"
    local cwd project gitdir cache="" tries
    cwd="$(pwd -P)"
    project="$(cd "$ROOT" && pwd -P)"
    # A worktree's git directory lives outside it.
    gitdir="$(git -C "$project" rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)"
    case "$gitdir" in ""|"$project"/*) gitdir="" ;; esac
    case "$cwd/" in "$project"/*|/tmp/*) ;; *) cwd="$project" ;; esac
    # The kits built outside the clone (tools/linux.sh's compiler among them).
    [ -d "$CACHE" ] && cache="$(cd "$CACHE" && pwd -P)"
    case "$cache/" in "/"|"$project"/*|/tmp/*) cache="" ;; esac
    # Runs hold the lock shared, so that a build (made again for a new
    # recipe) waits for them instead of removing the root under them.
    for tries in 1 2 3; do
        ensure
        exec 9>"$LOCK"
        flock -s -w "$LOCK_WAIT" 9 || die "$LOCK still held after ${LOCK_WAIT}s"
        current && break
        exec 9>&-
    done
    current || die "the root keeps changing under this run"

    # The namespaces' first process: the mounts, then the command, from the
    # same directory.
    local inner='
        r="$1" project="$2" gitdir="$3" cache="$4" cwd="$5"; shift 5
        m() { mount "$@" || exit 126; }
        m --rbind /dev "$r/dev"; m --make-rslave "$r/dev"
        m --bind /tmp "$r/tmp"
        for d in "$project" "$gitdir" "$cache"; do
            [ -n "$d" ] || continue
            mkdir -p "$r$d" && m --bind "$d" "$r$d"
        done
        # The host CA bundle (pip and uv inside need its extra
        # authorities), at the path the environment names.
        m --bind -o ro /etc/ssl/certs/ca-certificates.crt "$r/etc/ssl/certs/ca-certificates.crt"
        m --bind -o ro "$(realpath /etc/resolv.conf)" "$r/etc/resolv.conf"
        # PID 1 is a shell that waits for the command: some programs
        # (coreutils timeout among them) misbehave as PID 1, and when
        # it exits the kernel ends whatever the command left running.
        # This script starts the namespaces in the background, which
        # leaves SIGINT and SIGQUIT ignored; the command gets them back
        # (Python, say, raises KeyboardInterrupt only if SIGINT was not
        # ignored when it started).
        exec chroot "$r" /usr/bin/env --default-signal=INT,QUIT -u VIRTUAL_ENV -u PYTHONHOME \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c '"'"'cd "$0" || exit 126; "$@"; exit $?'"'"' "$cwd" "$@"
    '
    # unshare ignores SIGTERM while it waits; --kill-child and pdeathsig
    # tie the namespaces' lifetime to this script instead, however it ends.
    setpriv --pdeathsig KILL -- \
        unshare --fork --pid --kill-child --mount --propagation private --mount-proc="$ROOT_DIR/proc" -- \
        /bin/bash -c "$inner" "$NAME" "$ROOT_DIR" "$project" "$gitdir" "$cache" "$cwd" "$@" 9>&- &
    local child=$! status sig="" init grace
    # A signal for this script (a timeout's TERM, say) goes on to every
    # process in the namespaces (Ctrl-C's SIGINT reaches them anyway), which
    # get 10 s to wind down before the namespaces are ended.
    trap 'sig=INT' INT
    trap 'sig=TERM' TERM
    trap 'sig=HUP' HUP
    while :; do
        wait "$child"; status=$?
        kill -0 "$child" 2>/dev/null || break
        [ -n "$sig" ] || continue
        init="$(pgrep -P "$child" | head -n 1)"
        [ -n "$init" ] && pkill -"$sig" --ns "$init" --nslist pid 2>/dev/null
        sig=""
        for grace in $(seq 100); do kill -0 "$child" 2>/dev/null && sleep 0.1; done
        kill -KILL "$child" 2>/dev/null
    done
    trap - INT TERM HUP
    return "$status"
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, mounts and chroot)"
case "${1:-}" in
    ensure) ensure && echo "$ROOT_DIR" ;;
    run) shift; run "$@" ;;
    *) die "usage: tools/root.sh NAME ensure | run COMMAND..." ;;
esac
