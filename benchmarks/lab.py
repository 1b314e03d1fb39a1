"""The processes a benchmark starts against a real broker, and the statistics they share. Imported, the
parent's side (Lab owns every process); run as a script, one of those processes, told what by the JSON in
$KELVOR_BENCH_WORKER (not argv: credentials stay out of ps). Contenders run in turns within a round (A B C,
then C B A), and a ratio is the median of the per-round ratios, lowest and highest beside it: a noisy machine
moves both sides alike and shows how much it moved them."""

import contextlib
import itertools
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import time

LAB = os.path.abspath(__file__)
HERE = os.path.dirname(LAB)
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")
MiB = 1024 * 1024
# The latency levels (percent) a batch reports, for the distribution plot.
LEVELS = (1, 5, 10, 25, 50, 75, 90, 95, 99, 99.9)
LOGIN = ("username", "password", "host", "port")

def median(xs):
    return statistics.median(xs) if xs else None

def interleave(names, rounds, measure):
    """measure(name) for every name in turn, `rounds` times, the order
    reversed every other round. {name: [one result per round]}."""
    out = {name: [] for name in names}
    for i in range(rounds):
        for name in (names if i % 2 == 0 else names[::-1]):
            out[name].append(measure(name))
    return out

def spread(values):
    """{median, lo, hi, n} of per-round values."""
    values = list(values)
    return {"median": median(values), "lo": min(values), "hi": max(values), "n": len(values)} if values else None

def ratio(a_rounds, b_rounds, key):
    """The per-round ratios a/b of one figure (round i of a ran next to round i of b), as a spread."""
    return spread([a[key] / b[key] for a, b in zip(a_rounds, b_rounds) if b[key] > 0])

def quantile(sorted_values, q):
    """Nearest rank, q in 0..1; None of nothing."""
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))] if sorted_values else None

# Per-round figures of a batch: wall_s is wall time per call; CPU in seconds per call, page faults per call.
FIGURES = ("calls_per_s", "wall_s", "p50_s", "p99_s", "client_cpu_s", "server_cpu_s", "client_faults",
           "server_faults")

def summary(rounds, keys=FIGURES):
    """Medians over the rounds, the rounds counted, and the wrong replies over all of them."""
    out = {k: median([r[k] for r in rounds]) for k in keys}
    out.update(rounds=len(rounds), wrong=sum(r["wrong"] for r in rounds))
    if "quantiles" in rounds[0]:
        out["latency_quantiles_s"] = [median([r["quantiles"][i] for r in rounds]) for i in range(len(LEVELS))]
    return out

def interleaved_batches(callers, size, n, rounds, server_pids):
    """The callers' batches of n calls of `size` bytes in turns, `rounds`
    times, after one unmeasured warm-up batch each. {name: [per-round figures]}."""
    def batch(name, n=n):
        return callers[name].ask({"op": "batch", "size": size, "n": n, "server_pid": server_pids.get(name)},
                                 60 + n * (0.05 + size / (20 * MiB)))

    for name in callers:
        batch(name, max(5, n // 10))
    return interleave(list(callers), rounds, batch)

def timed_run(callers, size, seconds):
    """All callers calling at once for `seconds`: one round's figures."""
    answers = [w.read(seconds + 60) for w in [w.send({"op": "timed", "size": size, "seconds": seconds})
                                             for w in callers]]
    calls = sum(a["n"] for a in answers)
    return {"calls": calls, "calls_per_s": calls / max(a["elapsed"] for a in answers),
            "wrong": sum(a["wrong"] for a in answers)}

class WorkerError(RuntimeError):
    """A benchmark process that failed, with the end of its log."""

class Worker:
    def __init__(self, cfg, logdir, name):
        self.name, self.log_path = name, os.path.join(logdir, name + ".log")
        # dies with us, even if we are killed before we can clean up
        argv = ["setpriv", "--pdeathsig", "TERM", "--"] * bool(shutil.which("setpriv")) + [sys.executable, LAB]
        env = dict(os.environ, KELVOR_BENCH_WORKER=json.dumps(cfg), PYTHONUNBUFFERED="1")
        with open(self.log_path, "ab") as err:
            self.proc = subprocess.Popen(argv, cwd=HERE, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, bufsize=0)
        self.pid = self.proc.pid

    def tail(self):
        with open(self.log_path, "rb") as f:
            return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-15:])

    def read(self, timeout):
        # One command, one line: nothing is ever left in the pipe's buffer behind the line read.
        if not select.select([self.proc.stdout], [], [], timeout)[0]:
            raise WorkerError("%s: no answer within %gs\n%s" % (self.name, timeout, self.tail()))
        answer = json.loads(self.proc.stdout.readline() or '{"error": "exited (%s)"}' % self.proc.wait())
        if "error" in answer:
            raise WorkerError("%s: %s\n%s" % (self.name, answer["error"], self.tail()))
        return answer

    def send(self, cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()
        return self

    def ask(self, cmd, timeout):
        return self.send(cmd).read(timeout)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        for f in (self.proc.stdin, self.proc.stdout):
            with contextlib.suppress(OSError):
                f.close()

class Lab:
    """Owns every process a benchmark starts, and stops them all."""

    def __init__(self, logdir):
        self.logdir, self.workers = logdir, []

    def _start(self, role, what, broker=None, **cfg):
        creds = {k: getattr(broker, k) for k in LOGIN} if broker else None
        self.workers.append(Worker(dict(cfg, role=role, broker=creds), self.logdir, "%02d-%s" % (
            len(self.workers) + 1, what)))
        return self.workers[-1]

    def server(self, kind, broker, queue, work="echo", logger=None, count=1, timeout=60, journal=None):
        """`count` serving processes on one queue; returns once all consume. journal="kept": the journal
        over kept connections (examples/journal_session.py)."""
        from kelvor_testing.serving import consumer_count
        started = [self._start("server", "server-" + kind, broker, kind=kind, queue=queue, work=work, logger=logger,
                               journal=journal) for _ in range(count)]
        deadline = time.monotonic() + timeout
        while (consumer_count(broker, "rpc-" + queue if kind == "nameko" else queue) or 0) < count:
            dead = [w for w in started if w.proc.poll() is not None]
            if dead or time.monotonic() > deadline:
                w = (dead or started)[0]
                raise WorkerError("%s servers on %s not consuming (%s)\n%s" % (kind, queue, w.proc.poll(), w.tail()))
            time.sleep(0.05)
        return started

    def caller(self, kind, broker, queue, logger=None, timeout=60, journal=None):
        w = self._start("caller", "caller-" + kind, broker, kind=kind, queue=queue, logger=logger, journal=journal)
        w.read(timeout)
        return w

    def logger_service(self):
        return "http://127.0.0.1:%d/journal" % self._start("logger", "logger").read(30)["port"]

    def mark(self):
        return len(self.workers)

    def close(self, since=0):
        """Stops the processes started since mark() returned `since`."""
        for w in reversed(self.workers[since:]):
            w.stop()
        del self.workers[since:]

def amqp_url(b):
    return "amqp://%s:%s@%s:%d//" % (b["username"], b["password"], b["host"], b["port"])

def celery_app(b, queue):
    """celery with the rpc:// result backend, its default serializer, one request at a time."""
    from celery import Celery
    app = Celery("kelvor_bench", broker=amqp_url(b), backend="rpc://")
    app.conf.update(worker_prefetch_multiplier=1, task_default_queue=queue, worker_hijack_root_logger=False,
                    broker_connection_retry_on_startup=False)
    app.task(name="kelvor_bench.echo")(echo)
    return app

def echo(payload):
    return payload

def journal_as_asked(cfg):
    """The journal over kept connections where the configuration asks for it."""
    if cfg.get("journal") == "kept":
        sys.path.insert(0, EXAMPLES)
        import journal_session
        journal_session.use_kept_connections()

def serve(cfg, b, queue):
    journal_as_asked(cfg)
    work = cfg.get("work", "echo")
    if cfg["kind"] in ("kelvor", "plain"):
        import importlib
        from kelvor_testing.rpc_services import Echo, sleeping
        module = "kelvor_lib.events.rpc_server" if cfg["kind"] == "kelvor" else "kelvor_testing.reference"
        service = Echo if work == "echo" else sleeping(float(work.split(":", 1)[1]))
        importlib.import_module(module).RpcServer(*map(b.get, LOGIN), queue, service, "bench-server", cfg["logger"])
    elif cfg["kind"] == "nameko":  # named after the queue; nameko consumes from rpc-<name>
        import eventlet
        eventlet.monkey_patch()
        from nameko.rpc import rpc
        from nameko.runners import ServiceRunner
        runner = ServiceRunner({"AMQP_URI": amqp_url(b), "max_workers": 1})
        runner.add_service(type("Echo", (), {"name": queue, "echo": rpc(lambda self, payload: echo(payload))}))
        runner.start()
        runner.wait()
    else:
        celery_app(b, queue).worker_main(["worker", "--pool=solo", "--concurrency=1", "-Q", queue, "--loglevel=WARNING",
                                          "--without-gossip", "--without-mingle", "--without-heartbeat"])

def client(cfg, b, queue):
    """payload -> reply bytes."""
    kind = cfg["kind"]
    if kind == "nameko":
        from nameko.standalone.rpc import ClusterRpcProxy
        return getattr(ClusterRpcProxy({"AMQP_URI": amqp_url(b)}, timeout=60).start(), queue).echo
    if kind == "celery":
        send = celery_app(b, queue).send_task
        return lambda payload: send("kelvor_bench.echo", args=(payload,), queue=queue).get(timeout=60)
    import importlib
    journal_as_asked(cfg)
    module = "kelvor_lib.events.rpc_client" if kind == "kelvor" else "kelvor_testing.reference"
    c = importlib.import_module(module).RpcClient(*map(b.get, LOGIN), "bench-client", cfg["logger"])
    if kind == "plain_blocking":  # sleeps in the socket until a frame arrives instead of polling
        wait = c.connection.process_data_events
        c.connection = type("Blocking", (), {"process_data_events": staticmethod(lambda: wait(time_limit=None))})()
    return lambda payload: c.call(queue, payload)

def rss_of(pid):
    return next(int(x.split()[1]) * 1024 for x in open("/proc/%d/status" % pid) if x.startswith("VmRSS:"))

def cpu_of(pid):
    """CPU seconds of a whole process: the scheduler's run time per thread
    (ns), else utime + stime in clock ticks (too coarse for short batches)."""
    if pid is None:
        return 0.0
    with contextlib.suppress(OSError, ValueError, IndexError):
        return sum(int(open("/proc/%d/task/%s/schedstat" % (pid, t)).read().split()[0])
                   for t in os.listdir("/proc/%d/task" % pid)) / 1e9
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def faults_of(pid):
    return int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[7]) if pid else 0  # minflt

def batch(call, cmd):
    import resource
    payload, n, spid = b"x" * cmd["size"], cmd["n"], cmd.get("server_pid")
    lat, wrong, clock = [], 0, time.perf_counter
    # The server's CPU is read right around the calls, so the parent's bookkeeping stays out of the window.
    s0, sf0, cf0 = cpu_of(spid), faults_of(spid), faults_of(os.getpid())
    c0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = clock()
    for _ in range(n):
        a = clock()
        reply = call(payload)
        lat.append(clock() - a)
        wrong += reply != payload
    elapsed, c1 = clock() - t0, resource.getrusage(resource.RUSAGE_SELF)
    lat.sort()
    return {"calls_per_s": n / elapsed, "wall_s": elapsed / n, "p50_s": quantile(lat, 0.5), "p99_s": quantile(
        lat, 0.99), "client_cpu_s": (c1.ru_utime + c1.ru_stime - c0.ru_utime - c0.ru_stime) / n,
        "server_cpu_s": (cpu_of(spid) - s0) / n, "client_faults": (faults_of(os.getpid()) - cf0) / n,
        "server_faults": (faults_of(spid) - sf0) / n, "wrong": wrong,
        "quantiles": [quantile(lat, q / 100) for q in LEVELS]}

def timed(call, cmd):
    payload, n, wrong = b"x" * cmd["size"], 0, 0
    t0 = time.perf_counter()
    while time.perf_counter() < t0 + cmd["seconds"]:
        wrong += call(payload) != payload
        n += 1
    return {"n": n, "elapsed": time.perf_counter() - t0, "wrong": wrong}

def memory(call, cmd):
    """RSS of this process and of the server every `every` calls."""
    payload, spid, me = b"x" * cmd["size"], cmd["server_pid"], os.getpid()
    samples = [(0, rss_of(me), rss_of(spid))]
    for i in range(1, cmd["n"] + 1):
        call(payload)
        if i % cmd["every"] == 0:
            samples.append((i, rss_of(me), rss_of(spid)))
    return {"samples": samples}

def main():
    import warnings
    warnings.filterwarnings("ignore", message="BlockingConnection is deprecated")
    cfg = json.loads(os.environ.pop("KELVOR_BENCH_WORKER"))
    out = os.fdopen(os.dup(1), "w", buffering=1)  # the answers; whatever else is printed goes nowhere
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    sys.stdout = open(os.devnull, "w")
    if cfg["role"] == "logger":  # answers every POST at once with an empty 200 and keeps nothing
        from kelvor_testing.services import LoggerService
        service = LoggerService(keep=False)
        service.keep_alive = True
        service.start()
        out.write(json.dumps({"port": service.port}) + "\n")
        service.wait()
        return None
    if cfg["role"] == "server":
        return serve(cfg, cfg["broker"], cfg["queue"])
    ops, call = {"batch": batch, "timed": timed, "memory": memory}, None
    for line in itertools.chain(['{"op": "ready"}'], sys.stdin):
        cmd = json.loads(line)
        try:
            call = call or client(cfg, cfg["broker"], cfg["queue"])
            result = {"ready": True} if cmd["op"] == "ready" else ops[cmd["op"]](call, cmd)
        except Exception as e:
            result = {"error": "%s: %s" % (type(e).__name__, e)}
        out.write(json.dumps(result) + "\n")

if __name__ == "__main__":
    main()
