"""The library's entry points in-process, with doubles for pika, requests and uuid, on three sides: the
library, the same steps in plain Python (kelvor_testing.reference), the floor (just the calls into the doubles);
and whether a large body is ever copied on its way through. As a script, a pyperf Runner (`--help`): each entry
point on each side a benchmark "NAME [side]". A value is the timing thread's CPU time (time.thread_time): on a
shared machine, time spent preempted is the neighbours', and nothing timed waits on anything. Module globals
are rebound only while timing, and put back, so it runs inside a test process too.
"""

import contextlib
import functools
import itertools
import math
import os
import statistics
import time
import timeit
import tracemalloc
import types

from kelvor_testing import reference
from kelvor_testing.rebind import bound

MiB = 1024 * 1024
CORR = "4f1c2b7e-0d7a-4d2b-9a55-0c3f3d0e9b11"
LOGGER = "http://127.0.0.1:9/journal"
WORKFLOW = "http://127.0.0.1:9/queue/"
SIDES = ("library", "python", "floor")
ENTRY_POINTS = ("RpcServer.on_request", "RpcServer.on_request, journaling", "RpcClient.call + on_response",
                "RpcClient.call + on_response, journaling", "RpcClient.call + on_response, real uuid4",
                "route_lookup.call", "journal_post.call", "journal_post.call, logger down")
POST2 = "; post(url, json=record, timeout=3.5); post(url, json=record, timeout=3.5)"

class RequestException(OSError):
    pass

def _lib():
    import importlib
    return types.SimpleNamespace(**{m.split(".")[-1]: importlib.import_module("kelvor_lib." + m) for m in (
        "events.rpc_client", "events.rpc_server", "logger.journal_post", "workflow.route_lookup")})

# The doubles are C callables wherever one fits (dict takes any keywords, slice any one to three
# positionals, a bound dict.get answers without a Python frame), so that the timings are as much
# as possible the code under test. Both sides call the very same doubles.
def _fakes(publish=dict, post=None, get=None):
    ch = types.SimpleNamespace(basic_qos=dict, basic_consume=dict, start_consuming=dict, basic_publish=publish,
                               basic_ack=dict, queue_declare=lambda **kw: types.SimpleNamespace(
                                   method=types.SimpleNamespace(queue="amq.gen-bench")))
    conn = types.SimpleNamespace(channel=lambda: ch)
    pika = types.SimpleNamespace(PlainCredentials=lambda username, password: None, BasicProperties=dict,
                                 ConnectionParameters=lambda **kw: None, BlockingConnection=lambda p: conn)
    requests = types.SimpleNamespace(post=post or (lambda url, json, timeout: None), get=get,
                                     exceptions=types.SimpleNamespace(RequestException=RequestException))
    return ch, conn, dict(pika=pika, requests=requests, print=slice,
                          uuid=types.SimpleNamespace(uuid4=itertools.repeat(CORR).__next__))

def make_server(cls, module, body, logger, publish=dict):
    ch, _conn, fakes = _fakes(publish)
    service = types.SimpleNamespace(call={body: (body, "echo")}.get)
    with bound(module, **fakes):
        server = cls("u", "p", "127.0.0.1", 5672, "bench", itertools.repeat(service).__next__, "svc", logger)
    return server, (ch, types.SimpleNamespace(delivery_tag=1),
                    types.SimpleNamespace(reply_to="amq.gen-bench", correlation_id=CORR), body), fakes

def make_client(cls, module, reply, logger, publish=dict, real_uuid=False):
    ch, conn, fakes = _fakes(publish)
    with bound(module, **fakes):
        client = cls("u", "p", "127.0.0.1", 5672, "svc", logger)
    if real_uuid:  # a new id each call: the double answers with whichever id the caller holds
        import uuid
        fakes["uuid"] = uuid
        conn.process_data_events = lambda: client.on_response(
            None, None, types.SimpleNamespace(correlation_id=client.corr_id), reply)
    else:  # the reply arrives during the first process_data_events
        conn.process_data_events = functools.partial(client.on_response, ch, types.SimpleNamespace(
            delivery_tag=1), types.SimpleNamespace(correlation_id=CORR), reply)
    return client, fakes

def no_copy_check(size=MiB):
    """Follows a body of `size` bytes through RpcServer.on_request and
    RpcClient.call with recording doubles: [(what, holds)], and the peak of
    Python allocations during each call (at least `size` were it copied)."""
    lib, body, response, got, peaks = _lib(), os.urandom(size), os.urandom(size), {}, {}

    def publish(**kwargs):
        got["published"] = kwargs["body"]

    def traced(name, module, fakes, fn):
        with bound(module, **fakes):
            tracemalloc.start()
            before = tracemalloc.get_traced_memory()[0]
            out = fn()
            peaks[name] = tracemalloc.get_traced_memory()[1] - before
            tracemalloc.stop()
        return out

    server, args, fakes = make_server(lib.rpc_server.RpcServer, lib.rpc_server, body, None, publish)
    server.service_worker = lambda: types.SimpleNamespace(call=lambda b: (got.update(service=b), (response, "echo"))[1])
    traced("RpcServer.on_request", lib.rpc_server, fakes, lambda: server.on_request(*args))
    checks = [("the service receives the very body object pika delivered", got["service"] is body),
              ("the reply published is the very object the service returned", got["published"] is response)]
    client, fakes = make_client(lib.rpc_client.RpcClient, lib.rpc_client, response, None, publish)
    reply = traced("RpcClient.call", lib.rpc_client, fakes, lambda: client.call("bench", body))
    checks += [("the request published is the very payload object passed to call", got["published"] is body),
               ("call returns the very object delivered to on_response", reply is response)]
    return checks, peaks

def sides():
    """{entry point: {side: (stmt, globals, binder of the doubles)}}; the floor
    makes just the calls into the doubles the entry point makes, every
    argument made beforehand."""
    lib, body = _lib(), b"x" * 16
    record = {"correlation_id": CORR, "queue_name": "bench", "service_name": "svc", "task_type": "start"}
    pairs = ((lib.rpc_server, lib.rpc_server.RpcServer, reference.RpcServer),
             (lib.rpc_client, lib.rpc_client.RpcClient, reference.RpcClient),
             (lib.route_lookup, lib.route_lookup.call, reference.route_lookup_call),
             (lib.journal_post, lib.journal_post.call, reference.journal_post_call))
    out = {}

    def case(name, pair, make, stmt, floor, floor_globals):
        module, *impls = pair
        entries = []
        for impl, mod in zip(impls, (module, reference)):
            globs, fakes = make(impl, mod)
            entries.append((stmt, globs, functools.partial(bound, mod, **fakes)))
        out[name] = dict(zip(SIDES, entries + [(floor, floor_globals, contextlib.nullcontext)]))

    for name, logger in (("RpcServer.on_request", None), ("RpcServer.on_request, journaling", LOGGER)):
        def make(cls, mod, logger=logger):
            server, args, fakes = make_server(cls, mod, body, logger)
            return dict(zip(("ch", "method", "props", "body"), args), s=server), fakes
        server, (ch, *_), fakes = make_server(reference.RpcServer, reference, body, logger)
        case(name, pairs[0], make, "s.on_request(ch, method, props, body)",
             "sw(); call(body); p = BP(correlation_id=cid); pub(exchange='', routing_key=rt, properties=p, body=body);"
             " ack(delivery_tag=1); pr('Processed request:', 'echo')" + (POST2 if logger else ""),
             dict(sw=server.service_worker, call=server.service_worker().call, body=body, cid=CORR, rt="amq.gen-bench",
                  BP=dict, pub=ch.basic_publish, ack=ch.basic_ack, pr=slice, post=fakes["requests"].post, url=LOGGER,
                  record=record))
    for name, logger, real in (("RpcClient.call + on_response", None, False),
                               ("RpcClient.call + on_response, journaling", LOGGER, False),
                               ("RpcClient.call + on_response, real uuid4", None, True)):
        def make(cls, mod, logger=logger, real=real):
            client, fakes = make_client(cls, mod, body, logger, real_uuid=real)
            return dict(c=client, body=body), fakes
        client, fakes = make_client(reference.RpcClient, reference, body, logger, real_uuid=real)
        case(name, pairs[1], make, "c.call('bench', body)",
             "cid = str(u4()); p = BP(reply_to=q, correlation_id=cid); "
             "pub(exchange='', routing_key='bench', properties=p, body=body)" + (POST2 if logger else ""),
             dict(u4=fakes["uuid"].uuid4, BP=dict, q="amq.gen-bench", pub=client.channel.basic_publish, body=body,
                  post=fakes["requests"].post, url=LOGGER, record=record))
    response = types.SimpleNamespace(json={"queue_name": "orders"}.copy)
    get = {WORKFLOW + "invoice_sync": response}.get
    get_ = lambda url, timeout: get(url)  # noqa: E731  (takes the timeout keyword like requests.get)
    case("route_lookup.call", pairs[2], lambda f, mod: (dict(f=f, url=WORKFLOW), _fakes(get=get_)[2]),
         "f('invoice', url, '_sync')", "get(full, timeout=10.0); js()",
         dict(get=get_, full=WORKFLOW + "invoice_sync", js=response.json))

    def refused(url, json, timeout):
        raise RequestException("refused")

    for name, post in (("journal_post.call", None), ("journal_post.call, logger down", refused)):
        fakes = _fakes(post=post)[2]
        case(name, pairs[3], lambda f, mod, fakes=fakes: (dict(f=f, url=LOGGER, record=record), fakes),
             "f(url, record)", "try:\n    post(url, json=record, timeout=3.5)\nexcept E:\n    pr('not available')",
             dict(post=fakes["requests"].post, url=LOGGER, record=record, E=RequestException, pr=slice))
    return out

def time_loops(loops, stmt, globs, bind):
    """CPU seconds of this thread for `loops` runs of stmt, the doubles bound around the timed loop only."""
    timer = timeit.Timer(stmt, globals=globs, timer=time.thread_time)
    with bind():
        return timer.timeit(loops)

# Student's t distribution: the two-sided 95% critical value by degrees of
# freedom (the textbook table); between the rows, the row below (the larger
# value: a difference must be clearer to count).
T_95 = {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776, 5: 2.571, 6: 2.447, 7: 2.365, 8: 2.306, 9: 2.262, 10: 2.228,
        11: 2.201, 12: 2.179, 13: 2.160, 14: 2.145, 15: 2.131, 16: 2.120, 17: 2.110, 18: 2.101, 19: 2.093,
        20: 2.086, 21: 2.080, 22: 2.074, 23: 2.069, 24: 2.064, 25: 2.060, 26: 2.056, 27: 2.052, 28: 2.048,
        29: 2.045, 30: 2.042, 40: 2.021, 60: 2.000, 120: 1.980}
T_95_LIMIT = 1.960  # past the table's last row

def t_test(a, b):
    """Whether the means of two samples differ at the 95% level (Student's two-sample t-test, pooled variance:
    the test `pyperf compare_to` applies), and the t score (positive: a's mean is the larger). (False, None)
    where there is too little to judge: fewer than two values a side, or no spread on either."""
    if min(len(a), len(b)) < 2:
        return False, None
    freedom = len(a) + len(b) - 2
    pooled = ((len(a) - 1) * statistics.variance(a) + (len(b) - 1) * statistics.variance(b)) / freedom
    if pooled == 0:
        return False, None
    t = (statistics.mean(a) - statistics.mean(b)) / math.sqrt(pooled * (1 / len(a) + 1 / len(b)))
    rows = [df for df in T_95 if df <= freedom]
    critical = T_95[max(rows)] if freedom <= max(T_95) else T_95_LIMIT
    return abs(t) >= critical, t

def analyse(lib, py, floor):
    """One entry point's three pyperf benchmarks side by side; a difference
    counts only where the t-test of `pyperf compare_to` finds one (t_test)."""
    def test(a, b):
        return t_test(a.get_values(), b.get_values())

    (sig, t), (fsig, ft) = test(lib, py), test(lib, floor)
    lib_s, py_s, floor_s = lib.median(), py.median(), floor.median()
    return {"library_s": lib_s, "python_s": py_s, "floor_s": floor_s, "library_vs_python": lib_s / py_s,
            "processes": lib.get_nrun(), "values": lib.get_nvalue(), "loops": lib.get_loops(),
            "library_stdev_s": lib.stdev() if lib.get_nvalue() > 1 else None,
            "python_stdev_s": py.stdev() if py.get_nvalue() > 1 else None,
            "significant": bool(sig and (t > 0) == (lib_s > py_s)),
            # below: the floor is clearly below the library; above: its own Python code (a try/except
            # around a double that raises) costs more than the library's C++ doing the same
            "floor": "below" if fsig and floor_s < lib_s else "above" if fsig and (ft or 0) < 0 else "noise"}

def analyse_suite(suite):
    """{entry point: analyse(...)} of a suite written by this script."""
    names = set(suite.get_benchmark_names())
    return {name: analyse(*(suite.get_benchmark("%s [%s]" % (name, s)) for s in SIDES))
            for name in ENTRY_POINTS if all("%s [%s]" % (name, s) in names for s in SIDES)}

def main():
    import pika
    import pyperf
    import requests
    runner = pyperf.Runner()
    runner.metadata.update(pika_version=pika.__version__, requests_version=requests.__version__,
                           timer="time.thread_time, resolution %.0f ns" % (
                               time.get_clock_info("thread_time").resolution * 1e9))
    cases = sides()
    for i, name in enumerate(ENTRY_POINTS):  # no side always first
        for side in SIDES if i % 2 == 0 else SIDES[::-1]:
            runner.bench_time_func("%s [%s]" % (name, side), time_loops, *cases[name][side])

if __name__ == "__main__":
    main()
