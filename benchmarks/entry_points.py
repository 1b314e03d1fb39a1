"""The library's entry points in-process, with doubles for pika, requests
and uuid: what each costs by itself, next to the same steps written in plain
Python (kelvor_testing.reference), and whether a large body is ever copied
on its way through.

Run as a script (`--help`) it times every entry point on three sides --
the library, the same steps in plain Python, the floor (just the calls into
the doubles) -- in worker processes started one after another, each of
which times the three sides of an entry point in turns, so that a busy
machine slows them alike. Each side's values are kept as a pyperf suite.
For example, the client's call on this interpreter:

    python entry_points.py --case 'RpcClient.call + on_response' -o out
    python -m pyperf compare_to out/python.json out/library.json

(from benchmarks/, so that the source tree's kelvor_lib cannot shadow the
built one). Everything here rebinds module globals of kelvor_lib and of
kelvor_testing.reference only while it times, and puts them back, so it can
run inside a test process.
"""

import argparse
import contextlib
import functools
import itertools
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc
import types

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from kelvor_testing import reference  # noqa: E402
from kelvor_testing.rebind import bound  # noqa: E402

MiB = 1024 * 1024
CORR = "4f1c2b7e-0d7a-4d2b-9a55-0c3f3d0e9b11"
LOGGER = "http://127.0.0.1:9/journal"
WORKFLOW = "http://127.0.0.1:9/queue/"


class RequestException(OSError):
    pass


def _lib():
    from kelvor_lib.events import rpc_client, rpc_server
    from kelvor_lib.logger import journal_post
    from kelvor_lib.workflow import route_lookup

    return types.SimpleNamespace(rpc_client=rpc_client, rpc_server=rpc_server, journal_post=journal_post,
                                 route_lookup=route_lookup)


# --- doubles ----------------------------------------------------------------
# The doubles are C callables wherever one fits (dict takes any keywords,
# slice any one to three positionals, a bound dict.get or a partial answers
# without a Python frame), so that the timings are as much as possible the
# code under test and as little as possible the doubles. Both sides call the
# very same doubles.


def _fake_pika(channel, connection):
    return types.SimpleNamespace(
        PlainCredentials=lambda username, password: object(),
        ConnectionParameters=lambda **kwargs: object(),
        BlockingConnection=lambda parameters: connection,
        BasicProperties=dict,
    )


def _fake_channel(**overrides):
    ch = types.SimpleNamespace(
        queue_declare=lambda **kwargs: types.SimpleNamespace(method=types.SimpleNamespace(queue="amq.gen-bench")),
        basic_qos=dict,
        basic_consume=dict,
        start_consuming=dict,  # returns at once: the constructor comes back
        basic_publish=dict,
        basic_ack=dict,
    )
    vars(ch).update(overrides)
    return ch


def _fake_requests(post=None, get=None):
    def post_ok(url, json, timeout):
        return None

    return types.SimpleNamespace(post=post or post_ok, get=get,
                                 exceptions=types.SimpleNamespace(RequestException=RequestException))


def _make_server(cls, module, body, logger, publish=dict):
    reply = (body, "echo")
    service = types.SimpleNamespace(call={body: reply}.get)
    ch = _fake_channel(basic_publish=publish)
    conn = types.SimpleNamespace(channel=lambda: ch)
    fakes = dict(pika=_fake_pika(ch, conn), requests=_fake_requests(), print=slice)
    with bound(module, **fakes):
        server = cls("u", "p", "127.0.0.1", 5672, "bench", itertools.repeat(service).__next__, "svc", logger)
    args = (ch, types.SimpleNamespace(delivery_tag=1),
            types.SimpleNamespace(reply_to="amq.gen-bench", correlation_id=CORR), body)
    return server, args, fakes


def _make_client(cls, module, reply, logger, publish=dict):
    ch = _fake_channel(basic_publish=publish)
    conn = types.SimpleNamespace(channel=lambda: ch)
    fakes = dict(pika=_fake_pika(ch, conn), requests=_fake_requests(), print=slice,
                 uuid=types.SimpleNamespace(uuid4=itertools.repeat(CORR).__next__))
    with bound(module, **fakes):
        client = cls("u", "p", "127.0.0.1", 5672, "svc", logger)
    # The reply arrives during the first process_data_events.
    conn.process_data_events = functools.partial(
        client.on_response, ch, types.SimpleNamespace(delivery_tag=1),
        types.SimpleNamespace(correlation_id=CORR), reply)
    return client, fakes


# --- a large body is never copied ------------------------------------------


def no_copy_check(size=MiB):
    """Follows a body of `size` bytes through RpcServer.on_request and
    RpcClient.call with recording doubles. Returns [(what, holds)] and the
    peak of Python allocations during each call, which would be at least
    `size` if the library copied the body."""
    lib = _lib()
    body = os.urandom(size)
    response = os.urandom(size)
    results = []
    peaks = {}

    got = {}

    class Service:
        def call(self, b):
            got["service"] = b
            return response, "echo"

    def publish(**kwargs):
        got["published"] = kwargs["body"]

    server, args, fakes = _make_server(lib.rpc_server.RpcServer, lib.rpc_server, body, None, publish)
    server.service_worker = Service
    with bound(lib.rpc_server, **fakes):
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        server.on_request(*args)
        peaks["RpcServer.on_request"] = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
    results.append(("the service receives the very body object pika delivered", got["service"] is body))
    results.append(("the reply published is the very object the service returned", got["published"] is response))

    got.clear()
    client, fakes = _make_client(lib.rpc_client.RpcClient, lib.rpc_client, response, None, publish)
    with bound(lib.rpc_client, **fakes):
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        reply = client.call("bench", body)
        peaks["RpcClient.call"] = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
    results.append(("the request published is the very payload object passed to call",
                    got["published"] is body))
    results.append(("call returns the very object delivered to on_response", reply is response))
    return results, peaks


# --- per-call overhead --------------------------------------------------------


def _cases():
    """[(name, library, python, floor)]: library and python are (stmt,
    globals, binder of the doubles); floor is (stmt, globals) making just the
    calls into the doubles that the entry point makes, with every argument
    made beforehand -- what any implementation has to spend at least."""
    lib = _lib()
    body = b"x" * 16
    record = {"correlation_id": CORR, "queue_name": "bench", "service_name": "svc", "task_type": "start"}
    cases = []

    def server_case(name, logger):
        entries = []
        for cls, module in ((lib.rpc_server.RpcServer, lib.rpc_server), (reference.RpcServer, reference)):
            server, args, fakes = _make_server(cls, module, body, logger)
            entries.append(("s.on_request(ch, method, props, body)",
                            dict(zip(("ch", "method", "props", "body"), args), s=server),
                            functools.partial(bound, module, **fakes)))
        ch = args[0]
        floor = ("sw(); call(body); p = BP(correlation_id=cid); "
                 "pub(exchange='', routing_key=rt, properties=p, body=body); ack(delivery_tag=1); "
                 "pr('Processed request:', 'echo')")
        if logger is not None:
            floor += "; post(url, json=record, timeout=3.5); post(url, json=record, timeout=3.5)"
        floor_globals = dict(sw=server.service_worker, call=server.service_worker().call, body=body,
                             BP=fakes["pika"].BasicProperties, cid=CORR, pub=ch.basic_publish, rt="amq.gen-bench",
                             ack=ch.basic_ack, pr=slice, post=fakes["requests"].post, url=LOGGER, record=record)
        cases.append((name,) + tuple(entries) + ((floor, floor_globals),))

    def client_case(name, logger, real_uuid=False):
        import uuid

        entries = []
        for cls, module in ((lib.rpc_client.RpcClient, lib.rpc_client), (reference.RpcClient, reference)):
            client, fakes = _make_client(cls, module, body, logger)
            if real_uuid:
                fakes["uuid"] = uuid
                # A new id each call: the double answers with whichever id
                # the caller holds at that moment.
                client.connection.process_data_events = functools.partial(
                    _reply_with_current_id, client, body)
            entries.append(("c.call('bench', body)", dict(c=client, body=body),
                            functools.partial(bound, module, **fakes)))
        floor = ("cid = str(u4()); p = BP(reply_to=q, correlation_id=cid); "
                 "pub(exchange='', routing_key='bench', properties=p, body=body)")
        if logger is not None:
            floor += "; post(url, json=record, timeout=3.5); post(url, json=record, timeout=3.5)"
        floor_globals = dict(u4=fakes["uuid"].uuid4, BP=fakes["pika"].BasicProperties, q="amq.gen-bench",
                             pub=client.channel.basic_publish, body=body, post=fakes["requests"].post, url=LOGGER,
                             record=record)
        cases.append((name,) + tuple(entries) + ((floor, floor_globals),))

    server_case("RpcServer.on_request", None)
    server_case("RpcServer.on_request, journaling", LOGGER)
    client_case("RpcClient.call + on_response", None)
    client_case("RpcClient.call + on_response, journaling", LOGGER)
    client_case("RpcClient.call + on_response, real uuid4", None, real_uuid=True)

    response = types.SimpleNamespace(json={"queue_name": "orders"}.copy)
    answers = {WORKFLOW + "invoice" + "_sync": response}

    def get(url, timeout):
        return answers[url]

    entries = []
    for fn, module in ((lib.route_lookup.call, lib.route_lookup), (reference.route_lookup_call, reference)):
        entries.append(("f('invoice', url, '_sync')", dict(f=fn, url=WORKFLOW),
                        functools.partial(bound, module, requests=_fake_requests(get=get))))
    floor = ("get(full, timeout=10.0); js()", dict(get=get, full=WORKFLOW + "invoice" + "_sync", js=response.json))
    cases.append(("route_lookup.call",) + tuple(entries) + (floor,))

    def refused(url, json, timeout):
        raise RequestException("refused")

    for name, post in (("journal_post.call", None), ("journal_post.call, logger down", refused)):
        entries = []
        for fn, module in ((lib.journal_post.call, lib.journal_post), (reference.journal_post_call, reference)):
            fake = _fake_requests(post=post)
            entries.append(("f(url, record)", dict(f=fn, url=LOGGER, record=record),
                            functools.partial(bound, module, requests=fake, print=slice)))
        floor = ("try:\n    post(url, json=record, timeout=3.5)\nexcept E:\n    pr('Logger service is not available')",
                 dict(post=fake.post, url=LOGGER, record=record, E=RequestException, pr=slice))
        cases.append((name,) + tuple(entries) + (floor,))
    return cases


def _reply_with_current_id(client, body):
    client.on_response(None, None, types.SimpleNamespace(correlation_id=client.corr_id), body)


# The three sides a case is timed on, each a pyperf benchmark of its own
# under the entry point's name, so that `pyperf compare_to` pairs them.
SIDES = ("library", "python", "floor")
# Every case's name, in the order _cases() builds them; known without
# building them, so that a caller in another interpreter can list them.
ENTRY_POINTS = ("RpcServer.on_request", "RpcServer.on_request, journaling", "RpcClient.call + on_response",
                "RpcClient.call + on_response, journaling", "RpcClient.call + on_response, real uuid4",
                "route_lookup.call", "journal_post.call", "journal_post.call, logger down")


def sides():
    """{entry point: {side: (stmt, globals, binder of the doubles)}}."""
    out = {}
    for name, lib, py, (floor_stmt, floor_globals) in _cases():
        out[name] = {"library": lib, "python": py, "floor": (floor_stmt, floor_globals, contextlib.nullcontext)}
    assert tuple(out) == ENTRY_POINTS, tuple(out)
    return out


# The CPU time of the timing thread, not the wall clock: on a machine shared
# with other work, time spent preempted is the neighbours', not the code's,
# and it would scatter the values far more than the differences looked for.
# Everything timed here runs on this thread and never waits on anything.
CLOCK = time.thread_time
CLOCK_NAME = "time.thread_time (CLOCK_THREAD_CPUTIME_ID)"


def time_loops(loops, stmt, globs, bind):
    """CPU seconds of this thread for `loops` runs of stmt, with the doubles
    bound around the timed loop only."""
    timer = timeit.Timer(stmt, globals=globs, timer=CLOCK)
    with bind():
        return timer.timeit(loops)


# --- timing the sides in turns ------------------------------------------------
# A worker process times all three sides of an entry point itself, value by
# value in turns (library, python, floor, then floor, python, library, ...):
# whatever else the machine does at that moment reaches the three alike, and
# the i-th value of one side is paired with the i-th value of another. A run
# of this script starts such worker processes one after another (pyperf's
# way of sampling what differs between processes: address layout, hash
# seeds), and keeps each side's values as a pyperf suite of its own, so that
# pyperf's commands read them.


def calibrate(loops_max, min_time, stmt, globs, bind):
    """pyperf's rule: the loop count doubled from 1 until one value takes at
    least min_time seconds."""
    loops = 1
    while loops < loops_max and time_loops(loops, stmt, globs, bind) < min_time:
        loops *= 2
    return loops


def _worker(args):
    """One worker process: calibration (every side of every case) or the
    timed values, written as JSON to args.worker_out."""
    cases = sides()
    names = list(args.case or ENTRY_POINTS)
    if args.calibrate:
        out = {name: {side: calibrate(2 ** 32, args.min_time, *cases[name][side]) for side in SIDES}
               for name in names}
    else:
        import pika
        import pyperf
        import requests

        loops = json.loads(args.loops_json)
        index = args.worker
        # No entry point always comes first or last in a process.
        names = names[index % len(names):] + names[:index % len(names)]
        metadata = pyperf.Run([1.0]).get_metadata()
        resolution = time.get_clock_info("thread_time").resolution
        metadata.update(pika_version=pika.__version__, requests_version=requests.__version__,
                        timer="%s, resolution: %.0f ns" % (CLOCK_NAME, resolution * 1e9))
        timings = {}
        for name in names:
            got = {side: {"loops": loops[name][side], "warmups": [], "values": []} for side in SIDES}
            for r in range(args.warmups + args.values):
                order = SIDES if (r + index) % 2 == 0 else SIDES[::-1]
                for side in order:
                    n = got[side]["loops"]
                    value = time_loops(n, *cases[name][side]) / n
                    got[side]["warmups" if r < args.warmups else "values"].append(value)
            timings[name] = got
        out = {"metadata": metadata, "timings": timings}
    with open(args.worker_out, "w") as f:
        json.dump(out, f)


def _run_worker(args, extra, workdir):
    out = os.path.join(workdir, "worker.json")
    cmd = [sys.executable, os.path.abspath(__file__), "--worker-out", out, "--min-time", repr(args.min_time),
           "--values", str(args.values), "--warmups", str(args.warmups)] + extra
    for name in args.case or ():
        cmd.extend(("--case", name))
    subprocess.run(cmd, cwd=HERE, check=True)
    with open(out) as f:
        return json.load(f)


def measure(args):
    """Runs the worker processes one after another: {side: pyperf.BenchmarkSuite}."""
    import pyperf

    names = list(args.case or ENTRY_POINTS)
    with tempfile.TemporaryDirectory(prefix="kelvor-entry-points-") as workdir:
        if args.loops:
            loops = {name: {side: args.loops for side in SIDES} for name in names}
        else:
            loops = _run_worker(args, ["--worker", "0", "--calibrate"], workdir)
        runs = {side: {name: [] for name in names} for side in SIDES}
        for i in range(args.processes):
            if not args.quiet:
                print("worker process %d of %d" % (i + 1, args.processes), file=sys.stderr, flush=True)
            got = _run_worker(args, ["--worker", str(i), "--loops-json", json.dumps(loops)], workdir)
            for name in names:
                for side in SIDES:
                    t = got["timings"][name][side]
                    metadata = dict(got["metadata"], name=name, loops=t["loops"], unit="second", kelvor_side=side)
                    runs[side][name].append(pyperf.Run(t["values"], warmups=[(t["loops"], w) for w in t["warmups"]],
                                                       metadata=metadata, collect_metadata=False))
    return {side: pyperf.BenchmarkSuite([pyperf.Benchmark(runs[side][name]) for name in names]) for side in SIDES}


# --- what the values show --------------------------------------------------------


def _paired(a, b, op):
    """op(x, y) over the values of two sides that were taken next to each
    other: run i of a with run i of b, value j with value j."""
    return [op(x, y) for ra, rb in zip(a.get_runs(), b.get_runs()) for x, y in zip(ra.values, rb.values)]


def quartile_spread(values):
    """{median, q1, q3, lo, hi, rounds}."""
    values = list(values)
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "q1": q1, "q3": q3, "lo": min(values), "hi": max(values),
            "rounds": values}


def significance(a, b):
    """pyperf's own test, the one `pyperf compare_to` applies (Student's
    two-sample t-test, two-tailed, 95%): (significant, t score)."""
    from pyperf._utils import is_significant

    va, vb = a.get_values(), b.get_values()
    if len(va) < 2 or len(vb) < 2:
        return False, None
    try:
        return is_significant(va, vb)
    except ZeroDivisionError:  # both samples without any spread
        return False, None


def analyse(lib, py, floor):
    """One entry point's three pyperf benchmarks, side by side."""
    significant, t = significance(lib, py)
    ratios = quartile_spread(_paired(lib, py, lambda x, y: x / y))
    floor_significant, floor_t = significance(lib, floor)
    lib_s, py_s, floor_s = lib.median(), py.median(), floor.median()
    return {
        "library_s": lib_s, "python_s": py_s, "floor_s": floor_s,
        "loops": lib.get_loops(), "processes": lib.get_nrun(), "values": lib.get_nvalue(),
        "library_stdev_s": lib.stdev() if lib.get_nvalue() > 1 else None,
        "python_stdev_s": py.stdev() if py.get_nvalue() > 1 else None,
        "floor_stdev_s": floor.stdev() if floor.get_nvalue() > 1 else None,
        # library / python of the values taken side by side
        "library_vs_python": ratios,
        # pyperf's verdict, and the one quoted: that verdict with the ratio
        # on the same side of 1 as the difference of the means
        "pyperf_significant": bool(significant), "t_score": t,
        "significant": bool(significant and t is not None and (t > 0) == (ratios["median"] > 1)),
        # The floor makes only the calls the library makes: when it does not
        # come out clearly below the library, the two are equal within this
        # machine's noise ("noise"); clearly above, it is no floor for that
        # entry point (its own Python code, a try/except say, costs more
        # than the library's C++ doing the same) ("above").
        "floor": "below" if floor_significant and floor_s < lib_s else (
            "above" if floor_significant and floor_t is not None and floor_t < 0 else "noise"),
        "floor_below_library": bool(floor_significant and floor_s < lib_s), "floor_t_score": floor_t,
        "library_above_floor_s": statistics.median(_paired(lib, floor, lambda x, y: x - y)),
        "python_above_floor_s": statistics.median(_paired(py, floor, lambda x, y: x - y)),
    }


def analyse_suites(suites):
    """{entry point: analyse(...)} for {side: pyperf.BenchmarkSuite}."""
    return {name: analyse(*(suites[side].get_benchmark(name) for side in SIDES))
            for name in suites["library"].get_benchmark_names()}


def main(argv=None):
    ap = argparse.ArgumentParser(description=(
        "Each entry point in-process with doubles for pika, requests and uuid, on three sides: the library, the "
        "same steps in plain Python, and the floor (just the calls into the doubles). Every worker process "
        "times the three sides of an entry point in turns; each side's values are written as a pyperf suite "
        "(OUT/library.json, OUT/python.json, OUT/floor.json), e.g. for `python -m pyperf compare_to "
        "OUT/python.json OUT/library.json`."))
    ap.add_argument("-o", "--out", metavar="DIR", help="where the three pyperf suites go (default: none)")
    ap.add_argument("-p", "--processes", type=int, default=20, help="worker processes, one after another "
                    "(default: 20)")
    ap.add_argument("-n", "--values", type=int, default=5, help="values per side in each process (default: 5)")
    ap.add_argument("-w", "--warmups", type=int, default=1, help="unkept values per side first (default: 1)")
    ap.add_argument("--min-time", type=float, default=0.01, help="seconds a value takes at least: the loop "
                    "count is calibrated to it once, in a process of its own (default: 0.01)")
    ap.add_argument("-l", "--loops", type=int, default=0, help="a fixed loop count instead (no calibration)")
    ap.add_argument("--case", action="append", choices=ENTRY_POINTS, metavar="ENTRY_POINT",
                    help="time only this entry point (repeatable; default: all of %s)"
                    % ", ".join(map(repr, ENTRY_POINTS)))
    ap.add_argument("-q", "--quiet", action="store_true", help="print nothing but errors")
    ap.add_argument("--worker", type=int, default=None, help=argparse.SUPPRESS)
    ap.add_argument("--worker-out", help=argparse.SUPPRESS)
    ap.add_argument("--calibrate", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--loops-json", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker is not None:
        _worker(args)
        return 0
    suites = measure(args)
    if args.out:
        os.makedirs(args.out, exist_ok=True)
        for side, suite in suites.items():
            suite.dump(os.path.join(args.out, side + ".json"), replace=True)
    if not args.quiet:
        for name, a in analyse_suites(suites).items():
            r = a["library_vs_python"]
            print("%-42s library %6.0f ns, python %6.0f ns, floor %6.0f ns%s; library/python %s" % (
                name, a["library_s"] * 1e9, a["python_s"] * 1e9, a["floor_s"] * 1e9,
                {"below": "", "noise": " (floor not below the library: noise)",
                 "above": " (floor above the library: no floor here)"}[a["floor"]],
                "%.2fx (middle half %.2f..%.2f)" % (r["median"], r["q1"], r["q3"]) if a["significant"]
                else "not significant"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
