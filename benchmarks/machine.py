"""What a run ran on and what it measured: the machine (as pyperf describes
it, plus what pyperf does not know), the source tree, the broker and the
interpreters -- identified by what they are, never by where they lie on the
machine that ran them."""

import json
import os
import platform
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Written by the run itself: they say nothing about what was measured.
OUTPUTS = ("benchmarks/results.json", "benchmarks/RESULTS.md")
# pyperf metadata that names this machine or its file system, or describes
# only the moment it was collected.
PRIVATE = ("hostname", "python_executable", "python_config_args", "boot_time", "uptime", "date", "mem_max_rss",
           "load_avg_1min", "runnable_threads", "command", "name")


def _run(argv, cwd=None):
    try:
        p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    return p.stdout.strip() if p.returncode == 0 else None


def relative(path):
    """A path inside the repository relative to it; any other path by its
    last component only."""
    path = os.path.abspath(path)
    if path == ROOT or path.startswith(ROOT + os.sep):
        return os.path.relpath(path, ROOT)
    return os.path.basename(path)


def scrub(obj):
    """pyperf JSON with the machine's paths made relative to the repository
    and its host name left out."""
    if isinstance(obj, dict):
        out = {}
        for k, v in obj.items():
            if k == "python_executable":
                out[k] = relative(v)
            elif k in ("hostname", "python_config_args"):
                continue
            elif k == "command" and isinstance(v, str):
                out[k] = " ".join(relative(w) if w.startswith(os.sep) else w for w in v.split(" "))
            else:
                out[k] = scrub(v)
        return out
    if isinstance(obj, list):
        return [scrub(v) for v in obj]
    return obj


def describe():
    """pyperf's description of the machine (`python -m pyperf collect_metadata`),
    less what names it or only describes the moment, plus the memory, the
    cores this run may use and the Erlang release."""
    info = {}
    with tempfile.TemporaryDirectory(prefix="kelvor-meta-") as tmp:
        path = os.path.join(tmp, "meta.json")
        if _run([sys.executable, "-m", "pyperf", "collect_metadata", "-o", path]) is not None:
            with open(path) as f:
                meta = json.load(f).get("metadata", {})
            info.update((k, v) for k, v in sorted(meta.items()) if k not in PRIVATE and not k.startswith("python_"))
    info["usable_cores"] = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    try:
        with open("/proc/meminfo") as f:
            info["memory_bytes"] = int(next(line for line in f if line.startswith("MemTotal")).split()[1]) * 1024
    except (OSError, StopIteration, ValueError):
        info["memory_bytes"] = None
    info["erlang"] = _run(["dpkg-query", "-W", "-f", "${Version}", "erlang-base"]) or None
    return info


def broker_version(broker):
    with broker.connection() as conn:
        v = (conn._impl.server_properties or {}).get("version", "unknown")
    return v.decode() if isinstance(v, bytes) else str(v)


def source(root):
    """The commit measured, and whether the tree differed from it."""
    commit = _run(["git", "-C", root, "rev-parse", "HEAD"])
    status = _run(["git", "-C", root, "status", "--porcelain", "--untracked-files=normal"])
    changed = []
    for line in (status or "").splitlines():
        path = line[3:].split(" -> ")[-1].strip('"')
        if path not in OUTPUTS:
            changed.append(line.strip())
    return {"commit": commit, "dirty": bool(changed) if status is not None else None, "changed": changed}


def interpreter():
    """This interpreter -- implementation, version, and the versions of what
    the benchmarks import in it -- and its venv relative to the repository."""
    from importlib import metadata

    info = {"implementation": platform.python_implementation(), "version": platform.python_version()}
    for name in ("pika", "requests", "pyperf"):
        try:
            info[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            info[name] = None
    info["venv"] = relative(sys.prefix)
    return info
