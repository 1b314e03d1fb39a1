"""The queue kinds an operator declares beforehand (a poison request under supervised servers, a broker restart
with no server up), and a three-node cluster losing the node holding the queue (kill -9) while calls run; on the
RabbitMQ kelvor_testing.Broker starts (the host's, or the sid root's: `run.sh --sid`), named in each record."""

import collections
import contextlib
import json
import secrets
import signal
import subprocess
import tempfile
import threading
import time

import pika

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_testing.broker import BrokerError, ClusterNode, _stop_group
from kelvor_testing.serving import consumer_count, wait_until

from experiments.faults import (HOST, Call, CallTimedOut, Children, Supervised, call_with_deadline, describe,
                               private_broker)


def broker_version(broker):
    with broker.connection() as conn:
        v = (conn._impl.server_properties or {}).get("version", "unknown")
    return v.decode() if isinstance(v, bytes) else str(v)

def kinds(queue, limit):
    """{name: (durable, arguments)}: the first is what a server declares itself."""
    dead = {"x-dead-letter-exchange": "", "x-dead-letter-routing-key": queue + ".dead"}
    return collections.OrderedDict([
        ("classic, as servers declare it (non-durable)", (False, {})), ("classic, durable", (True, {})),
        ("quorum, the broker's default delivery limit", (True, {"x-queue-type": "quorum"})),
        ("quorum, x-delivery-limit %d, dead-lettered" % limit,
         (True, dict({"x-queue-type": "quorum", "x-delivery-limit": limit}, **dead)))])

def declare(broker, queue, durable, arguments):
    with broker.connection() as conn:
        ch = conn.channel()
        if "x-dead-letter-routing-key" in arguments:
            ch.queue_declare(arguments["x-dead-letter-routing-key"], durable=True)
        ch.queue_declare(queue, durable=durable, arguments=arguments or None)

def declared_text(durable, arguments):
    shown = {k: "QUEUE.dead" if k == "x-dead-letter-routing-key" else v for k, v in arguments.items()}
    return "durable=%s%s" % (durable, (", arguments=" + json.dumps(shown)) if shown else "")

def delete(broker, *queues):
    with contextlib.suppress(pika.exceptions.AMQPError):
        for q in queues:
            broker.delete_queue(q)

def poison_case(broker, children, scratch, queue, durable, arguments, args):
    """Two serving processes restarting their servers at once; two poison requests, then a valid one."""
    declare(broker, queue, durable, arguments)
    servers = Supervised(children, broker, queue, "raising", scratch)
    servers.restarting(2, args.window + 30)
    wait_until(lambda: (consumer_count(broker, queue) or 0) >= 2, 60, "two consumers on " + queue)
    start = time.time()
    calls = [Call(broker, queue, b"poison %d" % k, args.window) for k in range(2)]
    time.sleep(0.2)
    calls.append(Call(broker, queue, b"valid", args.window))
    results = [c.result(args.window + 10) for c in calls]
    end = time.time()
    servers.stop()
    lines = [(t - start, x) for t, x in servers.lines() if start <= t <= end]
    crashes = [t for t, x in lines if x.startswith("crash")]
    dead = arguments.get("x-dead-letter-routing-key")
    out = {"crashes": len(crashes), "watched_s": end - start, "last_crash_at_s": (crashes or [None])[-1],
           "poison_calls": [r["outcome"] if r["outcome"] != "raised" else "raised " + r["error"] for r in results[:2]],
           "valid_call": results[2], "dead_lettered": sorted(b.decode() for _p, b in broker.get_messages(dead))
           if dead else None,
           # still in the queue once the servers are gone: handed out again to the next server
           "left_in_queue": sorted(b.decode() for _p, b in broker.get_messages(queue))}
    delete(broker, queue, *([dead] if dead else []))
    return out

def restart_case(broker, children, scratch, queue, durable, arguments, args):
    """No server up: a caller's request waits beside a raw publisher's persistent one; the broker restarts;
    a new caller calls; then a server comes. Which requests ran, what the callers saw."""
    replies = queue + ".persistent-replies"
    declare(broker, queue, durable, arguments)
    with broker.connection() as conn:
        ch = conn.channel()
        ch.queue_declare(replies, durable=True)
        ch.basic_publish("", queue, b"persistent", pika.BasicProperties(delivery_mode=2, reply_to=replies,
                                                                        correlation_id="persistent"))
    before = Call(broker, queue, b"before", 60)
    wait_until(lambda: broker.message_count(queue) == 2, 10, "two requests in " + queue)
    broker.stop()
    broker.start()
    out = {"caller_waiting_at_restart": before.result(10), "requests_in_it": broker.message_count(queue)}
    after = Call(broker, queue, b"after", args.limit)
    time.sleep(1.0)  # the request published before a server is back
    server = Supervised(children, broker, queue, "echo", scratch)
    server.once()
    out["caller_after_restart"] = after.result(args.limit + 5)
    time.sleep(1.0)
    runs = {x[4:] for _t, x in server.lines() if x.startswith("run ")}
    out["ran_after_restart"] = {name: name in runs for name in ("before", "persistent", "after")}
    out["persistent_reply"] = [b.decode() for _p, b in broker.get_messages(replies)]
    server.stop()
    delete(broker, queue, replies)
    return out

def queue_kinds(args):
    """Faults: the queue kinds an operator declares beforehand, under a poison request and a broker restart."""
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        broker = stack.enter_context(private_broker())
        children = stack.enter_context(Children())
        rec = {"rabbitmq": broker_version(broker), "poison": [], "restart": []}
        # Whether a request outlives a restart does not depend on the delivery limit: three kinds there.
        for what, measure, count in (("poison", poison_case, 4), ("restart", restart_case, 3)):
            for k, name in enumerate(list(kinds("", args.delivery_limit))[:count]):
                queue = "faults.kind-%s%d" % (what[0], k)
                durable, arguments = kinds(queue, args.delivery_limit)[name]
                row = {"queue": name, "declared": declared_text(durable, arguments)}
                try:
                    row.update(measure(broker, children, scratch, queue, durable, arguments, args))
                except (pika.exceptions.AMQPError, BrokerError, AssertionError, RuntimeError) as e:
                    row["failed"] = describe(e)
                    if not broker.running:  # a restart that failed halfway: the next case needs the node
                        broker.start()
                rec[what].append(row)
    return {"window_s": args.window, "delivery_limit": args.delivery_limit, "limit_s": args.limit, "by_broker": [rec]}

def crash(node):
    """kill -9 of the node's own processes; the cluster's epmd (which the first node runs) stays."""
    node._server = _stop_group(node._server, 10.0, signal.SIGKILL)

@contextlib.contextmanager
def cluster(count, support=None):
    """`count` nodes on this host joined into one cluster (own ports, one cookie, one epmd)."""
    cookie, nodes = secrets.token_hex(20), []
    try:
        for k in range(count):
            node = ClusterNode(cookie, epmd_of=nodes[0] if nodes else None)
            nodes.append(node)
            node.start()
            if k:
                node.ctl("stop_app")
                node.ctl("join_cluster", nodes[0].nodename)
                node.ctl("start_app")
                node._wait_ready()
        if sorted(running_nodes(nodes[0])) != sorted(n.nodename for n in nodes):
            raise BrokerError("cluster_status shows running nodes %r" % (running_nodes(nodes[0]),))
        yield nodes
    finally:
        for n in reversed(nodes):  # the first holds the epmd
            n.close()

def running_nodes(node):
    status = node.ctl("cluster_status", "--formatter", "json")
    return json.loads(status[status.index("{"):]).get("running_nodes", [])

def queue_home(nodes, queue):
    """The node holding the queue: a quorum queue's leader, a classic queue's own node (its pid, <node.1.2.3>,
    names it; JSON output would not), once there is one: a new quorum queue elects its leader."""
    def home():
        for name, leader, pid in (x.split("\t") for x in nodes[0].ctl(
                "list_queues", "name", "leader", "pid", "--no-table-headers", "--quiet").splitlines() if "\t" in x):
            if name == queue:
                return next((n for n in nodes if n.nodename == leader or pid.startswith("<%s." % n.nodename)), None)
    wait_until(home, 30, "a node holding " + queue)
    return home()

def caller_loop(port, queue, name, until, count, deadline, calls, connects):
    """Calls back to back with a deadline until `until` or `count`; a new client after any error, as the
    recipes do. One record per call in `calls`, per failed connect in `connects`."""
    client, n = None, 0
    while time.time() < until and n < count:
        if client is None:
            try:
                client = RpcClient("guest", "guest", HOST, port, "caller", None)
            except Exception as e:  # node not reachable: try again shortly
                connects.append(describe(e) if str(e) else "%s%r" % (type(e).__name__, e.args))
                time.sleep(0.2)
                continue
        rec = {"body": "%s-%d" % (name, n), "start": time.time()}
        n += 1
        try:
            rec.update(outcome="reply", wrong=call_with_deadline(client, queue, rec["body"].encode(), deadline)
                       != rec["body"].encode())
        except CallTimedOut:
            rec["outcome"] = "no reply"
        except Exception as e:  # the connection is gone: a new client
            rec.update(outcome="raised", error=describe(e))
            with contextlib.suppress(Exception):
                client.connection.close()
            client = None
        calls.append(dict(rec, end=time.time()))

def failover_case(nodes, children, scratch, queue, durable, arguments, callers_on_victim, args):
    declare(nodes[0], queue, durable, arguments)  # through the first node, where a client-local locator puts it
    victim = queue_home(nodes, queue)
    server_node, caller_node = [n for n in nodes if n is not victim]
    caller_node = victim if callers_on_victim else caller_node
    servers = Supervised(children, server_node, queue, "echo", scratch)
    servers.restarting(args.servers, args.seconds + 30)
    wait_until(lambda: (consumer_count(server_node, queue) or 0) >= args.servers, 60, "servers on " + queue)
    start, calls, connects = time.time(), [], []
    until = start + args.seconds
    callers = [threading.Thread(target=caller_loop, daemon=True, args=(
        caller_node.port, queue, "c%d" % k, until, args.count, args.deadline, calls, connects))
        for k in range(args.callers)]
    for t in callers:
        t.start()
    time.sleep(max(0.0, start + args.kill_after - time.time()))
    killed, back = time.time(), {}
    crash(victim)
    time.sleep(args.down)  # then started again while the calls go on, as a supervisor of the node would
    try:
        back["ready_s"] = victim.start() and time.time() - killed
    except (BrokerError, OSError) as e:
        back["error"] = describe(e)
    for t in callers:
        t.join(args.seconds + args.deadline + 30)
    time.sleep(1.0)  # the servers' last lines
    servers.stop()
    runs = collections.Counter(x[4:] for _t, x in servers.lines() if x.startswith("run "))
    answered = [c for c in calls if c["outcome"] == "reply"]
    after = [c["end"] - killed for c in answered if c["start"] >= killed]
    ends = sorted([start] + [c["end"] for c in answered] + [min(time.time(), until)])
    raised, never = ([c for c in calls if c["outcome"] == o] for o in ("raised", "no reply"))
    left = server_node.message_count(queue)
    rec = {"queue": "quorum" if arguments else "classic", "declared": declared_text(durable, arguments),
           "callers": "on the killed node" if callers_on_victim else "on another node", "calls": len(calls),
           "answered": len(answered), "raised": len(raised), "never_answered": len(never),
           "ran_but_not_answered": sum(1 for c in never + raised if runs[c["body"]]),
           "raised_with": dict(collections.Counter(c["error"] for c in raised).most_common(3)),
           "ran_twice": sum(k > 1 for k in runs.values()), "wrong_replies": sum(c["wrong"] for c in answered),
           "calls_flow_again_after_s": min(after) if after else None,
           "longest_gap_without_replies_s": max(b - a for a, b in zip(ends, ends[1:])),
           "node_ready_after_s": back.get("ready_s"), "node_restart_error": back.get("error"),
           "caller_connect_failures": len(connects), "left_in_queue": left}
    victim.start()  # back for the next case either way (and rejoined: its data is kept)
    rec["killed_node_back_and_running"] = sorted(running_nodes(server_node)) == sorted(n.nodename for n in nodes)
    delete(server_node, queue)
    return rec

def cluster_failover(args):
    """Faults: a three-node cluster loses the node holding the queue."""
    out = {k: getattr(args, k) for k in ("servers", "callers", "seconds", "kill_after", "down", "deadline", "count")}
    out["cases"] = []
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        try:
            nodes = stack.enter_context(cluster(3))
        except (BrokerError, OSError, subprocess.SubprocessError, ValueError) as e:
            return dict(out, not_formed=str(e).splitlines()[0][:800])
        out["rabbitmq"] = broker_version(nodes[0])
        children = stack.enter_context(Children())  # stopped before the nodes are
        quorum, classic = (True, {"x-queue-type": "quorum"}), (False, {})
        for k, ((durable, arguments), on_victim) in enumerate(((quorum, False), (classic, False), (quorum, True))):
            try:
                out["cases"].append(failover_case(nodes, children, scratch, "faults.failover-%d" % k, durable,
                                                  arguments, on_victim, args))
            except (pika.exceptions.AMQPError, BrokerError, TimeoutError, RuntimeError) as e:
                out["cases"].append({"queue": "quorum" if arguments else "classic", "failed": describe(e)})
    return out

PARTS = {"queue-kinds": queue_kinds, "cluster-failover": cluster_failover}

