"""A two-node RabbitMQ cluster on this machine: servers on node A, callers
on node B, so that every request and every reply crosses between the
nodes; beside it, the same runs on the single node, interleaved."""

import contextlib
import json
import secrets
import subprocess
import uuid

import lab
import stats

SINGLE, CLUSTER = "single node", "cluster A<-B"
SCALE_SERVERS, SCALE_CALLERS = 4, 5
WORK_S = 0.001
RT_FIGURES = ("calls_per_s", "p50_s", "p99_s")


@contextlib.contextmanager
def two_node_cluster(support):
    ClusterNode = support.ClusterNode
    cookie = secrets.token_hex(20)
    a = ClusterNode(cookie)
    b = None
    try:
        a.start()
        b = ClusterNode(cookie, epmd_of=a)
        b.start()
        b.ctl("stop_app")
        b.ctl("join_cluster", a.nodename)
        b.ctl("start_app")
        b._wait_ready()
        status = a.ctl("cluster_status", "--formatter", "json")
        running = json.loads(status[status.index("{"):]).get("running_nodes", [])
        if sorted(running) != sorted([a.nodename, b.nodename]):
            raise support.BrokerError("cluster_status shows running nodes %r" % (running,))
        yield a, b
    finally:
        if b is not None:
            b.close()
        a.close()


def run(ctx):
    n, rounds, seconds = ctx.size["cluster_calls"], ctx.size["cluster_rounds"], ctx.size["scale_seconds"]
    out = {"payload_bytes": 16, "calls_per_batch": n, "rounds": rounds, "scale_servers": SCALE_SERVERS,
           "scale_callers": SCALE_CALLERS, "service_seconds": WORK_S, "seconds_per_run": seconds}
    ctx.log("cluster: starting two nodes")
    try:
        cm = two_node_cluster(ctx.support)
        a, b = cm.__enter__()
    except (ctx.support.BrokerError, OSError, subprocess.SubprocessError, ValueError) as e:
        out["not_formed"] = str(e).splitlines()[0][:800]
        return out
    mark = ctx.lab.mark()
    try:
        rt_callers, rt_pids, scale_callers, scale_queues = {}, {}, {}, {}
        for name, server_node, caller_node in ((SINGLE, ctx.broker, ctx.broker), (CLUSTER, a, b)):
            q = "bench-cluster-rt-" + uuid.uuid4().hex[:8]
            [s] = ctx.lab.server("kelvor", server_node, q)
            rt_callers[name] = ctx.lab.caller("kelvor", caller_node, q)
            rt_pids[name] = s.pid
            q = "bench-cluster-scale-" + uuid.uuid4().hex[:8]
            ctx.lab.server("kelvor", server_node, q, work="sleep:%g" % WORK_S, count=SCALE_SERVERS)
            scale_callers[name] = [ctx.lab.caller("kelvor", caller_node, q) for _ in range(SCALE_CALLERS)]
            scale_queues[name] = q
        ctx.log("cluster: round trip %d calls x %d rounds" % (n, rounds))
        rt = lab.interleaved_batches(rt_callers, 16, n, rounds, rt_pids)
        for name in scale_callers:  # warm-up
            lab.timed_run(scale_callers[name], scale_queues[name], 16, 0.2)

        def timed(name):
            ctx.log("cluster: scale-out on %s" % name)
            return lab.timed_run(scale_callers[name], scale_queues[name], 16, seconds)

        sc = stats.interleave([SINGLE, CLUSTER], rounds, timed)
        out["brokers"] = [{
            "broker": name, "round_trip_per_round": rt[name], "scale_out_per_round": sc[name],
            "round_trip": lab.summary(rt[name], RT_FIGURES),
            "scale_out_calls_per_s": stats.median(r["calls_per_s"] for r in sc[name]),
            "calls": n * rounds + sum(r["calls"] for r in sc[name]),
            "wrong": sum(r["wrong"] for r in rt[name]) + sum(r["wrong"] for r in sc[name])}
            for name in (SINGLE, CLUSTER)]
        out["cluster_vs_single_node"] = {
            "round_trip": {k: stats.ratio_spread(rt[CLUSTER], rt[SINGLE], k) for k in RT_FIGURES},
            "scale_out_calls_per_s": stats.ratio_spread(sc[CLUSTER], sc[SINGLE], "calls_per_s")}
    finally:
        # The processes on the cluster go first, then the nodes.
        ctx.lab.close(mark)
        cm.__exit__(None, None, None)
    return out
