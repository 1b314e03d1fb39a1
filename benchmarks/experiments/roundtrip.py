"""The round trip against the same request/reply written in plain pika."""

import uuid

import lab
import report
import stats

KELVOR, PLAIN, BLOCKING = "kelvor_lib", "plain pika", "plain pika, blocking wait"
CONTENDERS = (KELVOR, PLAIN, BLOCKING)
# kelvor_lib is to be at least as fast as plain pika and spend at most 5%
# more CPU per call.
TARGETS = {"calls_per_s": {"at_least": 1.0}, "client_cpu_s": {"at_most": 1.05}, "server_cpu_s": {"at_most": 1.05}}
RATIO_FIGURES = ("calls_per_s", "p50_s", "p99_s", "client_cpu_s", "server_cpu_s")


def ratios(res, a, b):
    return {k: stats.ratio_spread(res[a], res[b], k) for k in RATIO_FIGURES}


def run(ctx):
    broker = ctx.broker
    qk, qp = "bench-rt-kelvor-" + uuid.uuid4().hex[:8], "bench-rt-plain-" + uuid.uuid4().hex[:8]
    [sk] = ctx.lab.server("kelvor", broker, qk)
    [sp] = ctx.lab.server("plain", broker, qp)
    callers = {KELVOR: ctx.lab.caller("kelvor", broker, qk),
               PLAIN: ctx.lab.caller("plain", broker, qp),
               BLOCKING: ctx.lab.caller("plain_blocking", broker, qp)}
    pids = {KELVOR: sk.pid, PLAIN: sp.pid, BLOCKING: sp.pid}
    rounds = ctx.size["rt_rounds"]
    payloads = []
    for size, n in ctx.size["rt_calls"]:
        ctx.log("round trip %s: %d calls x %d rounds" % (report.fmt_size(size), n, rounds))
        res = lab.interleaved_batches(callers, size, n, rounds, pids)
        payloads.append({
            "bytes": size, "calls_per_batch": n,
            "per_round": res,
            "figures": {name: lab.summary(res[name]) for name in CONTENDERS},
            "ratios": {"kelvor_lib / plain pika": ratios(res, KELVOR, PLAIN),
                       "blocking wait / plain pika": ratios(res, BLOCKING, PLAIN)}})
    return {"rounds": rounds, "contenders": list(CONTENDERS), "targets": TARGETS, "payloads": payloads}


def per_call_seconds(section, size, contender=KELVOR):
    """Wall time per call of one contender at one payload size (median over
    the rounds), or None if that was not measured."""
    for p in (section or {}).get("payloads", ()):
        if p["bytes"] == size:
            return p["figures"][contender]["wall_s"]
    return None
