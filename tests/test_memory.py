"""Memory: reference counts around every entry point, and resident memory
over many calls, on every path each entry point can take.

This is the one place reference counts are tested. Each path is a scenario:
doubles that remember nothing, bound in the modules, and one step that makes
one call and swallows the error that path ends in; the scenario names that
ending, and a test holds it to that. The same table drives both checks.

KELVOR_MEMORY_CALLS sets the calls per round of the memory growth check
(default 3000, counted by the C allocator; 20000 where resident memory has
to stand in for its count).
"""

import ctypes
import gc
import os
import resource
import sys
import types
import uuid as real_uuid

import pika.exceptions
import pytest

from doubles import Boom, FakeRequests, FakeService, GaveUp, Method, NullLog, Props
from helpers import (BINDINGS, CLIENT_PARAMS, CONSTRUCTOR_STEPS, ENTRY_POINTS, LOGGER, SERVER_PARAMS, URL, Doubles,
                     SameText, bare, bind_with_monkeypatch)

from kelvor_lib.events import rpc_server
from kelvor_lib.events import rpc_client
from kelvor_lib.workflow import route_lookup
from kelvor_lib.logger import journal_post
RpcServer = rpc_server.RpcServer
RpcClient = rpc_client.RpcClient



def fresh(text):
    """A text object of the test's own (for texts of two or more
    characters), not shared with any constant."""
    return text[:1] + text[1:]


def env_for(monkeypatch):
    """Fresh doubles, remembering nothing, bound in every module. Scenarios
    may replace or delete those module globals: monkeypatch puts back what
    was there before the doubles."""
    return bind_with_monkeypatch(monkeypatch, Doubles(NullLog()))


def attempt(fn, *args, **kwargs):
    """One call; the exception it may end in is dropped at once, and its
    type returned (None for a return)."""
    try:
        fn(*args, **kwargs)
    except GaveUp:
        raise
    except Exception as e:
        return type(e)
    return None


def by_keyword(fn, params, values):
    return lambda: attempt(fn, **dict(zip(params, values)))


class HashRaises:
    def __hash__(self):
        raise Boom("hash")


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class BoolRaises:
    def __bool__(self):
        raise Boom("bool")


class EqAnswersBoolRaises:
    def __eq__(self, other):
        return BoolRaises()

    __hash__ = object.__hash__


class StrRaises:
    def __str__(self):
        raise Boom("str")


def raises_while_iterating():
    yield fresh("reply")
    raise Boom("iter")


# --- scenarios ---------------------------------------------------------------------
# Each returns (step, watched): step makes one call and returns how it ended,
# watched are the objects whose reference counts must not move.


# What pika raises where a broker refuses the server's declaration and the
# server serves all the same: transient queues not permitted, the queue there
# with other properties.
REFUSALS = {
    "transient": lambda: pika.exceptions.ConnectionClosedByBroker(
        541, fresh("INTERNAL_ERROR - Feature `transient_nonexcl_queues` is deprecated.")),
    "inequivalent": lambda: pika.exceptions.ChannelClosedByBroker(
        406, fresh("PRECONDITION_FAILED - inequivalent arg 'durable' for queue")),
}


def server_init(failing=(), queue=None, service_raises=None, keywords=False, unbind=None, print_fails=False,
                refused=(), service=None):
    def build(env):
        factory = FakeService(env.log, (fresh("reply"), fresh("task")), raises=service_raises) \
            if service is None else service
        args = [fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, queue or fresh("queue"), factory,
                fresh("svc"), LOGGER]
        delivery = (Method(7), Props(fresh("reply-q"), fresh("cid")), fresh("body"))
        for name in failing:
            env.pika.failures[name] = True
        if unbind:
            delattr(rpc_server, unbind)
        if print_fails:
            rpc_server.print = failing_print
        # each construction's declarations are refused in turn, then accepted
        plan = []
        declare = env.pika.channel.queue_declare

        def queue_declare(*args, **kwargs):
            declare(*args, **kwargs)
            if plan:
                raise plan.pop(0)()

        env.pika.channel.queue_declare = queue_declare

        construct = by_keyword(RpcServer, SERVER_PARAMS, args) if keywords else \
            (lambda: attempt(RpcServer, *args))

        def step():
            plan[:] = [REFUSALS[kind] for kind in refused]
            env.pika.channel.deliveries = [delivery]
            ended = construct()
            env.pika.channel.callback = None
            return ended

        results = [factory.result, *factory.result] if isinstance(factory, FakeService) else []
        return step, args + list(delivery) + [factory, *results, delivery[1].reply_to, delivery[1].correlation_id]

    return build


def failing_print(*args):
    raise Boom("print")


def on_request(failing=(), props=None, logger=LOGGER, post_error=None, end_post_fails=False, print_fails=False,
               service_raises=None, result=None, make_result=None, factory_raises=False, family=None,
               keywords=False):
    def build(env):
        service = FakeService(env.log, result if result is not None else (fresh("reply"), fresh("task")),
                              raises=service_raises, make_result=make_result)
        if factory_raises:
            def factory():
                raise Boom("factory")
            service = factory
        server = bare(RpcServer, service_worker=service, service_name=fresh("svc"), queue_name=fresh("queue"),
                      logger=logger)
        message = (env.pika.channel, Method(3), props or Props(fresh("reply-q"), fresh("cid")), fresh("body"))
        for name in failing:
            env.pika.failures[name] = True
        env.requests.post_error = post_error
        if family == "missing":
            env.requests.exceptions = types.SimpleNamespace()
        elif family == "no-requests":
            del rpc_server.requests
        if end_post_fails:
            def post(url, json, timeout):
                if json["task_type"] == "end":
                    raise Boom("end")

            env.requests.post = post
        if print_fails:
            rpc_server.print = failing_print
        call = by_keyword(server.on_request, ("ch", "method", "props", "body"), message) if keywords else \
            (lambda: attempt(server.on_request, *message))

        watched = [server, *vars(server).values(), *message[1:], *getattr(message[2], "__dict__", {}).values()]
        if isinstance(service, FakeService) and isinstance(service.result, tuple):
            watched += [service.result, *service.result]
        return call, watched

    return build


def client_init(failing=(), keywords=False):
    def build(env):
        args = [fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, fresh("caller"), LOGGER]
        env.pika.channel.declare_queue = fresh("amq.gen-reply")
        for name in failing:
            env.pika.failures[name] = True
        construct = by_keyword(RpcClient, CLIENT_PARAMS, args) if keywords else \
            (lambda: attempt(RpcClient, *args))

        def step():
            ended = construct()
            env.pika.channel.callback = None
            return ended

        return step, args + [env.pika.channel.declare_queue]

    return build


def made_client(env, logger=LOGGER):
    env.pika.channel.declare_queue = fresh("amq.gen-reply")
    return RpcClient(fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, fresh("caller"), logger)


def client_call(failing=(), post_error=None, foreign_first=False, logger=LOGGER, uuid_value=None,
                end_post_fails=False, keywords=False, busy=False):
    def build(env):
        client = made_client(env, logger)
        queue, payload, reply = fresh("work"), fresh("payload"), fresh("reply")
        foreign = Props(None, fresh("someone-else"))
        ours = Props(None, None)
        for name in failing:
            env.pika.failures[name] = True
        env.requests.post_error = post_error
        if uuid_value == "real":
            rpc_client.uuid = real_uuid
        elif uuid_value is not None:
            env.uuid.value = uuid_value
        if end_post_fails:
            def post(url, json, timeout):
                if json["task_type"] == "end":
                    raise Boom("end")

            env.requests.post = post
        rounds = []

        def deliver():
            if busy and attempt(client.call, queue, payload) is not RuntimeError:
                raise AssertionError("a call inside the wait was not refused")
            if not rounds:
                rounds.extend([foreign, ours] if foreign_first else [ours])
            props = rounds.pop(0)
            ours.correlation_id = client.corr_id
            client.on_response(None, None, props, reply)

        env.pika.connection.on_process = deliver
        call = by_keyword(client.call, ("queue_name", "payload"), (queue, payload)) if keywords else \
            (lambda: attempt(client.call, queue, payload))

        def step():
            rounds.clear()
            return call()

        return step, [client, queue, payload, reply, foreign, ours, foreign.correlation_id, env.uuid.value]

    return build


def on_response(kind, keywords=False):
    def build(env):
        client = made_client(env)
        client.corr_id = {"eq-raises": EqRaises(), "bool-raises": EqAnswersBoolRaises()}.get(kind, fresh("cid"))
        body = fresh("body")
        correlation_id = fresh("other") if kind == "foreign" else fresh("cid")
        props = Props(None, correlation_id)
        message = (None, None, props, body)
        call = by_keyword(client.on_response, ("ch", "method", "props", "body"), message) if keywords else \
            (lambda: attempt(client.on_response, *message))

        def step():
            client.response = None
            return call()

        return step, [client, client.corr_id, body, props, correlation_id]

    return build


def lookup(mode=None, task_type=None, get_error=None, json_error=None, payload=None, keywords=False,
           no_requests=False):
    def build(env):
        task, url = task_type if task_type is not None else fresh("billing"), fresh(URL)
        chosen = fresh("_sync") if mode is None else mode
        env.requests.get_error = get_error
        env.requests.json_error = json_error
        env.requests.reply = {"queue_name": fresh("billing.q")} if payload is None else payload
        if no_requests:
            del route_lookup.requests
        args = (task, url, chosen)
        call = by_keyword(route_lookup.call, ("task_type", "url", "mode"), args) if keywords else \
            (lambda: attempt(route_lookup.call, *args))
        reply = env.requests.reply
        return call, [task, url, chosen, reply] + (list(reply.values()) if isinstance(reply, dict) else [])

    return build


def post(post_error=None, family=None, print_fails=False, keywords=False):
    def build(env):
        logger, params = fresh(LOGGER), {"correlation_id": fresh("cid"), "task_type": fresh("start")}
        env.requests.post_error = post_error
        if family == "missing":
            env.requests.exceptions = types.SimpleNamespace()
        elif family == "not-a-class":
            env.requests.exceptions = types.SimpleNamespace(RequestException=fresh("not a class"))
        elif family == "no-post":
            journal_post.requests = types.SimpleNamespace(exceptions=env.requests.exceptions)
        elif family == "no-requests":
            del journal_post.requests
        if print_fails:
            journal_post.print = failing_print
        call = by_keyword(journal_post.call, ("logger", "params"), (logger, params)) if keywords else \
            (lambda: attempt(journal_post.call, logger, params))
        return call, [logger, params, *params.values(), env.requests.exceptions]

    return build


def bad_binding(entry, kind):
    """Arguments of one kind the entry point does not bind."""

    def build(env):
        target = entry.make()
        args, kwargs = BINDINGS[kind](entry.params)
        args = [fresh(a) for a in args]
        kwargs = {(fresh(k) if type(k) is str else k): fresh(v) if isinstance(v, str) else v
                  for k, v in kwargs.items()}
        mine = [o for o in args + list(kwargs) + list(kwargs.values()) if isinstance(o, str)]
        # attempt's own **kwargs would refuse the non-text keys first
        return (lambda: attempt(lambda: target(*args, **kwargs))), mine

    return build


# print has a scenario of its own, with a print of its own
SERVER_STEPS = tuple(step for step in CONSTRUCTOR_STEPS["RpcServer"] if step != "print")
CLIENT_STEPS = CONSTRUCTOR_STEPS["RpcClient"]

# name: (scenario, the exception type the step ends in, or None for a return)
SCENARIOS = {
    # RpcServer(...), consuming one delivery each time
    "server-init": (server_init(), None),
    "server-init-by-keyword": (server_init(keywords=True), None),
    **{"server-init-%s-fails" % s: (server_init(failing=(s,)), Boom) for s in SERVER_STEPS},
    "server-init-close-fails": (server_init(failing=("basic_consume", "close")), Boom),
    "server-init-queue-not-text": (server_init(queue=123456789), TypeError),
    "server-init-print-fails": (server_init(print_fails=True), Boom),
    "server-init-request-fails": (server_init(service_raises=Boom), Boom),
    "server-init-no-pika": (server_init(unbind="pika"), NameError),
    "server-init-service-not-callable": (server_init(service=fresh("not callable")), TypeError),
    "server-init-transient-refused": (server_init(refused=("transient",)), None),
    "server-init-exists-otherwise": (server_init(refused=("inequivalent",)), None),
    "server-init-transient-refused-exists-otherwise": (server_init(refused=("transient", "inequivalent")), None),
    "server-init-refused-again": (server_init(refused=("inequivalent", "inequivalent")),
                                  pika.exceptions.ChannelClosedByBroker),
    # RpcServer.on_request
    "on-request": (on_request(), None),
    "on-request-by-keyword": (on_request(keywords=True), None),
    "on-request-no-logger": (on_request(logger=None), None),
    "on-request-logger-down": (on_request(post_error=FakeRequests.ConnectionError), None),
    "on-request-start-post-fails": (on_request(post_error=Boom), Boom),
    "on-request-family-missing": (on_request(post_error=FakeRequests.ConnectionError, family="missing"),
                                  AttributeError),
    "on-request-no-requests": (on_request(family="no-requests"), NameError),
    "on-request-factory-fails": (on_request(factory_raises=True), Boom),
    "on-request-service-raises": (on_request(service_raises=Boom), Boom),
    "on-request-too-many-values": (on_request(result=(fresh("a"), fresh("b"), fresh("c"))), ValueError),
    "on-request-too-few-values": (on_request(result=[fresh("a")]), ValueError),
    "on-request-result-not-iterable": (on_request(result=123456789), TypeError),
    "on-request-result-generator": (on_request(make_result=lambda: (x for x in (fresh("r"), fresh("t")))), None),
    "on-request-result-iteration-fails": (on_request(make_result=raises_while_iterating), Boom),
    "on-request-properties-fail": (on_request(failing=("BasicProperties",)), Boom),
    "on-request-publish-fails": (on_request(failing=("basic_publish",)), Boom),
    "on-request-ack-fails": (on_request(failing=("basic_ack",)), Boom),
    "on-request-end-post-fails": (on_request(end_post_fails=True), Boom),
    "on-request-print-fails": (on_request(print_fails=True), Boom),
    "on-request-props-unreadable": (on_request(props=object()), AttributeError),
    "on-request-no-reply-to": (on_request(props=Props(None, fresh("cid"))), None),
    "on-request-bytes-id": (on_request(props=Props(fresh("reply-q"), b"\xff\xfe-cid")), None),
    # RpcClient(...)
    "client-init": (client_init(), None),
    "client-init-by-keyword": (client_init(keywords=True), None),
    **{"client-init-%s-fails" % s: (client_init(failing=(s,)), Boom) for s in CLIENT_STEPS},
    "client-init-close-fails": (client_init(failing=("basic_consume", "close")), Boom),
    # RpcClient.call
    "client-call": (client_call(), None),
    "client-call-by-keyword": (client_call(keywords=True), None),
    "client-call-no-logger-real-uuid": (client_call(logger=None, uuid_value="real"), None),
    "client-call-foreign-reply-first": (client_call(foreign_first=True), None),
    "client-call-logger-down": (client_call(post_error=FakeRequests.ConnectionError), None),
    "client-call-start-post-fails": (client_call(post_error=Boom), Boom),
    "client-call-end-post-fails": (client_call(end_post_fails=True), Boom),
    "client-call-id-text-fails": (client_call(uuid_value=StrRaises()), Boom),
    "client-call-properties-fail": (client_call(failing=("BasicProperties",)), Boom),
    "client-call-publish-fails": (client_call(failing=("basic_publish",)), Boom),
    "client-call-wait-fails": (client_call(failing=("process_data_events",)), Boom),
    "client-call-refuses-a-second": (client_call(busy=True), None),
    # RpcClient.on_response
    "on-response-ours": (on_response("ours"), None),
    "on-response-ours-by-keyword": (on_response("ours", keywords=True), None),
    "on-response-foreign": (on_response("foreign"), None),
    "on-response-eq-raises": (on_response("eq-raises"), Boom),
    "on-response-truth-raises": (on_response("bool-raises"), Boom),
    # route_lookup.call
    "lookup": (lookup(), None),
    "lookup-by-keyword": (lookup(keywords=True), None),
    "lookup-bad-mode": (lookup(mode=fresh("_SYNC")), ValueError),
    "lookup-unhashable-mode": (lookup(mode=["_sync"]), TypeError),
    "lookup-mode-hash-raises": (lookup(mode=HashRaises()), Boom),
    "lookup-task-not-text": (lookup(task_type=123456789), TypeError),
    "lookup-no-requests": (lookup(no_requests=True), NameError),
    "lookup-get-fails": (lookup(get_error=Boom), Boom),
    "lookup-json-fails": (lookup(json_error=ValueError), ValueError),
    "lookup-no-queue-name": (lookup(payload={"queue": fresh("q")}), KeyError),
    "lookup-reply-not-an-object": (lookup(payload=[fresh("queue_name")]), TypeError),
    # journal_post.call
    "post": (post(), None),
    "post-by-keyword": (post(keywords=True), None),
    "post-unavailable": (post(post_error=FakeRequests.ConnectionError), None),
    "post-propagates": (post(post_error=Boom), Boom),
    "post-no-post": (post(family="no-post"), AttributeError),
    "post-no-requests": (post(family="no-requests"), NameError),
    "post-family-missing": (post(post_error=FakeRequests.ConnectionError, family="missing"), AttributeError),
    "post-family-not-a-class": (post(post_error=FakeRequests.ConnectionError, family="not-a-class"), TypeError),
    "post-print-fails": (post(post_error=FakeRequests.ConnectionError, print_fails=True), Boom),
}
# How arguments bind is test_interface.py's to hold; here each case ends as
# binding makes it: refused (TypeError), or the keyword's own __eq__ raising,
# or -- a keyword equal to a parameter binds -- the call itself running on
# the doubles with those values, which ends as that entry point does.
BOUND_ANYWAY = {"RpcClient": None, "RpcClient.call": AttributeError, "RpcClient.on_response": AttributeError,
                "route_lookup.call": ValueError, "journal_post.call": None}


def binding_ending(entry, kind):
    if kind == "str-subclass-eq-raises":
        return Boom
    if kind == "str-subclass-equal-to-a-parameter":
        return BOUND_ANYWAY.get(entry.id, TypeError)
    return TypeError


for _entry in ENTRY_POINTS:
    for _kind in BINDINGS:
        SCENARIOS["bind-%s-%s" % (_entry.id, _kind)] = (bad_binding(_entry, _kind), binding_ending(_entry, _kind))

# Resident memory is measured for these kinds of arguments that do not bind
# (every kind takes the same way through the library; the reference counts
# are counted for all).
GROWTH_BINDINGS = ("missing-last", "too-many", "unknown-keyword", "duplicate", "non-text-keyword")
GROWTH_SCENARIOS = sorted(set(name for name in SCENARIOS if not name.startswith("bind-"))
                          | set("bind-%s-%s" % (e.id, kind) for e in ENTRY_POINTS for kind in GROWTH_BINDINGS))

# Classes whose instances a leaked exception or reply would keep alive.
ALWAYS_WATCHED = [Boom, FakeRequests.ConnectionError, FakeRequests.RequestException, Props, Method, FakeService,
                  EqRaises, HashRaises, BoolRaises, StrRaises, SameText, RpcServer, RpcClient]


# --- reference counts -----------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_reference_counts_are_unchanged(monkeypatch, name):
    env = env_for(monkeypatch)
    step, watched = SCENARIOS[name][0](env)
    watched = watched + [env.pika, env.pika.channel, env.pika.connection, env.requests, env.requests.response,
                         env.requests.got, env.uuid, env.uuid.value] + ALWAYS_WATCHED

    def run(n):
        for _ in range(n):
            step()

    run(10)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    after = [sys.getrefcount(o) for o in watched]
    assert [(type(o).__name__, b, a) for o, b, a in zip(watched, before, after) if a != b] == []


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_each_scenario_takes_its_path(monkeypatch, name):
    """The table is only worth its names if each scenario ends the way it
    says."""
    build, expected = SCENARIOS[name]
    step, _ = build(env_for(monkeypatch))
    assert step() is expected


# --- memory in use ------------------------------------------------------------------------


def under_instrumentation():
    """ASan's allocator and valgrind's keep freed memory on purpose."""
    try:
        with open("/proc/self/maps") as maps:
            text = maps.read()
    except OSError:
        return False
    return "libasan" in text or "vgpreload" in text


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                       "fsmblks", "uordblks", "fordblks", "keepcost")]


class _MallocStatistics(ctypes.Structure):
    _fields_ = [("blocks_in_use", ctypes.c_uint), ("size_in_use", ctypes.c_size_t),
                ("max_size_in_use", ctypes.c_size_t), ("size_allocated", ctypes.c_size_t)]


try:
    _LIBC = ctypes.CDLL(None)
except OSError:  # no C library to ask
    _LIBC = None


def _malloc_in_use():
    """The C allocator's own count of the bytes its callers hold (glibc's
    mallinfo2, macOS's malloc zone statistics), or None where neither is
    there. Exact to the byte, unlike resident memory, which moves by whole
    pages and with what the allocator keeps for reuse."""
    if hasattr(_LIBC, "mallinfo2"):
        _LIBC.mallinfo2.restype = _MallInfo2

        def in_use():
            info = _LIBC.mallinfo2()
            return info.uordblks + info.hblkhd
        return in_use
    if hasattr(_LIBC, "malloc_zone_statistics"):
        _LIBC.malloc_zone_statistics.argtypes = [ctypes.c_void_p, ctypes.POINTER(_MallocStatistics)]

        def in_use():
            stats = _MallocStatistics()
            _LIBC.malloc_zone_statistics(None, ctypes.byref(stats))
            return stats.size_in_use
        return in_use
    return None


malloc_in_use = _malloc_in_use()


def resident_bytes():
    """Resident memory (where the allocator keeps no count of its own):
    moves by pages, so it needs many more calls to show a leak."""
    gc.collect()
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        # peak, not current: still grows when memory does (kB on Linux, bytes on macOS)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


def held_bytes():
    if malloc_in_use is None:
        return resident_bytes()
    gc.collect()
    return malloc_in_use()


# Calls per measured round, and the growth per round below which a path
# counts as keeping nothing. Counted by the allocator, a path that keeps even
# the smallest block (32 bytes with its header) per call grows by 32 x CALLS
# bytes; the allowance leaves room for the interpreter's own one-off growth.
# Counted by resident pages, it takes many calls for a leak to show.
if malloc_in_use is not None:
    CALLS = int(os.environ.get("KELVOR_MEMORY_CALLS", "3000"))
    GROWTH_LIMIT = 8 * CALLS
else:
    CALLS = int(os.environ.get("KELVOR_MEMORY_CALLS", "20000"))
    GROWTH_LIMIT = 1 << 20
BLOCKS_LIMIT = CALLS // 20


def growth_over_calls(step):
    """The smaller (bytes, blocks) growth of two measured rounds of CALLS
    calls, after a warm-up. Memory a path keeps grows in both rounds; the
    interpreter's own one-off growth, such as its table of interned names
    being resized (which 3.13 does now and then on error paths, as code
    objects come and go), lands in one."""
    for _ in range(max(1000, CALLS // 10)):  # caches, free lists, allocator arenas
        step()
    rounds = []
    for _ in range(2):
        before, blocks = held_bytes(), sys.getallocatedblocks()
        for _ in range(CALLS):
            step()
        rounds.append((held_bytes() - before, sys.getallocatedblocks() - blocks))
    return min(r[0] for r in rounds), min(r[1] for r in rounds), rounds


@pytest.mark.skipif(under_instrumentation(), reason="memory in use means nothing under a sanitizer or valgrind")
@pytest.mark.parametrize("name", GROWTH_SCENARIOS)
def test_memory_stays_flat_over_many_calls(monkeypatch, name):
    env = env_for(monkeypatch)
    step, _ = SCENARIOS[name][0](env)
    grown, kept, rounds = growth_over_calls(step)
    assert grown < GROWTH_LIMIT, "%s: memory in use grew by %r bytes per %d calls" % (name, rounds, CALLS)
    # An object kept per call shows in the interpreter's count of allocated
    # blocks even where the allocator's count cannot see it (its own arenas).
    # A path that keeps something keeps it on every call that takes it; the
    # allowance is for the interpreter's own caches, which on 3.13's error
    # paths grew by up to 62 blocks a round.
    assert kept < BLOCKS_LIMIT, "%s: allocated blocks grew by %r per %d calls" % (name, rounds, CALLS)


@pytest.mark.skipif(under_instrumentation(), reason="memory in use means nothing under a sanitizer or valgrind")
@pytest.mark.parametrize("kept", ["malloc-16", "object"])
def test_the_growth_check_sees_the_smallest_leak(kept):
    """A path that keeps the C allocator's smallest block, or one Python
    object, per call does not pass the check above."""
    held = []
    if kept == "malloc-16":
        if malloc_in_use is None:
            pytest.skip("the allocator keeps no count here: resident memory stands in")
        _LIBC.malloc.restype, _LIBC.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
        _LIBC.free.argtypes = [ctypes.c_void_p]
        step = lambda: held.append(_LIBC.malloc(16))  # noqa: E731
        release = _LIBC.free
    else:
        step = lambda: held.append(object())  # noqa: E731
        release = None
    try:
        grown, blocks, _ = growth_over_calls(step)
    finally:
        for block in held if release else ():
            release(block)
    assert grown >= GROWTH_LIMIT or blocks >= BLOCKS_LIMIT
