"""Scale-out: 1, 2 and 4 serving processes on one queue."""

import uuid

import lab
import stats

SERVERS = (1, 2, 4)
# Stands in for a service that waits on something else (a database, a
# disk): the serving process is busy but its CPU is free.
WORK_S = 0.001
WORK = "sleep:%g" % WORK_S


def run(ctx):
    queues = {}
    for n in SERVERS:
        queues[n] = "bench-scale-%d-%s" % (n, uuid.uuid4().hex[:8])
        ctx.lab.server("kelvor", ctx.broker, queues[n], work=WORK, count=n)
    # One calling process more than there are servers, so that a request is
    # waiting whenever a server comes free.
    callers = [ctx.lab.caller("kelvor", ctx.broker, queues[1]) for _ in range(max(SERVERS) + 1)]
    for n in SERVERS:  # warm-up
        lab.timed_run(callers[:n + 1], queues[n], 16, 0.2)
    seconds, rounds = ctx.size["scale_seconds"], ctx.size["scale_rounds"]

    def timed(n):
        ctx.log("scale-out: %d servers, %d callers" % (n, n + 1))
        return lab.timed_run(callers[:n + 1], queues[n], 16, seconds)

    res = stats.interleave(SERVERS, rounds, timed)
    configs = []
    for n in SERVERS:
        configs.append({"servers": n, "callers": n + 1, "per_round": res[n],
                        "calls_per_s": stats.median(r["calls_per_s"] for r in res[n]),
                        "calls": sum(r["calls"] for r in res[n]), "wrong": sum(r["wrong"] for r in res[n]),
                        "vs_one_server": stats.ratio_spread(res[n], res[SERVERS[0]], "calls_per_s")})
    return {"payload_bytes": 16, "service_seconds": WORK_S, "seconds_per_run": seconds, "rounds": rounds,
            "configurations": configs}
