"""What a run ran on and what it measured: the machine, the source tree,
the broker and the interpreters."""

import os
import platform
import subprocess
import sys

# Written by the run itself: they say nothing about what was measured.
OUTPUTS = ("benchmarks/results.json", "benchmarks/RESULTS.md")


def _run(argv, cwd=None):
    try:
        p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        return None
    return p.stdout.strip() if p.returncode == 0 else None


def describe():
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        info["cpu"] = models[0] if models else platform.processor() or "unknown"
    except OSError:
        info["cpu"] = platform.processor() or "unknown"
    info["logical_cores"] = os.cpu_count()
    info["usable_cores"] = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    try:
        with open("/proc/meminfo") as f:
            info["memory_bytes"] = int(next(line for line in f if line.startswith("MemTotal")).split()[1]) * 1024
    except (OSError, StopIteration, ValueError):
        info["memory_bytes"] = None
    info["os"] = "%s %s" % (platform.system(), platform.release())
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
    """This interpreter and the versions of what the benchmarks import in it."""
    info = {"implementation": platform.python_implementation(), "version": platform.python_version(),
            "executable": os.path.abspath(sys.executable)}
    for name in ("pika", "requests"):
        try:
            info[name] = __import__(name).__version__
        except ImportError:
            info[name] = None
    return info
