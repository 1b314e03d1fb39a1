"""The library's benchmarks, one function per part of the run (`run.py
--only`): each takes the run's context and returns a JSON-ready summary --
the parameters used, medians with the lowest and highest round beside them,
and how many rounds or values each rests on."""

import json
import os
import platform
import subprocess
import sys
import tempfile
import uuid

import lab
from lab import ratio

HERE = os.path.dirname(os.path.abspath(__file__))
KELVOR, PLAIN, BLOCKING = "kelvor_lib", "plain pika", "plain pika, blocking wait"
KEPT = "logger up, kept connections"
RATIO_FIGURES = ("calls_per_s", "p50_s", "p99_s", "client_cpu_s", "server_cpu_s")
# kelvor_lib is to be at least as fast as plain pika and spend at most 5% more CPU per call.
TARGETS = {"calls_per_s": [">=", 1.0], "client_cpu_s": ["<=", 1.05], "server_cpu_s": ["<=", 1.05]}
SCALE_SERVERS = (1, 2, 4)
WORK_S = 0.001  # a service waiting on something else (a database): the process busy, its CPU free

def queue(what):
    return "bench-%s-%s" % (what, uuid.uuid4().hex[:8])

def roundtrip(ctx):
    """Round trip: kelvor_lib against the same request/reply written in plain pika."""
    qk, qp = queue("rt-kelvor"), queue("rt-plain")
    [sk], [sp] = ctx.lab.server("kelvor", ctx.broker, qk), ctx.lab.server("plain", ctx.broker, qp)
    callers = {KELVOR: ctx.lab.caller("kelvor", ctx.broker, qk), PLAIN: ctx.lab.caller("plain", ctx.broker, qp),
               BLOCKING: ctx.lab.caller("plain_blocking", ctx.broker, qp)}
    pids = {KELVOR: sk.pid, PLAIN: sp.pid, BLOCKING: sp.pid}
    out = {"rounds": ctx.size["rt_rounds"], "contenders": list(callers), "targets": TARGETS,
           "latency_levels": list(lab.LEVELS), "payloads": []}
    for size, n in ctx.size["rt_calls"]:
        ctx.log("round trip %d B: %d calls x %d rounds" % (size, n, out["rounds"]))
        res = lab.interleaved_batches(callers, size, n, out["rounds"], pids)
        out["payloads"].append({"bytes": size, "calls_per_batch": n, "figures": {
            k: lab.summary(v) for k, v in res.items()}, "ratios": {"%s / plain pika" % name: {
                k: ratio(res[who], res[PLAIN], k) for k in RATIO_FIGURES} for name, who in (
                    ("kelvor_lib", KELVOR), ("blocking wait", BLOCKING))}})
    return out

def nocopy(ctx):
    """A 1 MiB body is never copied on its way through: in-process, with recording doubles."""
    import percall
    checks, peaks = percall.no_copy_check(lab.MiB)
    return {"body_bytes": lab.MiB, "python": platform.python_version(),
            "checks": [{"what": w, "holds": h} for w, h in checks], "peak_allocation_bytes": peaks}

def journal(ctx):
    """Journaling cost: a logger up, a logger down, against no logger; the logger up both ways, a new connection
    per record (requests.post) and kept connections (examples/journal_session.py)."""
    # One logger for both ways, keeping connections open as web servers do (HTTP/1.1).
    up = ctx.lab.logger_service()
    variants = {"logger None": (None, None), "logger up": (up, None), KEPT: (up, "kept"),
                "logger down": ("http://127.0.0.1:%d/journal" % ctx.support.free_port(), None)}
    callers = {}
    pids = {}
    for name, (url, how) in variants.items():
        q = queue("journal")
        [s] = ctx.lab.server("kelvor", ctx.broker, q, logger=url, journal=how)
        callers[name] = ctx.lab.caller("kelvor", ctx.broker, q, logger=url, journal=how)
        pids[name] = s.pid
    n = ctx.size["journal_calls"]
    rounds = ctx.size["journal_rounds"]
    ctx.log("journaling: %d calls x %d rounds" % (n, rounds))
    res = lab.interleaved_batches(callers, 16, n, rounds, pids)
    return {"calls_per_batch": n, "rounds": rounds, "variants": list(variants),
            "figures": {k: lab.summary(v) for k, v in res.items()},
            "calls_per_s_vs_logger_none": {k: ratio(res[k], res["logger None"], "calls_per_s") for k in variants},
            "kept_connections_vs_logger_up": {k: ratio(res[KEPT], res["logger up"], k) for k in (
                "calls_per_s", "client_cpu_s", "server_cpu_s")}}

def keep_pyperf(path, out_dir):
    with open(path) as f:
        suite = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    for side in ("library", "python", "floor"):
        with open(os.path.join(out_dir, side + ".json"), "w") as f:
            json.dump(dict(suite, benchmarks=[dict(b, metadata=dict(b["metadata"], name=b["metadata"]["name"][
                :-len(side) - 3])) for b in suite["benchmarks"] if b["metadata"]["name"].endswith(side + "]")]), f)

def overhead(ctx):
    """The library's own cost per call, against the same steps in plain Python, on every interpreter given; and
    that cost as a share of this run's round trips."""
    import percall
    import pyperf
    opts = ctx.size["percall"]
    out = {"pyperf_options": opts, "interpreters": [], "failed": []}
    for python in ctx.pythons:
        ctx.log("per-call cost on %s: percall.py %s" % (python, " ".join(opts)))
        load = list(os.getloadavg())
        with tempfile.TemporaryDirectory(prefix="kelvor-pyperf-") as workdir:
            # from benchmarks/, so that nothing in the source tree shadows the built library
            path, env = os.path.join(workdir, "percall.json"), ["--inherit-environ", "PYTHONPATH"] * (
                "PYTHONPATH" in os.environ)
            p = subprocess.run([python, os.path.join(HERE, "percall.py"), "--quiet", "-o", path] + env + opts, cwd=HERE,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
            if p.returncode != 0 and python == sys.executable:
                raise RuntimeError("percall.py failed (%d):\n%s" % (p.returncode, p.stdout[-3000:]))
            if p.returncode != 0:
                out["failed"].append({"python": os.path.basename(python), "error": p.stdout[-1500:]})
                continue
            suite = pyperf.BenchmarkSuite.load(path)
            if ctx.keep_pyperf:  # one suite per side, for `pyperf compare_to DIR/python.json DIR/library.json`
                keep_pyperf(path, os.path.join(ctx.keep_pyperf, suite.get_metadata()["python_version"].split()[0]))
        meta = suite.get_metadata()
        out["interpreters"].append({
            "python": "%s %s" % (meta.get("python_implementation", "?"), meta.get("python_version", "?").split(" ")[0]),
            "pika": meta.get("pika_version"), "requests": meta.get("requests_version"),
            "pyperf": meta.get("perf_version"), "runs_round_trips": python == sys.executable,
            "load_average": {"start": load, "end": list(os.getloadavg())},
            "entry_points": percall.analyse_suite(suite)})
    main = next((i["entry_points"] for i in out["interpreters"] if i["runs_round_trips"]), {})
    rt = {"logger None": (ctx.results.get("roundtrip") or {}).get("payloads", [{}])[0].get("figures", {}).get(KELVOR),
          "logger up": (ctx.results.get("journal") or {}).get("figures", {}).get("logger up")}
    out["round_trip_share"] = [{"round_trip": v, "round_trip_s": rt[v]["wall_s"], **{
        k: sum(main[n][k] for n in names) for k in ("library_s", "python_s")}} for v, names in (
        ("logger None", ("RpcClient.call + on_response", "RpcServer.on_request")),
        ("logger up", ("RpcClient.call + on_response, journaling", "RpcServer.on_request, journaling")))
        if rt[v] and all(n in main for n in names)]
    return out

def scale(ctx):
    """Scale-out on one queue: 1, 2 and 4 serving processes, one calling process more than servers."""
    queues = {n: queue("scale-%d" % n) for n in SCALE_SERVERS}
    for n, q in queues.items():
        ctx.lab.server("kelvor", ctx.broker, q, work="sleep:%g" % WORK_S, count=n)
    callers = {n: [ctx.lab.caller("kelvor", ctx.broker, q) for _ in range(n + 1)] for n, q in queues.items()}
    for n in SCALE_SERVERS:  # warm-up
        lab.timed_run(callers[n], 16, 0.2)
    seconds, rounds = ctx.size["scale_seconds"], ctx.size["scale_rounds"]
    ctx.log("scale-out: %s servers, %g s x %d rounds" % (SCALE_SERVERS, seconds, rounds))
    res = lab.interleave(list(SCALE_SERVERS), rounds, lambda n: lab.timed_run(callers[n], 16, seconds))
    return {"service_seconds": WORK_S, "seconds_per_run": seconds, "rounds": rounds, "configurations": [
        {"servers": n, "callers": n + 1, "calls_per_s": lab.spread(r["calls_per_s"] for r in res[n]),
         "calls": sum(r["calls"] for r in res[n]), "wrong": sum(r["wrong"] for r in res[n]),
         "vs_one_server": ratio(res[n], res[1], "calls_per_s")} for n in SCALE_SERVERS]}

def memory(ctx):
    """Memory over time: RSS of a serving and a calling process over many calls, growth after the first 5%."""
    n, q = ctx.size["memory_calls"], queue("memory")
    [s] = ctx.lab.server("kelvor", ctx.broker, q)
    every = max(1, n // 20)
    ctx.log("memory: %d calls" % n)
    samples = ctx.lab.caller("kelvor", ctx.broker, q).ask(
        {"op": "memory", "size": 16, "n": n, "every": every, "server_pid": s.pid}, 60 + n * 0.05)["samples"]
    base = next(x for x in samples if x[0] >= n // 20)
    return {"calls": n, "sample_every": every, "warm_up_calls": base[0], "target_growth_bytes": lab.MiB,
            "processes": [{"process": name, "start_bytes": samples[0][i], "after_warm_up_bytes": base[i],
                           "end_bytes": samples[-1][i], "max_bytes": max(x[i] for x in samples),
                           "growth_after_warm_up_bytes": samples[-1][i] - base[i]}
                          for name, i in (("calling process", 1), ("serving process", 2))]}

def peer_status(name):
    """None if the peer imports here, else why not (run.sh tries once per venv to install it)."""
    p = subprocess.run([sys.executable, "-c", "import " + name], cwd=HERE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    return None if p.returncode == 0 else "%s does not import on Python %s: %s" % (
        name, platform.python_version(), (p.stderr.strip().splitlines() or ["?"])[-1][:300])

def peers(ctx):
    """Peers: the same echo round trip through nameko and celery, next to kelvor_lib."""
    from importlib import metadata
    q = queue("peer-kelvor")
    [s] = ctx.lab.server("kelvor", ctx.broker, q)
    callers, pids, out = {KELVOR: ctx.lab.caller("kelvor", ctx.broker, q)}, {KELVOR: s.pid}, {"skipped": []}
    for name in ("nameko", "celery"):
        why = peer_status(name)
        if why is None:
            q = "bench_peer_%s_%s" % (name, uuid.uuid4().hex[:8])
            try:
                [s] = ctx.lab.server(name, ctx.broker, q, timeout=90)
                callers[name], pids[name] = ctx.lab.caller(name, ctx.broker, q, timeout=90), s.pid
                callers[name].ask({"op": "batch", "size": 16, "n": 3}, 120)
                out[name + "_version"] = metadata.version(name)
            except lab.WorkerError as e:
                why = "%s could not run: %s" % (name, str(e).splitlines()[0][:300])
                callers.pop(name, None)
        if why is not None:
            out["skipped"].append({"peer": name, "why": why})
    n, rounds = ctx.size["peer_calls"], ctx.size["peer_rounds"]
    out.update(calls_per_batch=n, rounds=rounds, frameworks=[])
    if len(callers) > 1:
        ctx.log("peers: %d calls x %d rounds (%s)" % (n, rounds, ", ".join(callers)))
        res = lab.interleaved_batches(callers, 16, n, rounds, pids)
        out["frameworks"] = [{"name": k, "figures": lab.summary(v, ("calls_per_s", "p50_s", "p99_s", "client_cpu_s",
                                                                    "server_cpu_s")),
                              "vs_kelvor_lib": {f: ratio(v, res[KELVOR], f) for f in
                                                ("calls_per_s", "client_cpu_s", "server_cpu_s")}}
                             for k, v in res.items()]
    return out
