"""A two-node RabbitMQ cluster on this machine: servers on node A, callers
on node B, so that every request and every reply crosses between the nodes;
beside it, the same runs on the single node, in turns."""

import subprocess
import uuid

import lab
from experiments.queue_kinds import cluster as nodes

SINGLE, CLUSTER = "single node", "cluster A<-B"
SERVERS, CALLERS, WORK_S = 4, 5, 0.001
RT = ("calls_per_s", "p50_s", "p99_s")

def run(ctx):
    """Two-node RabbitMQ cluster: the round trip and the scale-out across two nodes, against one."""
    n, rounds, seconds = ctx.size["cluster_calls"], ctx.size["cluster_rounds"], ctx.size["scale_seconds"]
    out = {"calls_per_batch": n, "rounds": rounds, "scale_servers": SERVERS, "scale_callers": CALLERS,
           "service_seconds": WORK_S, "seconds_per_run": seconds}
    ctx.log("cluster: starting two nodes")
    cm = nodes(2)
    try:
        a, b = cm.__enter__()
    except (ctx.support.BrokerError, OSError, subprocess.SubprocessError, ValueError) as e:
        return dict(out, not_formed=str(e).splitlines()[0][:800])
    mark = ctx.lab.mark()
    try:
        rt, pids, scale = {}, {}, {}
        for name, server_node, caller_node in ((SINGLE, ctx.broker, ctx.broker), (CLUSTER, a, b)):
            q = "bench-cluster-rt-" + uuid.uuid4().hex[:8]
            pids[name] = ctx.lab.server("kelvor", server_node, q)[0].pid
            rt[name] = ctx.lab.caller("kelvor", caller_node, q)
            q = "bench-cluster-scale-" + uuid.uuid4().hex[:8]
            ctx.lab.server("kelvor", server_node, q, work="sleep:%g" % WORK_S, count=SERVERS)
            scale[name] = [ctx.lab.caller("kelvor", caller_node, q) for _ in range(CALLERS)]
            lab.timed_run(scale[name], 16, 0.2)  # warm-up
        ctx.log("cluster: round trip %d calls x %d rounds, scale-out %g s x %d rounds" % (n, rounds, seconds, rounds))
        rt = lab.interleaved_batches(rt, 16, n, rounds, pids)
        sc = lab.interleave([SINGLE, CLUSTER], rounds, lambda name: lab.timed_run(scale[name], 16, seconds))
        out["brokers"] = [{"broker": k, "round_trip": lab.summary(rt[k], RT),
                           "scale_out_calls_per_s": lab.spread(r["calls_per_s"] for r in sc[k]),
                           "calls": n * rounds + sum(r["calls"] for r in sc[k]),
                           "wrong": sum(r["wrong"] for r in rt[k] + sc[k])} for k in (SINGLE, CLUSTER)]
        out["cluster_vs_single_node"] = dict({k: lab.ratio(rt[CLUSTER], rt[SINGLE], k) for k in RT},
                                             scale_out_calls_per_s=lab.ratio(sc[CLUSTER], sc[SINGLE], "calls_per_s"))
    finally:
        ctx.lab.close(mark)  # the processes on the cluster first, then the nodes
        cm.__exit__(None, None, None)
    return out

PARTS = {"cluster": run}
