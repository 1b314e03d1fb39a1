"""Fault figures for the queue kinds an operator declares beforehand: two
experiments, each a part of the benchmark run like benchmarks/faults.py's
(`bash benchmarks/run.sh --only queue-kinds`, ...), recorded in results.json
and rendered into RESULTS.md with the rest.

    queue-kinds        a poison request under supervised servers, and a broker
                       restart with no server up, on the queue as servers
                       declare it (non-durable classic), durable classic and
                       quorum queues declared beforehand
    cluster-failover   a three-node cluster on this host; kill -9 the node that
                       holds the request queue (quorum: its leader; classic:
                       its home) while calls run

Both run on whatever RabbitMQ kelvor_testing.Broker starts: the host's, or
RabbitMQ 4 inside the Debian sid root (`bash benchmarks/run.sh --sid --only
cluster-failover,queue-kinds --update`). Every record names the broker it ran on;
queue-kinds keeps one record per broker version.

For a look without a record, with an interpreter that has kelvor_lib and
kelvor_testing installed:

    .venv/bench/bin/python benchmarks/queue_kinds.py queue-kinds
    .venv/bench/bin/python benchmarks/queue_kinds.py cluster-failover

Everything runs on 127.0.0.1, is bounded in time and count, and stops what
it started on the way out, Ctrl-C included.
"""

import argparse
import collections
import contextlib
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time

import pika

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_testing.broker import Broker, BrokerError, ClusterNode as Node, _stop_group
from kelvor_testing.serving import consumer_count, wait_until

import faults
from faults import HOST, Children, Supervised, describe

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))
from deadline import CallTimedOut, call_with_deadline  # noqa: E402  (the recipe callers use)


# --- shared pieces ---------------------------------------------------------------------


def broker_version(broker):
    with broker.connection() as conn:
        v = (conn._impl.server_properties or {}).get("version", "unknown")
    return v.decode() if isinstance(v, bytes) else str(v)


# Queue kinds as an operator declares them beforehand: (durable, arguments).
# The first is what a server declares itself.
def kinds(queue, delivery_limit):
    dead = {"x-dead-letter-exchange": "", "x-dead-letter-routing-key": queue + ".dead"}
    return collections.OrderedDict([
        ("classic, as servers declare it (non-durable)", (False, {})),
        ("classic, durable", (True, {})),
        ("quorum, the broker's default delivery limit", (True, {"x-queue-type": "quorum"})),
        ("quorum, x-delivery-limit %d, dead-lettered" % delivery_limit,
         (True, dict({"x-queue-type": "quorum", "x-delivery-limit": delivery_limit}, **dead))),
    ])


def declare_kind(broker, queue, durable, arguments):
    with broker.connection() as conn:
        ch = conn.channel()
        if "x-dead-letter-routing-key" in arguments:
            ch.queue_declare(arguments["x-dead-letter-routing-key"], durable=True)
        ch.queue_declare(queue, durable=durable, arguments=arguments or None)


def delete_queues(broker, *queues):
    for q in queues:
        with contextlib.suppress(pika.exceptions.AMQPError):
            broker.delete_queue(q)


class DeadlineCall(faults.Call):
    """A call on a client of its own, made on a thread with the deadline
    recipe's timer: the outcome "no reply" is the caller's own deadline
    passing, "raised" what the client raised."""

    def __init__(self, broker, queue, body, seconds):
        self.port, self.seconds = broker.port, seconds
        super().__init__(None, queue, body)

    def _run(self, _client, queue, body):
        start = time.monotonic()
        client = None
        try:
            client = RpcClient("guest", "guest", HOST, self.port, "faults", None)
            self.outcome = ("reply", call_with_deadline(client, queue, body, self.seconds), time.monotonic() - start)
        except CallTimedOut:
            self.outcome = ("no reply", None, time.monotonic() - start)
        except Exception as e:  # the outcome is the figure
            self.outcome = ("raised", e, time.monotonic() - start)
        finally:
            if client is not None:
                with contextlib.suppress(Exception):
                    client.connection.close()


# --- 1. queue-kinds --------------------------------------------------------------------


def poison_case(broker, children, scratch, queue, durable, arguments, args):
    """Two serving processes, each constructing its server again at once
    whenever the constructor raises (a supervisor without a delay); two
    poison requests, then a valid one, each from a caller with a deadline of
    the whole window."""
    declare_kind(broker, queue, durable, arguments)
    servers = Supervised(children, broker, queue, "raising", scratch)
    servers.restarting(2, args.window + 30)
    wait_until(lambda: (consumer_count(broker, queue) or 0) >= 2, 60, "two consumers on " + queue)
    start = time.time()
    poisons = [DeadlineCall(broker, queue, b"poison %d" % k, args.window) for k in range(2)]
    time.sleep(0.2)
    valid = DeadlineCall(broker, queue, b"valid", args.window)
    results = [c.result(args.window + 10) for c in poisons + [valid]]
    end = time.time()
    servers.stop()
    lines = [(t - start, text) for t, text in servers.lines() if start <= t <= end]
    crashes = [t for t, text in lines if text.startswith("crash")]
    dead = arguments.get("x-dead-letter-routing-key")
    dead_lettered = sorted(b.decode() for _p, b in broker.get_messages(dead)) if dead else None
    # What is still in the queue once the servers are gone: a poison request
    # there would be handed out again to the next server.
    left = sorted(b.decode() for _p, b in broker.get_messages(queue))
    delete_queues(broker, queue, *([dead] if dead else []))
    return {"crashes": len(crashes), "crashes_per_s": len(crashes) / (end - start),
            "last_crash_at_s": crashes[-1] if crashes else None, "watched_s": end - start,
            "poison_runs": sum(1 for _t, text in lines if text.startswith("run poison")),
            "poison_calls": [r["outcome"] if r["outcome"] != "raised" else "raised " + r["error"]
                             for r in results[:2]],
            "valid_call": results[2], "dead_lettered": dead_lettered, "left_in_queue": left}


def restart_case(broker, children, scratch, queue, durable, arguments, args):
    """No server up: a caller's request waits in the queue; a raw pika
    publisher's persistent request beside it; the broker restarts; a new
    caller calls; then a server comes. Which requests ran, what the callers saw."""
    replies = queue + ".persistent-replies"
    declare_kind(broker, queue, durable, arguments)
    with broker.connection() as conn:
        ch = conn.channel()
        ch.queue_declare(replies, durable=True)
        ch.basic_publish("", queue, b"persistent", pika.BasicProperties(
            delivery_mode=2, reply_to=replies, correlation_id="persistent"))
    before = DeadlineCall(broker, queue, b"before", 60)
    wait_until(lambda: broker.message_count(queue) == 2, 10, "two requests in " + queue)
    broker.stop()
    broker.start()
    out = {"caller_waiting_at_restart": before.result(10)}
    out["queue_after_restart"] = "exists" if broker.message_count(queue) is not None else "does not exist"
    out["requests_in_it"] = broker.message_count(queue)
    after = DeadlineCall(broker, queue, b"after", args.limit)
    time.sleep(1.0)  # the request published before a server is back
    server = Supervised(children, broker, queue, "echo", scratch)
    server.once()
    out["caller_after_restart"] = after.result(args.limit + 5)
    time.sleep(1.0)
    runs = {text[len("run "):] for _t, text in server.lines() if text.startswith("run ")}
    out["ran_after_restart"] = {name: name in runs for name in ("before", "persistent", "after")}
    out["persistent_reply"] = [b.decode() for _p, b in broker.get_messages(replies)] if \
        broker.message_count(replies) is not None else None
    server.stop()
    delete_queues(broker, queue, replies)
    return out


def queue_kinds(args):
    out = {"window_s": args.window, "delivery_limit": args.delivery_limit, "limit_s": args.limit}
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        broker = stack.enter_context(faults.private_broker())
        children = stack.enter_context(Children())
        rec = {"rabbitmq": broker_version(broker), "poison": [], "restart": []}
        out["by_broker"] = [rec]
        for k, name in enumerate(kinds("", args.delivery_limit)):
            queue = "faults.kind-p%d" % k
            durable, arguments = kinds(queue, args.delivery_limit)[name]
            rec["poison"].append(case(name, durable, arguments, poison_case, broker, children, scratch, queue, args))
        # Whether a request outlives a restart does not depend on the limit.
        for k, name in enumerate(list(kinds("", args.delivery_limit))[:3]):
            queue = "faults.kind-r%d" % k
            durable, arguments = kinds(queue, args.delivery_limit)[name]
            rec["restart"].append(case(name, durable, arguments, restart_case, broker, children, scratch, queue, args))
    return out


def case(name, durable, arguments, measure, broker, children, scratch, queue, args):
    """One row: what `measure` recorded on one queue kind, or how it failed."""
    row = {"queue": name, "declared": declared_text(durable, arguments)}
    try:
        row.update(measure(broker, children, scratch, queue, durable, arguments, args))
    except (pika.exceptions.AMQPError, BrokerError, AssertionError, RuntimeError) as e:
        row["failed"] = describe(e)
        if not broker.running:  # a restart that failed halfway: the next case needs the node
            broker.start()
    return row


def declared_text(durable, arguments):
    shown = {k: v for k, v in arguments.items()}
    if "x-dead-letter-routing-key" in shown:
        shown["x-dead-letter-routing-key"] = "QUEUE.dead"
    return "durable=%s%s" % (durable, (", arguments=" + json.dumps(shown)) if shown else "")


# --- 2. cluster-failover ---------------------------------------------------------------



    def crash(self):
        """kill -9 of the node's processes; the cluster's epmd stays."""
        _stop_group(self._server, 10.0, signal.SIGKILL)
        self._server = None

    def stop(self, kill=False):
        if self._epmd_of is None:
            super().stop(kill)
        else:
            _stop_group(self._server, self.stop_timeout, signal.SIGKILL if kill else signal.SIGTERM)
            self._server = None


@contextlib.contextmanager
def three_nodes():
    cookie = secrets.token_hex(20)
    nodes = []
    try:
        first = Node(cookie)
        nodes.append(first)
        first.start()
        for _ in range(2):
            n = Node(cookie, epmd_of=first)
            nodes.append(n)
            n.start()
            n.ctl("stop_app")
            n.ctl("join_cluster", first.nodename)
            n.ctl("start_app")
            n._wait_ready()
        running = running_nodes(first)
        if sorted(running) != sorted(n.nodename for n in nodes):
            raise BrokerError("cluster_status shows running nodes %r" % (running,))
        yield nodes
    finally:
        for n in reversed(nodes):  # the first holds the epmd
            n.close()


def running_nodes(node):
    status = node.ctl("cluster_status", "--formatter", "json")
    return json.loads(status[status.index("{"):]).get("running_nodes", [])


def queue_home(node, queue):
    """The node that holds the queue: a quorum queue's leader, a classic
    queue's own node."""
    text = node.ctl("list_queues", "name", "type", "leader", "pid", "--formatter", "json")
    for q in json.loads(text[text.index("["):]):
        if q.get("name") == queue:
            if q.get("leader") not in (None, "", "undefined"):
                return q["leader"]
            pid = str(q.get("pid", ""))  # <rabbit@host.1.2.3>
            return pid.strip("<>").rsplit(".", 3)[0]
    raise BrokerError("queue %s not listed" % queue)


def caller_loop(args):
    """One calling process: calls back to back with a deadline of its own
    until --until or --count; a new client after any error, as the Recipes
    do. One JSON line per call (and per failed connect) in --out: stdout
    has what the library prints."""
    client = None
    n = 0
    out = open(args.out, "a", buffering=1)

    def emit(**rec):
        out.write(json.dumps(rec) + "\n")

    while time.time() < args.until and n < args.count:
        if client is None:
            try:
                client = RpcClient("guest", "guest", HOST, args.port, "caller", None)
            except Exception as e:  # node not reachable: try again shortly
                emit(connect_failed=describe(e) if str(e) else "%s%r" % (type(e).__name__, e.args), at=time.time())
                time.sleep(0.2)
                continue
        body = "%s-%d" % (args.name, n)
        n += 1
        start = time.time()
        try:
            reply = call_with_deadline(client, args.queue, body.encode(), args.deadline)
            emit(body=body, start=start, end=time.time(), outcome="reply", wrong=reply != body.encode())
        except CallTimedOut:
            emit(body=body, start=start, end=time.time(), outcome="no reply")
        except Exception as e:  # the connection is gone: a new client
            emit(body=body, start=start, end=time.time(), outcome="raised", error=describe(e))
            with contextlib.suppress(Exception):
                client.connection.close()
            client = None
    return 0


def failover_case(nodes, children, scratch, queue, durable, arguments, callers_on_victim, args):
    a = nodes[0]
    # Declared through the first node, where a client-local locator puts it.
    declare_kind(a, queue, durable, arguments)
    home = queue_home(a, queue)
    victim = next(n for n in nodes if n.nodename == home)
    server_node, caller_node = [n for n in nodes if n is not victim]
    if callers_on_victim:
        caller_node = victim
    servers = Supervised(children, server_node, queue, "echo", scratch)
    servers.restarting(args.servers, args.seconds + 30)
    wait_until(lambda: (consumer_count(server_node, queue) or 0) >= args.servers, 60, "servers on " + queue)
    start = time.time()
    until = start + args.seconds
    paths = [os.path.join(scratch, "calls-%s-%d.jsonl" % (queue, k)) for k in range(args.callers)]
    callers = [children.spawn(
        [sys.executable, "-u", os.path.abspath(__file__), "_call", "--port", str(caller_node.port),
         "--queue", queue, "--name", "c%d" % k, "--until", "%.3f" % until, "--count", str(args.count),
         "--deadline", str(args.deadline), "--out", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for k, path in enumerate(paths)]
    time.sleep(max(0.0, start + args.kill_after - time.time()))
    killed_at = time.time()
    victim.crash()
    # Started again from this thread, as a supervisor of the node would,
    # while the calls go on: a node's parent-death signal fires when the
    # thread that started it ends.
    back = {}
    time.sleep(args.down)
    back["started_s"] = time.time() - killed_at
    try:
        victim.start()
        back["ready_s"] = time.time() - killed_at
    except (BrokerError, OSError) as e:
        back["error"] = describe(e)
    for p in callers:
        try:
            p.wait(args.seconds + args.deadline + 30)
        except subprocess.TimeoutExpired:
            p.kill()
    time.sleep(1.0)  # the servers' last lines
    servers.stop()
    calls, connect_failures = [], []
    for path in paths:
        with contextlib.suppress(FileNotFoundError), open(path) as f:
            for line in f:
                rec = json.loads(line)
                (connect_failures if "connect_failed" in rec else calls).append(rec)
    runs = collections.Counter(text[len("run "):] for _t, text in servers.lines() if text.startswith("run "))
    crashes = [text[len("crash "):] for t, text in servers.lines() if text.startswith("crash ") and t >= killed_at]
    returned = sum(1 for t, text in servers.lines() if text == "returned" and t >= killed_at)
    answered = [c for c in calls if c["outcome"] == "reply"]
    after = [c["end"] - killed_at for c in answered if c["start"] >= killed_at]
    ready = back.get("ready_s")
    after_back = [c["end"] - killed_at for c in answered if ready is not None and c["start"] >= killed_at + ready]
    ends = sorted([start] + [c["end"] for c in answered] + [min(time.time(), until)])
    never = [c for c in calls if c["outcome"] == "no reply"]
    raised = [c for c in calls if c["outcome"] == "raised"]
    try:
        left = server_node.message_count(queue)
    except (pika.exceptions.AMQPError, BrokerError) as e:
        left = describe(e)
    rec = {
        "queue": "quorum" if arguments.get("x-queue-type") == "quorum" else "classic",
        "declared": declared_text(durable, arguments),
        "killed": "the node holding the queue (%s)" % ("its leader" if arguments else "its home"),
        "killed_after_s": killed_at - start, "calls": len(calls), "answered": len(answered),
        "raised": len(raised), "raised_with": dict(collections.Counter(c["error"] for c in raised).most_common(5)),
        "never_answered": len(never),
        "never_answered_but_ran": sum(1 for c in never if runs[c["body"]]),
        "raised_but_ran": sum(1 for c in raised if runs[c["body"]]),
        "ran_twice": sum(1 for body, k in runs.items() if k > 1),
        "wrong_replies": sum(1 for c in answered if c["wrong"]),
        "calls_flow_again_after_s": min(after) if after else None,
        "node_restarted_after_s": back.get("started_s"), "node_ready_after_s": ready,
        "node_restart_error": back.get("error"),
        "answered_calls_made_once_node_ready": len(after_back),
        "answered_after_the_kill": sum(1 for c in answered if c["end"] >= killed_at),
        "last_reply_after_kill_s": max((c["end"] for c in answered), default=killed_at) - killed_at,
        "last_record_after_kill_s": max([c["end"] for c in calls] + [c["at"] for c in connect_failures],
                                        default=killed_at) - killed_at,
        "longest_gap_without_replies_s": max(b - a for a, b in zip(ends, ends[1:])),
        "callers": "on the killed node" if callers_on_victim else "on another node",
        "caller_connect_failures": len(connect_failures),
        "caller_connects_failed_with": dict(collections.Counter(c["connect_failed"]
                                                                for c in connect_failures).most_common(3)),
        "servers_raised_after_kill": len(crashes),
        "servers_raised_with": dict(collections.Counter(crashes).most_common(5)),
        "servers_returned_after_kill": returned,
        "servers_after_kill": [[round(t - killed_at, 3), text] for t, text in servers.lines()
                               if t >= killed_at and not text.startswith("run ")][:8],
        "first_service_run_after_kill_s": next((t - killed_at for t, text in servers.lines()
                                                if t >= killed_at and text.startswith("run ")), None),
        "left_in_queue": left}
    # Whether the restarted node stayed up through the run; then it is back
    # for the next case either way (and rejoined: its data is kept).
    rec["restarted_node_up_at_the_end"] = victim.running
    if back.get("ready_s") is not None and not victim.running:
        rec["restarted_node_exit"] = victim._server.returncode if victim._server else None
        rec["restarted_node_log"] = victim.log_tail(6).splitlines()[-6:]
    victim.start()
    rec["killed_node_back_and_running"] = sorted(running_nodes(server_node)) == sorted(n.nodename for n in nodes)
    delete_queues(server_node, queue)
    return rec


def cluster_failover(args):
    out = {"servers": args.servers, "callers": args.callers, "seconds": args.seconds, "kill_after_s": args.kill_after,
           "node_down_s": args.down,
           "deadline_s": args.deadline, "count_per_caller": args.count,
           "layout": "servers on one node, callers on another, the queue on the third (the node killed); in the "
                     "last case the callers on the node killed",
           "cases": []}
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        try:
            nodes = stack.enter_context(three_nodes())
        except (BrokerError, OSError, subprocess.SubprocessError, ValueError) as e:
            out["not_formed"] = str(e).splitlines()[0][:800]
            return out
        out["rabbitmq"] = broker_version(nodes[0])
        children = stack.enter_context(Children())  # stopped before the nodes are
        # The third case puts the callers on the node that dies: what they
        # see, and whether making a new client gets them going again.
        quorum, classic = (True, {"x-queue-type": "quorum"}), (False, {})
        for k, ((durable, arguments), callers_on_victim) in enumerate(((quorum, False), (classic, False),
                                                                        (quorum, True))):
            queue = "faults.failover-%d" % k
            try:
                out["cases"].append(failover_case(nodes, children, scratch, queue, durable, arguments,
                                                  callers_on_victim, args))
            except (pika.exceptions.AMQPError, BrokerError, TimeoutError, RuntimeError) as e:
                out["cases"].append({"queue": "quorum" if arguments else "classic", "failed": describe(e)})
    return out


# --- sizes and command line ----------------------------------------------------------

SIZES = {
    "full": {"queue-kinds": dict(window=20.0, delivery_limit=3, limit=10.0),
             "cluster-failover": dict(servers=2, callers=2, seconds=45.0, kill_after=8.0, down=15.0, deadline=5.0,
                                      count=30000)},
    "quick": {"queue-kinds": dict(window=6.0, delivery_limit=3, limit=10.0),
              "cluster-failover": dict(servers=2, callers=2, seconds=20.0, kill_after=3.0, down=4.0, deadline=3.0,
                                      count=3000)},
}
EXPERIMENTS = {"queue-kinds": queue_kinds, "cluster-failover": cluster_failover}


def measure(name, size):
    faults.quiet()
    return EXPERIMENTS[name](argparse.Namespace(**SIZES[size][name]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name, defaults in SIZES["full"].items():
        p = commands.add_parser(name)
        for option, default in defaults.items():
            p.add_argument("--" + option.replace("_", "-"), type=type(default), default=default,
                           help="default %s" % default)
    p = commands.add_parser("_call")  # a calling process of cluster-failover
    for option, kind in (("port", int), ("queue", str), ("name", str), ("until", float), ("count", int),
                         ("deadline", float), ("out", str)):
        p.add_argument("--" + option, type=kind, required=True)
    args = parser.parse_args(argv)
    faults.quiet()
    if args.command == "_call":
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent stops its children
        return caller_loop(args)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        record = EXPERIMENTS[args.command](args)
    except KeyboardInterrupt:
        return 130
    import report

    print(report.render_part({"experiments": {args.command: record}}, args.command))
    return 0


if __name__ == "__main__":
    sys.exit(main())
