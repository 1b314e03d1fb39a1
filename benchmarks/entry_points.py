"""The library's entry points in-process, with doubles for pika, requests
and uuid: what each costs by itself, next to the same steps written in plain
Python (kelvor_testing.reference), and whether a large body is ever copied
on its way through.

Run as a script it is a pyperf benchmark (`--help`): pyperf sizes the loops,
spreads the values over worker processes and keeps them, with the machine's
and the interpreter's metadata, in its JSON. For example, the client's call
on this interpreter, library against plain Python:

    python entry_points.py --side python --case 'RpcClient.call + on_response' -o py.json
    python entry_points.py --side library --case 'RpcClient.call + on_response' -o lib.json
    python -m pyperf compare_to py.json lib.json

(from benchmarks/, so that the source tree's kelvor_lib cannot shadow the
built one). Everything here rebinds module globals of kelvor_lib and of
kelvor_testing.reference only while it times, and puts them back, so it can
run inside a test process.
"""

import contextlib
import functools
import itertools
import os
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


def time_loops(loops, stmt, globs, bind):
    """Seconds for `loops` runs of stmt, with the doubles bound around the
    timed loop only (pyperf's time function)."""
    timer = timeit.Timer(stmt, globals=globs)
    with bind():
        return timer.timeit(loops)


def _pass_on(cmd, args):
    # pyperf's worker processes are this script again: same side, same cases.
    cmd.extend(("--side", args.side))
    for name in args.case or ():
        cmd.extend(("--case", name))


def main():
    import pika
    import pyperf
    import requests

    runner = pyperf.Runner(add_cmdline_args=_pass_on)
    runner.argparser.description = (
        "Each entry point in-process with doubles for pika, requests and uuid, as a pyperf benchmark named "
        "after it, on one side: the library, the same steps in plain Python, or the floor (just the calls "
        "into the doubles). `python -m pyperf compare_to python.json library.json` then compares the sides.")
    runner.argparser.add_argument("--side", choices=SIDES, default="library")
    runner.argparser.add_argument("--case", action="append", choices=ENTRY_POINTS, metavar="ENTRY_POINT",
                                  help="time only this entry point (repeatable; default: all of %s)"
                                  % ", ".join(map(repr, ENTRY_POINTS)))
    args = runner.parse_args()
    runner.metadata.update({"kelvor_side": args.side, "pika_version": pika.__version__,
                            "requests_version": requests.__version__})
    for name, by_side in sides().items():
        if not args.case or name in args.case:
            runner.bench_time_func(name, time_loops, *by_side[args.side])


if __name__ == "__main__":
    main()
