"""The same echo round trip through nameko and celery, next to kelvor_lib."""

import os
import platform
import subprocess
import sys
import uuid

import lab
import stats

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = ("nameko", "celery")
FIGURES = ("calls_per_s", "client_cpu_s", "server_cpu_s")


def status(name):
    """None if the peer can be used, else why not."""
    # benchmarks/run.sh tries each peer once per venv and keeps pip's output here.
    marker = os.path.join(os.path.dirname(os.path.dirname(sys.executable)), ".peer-%s.log" % name)
    if os.path.exists(marker):
        with open(marker) as f:
            text = f.read()
        if "installed" not in text.splitlines()[-1:]:
            lines = [line for line in text.splitlines() if line.strip()]
            return "pip install %s failed: %s" % (name, " / ".join(lines[-3:])[:400])
        return None  # installed: whether it runs shows when its server starts
    probe = subprocess.run([sys.executable, "-c", "import %s" % name], cwd=HERE, capture_output=True, text=True,
                           timeout=120)
    if probe.returncode != 0:
        last = (probe.stderr.strip().splitlines() or ["?"])[-1]
        return "%s does not import on Python %s: %s" % (name, platform.python_version(), last[:300])
    return None


def _version(name):
    from importlib import metadata

    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return None


def run(ctx):
    callers, pids = {}, {}
    q = "bench-peer-kelvor-" + uuid.uuid4().hex[:8]
    [s] = ctx.lab.server("kelvor", ctx.broker, q)
    callers["kelvor_lib"], pids["kelvor_lib"] = ctx.lab.caller("kelvor", ctx.broker, q), s.pid
    skipped, versions = [], {}
    for name in PEERS:
        why = status(name)
        if why is None:
            q = "bench_peer_%s_%s" % (name, uuid.uuid4().hex[:8])
            try:
                [s] = ctx.lab.server(name, ctx.broker, q, timeout=90)
                callers[name], pids[name] = ctx.lab.caller(name, ctx.broker, q, timeout=90), s.pid
                callers[name].ask({"op": "batch", "size": 16, "n": 3}, 120)
                versions[name] = _version(name)
            except lab.WorkerError as e:
                why = "%s could not run: %s" % (name, str(e).splitlines()[0][:300])
                callers.pop(name, None)
        if why is not None:
            skipped.append({"peer": name, "why": why})
            ctx.log("peers: skipping %s: %s" % (name, why))
    n, rounds = ctx.size["peer_calls"], ctx.size["peer_rounds"]
    out = {"payload_bytes": 16, "calls_per_batch": n, "rounds": rounds, "versions": versions, "skipped": skipped,
           "frameworks": []}
    if len(callers) > 1:
        ctx.log("peers: %d calls x %d rounds (%s)" % (n, rounds, ", ".join(callers)))
        res = lab.interleaved_batches(callers, 16, n, rounds, pids)
        for name in callers:
            out["frameworks"].append({
                "name": name, "per_round": res[name], "figures": lab.summary(res[name]),
                "vs_kelvor_lib": {k: stats.ratio_spread(res[name], res["kelvor_lib"], k) for k in FIGURES}})
    return out
