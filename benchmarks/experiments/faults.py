"""How the library fares when what is around it fails: a logger or workflow service loaded or hung, a service
outlasting the broker heartbeat, a client idle past it, a broker restart, a poison request. Each part starts what
it needs (a private RabbitMQ, HTTP services, serving processes: `python -m experiments.faults _serve ...`), all on
127.0.0.1, and stops it again."""

import argparse
import contextlib
import functools
import io
import json
import multiprocessing
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import warnings

import pika
import requests

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup
from kelvor_testing.broker import Broker, free_port
from kelvor_testing.reference import JOURNAL_TIMEOUT, LOOKUP_TIMEOUT
from kelvor_testing.serving import consumer_count, wait_until
from kelvor_testing.services import HungPeer, LoggerService

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(os.path.dirname(BENCH), "examples")
HOST = "127.0.0.1"
sys.path.insert(0, EXAMPLES)
from deadline import CallTimedOut, call_with_deadline  # noqa: E402  (the recipe callers use)

def describe(exc):
    return type(exc).__name__ + (": %s" % exc if str(exc) else "")

def private_broker(heartbeat=None):
    return Broker(config={} if heartbeat is None else {"heartbeat": heartbeat})

def client(broker):
    return RpcClient(broker.username, broker.password, broker.host, broker.port, "faults", None)

def request(broker, queue, body):
    """A request as a caller publishes it, its replies to QUEUE.replies, which outlives any connection."""
    with broker.connection() as conn:
        conn.channel().queue_declare(queue=queue + ".replies")
    broker.publish(queue, body, pika.BasicProperties(reply_to=queue + ".replies", correlation_id=body.decode()))

def replies(broker, queue):
    return [body for _props, body in broker.get_messages(queue + ".replies")]

def stop_all(procs):
    for proc in procs:
        if proc.poll() is None:
            proc.terminate()
    for proc in procs:
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()

class Children(list):
    """Subprocesses of this experiment: all stopped on the way out, whatever the way."""

    closed = False

    def spawn(self, argv, **kwargs):
        if self.closed:  # a supervisor thread outliving the run
            raise ChildProcessError("the run is over")
        setpriv = ["setpriv", "--pdeathsig", "TERM", "--"] if os.path.exists("/usr/bin/setpriv") else []
        self.append(subprocess.Popen(setpriv + argv, cwd=BENCH, **kwargs))  # dies with us
        return self[-1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed = True
        stop_all(self)

class Call:
    """client.call on a daemon thread, waited for with a bound. Given a deadline, the call is made on a client
    of its own (`c` the broker) with the deadline recipe's timer: "no reply" is the deadline passing."""

    def __init__(self, c, queue, body, deadline=None):
        self.outcome, self.thread = None, threading.Thread(target=self._run, args=(c, queue, body, deadline))
        self.thread.daemon = True
        self.thread.start()

    def _run(self, c, queue, body, deadline):
        start = time.monotonic()
        try:
            c = c if deadline is None else client(c)
            reply = c.call(queue, body) if deadline is None else call_with_deadline(c, queue, body, deadline)
            self.outcome = ("reply", reply, time.monotonic() - start)
        except CallTimedOut:
            self.outcome = ("no reply", None, time.monotonic() - start)
        except Exception as e:  # reported, not raised: the outcome is the figure
            self.outcome = ("raised", e, time.monotonic() - start)

    def result(self, seconds):
        """{"outcome": reply / raised / no reply, "seconds", "error"}."""
        self.thread.join(seconds)
        outcome, value, elapsed = self.outcome or ("no reply", None, seconds)
        return {"outcome": outcome, "seconds": elapsed, "error": describe(value) if outcome == "raised" else None}

def serve(args):
    """One serving process noting what it does, stamped with the time; with --again its own supervisor,
    constructing the server anew whenever it ends. Services: echo; sleep:SECONDS; raising (raises on bodies
    starting b"poison"); catching (replies an error instead)."""
    def note(what):
        print("%.3f %s" % (time.time(), what), flush=True)

    class Service:
        def call(self, body, kind=args.service):
            note("run " + body.decode("ascii", "replace"))
            time.sleep(float(kind[6:]) if kind.startswith("sleep:") else 0)
            if body.startswith(b"poison") and kind == "raising":
                raise ValueError("cannot handle " + body.decode("ascii", "replace"))
            return (b"error: cannot handle " + body, "error") if body.startswith(b"poison") else (body, "ok")
    while True:
        try:
            RpcServer("guest", "guest", HOST, args.port, args.queue, Service, "faults", None)
            note("returned")
        except Exception as e:
            note("crash " + describe(e))
        if not args.again or time.time() >= args.until:
            return 0

class Supervised:
    """Serving processes of one scenario, every line they note in one scratch file, stamped with the time."""

    def __init__(self, children, broker, queue, service, scratch):
        self.children, self.procs, self.threads, self.stopping = children, [], [], threading.Event()
        self.base = [sys.executable, "-u", "-m", "experiments.faults", "_serve", "--port", str(broker.port),
                     "--queue", queue, "--service", service]
        self.path = os.path.join(scratch, "%s-%s.log" % (queue, uuid.uuid4().hex[:6]))

    def once(self, *extra):
        with open(self.path, "ab") as out:
            self.procs.append(self.children.spawn(self.base + list(extra), stdout=out, stderr=subprocess.DEVNULL))
        return self.procs[-1]

    def restarting(self, count, seconds):
        """`count` processes, each constructing its server again at once whenever it ends."""
        for _ in range(count):
            self.once("--again", "--until", "%.3f" % (time.time() + seconds))

    def as_processes(self, count, seconds):
        """`count` supervisors starting a new process whenever the last exits (Restart=always, RestartSec=0)."""
        def supervise(until=time.monotonic() + seconds):
            with contextlib.suppress(ChildProcessError):
                while time.monotonic() < until and not self.stopping.is_set():
                    self.once().wait()
        self.threads = [threading.Thread(target=supervise, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads + [None]:  # a supervisor waits on its process
            stop_all(self.procs)
            if t:
                t.join(30)

    def lines(self):
        """[(wall-clock time, text)] noted, in order; what the library prints itself left out."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.path, errors="replace") as f:
            for stamp, _, text in (x.rstrip("\n").partition(" ") for x in f):
                with contextlib.suppress(ValueError):
                    out.append((float(stamp), text))
        return sorted(out)

    def count(self, prefix):
        return sum(1 for _t, text in self.lines() if text.startswith(prefix))

def fleet_worker(kind, url, count, start_at):
    """One process of a fleet: waits for the common start, makes `count` requests as the library makes them."""
    time.sleep(max(0.0, start_at - time.time()))
    latencies, failures = [], []
    for i in range(count):
        start = time.perf_counter()
        try:
            if kind == "post":
                requests.post(url, json={"correlation_id": str(uuid.uuid4()), "queue_name": "text.reverse",
                                         "service_name": "fleet", "task_type": "start"}, timeout=10).raise_for_status()
            else:
                queue_name = requests.get(url + "reverse" + ("_sync", "_async")[i % 2], timeout=60).json()["queue_name"]
        except (requests.RequestException, ValueError, KeyError) as e:
            failures.append(describe(e))
        else:
            latencies.append(time.perf_counter() - start)
    return latencies, failures

def fleet(kind, url, processes, count):
    """Latency figures of `processes` processes at once, `count` requests each."""
    with multiprocessing.get_context("spawn").Pool(processes, initializer=signal.signal,
                                                   initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
        start_at = time.time() + 2.0  # every process is up before the first request
        results = pool.starmap(fleet_worker, [(kind, url, count, start_at)] * processes)
        wall = time.time() - start_at
    v = sorted(x for lat, _ in results for x in lat)
    failures = [f for _, fs in results for f in fs]
    return {"requests": len(v) + len(failures), "answered": len(v), "failed": len(failures),
            "failures": sorted(set(failures))[:5], "per_s": len(v) / wall,
            **{k: v[min(len(v) - 1, int(q * len(v)))] if v else None
               for k, q in (("p50_s", .5), ("p99_s", .99), ("p999_s", .999), ("max_s", 1.0))},
            "over_1_s": sum(x > 1.0 for x in v), "over_journal_timeout": sum(x > JOURNAL_TIMEOUT for x in v)}

def start_example(children, script, prefix, backlog=None):
    """examples/SCRIPT on a free port (its accept queue `backlog` long if given); its URL, its output drained."""
    code = "import sys; sys.path.insert(0, %r); import %s as s" % (EXAMPLES, script)
    code += "; s.JournalServer.request_queue_size = %d" % backlog if backlog else ""
    proc = children.spawn([sys.executable, "-c", code + "; sys.exit(s.main())", "--port", "0"]
                          + (["--quiet"] if script == "logger_service" else []), stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()
    if not first.startswith(prefix):
        raise RuntimeError("examples/%s.py did not start: %r" % (script, first))
    threading.Thread(target=proc.stdout.read, daemon=True).start()
    return first.split()[4].rstrip("/")

def logger_latency(args):
    """Faults: a healthy logger under a fleet's load."""
    out = {"processes": args.processes, "records_per_process": args.records, "journal_timeout_s": JOURNAL_TIMEOUT}
    with Children() as children, LoggerService() as in_tests:
        loggers = (("examples/logger_service.py as shipped (accept queue 128)",
                    start_example(children, "logger_service", "Logger service listening") + "/journal"),
                   ("kelvor_testing LoggerService (accept queue 128)", in_tests.url),
                   ("examples/logger_service.py, socketserver's default accept queue of 5",
                    start_example(children, "logger_service", "Logger service listening", 5) + "/journal"))
        out["loggers"] = [dict(fleet("post", url, args.processes, args.records), logger=name) for name, url in loggers]
    return out

@contextlib.contextmanager
def full_backlog():
    """A listener that never accepts, its accept queue full of idle connections: connecting stalls."""
    listener, idle = socket.socket(), []
    listener.bind((HOST, 0))
    listener.listen(0)
    try:
        while len(idle) < 64:
            idle.append(socket.socket())
            idle[-1].settimeout(0.5)
            try:
                idle[-1].connect(listener.getsockname())
            except socket.timeout:
                break
        yield "http://%s:%d/journal" % listener.getsockname()
    finally:
        for c in idle + [listener]:
            c.close()

HUNG = (("accepts, never answers", HungPeer, None), ("accept queue full", full_backlog, None))

def hung_logger(args):
    """Faults: what a journal record costs when the logger hangs, or is down."""
    record = {"correlation_id": str(uuid.uuid4()), "queue_name": "text.reverse", "service_name": "faults",
              "task_type": "start"}
    out = {"journal_timeout_s": JOURNAL_TIMEOUT, "records_per_call": 4, "cases": []}
    for name, logger, repeats in HUNG + (("closed port", lambda: contextlib.nullcontext(
            "http://%s:%d/journal" % (HOST, free_port())), max(args.repeats, 10)),):
        times, printed = [], set()
        with logger() as url:
            url = getattr(url, "url", url)
            for _ in range(repeats or args.repeats):
                captured, start = io.StringIO(), time.perf_counter()
                with contextlib.redirect_stdout(captured):
                    journal_post.call(url, record)
                times.append(time.perf_counter() - start)
                printed.add(captured.getvalue())
        out["cases"].append({"logger": name, "records": repeats or args.repeats, "median_s": statistics.median(times),
                             "min_s": min(times), "max_s": max(times), "printed": sorted(printed)})
    return out

def lookup_latency(args):
    """Faults: a workflow service under a fleet's lookups, and a hung one."""
    out = {"processes": args.processes, "lookups_per_process": args.lookups, "lookup_timeout_s": LOOKUP_TIMEOUT}
    with Children() as children:
        url = start_example(children, "workflow_service", "Workflow service listening") + "/"
        out["fleet"] = fleet("get", url, args.processes, args.lookups)
    out["hung"] = []
    for name, peer, _ in HUNG:
        with peer() as url:
            url = getattr(url, "url", url)
            start = time.perf_counter()
            try:
                route_lookup.call("reverse", url, "_sync")
                then = "answered"
            except requests.exceptions.RequestException as e:
                then = "%s.%s" % (type(e).__module__, type(e).__name__)
            out["hung"].append({"workflow_service": name, "seconds": time.perf_counter() - start, "then": then})
    return out

def heartbeat(args):
    """Faults: a service that outlasts the broker heartbeat. One request to a service sleeping past it, the
    server restarted whenever the constructor raises; the remedy beside it, each on a broker of its own."""
    queue, cases = "faults.slow", [dict(beat=args.short, watch=args.seconds, until_answered=False),
                                   dict(beat=args.long, watch=3 * args.service_seconds, until_answered=True)]
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        for c in cases:
            c["broker"] = stack.enter_context(private_broker(heartbeat=c["beat"]))
        children = stack.enter_context(Children())  # stopped before the brokers are
        for c in cases:
            c["servers"] = Supervised(children, c["broker"], queue, "sleep:%g" % args.service_seconds, scratch)
            c["servers"].restarting(1, c["watch"] + 5)
        for c in cases:
            wait_until(lambda: consumer_count(c["broker"], queue) >= 1, 30, "a consumer on " + queue)
            c.update(start=time.time(), replies=[])
            request(c["broker"], queue, b"slow")
        while any("lines" not in c for c in cases):
            time.sleep(0.5)
            for c in (c for c in cases if "lines" not in c):
                c["replies"] += replies(c["broker"], queue)
                c["watched"] = time.time() - c["start"]
                if c["watched"] >= c["watch"] or (c["until_answered"] and c["replies"]):
                    c["lines"] = [(t - c["start"], x) for t, x in c["servers"].lines() if c["start"] <= t]
    return {"service_seconds": args.service_seconds, "cases": [{
        "heartbeat_s": c["beat"], "watched_s": c["watched"], "until_answered": c["until_answered"],
        "service_runs_at_s": [round(t, 1) for t, x in c["lines"] if x.startswith("run")],
        "constructor_raised": sum(x.startswith("crash") for _t, x in c["lines"]),
        "raised": sorted({x[6:] for _t, x in c["lines"] if x.startswith("crash")}),
        "replies": len(c["replies"])} for c in cases]}

def idle_client(args):
    """Faults: a client left idle past the heartbeat. One RpcClient per idle time, made at once, then one call."""
    queue, idles, results = "faults.idle", [m * args.heartbeat for m in args.multiples], {}
    with tempfile.TemporaryDirectory(prefix="kelvor-faults-") as scratch, \
            private_broker(heartbeat=args.heartbeat) as broker, Children() as children:
        server = serving(children, broker, queue, scratch)

        def row(idle):
            c = client(broker)
            time.sleep(idle)
            results[idle] = Call(c, queue, b"after %g s" % idle).result(args.limit)
        threads = [threading.Thread(target=row, args=(idle,), daemon=True) for idle in idles]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(idles) + args.limit + 30)
        time.sleep(0.5)  # the server's lines for the last requests
        served, left = {x for _t, x in server.lines()}, broker.message_count(queue)
    return {"heartbeat_s": args.heartbeat, "limit_s": args.limit, "left_in_queue": left, "rows": [
        dict(results.get(i, {"outcome": "no outcome"}), idle_s=i, heartbeats=i / args.heartbeat,
             reached_server="run after %g s" % i in served) for i in idles]}

def serving(children, broker, queue, scratch):
    server = Supervised(children, broker, queue, "echo", scratch)
    server.once()
    wait_until(lambda: consumer_count(broker, queue) >= 1, 30, "a consumer on " + queue)
    return server

def broker_restart(args):
    """Faults: requests across a broker restart."""
    queue, out = "faults.restart", {"limit_s": args.limit}
    with tempfile.TemporaryDirectory(prefix="kelvor-faults-") as scratch, \
            private_broker() as broker, Children() as children:
        first, old = serving(children, broker, queue, scratch), client(broker)
        out["call_before"] = Call(old, queue, b"before").result(args.limit)
        broker.stop()
        wait_until(lambda: first.count("crash") or first.count("returned"), 30, "the server to end")
        out["server_when_stopped"] = first.lines()[-1][1].replace("crash", "raised")
        broker.start()
        out["queue_after_restart"] = "exists" if broker.message_count(queue) is not None else "does not exist"
        out["old_client_call"] = Call(old, queue, b"old").result(args.limit)
        early = Call(client(broker), queue, b"too early")
        out["early_call"] = early.result(args.limit)
        out["queue_after_early_call"] = "exists" if broker.message_count(queue) is not None else "does not exist"
        second = serving(children, broker, queue, scratch)
        out["call_after_server_back"] = Call(client(broker), queue, b"after").result(args.limit)
        time.sleep(2.0)
        out.update(early_call_later=early.result(0), early_request_reached_a_server=bool(second.count("run too early")))
    return out

def poison_run(broker, children, scratch, queue, poisons, seconds, how="restarting", service="raising"):
    """Two supervised servers; `poisons` poison requests, then a valid one; watched for `seconds`."""
    servers = Supervised(children, broker, queue, service, scratch)
    (servers.restarting if how == "restarting" else servers.as_processes)(2, seconds + 30)
    wait_until(lambda: consumer_count(broker, queue) >= 2, 30, "two consumers on " + queue)
    start, got, answered = time.time(), [], None
    for body in [b"poison %d" % k for k in range(poisons)] + [b"valid"]:
        request(broker, queue, body)
    while time.time() < start + seconds:
        got += replies(broker, queue)
        answered = answered or (time.time() - start if b"valid" in got else None)
        time.sleep(0.1)
    end = time.time()
    crashes = [t - start for t, x in servers.lines() if start <= t < end and x.startswith("crash")]
    servers.stop()
    broker.delete_queue(queue)
    return {"poisons": poisons, "seconds": seconds, "crashes_per_s": len(crashes) / (end - start),
            "last_crash_at_s": (crashes or [None])[-1], "valid_answered_after_s": answered,
            "replies": sorted(b.decode() for b in got)}

def poison(args):
    """Faults: a request whose service always raises, under supervised servers."""
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        broker = stack.enter_context(private_broker())
        children = stack.enter_context(Children())
        run = functools.partial(poison_run, broker, children, scratch)
        out = {"restart_runs": [dict(run("faults.poison-%d" % k, n, t, how), restarted=label) for k, (n, t, how, label)
                                in enumerate(((1, args.seconds, "restarting", "in-process at once"),
                                              (2, args.short, "restarting", "in-process at once"),
                                              (2, args.short, "processes", "as a new process at once "
                                               "(Restart=always, RestartSec=0)")))]}
        # Policies are set before the servers declare their queues, as an operator would.
        broker.ctl("set_policy", "--apply-to", "queues", "limit", r"^faults\.limit$", json.dumps({"delivery-limit": 2}))
        out["delivery_limit_policy"] = dict(run("faults.limit", 2, args.short), policy={"delivery-limit": 2})
        with broker.connection() as conn:
            conn.channel().queue_declare("faults.quorum", durable=True, arguments={"x-queue-type": "quorum"})
        server = Supervised(children, broker, "faults.quorum", "raising", scratch)
        server.once()
        wait_until(lambda: server.count("crash") or consumer_count(broker, "faults.quorum") >= 1, 30,
                   "the server on faults.quorum to serve or to fail")
        out["quorum_queue_declared_ahead"] = (server.lines()[-1][1].replace("crash", "raised")
                                              if server.count("crash") else "served it as it is")
        server.stop()
        with broker.connection() as conn:
            ch = conn.channel()
            ch.exchange_declare("faults.dead", "fanout")
            ch.queue_declare("faults.dead")
            ch.queue_bind("faults.dead", "faults.dead")
        policy = {"message-ttl": 3000, "dead-letter-exchange": "faults.dead"}
        broker.ctl("set_policy", "--apply-to", "queues", "ttl", r"^faults\.ttl$", json.dumps(policy))
        out["ttl_policy"] = dict(run("faults.ttl", 2, args.short), policy=policy, dead_lettered=sorted(
            b.decode() for _p, b in broker.get_messages("faults.dead")))
        out["catching_service"] = run("faults.catching", 2, 3, service="catching")
    return out

PARTS = {"logger-latency": logger_latency, "hung-logger": hung_logger, "lookup-latency": lookup_latency,
         "heartbeat": heartbeat, "idle-client": idle_client, "broker-restart": broker_restart, "poison": poison}

if __name__ == "__main__" and sys.argv[1:2] == ["_serve"]:
    # Stopped by the parent with SIGTERM; Ctrl-C is the parent's, which stops its children itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    p = argparse.ArgumentParser()
    for opt, kind in (("--port", int), ("--queue", str), ("--service", str), ("--until", float)):
        p.add_argument(opt, type=kind, default=0.0)
    p.add_argument("--again", action="store_true")
    sys.exit(serve(p.parse_args(sys.argv[2:])))
