"""The processes a benchmark starts (serving, calling, logger stand-in; all
benchmarks/worker.py), how they are told what to do, and how their answers
become per-round figures."""

import contextlib
import json
import os
import select
import shutil
import subprocess
import sys
import time

import frameworks
import stats
from kelvor_testing.serving import consumer_count

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1024 * 1024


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


def broker_cfg(broker):
    return {"host": broker.host, "port": broker.port, "username": broker.username, "password": broker.password}


class Lab:
    """Owns every process a benchmark starts, and stops them all."""

    def __init__(self, logdir, host):
        self.logdir = logdir
        self.host = host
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
        watched = frameworks.consumer_queue(kind, queue)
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
        return "http://%s:%d/journal" % (self.host, w.read(30)["port"])

    def mark(self):
        return len(self.workers)

    def close(self, since=0):
        """Stops the processes started since `mark()` returned `since`."""
        for w in reversed(self.workers[since:]):
            w.stop()
        del self.workers[since:]


def batch_timeout(n, size):
    return 60 + n * (0.05 + size / (20 * MiB))


# Per-round figures of a batch, from a calling process's answer. Times in
# seconds (wall_s: wall time per call), CPU in seconds per call, page faults
# per call.
BATCH_FIGURES = ("calls_per_s", "wall_s", "p50_s", "p99_s", "client_cpu_s", "server_cpu_s", "client_faults",
                 "server_faults")


def batch_round(answer):
    n = answer["n"]
    return {"n": n, "elapsed_s": answer["elapsed"], "calls_per_s": n / answer["elapsed"],
            "wall_s": answer["elapsed"] / n, "p50_s": answer["p50"], "p99_s": answer["p99"],
            "client_cpu_s": answer["cpu"] / n, "server_cpu_s": answer["server_cpu"] / n,
            "client_faults": answer["faults"] / n, "server_faults": answer["server_faults"] / n,
            "wrong": answer["wrong"]}


def interleaved_batches(callers, size, n, rounds, server_pids=None):
    """Runs the callers' batches of `n` calls with `size`-byte payloads in
    turns, `rounds` times, after one unmeasured warm-up batch each.
    {name: [per-round figures]}."""
    server_pids = server_pids or {}

    def batch(name, n=n):
        return callers[name].ask({"op": "batch", "size": size, "n": n, "server_pid": server_pids.get(name)},
                                 batch_timeout(n, size))

    for name in callers:
        batch(name, max(5, n // 10))
    out = stats.interleave(list(callers), rounds, batch)
    return {name: [batch_round(a) for a in answers] for name, answers in out.items()}


def timed_run(callers, queue, size, seconds):
    """All callers calling at once for `seconds`; one per-round figure."""
    for w in callers:
        w.send({"op": "timed", "queue": queue, "size": size, "seconds": seconds})
    answers = [w.read(seconds + 60) for w in callers]
    calls = sum(a["n"] for a in answers)
    elapsed = max(a["elapsed"] for a in answers)
    return {"calls": calls, "elapsed_s": elapsed, "calls_per_s": calls / elapsed,
            "wrong": sum(a["wrong"] for a in answers)}


def summary(rounds, keys=BATCH_FIGURES):
    """Medians of the per-round figures, and the wrong replies over all rounds."""
    out = stats.medians(rounds, keys)
    out["wrong"] = sum(r["wrong"] for r in rounds)
    return out
