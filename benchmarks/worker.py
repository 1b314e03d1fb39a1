"""One benchmark process: a serving process, a calling process, or the
logger stand-in, as told by the JSON object in $KELVOR_BENCH_WORKER (the
environment rather than argv, so the broker credentials stay out of ps).

Calling processes take commands as JSON lines on stdin and answer each with
one JSON line on the original stdout; stdout proper goes to /dev/null,
because the library prints (e.g. "Logger service is not available") and
those lines must not mix with the answers. Serving processes never return
by themselves: the parent terminates them.
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def _stdout_to_devnull():
    # Nobody reads a server's printing; left on the pipe, it would fill it
    # and block the server after a few thousand requests.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    sys.stdout = open(os.devnull, "w")


def _answer_channel():
    """Keeps the real stdout for answers and points fd 1 (and sys.stdout) at
    /dev/null for everything the code under test prints."""
    out = os.fdopen(os.dup(1), "w", buffering=1)
    _stdout_to_devnull()
    return out


def _quiet_pika():
    import warnings

    warnings.filterwarnings("ignore", message="BlockingConnection is deprecated")


# --- services -------------------------------------------------------------


def _service(cfg):
    from kelvor_testing.rpc_services import Echo, sleeping

    work = cfg.get("work", "echo")
    if work == "echo":
        return Echo
    if work.startswith("sleep:"):
        return sleeping(float(work.split(":", 1)[1]))
    raise ValueError("unknown work %r" % work)


# --- serving processes ----------------------------------------------------


def serve(cfg):
    _quiet_pika()
    _stdout_to_devnull()
    kind = cfg["kind"]
    b = cfg["broker"]
    if kind in ("kelvor", "plain"):
        if kind == "kelvor":
            from kelvor_lib.events.rpc_server import RpcServer as cls
        else:
            from kelvor_testing.reference import RpcServer as cls
        cls(b["username"], b["password"], b["host"], b["port"], cfg["queue"], _service(cfg),
            "bench-server", cfg.get("logger"))
    elif kind == "nameko":
        import peers

        peers.nameko_serve(b, cfg["queue"])
    elif kind == "celery":
        import peers

        peers.celery_serve(b, cfg["queue"])
    else:
        raise ValueError("unknown server kind %r" % kind)


def serve_logger(cfg):
    """A journal endpoint that answers every POST at once with an empty 200
    and keeps nothing."""
    from kelvor_testing.services import LoggerService

    out = _answer_channel()
    service = LoggerService(keep=False).start()
    out.write(json.dumps({"port": service.port}) + "\n")
    service.wait()


# --- calling processes ----------------------------------------------------


def blocking_wait_client():
    """The plain-Python client, sleeping in the broker socket until a frame
    arrives instead of polling: what the fixed polling loop costs in CPU."""
    import functools
    import types

    from kelvor_testing import reference

    class BlockingWaitRpcClient(reference.RpcClient):
        def __init__(self, *args):
            super().__init__(*args)
            connection = self.connection
            self.connection = types.SimpleNamespace(
                process_data_events=functools.partial(connection.process_data_events, time_limit=None))

    return BlockingWaitRpcClient


def _client(cfg):
    """A function (payload, queue=None) -> reply bytes; queue None means the
    configured one (the peers always use theirs)."""
    kind = cfg["kind"]
    b = cfg["broker"]
    queue = cfg["queue"]
    if kind in ("kelvor", "plain", "plain_blocking"):
        if kind == "kelvor":
            from kelvor_lib.events.rpc_client import RpcClient as cls
        elif kind == "plain":
            from kelvor_testing.reference import RpcClient as cls
        else:
            cls = blocking_wait_client()
        client = cls(b["username"], b["password"], b["host"], b["port"], "bench-client", cfg.get("logger"))
        call = client.call
        return lambda payload, q=None: call(q or queue, payload)
    if kind == "nameko":
        import peers

        call = peers.nameko_caller(b, queue)
        return lambda payload, q=None: call(payload)
    if kind == "celery":
        import peers

        call = peers.celery_caller(b, queue)
        return lambda payload, q=None: call(payload)
    raise ValueError("unknown client kind %r" % kind)


def _cpu():
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def rss_of(pid):
    """Resident set size in bytes, from /proc."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS for %d" % pid)


def cpu_of(pid):
    """CPU seconds of a whole process so far. The scheduler's per-thread
    run time (/proc/<pid>/task/*/schedstat, nanoseconds) where the kernel
    keeps it, else user + system time from /proc/<pid>/stat (clock ticks,
    typically 10 ms: too coarse for short batches)."""
    try:
        total = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except (OSError, ValueError, IndexError):
        pass
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def faults_of(pid):
    """Minor page faults of a whole process so far, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[7])  # field 10, minflt


def _batch(call, cmd):
    import time

    payload = b"x" * cmd["size"]
    queue = cmd.get("queue")
    n = cmd["n"]
    server_pid = cmd.get("server_pid")
    lat = []
    wrong = 0
    # The server's CPU is read here, right around the calls, so the parent's
    # own bookkeeping does not land in the window.
    s0 = cpu_of(server_pid) if server_pid else 0.0
    sf0 = faults_of(server_pid) if server_pid else 0
    cf0 = faults_of(os.getpid())
    c0 = _cpu()
    t0 = time.perf_counter()
    for _ in range(n):
        a = time.perf_counter()
        reply = call(payload, queue)
        lat.append(time.perf_counter() - a)
        if len(reply) != len(payload):
            wrong += 1
    elapsed = time.perf_counter() - t0
    cpu = _cpu() - c0
    cf1 = faults_of(os.getpid())
    s1 = cpu_of(server_pid) if server_pid else 0.0
    sf1 = faults_of(server_pid) if server_pid else 0
    if reply != payload:
        wrong += 1
    lat.sort()
    return {"n": n, "elapsed": elapsed, "cpu": cpu, "server_cpu": s1 - s0, "wrong": wrong,
            "faults": cf1 - cf0, "server_faults": sf1 - sf0,
            "p50": lat[len(lat) // 2], "p99": lat[min(len(lat) - 1, int(len(lat) * 0.99))]}


def _timed(call, cmd):
    """Calls for a fixed time; how many completed, and were all answered right."""
    import time

    payload = b"x" * cmd["size"]
    queue = cmd.get("queue")
    deadline = time.perf_counter() + cmd["seconds"]
    t0 = time.perf_counter()
    n = wrong = 0
    while time.perf_counter() < deadline:
        if call(payload, queue) != payload:
            wrong += 1
        n += 1
    return {"n": n, "elapsed": time.perf_counter() - t0, "wrong": wrong}


def _memory(call, cmd):
    """RSS of this process and of the server every `every` calls."""
    payload = b"x" * cmd["size"]
    queue = cmd.get("queue")
    server_pid = cmd["server_pid"]
    me = os.getpid()
    samples = [(0, rss_of(me), rss_of(server_pid))]
    for i in range(1, cmd["n"] + 1):
        call(payload, queue)
        if i % cmd["every"] == 0:
            samples.append((i, rss_of(me), rss_of(server_pid)))
    return {"samples": samples}


def caller(cfg):
    _quiet_pika()
    out = _answer_channel()
    try:
        call = _client(cfg)
        out.write(json.dumps({"ready": True}) + "\n")
    except Exception as e:
        out.write(json.dumps({"error": "%s: %s" % (type(e).__name__, e)}) + "\n")
        return
    ops = {"batch": _batch, "timed": _timed, "memory": _memory}
    for line in sys.stdin:
        cmd = json.loads(line)
        if cmd["op"] == "quit":
            break
        try:
            result = ops[cmd["op"]](call, cmd)
        except Exception as e:
            result = {"error": "%s: %s" % (type(e).__name__, e)}
        out.write(json.dumps(result) + "\n")


def main():
    cfg = json.loads(os.environ.pop("KELVOR_BENCH_WORKER"))
    sys.path.insert(0, HERE)
    role = cfg["role"]
    if role == "server":
        serve(cfg)
    elif role == "caller":
        caller(cfg)
    elif role == "logger":
        serve_logger(cfg)
    else:
        raise ValueError("unknown role %r" % role)


if __name__ == "__main__":
    main()
