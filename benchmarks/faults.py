"""Fault figures for the README's Reliability section: seven experiments, each
a part of the benchmark run (`bash benchmarks/run.sh --only poison`, ...), so
that what they measure is recorded in results.json and rendered into
RESULTS.md with the rest. Each function below returns that record.

For a look without a record, one experiment at a time, with an interpreter
that has kelvor_lib and kelvor_testing installed (the benchmarks' own after
`bash benchmarks/run.sh --quick` has made it):

    .venv/bench/bin/python benchmarks/faults.py logger-latency   # a healthy logger under a fleet's load
    .venv/bench/bin/python benchmarks/faults.py hung-logger      # one journal record when the logger hangs
    .venv/bench/bin/python benchmarks/faults.py lookup-latency   # a workflow service under a fleet's lookups, and hung
    .venv/bench/bin/python benchmarks/faults.py heartbeat        # a service that outlasts the broker heartbeat
    .venv/bench/bin/python benchmarks/faults.py idle-client      # a client left idle past the heartbeat
    .venv/bench/bin/python benchmarks/faults.py broker-restart   # requests sent across a broker restart
    .venv/bench/bin/python benchmarks/faults.py poison           # a request whose service always raises

Each starts what it needs (a private RabbitMQ, local HTTP services, serving
processes), all on 127.0.0.1, prints its section of the report and stops it
all again, Ctrl-C included. None takes more than about two minutes.
"""

import argparse
import contextlib
import ctypes
import io
import json
import logging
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

HERE = os.path.dirname(os.path.abspath(__file__))

HOST = "127.0.0.1"
LOGGER_EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "logger_service.py")
WORKFLOW_EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "workflow_service.py")


# --- shared pieces ---------------------------------------------------------------------


def private_broker(heartbeat=None):
    """A RabbitMQ node of our own, optionally with a server-side heartbeat."""
    return Broker(config={} if heartbeat is None else {"heartbeat": heartbeat})


def login(broker):
    return broker.username, broker.password, broker.host, broker.port


def declare(broker, queue, **arguments):
    with broker.connection() as conn:
        conn.channel().queue_declare(queue=queue, **arguments)


def request(broker, queue, body):
    """Publish a request the way a caller does, its replies going to a plain
    queue of ours (QUEUE.replies) that outlives any connection."""
    declare(broker, queue + ".replies")
    broker.publish(queue, body, pika.BasicProperties(reply_to=queue + ".replies",
                                                     correlation_id=body.decode("ascii")))


def replies(broker, queue):
    """Bodies of the replies to requests on `queue` since the last look."""
    return [body for _props, body in broker.get_messages(queue + ".replies")]


def _die_with_parent():
    # A child left behind by a killed run would go on serving or listening.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Children:
    """Subprocesses of this run: all stopped on the way out, whatever the way."""

    def __init__(self):
        self.procs = []
        self.lock = threading.Lock()
        self.closed = False

    def spawn(self, argv, **kwargs):
        with self.lock:
            if self.closed:  # a supervisor thread outliving the run
                raise ChildProcessError("the run is over")
            proc = subprocess.Popen(argv, preexec_fn=_die_with_parent, **kwargs)
            self.procs.append(proc)
            return proc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with self.lock:
            self.closed = True
            for proc in self.procs:
                if proc.poll() is None:
                    proc.terminate()
            for proc in self.procs:
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class Call:
    """client.call on a daemon thread, so that a call that may never return
    can be waited for with a bound. One left waiting ends when its broker stops."""

    def __init__(self, client, queue, body):
        self.outcome = None  # ("reply", body, seconds) or ("raised", exception, seconds)
        self.thread = threading.Thread(target=self._run, args=(client, queue, body), daemon=True)
        self.thread.start()

    def _run(self, client, queue, body):
        start = time.monotonic()
        try:
            self.outcome = ("reply", client.call(queue, body), time.monotonic() - start)
        except Exception as e:  # reported, not raised: the outcome is the figure
            self.outcome = ("raised", e, time.monotonic() - start)

    def wait(self, seconds):
        """(outcome, value, seconds); outcome "no reply" if the call is still waiting."""
        self.thread.join(seconds)
        return self.outcome or ("no reply", None, seconds)

    def result(self, seconds):
        """The record of the call's outcome: {"outcome", "seconds", "error"}."""
        outcome, value, elapsed = self.wait(seconds)
        return {"outcome": outcome, "seconds": elapsed, "error": describe(value) if outcome == "raised" else None}


def describe(exc):
    text = str(exc)
    return type(exc).__name__ + (": " + text if text else "")


# --- serving processes that a supervisor restarts --------------------------------------
#
# `faults.py _serve` is one serving process. With --again it is its own
# supervisor: whenever the RpcServer constructor ends it constructs it anew
# at once, until --until. Every line it prints starts with a wall-clock time so
# that the parent can put the lines of several processes on one timeline.


def make_service(kind):
    """echo; sleep:SECONDS (then echo); raising (raises on bodies that start
    with b"poison"); catching (answers those with an error reply instead)."""

    def note(what):
        print("%.3f %s" % (time.time(), what), flush=True)

    class Service:
        def call(self, body):
            note("run " + body.decode("ascii", "replace"))
            if kind.startswith("sleep:"):
                time.sleep(float(kind[len("sleep:"):]))
            elif body.startswith(b"poison") and kind == "raising":
                raise ValueError("cannot handle " + body.decode("ascii", "replace"))
            elif body.startswith(b"poison") and kind == "catching":
                return b"error: cannot handle " + body, "error"
            return body, "ok"

    return Service, note


def serve(args):
    service, note = make_service(args.service)
    while True:
        try:
            RpcServer("guest", "guest", HOST, args.port, args.queue, service, "faults", None)
            note("returned")
        except Exception as e:  # the supervisor's job: note it, start again
            note("crash " + describe(e))
        if not args.again or time.time() >= args.until:
            return 0


class Supervised:
    """Serving processes of one scenario, their output in one scratch file."""

    def __init__(self, children, broker, queue, service, scratch):
        self.children = children
        self.base = [sys.executable, "-u", os.path.abspath(__file__), "_serve", "--port", str(broker.port),
                     "--queue", queue, "--service", service]
        self.path = os.path.join(scratch, "%s-%s.log" % (queue, uuid.uuid4().hex[:6]))
        self.procs = []
        self.threads = []
        self.stopping = threading.Event()
        self.lock = threading.Lock()

    def _spawn(self, extra):
        with open(self.path, "ab") as out:
            proc = self.children.spawn(self.base + extra, stdout=out, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def once(self):
        """One serving process, not restarted."""
        return self._spawn([])

    def restarting(self, count, seconds):
        """`count` processes, each restarting its own server in a loop."""
        until = time.time() + seconds
        return [self._spawn(["--again", "--until", "%.3f" % until]) for _ in range(count)]

    def as_processes(self, count, seconds):
        """`count` supervisors, each starting a new serving process whenever
        the last one exits (systemd's Restart=always with RestartSec=0)."""
        until = time.monotonic() + seconds

        def supervise():
            while time.monotonic() < until:
                with self.lock:  # no new process once stop() has begun
                    if self.stopping.is_set():
                        return
                    try:
                        proc = self._spawn([])
                    except ChildProcessError:
                        return
                proc.wait()

        self.threads = [threading.Thread(target=supervise, daemon=True) for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def stop(self):
        with self.lock:
            self.stopping.set()
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for thread in self.threads:
            thread.join(30)
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def lines(self):
        """[(wall-clock time, text)] of everything the processes noted."""
        out = []
        with contextlib.suppress(FileNotFoundError), open(self.path, encoding="utf-8", errors="replace") as f:
            for line in f:
                stamp, _, text = line.rstrip("\n").partition(" ")
                with contextlib.suppress(ValueError):
                    out.append((float(stamp), text))
        return sorted(out)

    def count(self, prefix):
        return sum(1 for _t, text in self.lines() if text.startswith(prefix))


# --- 1. logger-latency -----------------------------------------------------------------


def timed_requests(count, start_at, request, errors):
    """One process of a fleet: waits for the common start, then makes
    `count` requests (request(i)); the latencies in seconds of those that
    succeeded, and what became of the others (a figure of its own, like the
    latencies)."""
    time.sleep(max(0.0, start_at - time.time()))
    latencies, failures = [], []
    for i in range(count):
        start = time.perf_counter()
        try:
            request(i)
        except errors as e:
            failures.append(describe(e))
        else:
            latencies.append(time.perf_counter() - start)
    return latencies, failures


def post_records(url, count, start_at):
    """One posting process of the fleet: `count` records."""
    def post(_i):
        record = {"correlation_id": str(uuid.uuid4()), "queue_name": "text.reverse",
                  "service_name": "fleet", "task_type": "start"}
        requests.post(url, json=record, timeout=10).raise_for_status()
    return timed_requests(count, start_at, post, requests.RequestException)


def percentile(sorted_values, q):
    """Nearest rank; None of nothing."""
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def fleet_latency(url, posters, records, worker=post_records):
    ctx = multiprocessing.get_context("spawn")
    # Ctrl-C is the parent's: it ends the pool, and the posters say nothing.
    with ctx.Pool(posters, initializer=signal.signal, initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
        start_at = time.time() + 2.0  # every poster is up before the first record
        started = time.monotonic()
        results = pool.starmap(worker, [(url, records, start_at)] * posters)
        wall = time.monotonic() - started - 2.0
    values = sorted(v for latencies, _ in results for v in latencies)
    return values, [f for _, failures in results for f in failures], wall


def start_example_logger(children, backlog=None):
    """examples/logger_service.py on a free port; with `backlog`, its server's
    accept queue (socketserver's request_queue_size; the example sets 128,
    socketserver's default is 5) made that long."""
    if backlog is None:
        argv = [sys.executable, LOGGER_EXAMPLE]
    else:
        argv = [sys.executable, "-c", "import sys; sys.path.insert(0, %r); import logger_service as s; "
                "s.JournalServer.request_queue_size = %d; sys.exit(s.main())"
                % (os.path.dirname(LOGGER_EXAMPLE), backlog)]
    proc = children.spawn(argv + ["--port", "0", "--quiet"], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline()  # "Logger service listening on http://127.0.0.1:PORT/ (...)"
    if not first.startswith("Logger service listening on "):
        raise RuntimeError("examples/logger_service.py did not start: %r" % first)
    return first.split()[4].rstrip("/") + "/journal"


def logger_latency(args):
    out = {"posters": args.posters, "records_per_poster": args.records, "journal_timeout_s": JOURNAL_TIMEOUT,
           "loggers": []}
    with Children() as children, LoggerService() as in_tests:
        loggers = (("examples/logger_service.py as shipped (accept queue 128)", start_example_logger(children)),
                   ("kelvor_testing LoggerService (accept queue 128)", in_tests.url),
                   ("examples/logger_service.py, socketserver's default accept queue of 5",
                    start_example_logger(children, 5)))
        for name, url in loggers:
            values, failures, wall = fleet_latency(url, args.posters, args.records)
            out["loggers"].append({
                "logger": name, "records": len(values) + len(failures), "delivered": len(values),
                "failed": len(failures), "failures": sorted(set(failures))[:5], "records_per_s": len(values) / wall,
                "p50_s": percentile(values, 0.50), "p99_s": percentile(values, 0.99),
                "p999_s": percentile(values, 0.999), "max_s": percentile(values, 1.0),
                "over_1_s": sum(1 for v in values if v > 1.0),
                "over_the_limit": sum(1 for v in values if v > JOURNAL_TIMEOUT)})
    return out


# --- 2. hung-logger --------------------------------------------------------------------


@contextlib.contextmanager
def never_answers():
    """Accepts every connection and never reads or writes a byte."""
    with HungPeer() as peer:
        yield peer.url


@contextlib.contextmanager
def full_backlog():
    """A listener that never accepts, its accept queue already full of idle
    connections: a new connection's SYN is dropped, so connecting stalls."""
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(0)
    address = listener.getsockname()
    idle = []
    try:
        for _ in range(64):
            conn = socket.socket()
            conn.settimeout(0.5)
            try:
                conn.connect(address)
            except socket.timeout:
                conn.close()
                break
            idle.append(conn)
        else:
            raise RuntimeError("the accept queue never filled up")
        yield "http://%s:%d/journal" % address
    finally:
        for conn in idle:
            conn.close()
        listener.close()


@contextlib.contextmanager
def closed_port():
    yield "http://%s:%d/journal" % (HOST, free_port())


def hung_logger(args):
    out = {"journal_timeout_s": JOURNAL_TIMEOUT, "records_per_call": 4, "cases": []}
    record = {"correlation_id": str(uuid.uuid4()), "queue_name": "text.reverse", "service_name": "faults",
              "task_type": "start"}
    cases = (("accepts, never answers", never_answers, args.repeats),
             ("accept queue full", full_backlog, args.repeats),
             ("closed port", closed_port, max(args.repeats, 10)))
    for name, logger, repeats in cases:
        times, printed = [], set()
        with logger() as url:
            for _ in range(repeats):
                captured = io.StringIO()
                start = time.perf_counter()
                with contextlib.redirect_stdout(captured):
                    journal_post.call(url, record)
                times.append(time.perf_counter() - start)
                printed.add(captured.getvalue())
        out["cases"].append({"logger": name, "records": repeats, "median_s": statistics.median(times),
                             "min_s": min(times), "max_s": max(times), "printed": sorted(printed)})
    return out


# --- 2b. lookup-latency ----------------------------------------------------------------


def look_up(url, count, start_at):
    """One looking-up process of the fleet: `count` lookups."""
    def get(i):
        # as route_lookup.call asks, with room to see how slow it gets
        requests.get(url + "reverse" + ("_sync", "_async")[i % 2], timeout=60).json()["queue_name"]
    return timed_requests(count, start_at, get, (requests.RequestException, ValueError, KeyError))


def lookup_latency(args):
    out = {"processes": args.processes, "lookups_per_process": args.lookups, "lookup_timeout_s": LOOKUP_TIMEOUT,
           "hung": []}
    with Children() as children:
        proc = children.spawn([sys.executable, WORKFLOW_EXAMPLE, "--port", "0"], stdout=subprocess.PIPE,
                              text=True)
        first = proc.stdout.readline()  # "Workflow service listening on http://127.0.0.1:PORT/queue/"
        if not first.startswith("Workflow service listening on "):
            raise RuntimeError("examples/workflow_service.py did not start: %r" % first)
        # its access log goes to stdout: drain it so the pipe never fills
        threading.Thread(target=proc.stdout.read, daemon=True).start()
        url = first.split()[4]
        values, failures, wall = fleet_latency(url, args.processes, args.lookups, worker=look_up)
        out["fleet"] = {"lookups": len(values) + len(failures), "answered": len(values), "failed": len(failures),
                        "failures": sorted(set(failures))[:5], "lookups_per_s": len(values) / wall,
                        "p50_s": percentile(values, 0.50), "p99_s": percentile(values, 0.99),
                        "p999_s": percentile(values, 0.999), "max_s": percentile(values, 1.0),
                        "over_1_s": sum(1 for v in values if v > 1.0)}
    for name, peer in (("accepts, never answers", never_answers), ("accept queue full", full_backlog)):
        with peer() as url:
            start = time.perf_counter()
            try:
                route_lookup.call("reverse", url, "_sync")
                outcome = "answered"
            except requests.exceptions.RequestException as exc:
                outcome = "%s.%s" % (type(exc).__module__, type(exc).__name__)
            out["hung"].append({"workflow_service": name, "seconds": time.perf_counter() - start, "then": outcome})
    return out


# --- 3. heartbeat ----------------------------------------------------------------------


def heartbeat(args):
    queue = "faults.slow"
    service = "sleep:%g" % args.service_seconds
    # The too-short heartbeat and the remedy run side by side, each on its own broker.
    cases = [dict(beat=args.short, watch=args.seconds, until_answered=False),
             dict(beat=args.long, watch=3 * args.service_seconds, until_answered=True)]
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        for case in cases:
            case["broker"] = stack.enter_context(private_broker(heartbeat=case["beat"]))
        children = stack.enter_context(Children())  # stopped before the brokers are
        for case in cases:
            broker = case["broker"]
            case["servers"] = Supervised(children, broker, queue, service, scratch)
            case["servers"].restarting(1, case["watch"] + 5)
        for case in cases:
            wait_until(lambda: consumer_count(case["broker"], queue) >= 1, 30, "a consumer on " + queue)
        for case in cases:
            case["start"] = time.time()
            case["replies"] = []
            request(case["broker"], queue, b"slow")
        pending = list(cases)
        while pending:
            time.sleep(0.5)
            for case in list(pending):
                case["replies"] += replies(case["broker"], queue)
                elapsed = time.time() - case["start"]
                if elapsed >= case["watch"] or (case["until_answered"] and case["replies"]):
                    case["watched"] = elapsed
                    case["lines"] = [(t - case["start"], text) for t, text in case["servers"].lines()
                                     if case["start"] <= t <= case["start"] + elapsed]
                    pending.remove(case)

    out = {"service_seconds": args.service_seconds, "cases": []}
    for case in cases:
        lines = case["lines"]
        crashes = [text[len("crash "):] for _t, text in lines if text.startswith("crash")]
        out["cases"].append({
            "heartbeat_s": case["beat"], "watched_s": case["watched"], "until_answered": case["until_answered"],
            "service_runs_at_s": [t for t, text in lines if text.startswith("run")],
            "constructor_raised": len(crashes), "raised": sorted(set(crashes)), "replies": len(case["replies"])})
    return out


# --- 4. idle-client -------------------------------------------------------------------


def idle_client(args):
    queue = "faults.idle"
    idles = [m * args.heartbeat for m in args.multiples]
    with tempfile.TemporaryDirectory(prefix="kelvor-faults-") as scratch, \
            private_broker(heartbeat=args.heartbeat) as broker, Children() as children:
        server = Supervised(children, broker, queue, "echo", scratch)
        server.once()
        wait_until(lambda: consumer_count(broker, queue) >= 1, 30, "a consumer on " + queue)
        results = {}

        def row(idle):
            client = RpcClient(*login(broker), "faults", None)
            time.sleep(idle)
            results[idle] = Call(client, queue, b"after %g s" % idle).result(args.limit)

        threads = [threading.Thread(target=row, args=(idle,), daemon=True) for idle in idles]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(max(idles) + args.limit + 30)
        time.sleep(0.5)  # the server's lines for the last requests
        served = {text for _t, text in server.lines()}
        left = broker.message_count(queue)
    rows = []
    for idle in idles:
        no_outcome = {"outcome": "no outcome", "seconds": None, "error": None}
        rows.append(dict(results.get(idle, no_outcome), idle_s=idle, heartbeats=idle / args.heartbeat,
                         reached_server="run after %g s" % idle in served))
    return {"heartbeat_s": args.heartbeat, "limit_s": args.limit, "rows": rows, "left_in_queue": left}


# --- 5. broker-restart -----------------------------------------------------------------


def broker_restart(args):
    queue = "faults.restart"
    out = {"limit_s": args.limit}
    with tempfile.TemporaryDirectory(prefix="kelvor-faults-") as scratch, \
            private_broker() as broker, Children() as children:

        def serving():
            server = Supervised(children, broker, queue, "echo", scratch)
            server.once()
            wait_until(lambda: consumer_count(broker, queue) >= 1, 30, "a consumer on " + queue)
            return server

        def queue_state():
            return "exists" if broker.message_count(queue) is not None else "does not exist"

        first = serving()
        client = RpcClient(*login(broker), "faults", None)
        out["call_before"] = Call(client, queue, b"before").result(args.limit)

        broker.stop()
        wait_until(lambda: first.count("crash") or first.count("returned"), 30, "the server to end")
        out["server_when_stopped"] = first.lines()[-1][1].replace("crash", "raised")
        broker.start()
        out["queue_after_restart"] = queue_state()
        out["old_client_call"] = Call(client, queue, b"old").result(args.limit)
        early = Call(RpcClient(*login(broker), "faults", None), queue, b"too early")
        out["early_call"] = early.result(args.limit)
        out["queue_after_early_call"] = queue_state()

        second = serving()
        late = Call(RpcClient(*login(broker), "faults", None), queue, b"after")
        out["call_after_server_back"] = late.result(args.limit)
        time.sleep(2.0)
        out["early_call_later"] = early.result(0)
        out["early_request_reached_a_server"] = bool(second.count("run too early"))
    return out


# --- 6. poison -------------------------------------------------------------------------


def poison_run(broker, children, scratch, queue, poisons, seconds, how="restarting", service="raising"):
    """Two supervised servers on `queue`; `poisons` poison requests, then a
    valid one; watched for `seconds`."""
    servers = Supervised(children, broker, queue, service, scratch)
    if how == "restarting":
        servers.restarting(2, seconds + 30)
    else:
        servers.as_processes(2, seconds + 30)
    wait_until(lambda: consumer_count(broker, queue) >= 2, 30, "two consumers on " + queue)
    start = time.time()
    for k in range(poisons):
        request(broker, queue, b"poison %d" % k)
    request(broker, queue, b"valid")
    run = argparse.Namespace(answered=None, replies=[])
    while True:
        run.replies += replies(broker, queue)
        now = time.time()
        if run.answered is None and b"valid" in run.replies:
            run.answered = now - start
        if now >= start + seconds:
            break
        time.sleep(0.1)
    crashes = [t - start for t, text in servers.lines() if start <= t < now and text.startswith("crash")]
    servers.stop()
    broker.delete_queue(queue)
    run.rate = len(crashes) / (now - start)
    run.last_crash = crashes[-1] if crashes else None
    return run


def poison(args):
    out = {"restart_runs": []}
    with contextlib.ExitStack() as stack:
        scratch = stack.enter_context(tempfile.TemporaryDirectory(prefix="kelvor-faults-"))
        broker = stack.enter_context(private_broker())
        children = stack.enter_context(Children())
        for k, (poisons, seconds, how, label) in enumerate((
                (1, args.seconds, "restarting", "each restarting its RpcServer in-process at once"),
                (2, args.short, "restarting", "each restarting its RpcServer in-process at once"),
                (2, args.short, "processes", "each restarted as a new process at once (Restart=always, "
                                             "RestartSec=0)"))):
            run = poison_run(broker, children, scratch, "faults.poison-%d" % k, poisons, seconds, how)
            out["restart_runs"].append({"poisons": poisons, "restarted": label, "seconds": seconds,
                                        "crashes_per_s": run.rate, "valid_answered_after_s": run.answered})

        # Policies are set before the servers declare their queues, as an
        # operator would set them ahead of time.
        broker.ctl("set_policy", "--apply-to", "queues", "limit", r"^faults\.limit$",
                    json.dumps({"delivery-limit": 2}))
        run = poison_run(broker, children, scratch, "faults.limit", 2, args.short)
        out["delivery_limit_policy"] = {"delivery_limit": 2, "poisons": 2, "seconds": args.short,
                                        "crashes_per_s": run.rate, "valid_answered_after_s": run.answered}

        declare(broker, "faults.quorum", durable=True, arguments={"x-queue-type": "quorum"})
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
        ttl = 3000
        broker.ctl("set_policy", "--apply-to", "queues", "ttl", r"^faults\.ttl$",
                    json.dumps({"message-ttl": ttl, "dead-letter-exchange": "faults.dead"}))
        run = poison_run(broker, children, scratch, "faults.ttl", 2, args.short)
        dead = sorted(body.decode() for _props, body in broker.get_messages("faults.dead"))
        out["ttl_policy"] = {"message_ttl_s": ttl / 1000.0, "poisons": 2, "seconds": args.short,
                             "last_crash_at_s": run.last_crash, "dead_lettered": dead,
                             "valid_answered_after_s": run.answered}

        run = poison_run(broker, children, scratch, "faults.catching", 2, 3, service="catching")
        out["catching_service"] = {"poisons": 2, "seconds": 3, "crashes_per_s": run.rate,
                                   "replies": sorted(body.decode() for body in run.replies)}
    return out


# --- sizes and command line ----------------------------------------------------------

# Each experiment's parameters: full size (the benchmark run's, and the
# command line's defaults) and smoke size (`run.sh --quick`).
SIZES = {
    "full": {"logger-latency": dict(posters=16, records=500), "hung-logger": dict(repeats=3),
             "lookup-latency": dict(processes=16, lookups=500),
             "heartbeat": dict(short=4, long=30, service_seconds=16.0, seconds=90.0),
             "idle-client": dict(heartbeat=2, multiples=[1, 2, 2.5, 2.75, 3, 5], limit=10.0),
             "broker-restart": dict(limit=10.0), "poison": dict(seconds=30.0, short=10.0)},
    "quick": {"logger-latency": dict(posters=4, records=50), "hung-logger": dict(repeats=1),
              "lookup-latency": dict(processes=4, lookups=50),
              "heartbeat": dict(short=2, long=20, service_seconds=8.0, seconds=15.0),
              "idle-client": dict(heartbeat=1, multiples=[1, 5], limit=4.0),
              "broker-restart": dict(limit=3.0), "poison": dict(seconds=3.0, short=2.0)},
}
EXPERIMENTS = {"logger-latency": logger_latency, "hung-logger": hung_logger, "lookup-latency": lookup_latency,
               "heartbeat": heartbeat,
               "idle-client": idle_client, "broker-restart": broker_restart, "poison": poison}


def quiet():
    """pika logs every lost connection; here losing them is the point."""
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    logging.getLogger("pika").setLevel(logging.CRITICAL)


def measure(name, size):
    """One experiment at a size from SIZES: its record."""
    quiet()
    return EXPERIMENTS[name](argparse.Namespace(**SIZES[size][name]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True, metavar="{%s}" % ",".join(EXPERIMENTS))
    helps = {"logger-latency": "latency of a healthy logger under a fleet's load",
             "hung-logger": "cost per journal record of a hung or absent logger",
             "lookup-latency": "a healthy workflow service under a fleet's lookups, and a hung one",
             "heartbeat": "a service that outlasts the broker heartbeat, supervised",
             "idle-client": "a call from a client left idle past the heartbeat",
             "broker-restart": "requests sent across a broker restart",
             "poison": "a request whose service always raises, supervised servers"}
    for name, defaults in SIZES["full"].items():
        p = commands.add_parser(name, help=helps[name])
        for option, default in defaults.items():
            kind = float if isinstance(default, list) else type(default)
            p.add_argument("--" + option.replace("_", "-"), type=kind, default=default,
                           nargs="+" if isinstance(default, list) else None,
                           help="default %s" % (" ".join(map(str, default)) if isinstance(default, list) else default))
        p.set_defaults(run=EXPERIMENTS[name])

    p = commands.add_parser("_serve")  # a serving process of heartbeat and poison
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--queue", required=True)
    p.add_argument("--service", required=True)
    p.add_argument("--again", action="store_true")
    p.add_argument("--until", type=float, default=0.0)
    p.set_defaults(run=serve)

    args = parser.parse_args(argv)
    quiet()
    if args.command == "_serve":
        # Stopped by the parent with SIGTERM, which ends it on the spot.
        # Ctrl-C reaches the whole process group, and the parent stops its
        # children itself. A serving process that took the interrupt would
        # end in a traceback instead: KeyboardInterrupt is not an Exception
        # to the restart loop, and one that lands while the library closes a
        # failed server's connection leaves the constructor as that
        # interrupt, with the service's error as its __context__.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        return serve(args)
    # SIGTERM unwinds like Ctrl-C, so brokers and children are stopped.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        record = args.run(args)
    except KeyboardInterrupt:
        return 130
    import report

    print(report.render_part({"experiments": {args.command: record}}, args.command))
    return 0


if __name__ == "__main__":
    sys.exit(main())
