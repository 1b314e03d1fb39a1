"""In-process measurements with doubles for pika, requests and uuid: what
each library entry point costs by itself, next to the same steps written
in plain Python (kelvor_testing.reference), and whether a large body is ever
copied on its way through.

Everything here rebinds module globals of kelvor_lib and of
kelvor_testing.reference, and
puts them back when done, so it can run inside a test process.
"""

import functools
import itertools
import os
import statistics
import sys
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


def per_call_overhead(repeats=15, target_seconds=0.01, only=None):
    """Times each entry point against its plain-Python steps and against
    the floor (the doubles alone), the three alternating within each repeat.
    Returns rows of dicts with per-call seconds (each repeat's, and their
    min and median) and the ratio library/Python (median of the per-repeat
    ratios, and of the minimums)."""
    rows = []
    for name, (lib_stmt, lib_globals, lib_bind), (py_stmt, py_globals, py_bind), floor in _cases():
        if only is not None and name not in only:
            continue
        with lib_bind(), py_bind():
            timers = [timeit.Timer(lib_stmt, globals=lib_globals), timeit.Timer(py_stmt, globals=py_globals),
                      timeit.Timer(floor[0], globals=floor[1])]
            # Size the loop once, on the Python side, after a warm-up.
            for t in timers:
                t.timeit(200)
            per_call = timers[1].timeit(200) / 200
            number = max(10, int(target_seconds / per_call))
            lib_t, py_t, floor_t = [], [], []
            for _ in range(repeats):
                for t, out in zip(timers, (lib_t, py_t, floor_t)):
                    out.append(t.timeit(number) / number)
        ratios = [a / b for a, b in zip(lib_t, py_t)]
        floor_med = statistics.median(floor_t)
        lib_med, py_med = statistics.median(lib_t), statistics.median(py_t)
        rows.append({"name": name, "number": number, "repeats": repeats,
                     "lib_s": lib_t, "py_s": py_t, "floor_s": floor_t, "ratios": ratios,
                     "lib_min": min(lib_t), "lib_median": lib_med,
                     "py_min": min(py_t), "py_median": py_med,
                     "floor_median": floor_med,
                     "ratio": statistics.median(ratios), "ratio_lo": min(ratios), "ratio_hi": max(ratios),
                     "ratio_of_min": min(lib_t) / min(py_t),
                     "above_floor": (lib_med - floor_med) / (py_med - floor_med) if py_med > floor_med else None})
    return rows


def main(argv=None):
    import argparse
    import json

    ap = argparse.ArgumentParser(description="Per-call overhead and the no-copy check, on this interpreter.")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=0.01, help="time per timed loop")
    ap.add_argument("--json", action="store_true",
                    help="print one JSON object (this interpreter, the rows) instead of a table")
    args = ap.parse_args(argv)
    rows = per_call_overhead(repeats=args.repeats, target_seconds=args.seconds)
    if args.json:
        import machine

        print(json.dumps({"interpreter": machine.interpreter(), "rows": rows}))
        return
    for what, holds in no_copy_check()[0]:
        print("%-70s %s" % (what, holds))
    for row in rows:
        print("%-45s lib %6.0f ns  py %6.0f ns  floor %6.0f ns  ratio %.2f  above floor %.2f" % (
            row["name"], row["lib_median"] * 1e9, row["py_median"] * 1e9, row["floor_median"] * 1e9,
            row["ratio"], row["above_floor"] or float("nan")))


if __name__ == "__main__":
    main()
