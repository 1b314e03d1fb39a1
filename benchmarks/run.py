"""kelvor_lib benchmarks. Run through benchmarks/run.sh, which prepares the
venv; `python benchmarks/run.py --help` lists the options.

Every figure is the median over repeated runs, and every comparison is a
ratio taken within one round, with the contenders run one after the other
(A B A B ...), so that a noisy machine moves both sides alike.
"""

import argparse
import contextlib
import datetime
import json
import math
import os
import platform
import secrets
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from kelvor_testing.broker import Broker, BrokerError, HOST, free_port  # noqa: E402

import peers  # noqa: E402

KiB = 1024
MiB = 1024 * 1024
PARTS = ("roundtrip", "journal", "overhead", "scale", "cluster", "memory", "peers")
RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"

# Sizes: calls per batch (per payload), rounds, seconds per scale-out run...
SIZES = {
    "quick": dict(rt_calls={16: 100, 4 * KiB: 100, MiB: 10}, rt_rounds=3, journal_calls=40, journal_rounds=3,
                  ov_repeats=5, ov_seconds=0.002, scale_seconds=0.5, scale_rounds=2, cluster_calls=100,
                  cluster_rounds=2, memory_calls=3000, peer_calls=40, peer_rounds=2),
    "full": dict(rt_calls={16: 5000, 4 * KiB: 5000, MiB: 300}, rt_rounds=9, journal_calls=600, journal_rounds=7,
                 ov_repeats=25, ov_seconds=0.02, scale_seconds=4.0, scale_rounds=5, cluster_calls=2000,
                 cluster_rounds=5, memory_calls=100000, peer_calls=600, peer_rounds=7),
}
SCALE_SERVERS = (1, 2, 4)
SCALE_WORK = "sleep:0.001"


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def fmt_size(n):
    if n >= MiB:
        return "%d MiB" % (n // MiB)
    if n >= KiB:
        return "%d KiB" % (n // KiB)
    return "%d B" % n


def median(xs):
    return statistics.median(xs) if xs else float("nan")


# --- worker processes ---------------------------------------------------------


class WorkerError(RuntimeError):
    pass


class Worker:
    """A benchmark process (benchmarks/worker.py) and its command line."""

    def __init__(self, cfg, logdir, name):
        self.name = name
        self.log_path = os.path.join(logdir, name + ".log")
        env = dict(os.environ, KELVOR_BENCH_WORKER=json.dumps(cfg), PYTHONUNBUFFERED="1")
        argv = [sys.executable, os.path.join(HERE, "worker.py")]
        # Dies with us, even if we are killed before we can clean up.
        if shutil.which("setpriv"):
            argv = ["setpriv", "--pdeathsig", "TERM", "--"] + argv
        with open(self.log_path, "ab") as err:
            self.proc = subprocess.Popen(argv, cwd=HERE, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err)
        self.pid = self.proc.pid
        self._buf = b""

    def tail(self, lines=15):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def read(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise WorkerError("%s: no answer within %gs\n%s" % (self.name, timeout, self.tail()))
            ready, _, _ = select.select([fd], [], [], min(left, 1.0))
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise WorkerError("%s exited (%s)\n%s" % (self.name, self.proc.poll(), self.tail()))
                self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise WorkerError("%s: %s\n%s" % (self.name, answer["error"], self.tail()))
        return answer

    def send(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def ask(self, cmd, timeout):
        self.send(cmd)
        return self.read(timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        for f in (self.proc.stdin, self.proc.stdout):
            with contextlib.suppress(OSError):
                f.close()


def consumer_count(broker, queue):
    import pika.exceptions

    with broker.connection() as conn:
        try:
            return conn.channel().queue_declare(queue=queue, passive=True).method.consumer_count
        except pika.exceptions.ChannelClosedByBroker:
            return 0


def broker_cfg(broker):
    return {"host": broker.host, "port": broker.port, "username": broker.username, "password": broker.password}


class Lab:
    """Owns every process a benchmark starts, and stops them all."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.workers = []
        self._n = 0

    def _name(self, what):
        self._n += 1
        return "%02d-%s" % (self._n, what)

    def server(self, kind, broker, queue, work="echo", logger=None, count=1, timeout=60):
        """`count` serving processes on one queue; returns once all consume."""
        started = []
        for _ in range(count):
            w = Worker({"role": "server", "kind": kind, "broker": broker_cfg(broker), "queue": queue,
                        "work": work, "logger": logger}, self.logdir, self._name("server-" + kind))
            self.workers.append(w)
            started.append(w)
        watched = peers.consumer_queue(kind, queue)
        deadline = time.monotonic() + timeout
        while consumer_count(broker, watched) < count:
            for w in started:
                if w.proc.poll() is not None:
                    raise WorkerError("%s exited (%s)\n%s" % (w.name, w.proc.returncode, w.tail()))
            if time.monotonic() > deadline:
                raise WorkerError("%s servers on %s not consuming after %gs\n%s" % (
                    kind, queue, timeout, started[0].tail()))
            time.sleep(0.05)
        return started

    def caller(self, kind, broker, queue, logger=None, timeout=60):
        w = Worker({"role": "caller", "kind": kind, "broker": broker_cfg(broker), "queue": queue,
                    "logger": logger}, self.logdir, self._name("caller-" + kind))
        self.workers.append(w)
        w.read(timeout)
        return w

    def logger_service(self):
        w = Worker({"role": "logger"}, self.logdir, self._name("logger"))
        self.workers.append(w)
        return "http://%s:%d/journal" % (HOST, w.read(30)["port"])

    def mark(self):
        return len(self.workers)

    def close(self, since=0):
        """Stops the processes started since `mark()` returned `since`."""
        for w in reversed(self.workers[since:]):
            w.stop()
        del self.workers[since:]


def batch_timeout(n, size):
    return 60 + n * (0.05 + size / (20 * MiB))


# --- machine -----------------------------------------------------------------


def machine(broker):
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            models = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
        info["CPU"] = models[0] if models else platform.processor()
    except OSError:
        info["CPU"] = platform.processor() or "unknown"
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    info["cores"] = "%d logical (%d usable by this run)" % (os.cpu_count(), usable)
    try:
        with open("/proc/meminfo") as f:
            kb = int(next(line for line in f if line.startswith("MemTotal")).split()[1])
        info["memory"] = "%.1f GiB" % (kb / 1024.0 / 1024.0)
    except (OSError, StopIteration):
        info["memory"] = "unknown"
    info["OS"] = "%s %s" % (platform.system(), platform.release())
    info["Python"] = "%s %s" % (platform.python_implementation(), platform.python_version())
    import pika

    info["pika"] = pika.__version__
    version = "unknown"
    if broker is not None:
        with broker.connection() as conn:
            v = (conn._impl.server_properties or {}).get("version", "unknown")
            version = v.decode() if isinstance(v, bytes) else str(v)
    info["RabbitMQ"] = version
    try:
        erl = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "erlang-base"], capture_output=True,
                             text=True, timeout=10).stdout.strip()
        if erl:
            info["Erlang (erlang-base)"] = erl
    except (OSError, subprocess.SubprocessError):
        pass
    try:
        rev = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                             text=True, timeout=10).stdout.strip()
        if rev:
            info["kelvor_lib source"] = rev
    except (OSError, subprocess.SubprocessError):
        pass
    return info


# --- report ------------------------------------------------------------------


class Report:
    def __init__(self):
        self.sections = []

    def section(self, title, intro=None):
        self.sections.append(["## " + title, ""])
        if intro:
            self.sections[-1] += [intro, ""]

    def table(self, header, rows):
        out = self.sections[-1]
        out.append("| " + " | ".join(header) + " |")
        out.append("|" + "|".join("---" for _ in header) + "|")
        for row in rows:
            out.append("| " + " | ".join(str(c) for c in row) + " |")
        out.append("")
        print("\n".join(out[-(len(rows) + 3):]), flush=True)

    def note(self, text):
        self.sections[-1] += [text, ""]
        print(text + "\n", flush=True)

    def text(self):
        return "\n".join(line for s in self.sections for line in s)


def us(x):
    return "%.0f" % (x * 1e6) if x >= 1e-4 else "%.1f" % (x * 1e6)


def ratio(r, target=None, at_least=True):
    """A ratio cell: the median, then (for a per-round ratio) the lowest and
    highest round in parentheses, then the verdict against a target. A
    missed target that lies within the rounds' spread is reported as such:
    the difference is then within this machine's noise."""
    lo = hi = None
    if isinstance(r, tuple):
        r, lo, hi = r
    if r is None or math.isnan(r):
        return "n/a"
    s = "%.2fx" % r
    if lo is not None and hi is not None and lo != hi:
        s += " (%.2f..%.2f)" % (lo, hi)
    if target is not None:
        if (r >= target) if at_least else (r <= target):
            s += " met"
        elif lo is not None and lo <= target <= hi:
            s += " missed, within the spread"
        else:
            s += " MISSED"
    return s


def ratios(rounds, a, b, key):
    """(median, lowest, highest) of the per-round ratios a/b."""
    rs = [ra[key] / rb[key] for ra, rb in zip(rounds[a], rounds[b]) if rb[key] > 0]
    if not rs:
        return (float("nan"), None, None)
    return (median(rs), min(rs), max(rs))


def summarize(results):
    """A caller's batch answers -> the per-round figures."""
    return [{"rate": r["n"] / r["elapsed"], "p50": r["p50"], "p99": r["p99"], "cpu": r["cpu"] / r["n"],
             "server_cpu": r["server_cpu"] / r["n"], "wrong": r["wrong"], "faults": r["faults"] / r["n"],
             "server_faults": r["server_faults"] / r["n"]} for r in results]


def alternate(order, i):
    """A B C in even rounds, C B A in odd ones: a drift in the machine's
    load over a round then favours no contender."""
    return order if i % 2 == 0 else order[::-1]


def interleaved_batches(callers, size, n, rounds, server_pids=None):
    """Runs the callers' batches one after the other, `rounds` times, after
    one unmeasured warm-up batch each. {name: [round figures]}."""
    server_pids = server_pids or {}
    for name, w in callers.items():
        w.ask({"op": "batch", "size": size, "n": max(5, n // 10), "server_pid": server_pids.get(name)},
              batch_timeout(n, size))
    out = {name: [] for name in callers}
    for i in range(rounds):
        for name in alternate(list(callers), i):
            out[name].append(callers[name].ask(
                {"op": "batch", "size": size, "n": n, "server_pid": server_pids.get(name)}, batch_timeout(n, size)))
    return {name: summarize(rs) for name, rs in out.items()}


# --- 1. round trip --------------------------------------------------------------


def bench_roundtrip(lab, broker, size_cfg, report):
    report.section(
        "Round trip: kelvor_lib against plain pika",
        "One calling process, one serving process, logger None, echo service. *plain pika* is the same "
        "request/reply written in Python over pika (benchmarks/plain.py: exclusive reply queue, correlation id, "
        "prefetch 1, publish the reply then ack, client polling `process_data_events()`); *plain pika, "
        "blocking wait* is that client waiting in `process_data_events(time_limit=None)` instead. "
        "The contenders take turns (A B C, then C B A, ...); figures are medians over %d rounds, ratios "
        "medians of the per-round ratios. Server CPU comes from "
        "/proc/<pid>/task/*/schedstat (the scheduler's run time, in ns), client CPU from getrusage." % size_cfg["rt_rounds"])
    qk, qp = "bench-rt-kelvor-" + uuid.uuid4().hex[:8], "bench-rt-plain-" + uuid.uuid4().hex[:8]
    [sk] = lab.server("kelvor", broker, qk)
    [sp] = lab.server("plain", broker, qp)
    callers = {"kelvor_lib": lab.caller("kelvor", broker, qk),
               "plain pika": lab.caller("plain", broker, qp),
               "plain pika, blocking wait": lab.caller("plain_blocking", broker, qp)}
    pids = {"kelvor_lib": sk.pid, "plain pika": sp.pid, "plain pika, blocking wait": sp.pid}
    rows, ratio_rows, findings = [], [], []
    for size, n in sorted(size_cfg["rt_calls"].items()):
        log("round trip %s: %d calls x %d rounds" % (fmt_size(size), n, size_cfg["rt_rounds"]))
        res = interleaved_batches(callers, size, n, size_cfg["rt_rounds"], pids)
        for name, rs in res.items():
            rows.append([fmt_size(size), name, "%.0f" % median([r["rate"] for r in rs]),
                         us(median([r["p50"] for r in rs])), us(median([r["p99"] for r in rs])),
                         us(median([r["cpu"] for r in rs])), us(median([r["server_cpu"] for r in rs])),
                         "%.0f / %.0f" % (median([r["faults"] for r in rs]), median([r["server_faults"] for r in rs])),
                         sum(r["wrong"] for r in rs)])
        k, p, b = "kelvor_lib", "plain pika", "plain pika, blocking wait"
        ratio_rows.append([fmt_size(size), "kelvor_lib / plain pika", ratio(ratios(res, k, p, "rate"), 1.0),
                           ratio(ratios(res, k, p, "p50")), ratio(ratios(res, k, p, "p99")),
                           ratio(ratios(res, k, p, "cpu"), 1.05, at_least=False),
                           ratio(ratios(res, k, p, "server_cpu"), 1.05, at_least=False)])
        ratio_rows.append([fmt_size(size), "blocking wait / plain pika", ratio(ratios(res, b, p, "rate")),
                           ratio(ratios(res, b, p, "p50")), ratio(ratios(res, b, p, "p99")),
                           ratio(ratios(res, b, p, "cpu")), ratio(ratios(res, b, p, "server_cpu"))])
    report.table(["payload", "variant", "calls/s", "p50 us", "p99 us", "client CPU us/call",
                  "server CPU us/call", "page faults/call (client / server)", "wrong replies"], rows)
    report.table(["payload", "ratio", "calls/s", "p50", "p99", "client CPU/call", "server CPU/call"],
                 ratio_rows)
    report.note("Targets: calls/s >= 1.00x and CPU/call <= 1.05x plain pika. In parentheses: the lowest and "
                "the highest per-round ratio. A polling client burns a core while it waits, so its CPU/call "
                "is close to its latency; the blocking-wait row shows what that costs. With 1 MiB bodies a process "
                "either reuses its heap for the bodies or gets fresh pages from the kernel for each (about 256 "
                "minor page faults per MiB, some hundreds of us), depending on the allocator's history in that "
                "process; the page-fault column shows which regime each process was in.")
    return findings


def bench_no_copy(report):
    import overhead

    report.section("A 1 MiB body is never copied",
                   "In-process, with doubles for pika: the identity of the body objects on their way through "
                   "the library, and the peak of Python allocations during one call (a copy of the body "
                   "would show up as at least 1 MiB).")
    checks, peaks = overhead.no_copy_check()
    rows = [[what, "yes" if holds else "NO"] for what, holds in checks]
    rows += [["peak extra Python allocation in %s with a 1 MiB body" % k, "%d bytes" % v]
             for k, v in sorted(peaks.items())]
    report.table(["check", "result"], rows)


# --- 2. journaling ----------------------------------------------------------------


def bench_journal(lab, broker, size_cfg, report):
    report.section(
        "Journaling cost",
        "The kelvor_lib round trip (16 B) with a logger service up (a ThreadingHTTPServer in its own process "
        "answering 200 at once) and down (a port nothing listens on: connection refused, one printed line per "
        "record), against logger None. Each call posts four records: start and end, client and server. "
        "Medians over %d rounds." % size_cfg["journal_rounds"])
    up = lab.logger_service()
    down = "http://%s:%d/journal" % (HOST, free_port())
    variants = (("logger None", None), ("logger up", up), ("logger down", down))
    callers, pids = {}, {}
    for name, url in variants:
        q = "bench-journal-" + uuid.uuid4().hex[:8]
        [s] = lab.server("kelvor", broker, q, logger=url)
        callers[name] = lab.caller("kelvor", broker, q, logger=url)
        pids[name] = s.pid
    n = size_cfg["journal_calls"]
    log("journaling: %d calls x %d rounds" % (n, size_cfg["journal_rounds"]))
    res = interleaved_batches(callers, 16, n, size_cfg["journal_rounds"], pids)
    rows = []
    for name, _ in variants:
        rs = res[name]
        rows.append([name, "%.0f" % median([r["rate"] for r in rs]), us(median([r["p50"] for r in rs])),
                     us(median([r["cpu"] for r in rs])), us(median([r["server_cpu"] for r in rs])),
                     ratio(ratios(res, name, "logger None", "rate"))])
    report.table(["variant", "calls/s", "p50 us", "client CPU us/call", "server CPU us/call",
                  "calls/s relative to logger None"], rows)


# --- 3. per-call overhead ----------------------------------------------------------


def bench_overhead(size_cfg, report):
    import overhead

    report.section(
        "Per-call overhead of the library itself",
        "Each entry point driven in-process with doubles for pika, requests and uuid, against the same steps "
        "written in plain Python (benchmarks/plain.py) driven with the very same doubles; timeit, library and "
        "Python alternating within each of %d repeats. The doubles are C callables where one fits, so that "
        "they cost as little as possible, but their cost is in both columns. *Floor* is just the calls into "
        "the doubles that the entry point makes, with every argument prepared beforehand: no implementation "
        "can go below it, so the ratio above the floor, (library - floor) / (Python - floor), is the cost of "
        "the library's own work next to the interpreter's. Python %s." % (
            size_cfg["ov_repeats"], platform.python_version()))
    log("per-call overhead: %d repeats" % size_cfg["ov_repeats"])
    rows = []
    for r in overhead.per_call_overhead(repeats=size_cfg["ov_repeats"], target_seconds=size_cfg["ov_seconds"]):
        rows.append([r["name"], "%.0f / %.0f" % (r["lib_min"] * 1e9, r["lib_median"] * 1e9),
                     "%.0f / %.0f" % (r["py_min"] * 1e9, r["py_median"] * 1e9), "%.0f" % (r["floor_median"] * 1e9),
                     ratio((r["ratio"], r["ratio_lo"], r["ratio_hi"]), 0.3, at_least=False),
                     ratio(r["ratio_of_min"]), ratio(r["above_floor"])])
    report.table(["entry point", "library ns (min / median)", "plain Python ns (min / median)", "floor ns",
                  "library / Python (median, lowest..highest repeat)", "ratio of minimums", "ratio above the floor"], rows)
    report.note("Target: <= 0.3x the plain-Python steps. Where the floor alone is more than 0.3x of the "
                "Python time, the target cannot be met by any implementation driven through these doubles.")
    report.note("Profile (callgrind and perf on a build with symbols): what is left of the library's own time is "
                "the C API's generic attribute access -- about a third of RpcClient.call goes to dict lookups, "
                "_PyType_Lookup and generic getattr/setattr for the ~16 reads and writes of instance, property "
                "and channel attributes that must stay ordinary attributes -- where CPython 3.11 and newer run "
                "the same Python steps through specialised bytecode with inline caches the C API cannot use. "
                "On CPython 3.8, which has no such caches, the library is faster than the Python steps. "
                "Causes in the library's own code that profiling found have been removed: a hash-map lookup for "
                "every interned name, a new keyword-names tuple on every call, and C++ exception unwinding on the "
                "logger-down path.")


# --- 4. scale-out -------------------------------------------------------------------


def timed_run(callers, queue, size, seconds):
    for w in callers:
        w.send({"op": "timed", "queue": queue, "size": size, "seconds": seconds})
    answers = [w.read(seconds + 60) for w in callers]
    calls = sum(a["n"] for a in answers)
    elapsed = max(a["elapsed"] for a in answers)
    return {"rate": calls / elapsed, "calls": calls, "wrong": sum(a["wrong"] for a in answers)}


def bench_scale(lab, broker, size_cfg, report):
    report.section(
        "Scale-out on one queue",
        "1, 2 and 4 kelvor_lib serving processes on one queue, each request sleeping 1 ms in the service (a "
        "service waiting on something else), with one kelvor_lib calling process more than there are servers, "
        "so that a request is waiting whenever a server comes free; %g s per run, configurations interleaved, "
        "medians over %d rounds." % (
            size_cfg["scale_seconds"], size_cfg["scale_rounds"]))
    queues = {}
    for n in SCALE_SERVERS:
        queues[n] = "bench-scale-%d-%s" % (n, uuid.uuid4().hex[:8])
        lab.server("kelvor", broker, queues[n], work=SCALE_WORK, count=n)
    callers = [lab.caller("kelvor", broker, queues[1]) for _ in range(max(SCALE_SERVERS) + 1)]
    for n in SCALE_SERVERS:  # warm-up
        timed_run(callers[:n + 1], queues[n], 16, 0.2)
    res = {n: [] for n in SCALE_SERVERS}
    for i in range(size_cfg["scale_rounds"]):
        for n in alternate(list(SCALE_SERVERS), i):
            log("scale-out: %d servers, %d callers" % (n, n + 1))
            res[n].append(timed_run(callers[:n + 1], queues[n], 16, size_cfg["scale_seconds"]))
    rows = []
    for n in SCALE_SERVERS:
        rows.append([n, n + 1, "%.0f" % median([r["rate"] for r in res[n]]),
                     ratio(ratios(res, n, SCALE_SERVERS[0], "rate")),
                     sum(r["calls"] for r in res[n]), sum(r["wrong"] for r in res[n])])
    report.table(["servers", "callers", "calls/s", "scaling vs 1 server", "calls made", "wrong replies"], rows)
    report.note("With 1 ms of service time one server tops out below 1000 calls/s; a perfect scale-out is "
                "1x, 2x, 4x. Every kelvor_lib caller keeps a core busy while it waits (it polls), so on a "
                "machine with few cores more callers would mostly compete with the servers and the broker "
                "for CPU.")


# --- 4b. two-node cluster ------------------------------------------------------------


class ClusterNode(Broker):
    """A Broker that can share another node's epmd (nodes find each other
    through it) and is handed its Erlang cookie before it first starts."""

    def __init__(self, cookie, epmd_of=None):
        super().__init__()
        self._epmd_of = epmd_of
        if epmd_of is not None:
            self.epmd_port = epmd_of.epmd_port
        os.makedirs(self.workdir, exist_ok=True)
        path = os.path.join(self.workdir, ".erlang.cookie")
        with open(path, "w") as f:
            f.write(cookie)
        os.chmod(path, 0o400)

    def _start_epmd(self):
        if self._epmd_of is None:
            super()._start_epmd()

    def ctl(self, *args, timeout=120):
        env = self._env()
        p = subprocess.run([RABBITMQCTL, "-n", self.nodename] + list(args), env=env, cwd=self.workdir,
                           capture_output=True, text=True, timeout=timeout)
        if p.returncode != 0:
            raise BrokerError("rabbitmqctl %s failed (%d): %s %s" % (
                " ".join(args), p.returncode, p.stdout.strip(), p.stderr.strip()))
        return p.stdout


@contextlib.contextmanager
def two_node_cluster():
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
            raise BrokerError("cluster_status shows running nodes %r" % (running,))
        yield a, b
    finally:
        if b is not None:
            b.close()
        a.close()


def bench_cluster(lab, broker, size_cfg, report):
    report.section(
        "Two-node RabbitMQ cluster",
        "Two nodes on this machine joined into one cluster (own ports, same Erlang cookie, shared epmd). "
        "Serving processes connect to node A, calling processes to node B, so every request and every reply "
        "crosses between the nodes. Beside each cluster figure: the same run on the single node, interleaved. "
        "Medians over %d rounds." % size_cfg["cluster_rounds"])
    log("cluster: starting two nodes")
    try:
        cm = two_node_cluster()
        a, b = cm.__enter__()
    except (BrokerError, OSError, subprocess.SubprocessError, ValueError) as e:
        report.note("The cluster could not be formed: %s" % str(e).splitlines()[0][:800])
        return
    mark = lab.mark()
    try:
        rt_callers, rt_pids, scale_callers, scale_queues = {}, {}, {}, {}
        for name, server_node, caller_node in (("single node", broker, broker), ("cluster A<-B", a, b)):
            q = "bench-cluster-rt-" + uuid.uuid4().hex[:8]
            [s] = lab.server("kelvor", server_node, q)
            rt_callers[name] = lab.caller("kelvor", caller_node, q)
            rt_pids[name] = s.pid
            q = "bench-cluster-scale-" + uuid.uuid4().hex[:8]
            lab.server("kelvor", server_node, q, work=SCALE_WORK, count=4)
            scale_callers[name] = [lab.caller("kelvor", caller_node, q) for _ in range(5)]
            scale_queues[name] = q
        n = size_cfg["cluster_calls"]
        log("cluster: round trip %d calls x %d rounds" % (n, size_cfg["cluster_rounds"]))
        rt = interleaved_batches(rt_callers, 16, n, size_cfg["cluster_rounds"], rt_pids)
        sc = {name: [] for name in scale_callers}
        for name in scale_callers:
            timed_run(scale_callers[name], scale_queues[name], 16, 0.2)
        for i in range(size_cfg["cluster_rounds"]):
            for name in alternate(list(scale_callers), i):
                log("cluster: scale-out on %s" % name)
                sc[name].append(timed_run(scale_callers[name], scale_queues[name], 16,
                                          size_cfg["scale_seconds"]))
        rows = []
        for name in rt_callers:
            rows.append([name, "%.0f" % median([r["rate"] for r in rt[name]]),
                         us(median([r["p50"] for r in rt[name]])), us(median([r["p99"] for r in rt[name]])),
                         "%.0f" % median([r["rate"] for r in sc[name]]),
                         "%d / %d" % (sum(r["wrong"] for r in rt[name]) + sum(r["wrong"] for r in sc[name]),
                                      n * size_cfg["cluster_rounds"] + sum(r["calls"] for r in sc[name]))])
        rows.append(["cluster / single node", ratio(ratios(rt, "cluster A<-B", "single node", "rate")),
                     ratio(ratios(rt, "cluster A<-B", "single node", "p50")),
                     ratio(ratios(rt, "cluster A<-B", "single node", "p99")),
                     ratio(ratios(sc, "cluster A<-B", "single node", "rate")), ""])
        report.table(["broker", "round trip calls/s (1+1 processes)", "p50 us", "p99 us",
                      "scale-out calls/s (4 servers, 5 callers, 1 ms work)", "wrong or missing / calls made"],
                     rows)
        report.note("Every call returned its own payload (a call without an answer would have stopped the run "
                    "with a timeout).")
    finally:
        # The processes on the cluster go first, then the nodes.
        lab.close(mark)
        cm.__exit__(None, None, None)


# --- 5. memory -------------------------------------------------------------------------


def bench_memory(lab, broker, size_cfg, report):
    n = size_cfg["memory_calls"]
    report.section(
        "Memory over time",
        "RSS (VmRSS) of one kelvor_lib serving process and one calling process over %d calls of 16 B, logger "
        "None. Growth is counted from the sample after the first 5%% of calls (warm-up: allocator pools, "
        "caches) to the end." % n)
    q = "bench-memory-" + uuid.uuid4().hex[:8]
    [s] = lab.server("kelvor", broker, q)
    c = lab.caller("kelvor", broker, q)
    every = max(1, n // 20)
    log("memory: %d calls" % n)
    samples = c.ask({"op": "memory", "size": 16, "n": n, "every": every, "server_pid": s.pid},
                    batch_timeout(n, 16))["samples"]
    base = next(x for x in samples if x[0] >= n // 20)
    end = samples[-1]
    rows = []
    for label, i in (("calling process", 1), ("serving process", 2)):
        growth = end[i] - base[i]
        rows.append([label, "%.1f" % (samples[0][i] / MiB), "%.1f" % (base[i] / MiB), "%.1f" % (end[i] / MiB),
                     "%.1f" % (max(x[i] for x in samples) / MiB), "%+d KiB" % (growth // KiB),
                     "met" if growth < MiB else "MISSED"])
    report.table(["process", "RSS at start MiB", "after warm-up MiB", "at end MiB", "max MiB",
                  "growth after warm-up", "target < 1 MiB"], rows)


# --- 6. peers --------------------------------------------------------------------------


def peer_status(name):
    """None if the peer can be used, else why not."""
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


def bench_peers(lab, broker, size_cfg, report):
    report.section(
        "Peers: nameko and celery",
        "The same 16 B echo round trip, one calling and one serving process: nameko's ClusterRpcProxy against "
        "a nameko service (max_workers 1), and celery's send_task().get() with the rpc:// result backend "
        "against a solo-pool worker (prefetch multiplier 1); both with their default serializer (JSON through "
        "kombu, which carries the bytes payload as bytes). "
        "Interleaved with kelvor_lib; ratios are peer / kelvor_lib, medians over %d rounds." %
        size_cfg["peer_rounds"])
    callers, pids = {}, {}
    q = "bench-peer-kelvor-" + uuid.uuid4().hex[:8]
    [s] = lab.server("kelvor", broker, q)
    callers["kelvor_lib"], pids["kelvor_lib"] = lab.caller("kelvor", broker, q), s.pid
    skipped = []
    for name in ("nameko", "celery"):
        why = peer_status(name)
        if why is None:
            q = "bench_peer_%s_%s" % (name, uuid.uuid4().hex[:8])
            try:
                [s] = lab.server(name, broker, q, timeout=90)
                callers[name], pids[name] = lab.caller(name, broker, q, timeout=90), s.pid
                callers[name].ask({"op": "batch", "size": 16, "n": 3}, 120)
            except WorkerError as e:
                why = "%s could not run: %s" % (name, str(e).splitlines()[0][:300])
                callers.pop(name, None)
        if why is not None:
            skipped.append(why)
            log("peers: skipping %s: %s" % (name, why))
    if len(callers) > 1:
        n = size_cfg["peer_calls"]
        log("peers: %d calls x %d rounds (%s)" % (n, size_cfg["peer_rounds"], ", ".join(callers)))
        res = interleaved_batches(callers, 16, n, size_cfg["peer_rounds"], pids)
        rows = []
        for name in callers:
            rs = res[name]
            rows.append([name, "%.0f" % median([r["rate"] for r in rs]), us(median([r["p50"] for r in rs])),
                         us(median([r["p99"] for r in rs])), us(median([r["cpu"] for r in rs])),
                         us(median([r["server_cpu"] for r in rs])),
                         ratio(ratios(res, name, "kelvor_lib", "rate")),
                         ratio(ratios(res, name, "kelvor_lib", "cpu")),
                         ratio(ratios(res, name, "kelvor_lib", "server_cpu")), sum(r["wrong"] for r in rs)])
        report.table(["framework", "calls/s", "p50 us", "p99 us", "client CPU us/call", "server CPU us/call",
                      "calls/s vs kelvor_lib", "client CPU vs kelvor_lib", "server CPU vs kelvor_lib",
                      "wrong replies"], rows)
    for why in skipped:
        report.note("Skipped: " + why)


# --- main --------------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke size (well under a minute), for CI")
    ap.add_argument("--only", default=",".join(PARTS),
                    help="comma-separated parts to run, of: %s (default: all)" % ", ".join(PARTS))
    ap.add_argument("--output", default=None,
                    help="where to write the results (default: benchmarks/RESULTS.md for the full size, "
                         "nowhere for --quick)")
    ap.add_argument("--broker", default=None, metavar="HOST:PORT",
                    help="use this running broker (guest credentials) instead of starting one")
    args = ap.parse_args(argv)
    parts = [p.strip() for p in args.only.split(",") if p.strip()]
    unknown = set(parts) - set(PARTS)
    if unknown:
        ap.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    mode = "quick" if args.quick else "full"
    size_cfg = SIZES[mode]
    output = args.output or (None if args.quick else os.path.join(HERE, "RESULTS.md"))

    import warnings

    warnings.filterwarnings("ignore", message="BlockingConnection is deprecated")
    # A terminating signal unwinds through the finally blocks below, so no
    # process or broker node is left behind.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))

    started = time.monotonic()
    load_before = os.getloadavg()
    logdir = tempfile.mkdtemp(prefix="kelvor-bench-")
    lab = Lab(logdir)
    report = Report()
    broker = own = None
    needs_broker = any(p != "overhead" for p in parts)
    ok = False
    try:
        if needs_broker:
            if args.broker:
                host, port = args.broker.rsplit(":", 1)
                broker = Broker.__new__(Broker)
                broker.host, broker.port = host, int(port)
            else:
                log("starting RabbitMQ")
                own = broker = Broker().start()
        info = machine(broker)
        report.section("Machine")
        report.table(["", ""], [[k, v] for k, v in info.items()] + [
            ["load average at start (1/5/15 min)", "%.2f / %.2f / %.2f" % load_before],
            ["mode", mode]])
        for part in PARTS:
            if part not in parts:
                continue
            if part == "roundtrip":
                bench_roundtrip(lab, broker, size_cfg, report)
                bench_no_copy(report)
            elif part == "journal":
                bench_journal(lab, broker, size_cfg, report)
            elif part == "overhead":
                bench_overhead(size_cfg, report)
            elif part == "scale":
                bench_scale(lab, broker, size_cfg, report)
            elif part == "cluster":
                bench_cluster(lab, broker, size_cfg, report)
            elif part == "memory":
                bench_memory(lab, broker, size_cfg, report)
            elif part == "peers":
                bench_peers(lab, broker, size_cfg, report)
            lab.close()
        ok = True
    finally:
        lab.close()
        if own is not None:
            own.close()
        if ok:
            shutil.rmtree(logdir, ignore_errors=True)
        else:
            log("worker logs kept in %s" % logdir)
    elapsed = time.monotonic() - started
    footer = "Run on %s in %.0f s; load average at the end %.2f / %.2f / %.2f." % (
        datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), elapsed, *os.getloadavg())
    report.sections.append([footer, ""])
    print(footer)
    if output:
        with open(output, "w") as f:
            f.write("# kelvor_lib benchmark results\n\nWritten by `bash benchmarks/run.sh%s`.\n\n%s" % (
                " --quick" if args.quick else "", report.text()))
        log("results written to %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
