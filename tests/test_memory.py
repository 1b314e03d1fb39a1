"""Memory: reference counts around every entry point, on the paths the other
test files do not count, and resident memory over many calls on every path.

Each path is a scenario: recording-free doubles bound in the module, and one
step that makes one call and swallows the error that path ends in. The same
table drives both checks.

KELVOR_MEMORY_CALLS sets the calls per path for the memory growth check
(default 20000).
"""

import ctypes
import gc
import os
import resource
import sys
import types
import uuid as real_uuid

import pytest

from doubles import Boom, FakePika, FakeRequests, Method, NullLog, Props

from kelvor_lib.events import rpc_server
from kelvor_lib.events import rpc_client
from kelvor_lib.workflow import route_lookup
from kelvor_lib.logger import journal_post
RpcServer = rpc_server.RpcServer
RpcClient = rpc_client.RpcClient

CALLS = int(os.environ.get("KELVOR_MEMORY_CALLS", "20000"))
GROWTH_LIMIT = 1 << 20
LOGGER = "http://127.0.0.1:9/journal"
URL = "http://127.0.0.1:9/queue/"


def fresh(text):
    """A text object of the test's own (for texts of two or more
    characters), not shared with any constant."""
    return text[:1] + text[1:]


def quiet(*args, **kwargs):
    pass


class Reply:
    def __init__(self, payload, error=None):
        self.payload = payload
        self.error = error

    def json(self):
        if self.error is not None:
            raise self.error()
        return self.payload


class Requests(FakeRequests):
    """FakeRequests plus get(); failures are classes, so every call raises a
    new exception and no traceback grows across calls."""

    def __init__(self):
        super().__init__(NullLog())
        self.reply = Reply({"queue_name": fresh("billing.q")})
        self.get_error = None

    def get(self, *args, **kwargs):
        if self.get_error is not None:
            raise self.get_error()
        return self.reply


class Service:
    def __init__(self, result):
        self.result = result

    def __call__(self):
        return self

    def call(self, body):
        if isinstance(self.result, type):
            raise self.result("service")
        return self.result


class FreshFailures(dict):
    def get(self, name, default=None):
        return Boom(name) if name in self else default


class Uuid:
    def __init__(self):
        self.value = real_uuid.UUID(int=0xABC)

    def uuid4(self):
        return self.value


class HashRaises:
    def __hash__(self):
        raise Boom("hash")


class EqRaises:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class Env:
    """Fresh doubles bound into every module for one scenario."""

    def __init__(self, monkeypatch):
        self.pika = FakePika(NullLog(), failures=FreshFailures())
        self.requests = Requests()
        self.uuid = Uuid()
        self.monkeypatch = monkeypatch
        for module in (rpc_server, rpc_client, route_lookup, journal_post):
            monkeypatch.setattr(module, "requests", self.requests)
            monkeypatch.setattr(module, "print", quiet, raising=False)
        for module in (rpc_server, rpc_client):
            monkeypatch.setattr(module, "pika", self.pika)
        monkeypatch.setattr(rpc_client, "uuid", self.uuid)


def attempt(fn, *args, **kwargs):
    """One call; the exception it may end in is dropped at once."""
    try:
        return fn(*args, **kwargs)
    except Exception:
        return None


# --- scenarios ---------------------------------------------------------------------
# Each returns (step, watched): step makes one call, watched are the objects
# whose reference counts must not move.


def server_init(failing=(), queue=None, service_result=None):
    def build(env):
        service = Service(service_result if service_result is not None else (fresh("reply"), fresh("task")))
        args = [fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, queue or fresh("queue"), service,
                fresh("svc"), LOGGER]
        delivery = (Method(7), Props(fresh("reply-q"), fresh("cid")), fresh("body"))
        for name in failing:
            env.pika.failures[name] = True

        def step():
            env.pika.channel.deliveries = [delivery]
            attempt(RpcServer, *args)
            env.pika.channel.callback = None

        return step, args + list(delivery) + [service, service.result, delivery[1].reply_to]

    return build


def bare_server(env):
    """An instance whose handler is driven directly, without the
    constructor's consume loop."""
    server = object.__new__(RpcServer)
    server.service_worker = Service((fresh("reply"), fresh("task")))
    server.service_name = fresh("svc")
    server.queue_name = fresh("queue")
    server.logger = LOGGER
    return server


def on_request(failing=(), props=None, end_post_fails=False, print_fails=False):
    def build(env):
        server = bare_server(env)
        message = (env.pika.channel, Method(3), props or Props(fresh("reply-q"), fresh("cid")), fresh("body"))
        for name in failing:
            env.pika.failures[name] = True
        if end_post_fails:
            def post(url, json, timeout):
                if json["task_type"] == "end":
                    raise Boom("end")

            env.requests.post = post
        if print_fails:
            def print_(*args):
                raise Boom("print")

            env.monkeypatch.setattr(rpc_server, "print", print_)

        def step():
            attempt(server.on_request, *message)

        return step, [server, *vars(server).values(), *message[1:]]

    return build


def client_init(failing=()):
    def build(env):
        args = [fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, fresh("caller"), LOGGER]
        env.pika.channel.declare_queue = fresh("amq.gen-reply")
        for name in failing:
            env.pika.failures[name] = True

        def step():
            attempt(RpcClient, *args)
            env.pika.channel.callback = None

        return step, args + [env.pika.channel.declare_queue]

    return build


def made_client(env):
    env.pika.channel.declare_queue = fresh("amq.gen-reply")
    return RpcClient(fresh("user"), fresh("secret"), fresh("127.0.0.1"), 5672, fresh("caller"), LOGGER)


def client_call(failing=(), post_error=None, foreign_first=False):
    def build(env):
        client = made_client(env)
        queue, payload, reply = fresh("work"), fresh("payload"), fresh("reply")
        foreign = Props(None, fresh("someone-else"))
        ours = Props(None, None)
        for name in failing:
            env.pika.failures[name] = True
        env.requests.post_error = post_error
        rounds = []

        def deliver():
            if not rounds:
                rounds.extend([foreign, ours] if foreign_first else [ours])
            props = rounds.pop(0)
            ours.correlation_id = client.corr_id
            client.on_response(None, None, props, reply)

        env.pika.connection.on_process = deliver

        def step():
            rounds.clear()
            attempt(client.call, queue, payload)

        return step, [client, queue, payload, reply, foreign, ours, foreign.correlation_id]

    return build


def on_response(kind):
    def build(env):
        client = made_client(env)
        client.corr_id = fresh("cid")
        body = fresh("body")
        correlation_id = {"ours": fresh("cid"), "foreign": fresh("other"), "eq-raises": EqRaises()}[kind]
        props = Props(None, correlation_id)

        def step():
            client.response = None
            attempt(client.on_response, None, None, props, body)

        return step, [client, client.corr_id, body, props, correlation_id]

    return build


def lookup(mode=None, get_error=None, json_error=None, payload=None):
    def build(env):
        task_type, url = fresh("billing"), fresh(URL)
        chosen = fresh("_sync") if mode is None else mode
        env.requests.get_error = get_error
        env.requests.reply.error = json_error
        if payload is not None:
            env.requests.reply.payload = payload

        def step():
            attempt(route_lookup.call, task_type, url, chosen)

        return step, [task_type, url, chosen, env.requests.reply, env.requests.reply.payload]

    return build


def post(post_error=None, family=None, print_fails=False):
    def build(env):
        logger, params = fresh(LOGGER), {"correlation_id": fresh("cid"), "task_type": fresh("start")}
        env.requests.post_error = post_error
        if family == "missing":
            env.requests.exceptions = types.SimpleNamespace()
        elif family == "not-a-class":
            env.requests.exceptions = types.SimpleNamespace(RequestException=fresh("not a class"))
        if print_fails:
            def print_(*args):
                raise Boom("print")

            env.monkeypatch.setattr(journal_post, "print", print_)

        def step():
            attempt(journal_post.call, logger, params)

        return step, [logger, params, *params.values(), env.requests.exceptions]

    return build


# Each entry point, made callable in a scenario; its parameter count; its
# first parameter.
ENTRY_POINTS = {
    "server": (lambda env: RpcServer, 8, "username"),
    "server-init": (lambda env: object.__new__(RpcServer).__init__, 8, "username"),
    "on-request": (lambda env: bare_server(env).on_request, 4, "ch"),
    "client": (lambda env: RpcClient, 6, "username"),
    "client-call": (lambda env: made_client(env).call, 2, "queue_name"),
    "on-response": (lambda env: made_client(env).on_response, 4, "ch"),
    "lookup": (lambda env: route_lookup.call, 3, "task_type"),
    "post": (lambda env: journal_post.call, 2, "logger"),
}


def bad_binding(entry, kind):
    """Arguments the entry point cannot bind, of one kind."""

    def build(env):
        make, n, first = ENTRY_POINTS[entry]
        target = make(env)
        values = [fresh("value-%d" % i) for i in range(n + 1)]
        args, kwargs = values[:n], {}
        if kind == "missing":
            args = values[:n - 1]
        elif kind == "too-many":
            args = values
        elif kind == "unknown":
            kwargs = {fresh("nonesuch"): values[n]}
        elif kind == "duplicate":
            kwargs = {first: values[n]}
        elif kind == "non-text":
            kwargs = {12345678901: values[n]}

        def step():
            try:
                target(*args, **kwargs)
            except TypeError:
                return
            raise AssertionError("%s bound %s arguments" % (entry, kind))

        return step, values + [key for key in kwargs if key == "nonesuch"]

    return build


SCENARIOS = {
    # RpcServer(...), consuming one delivery each time
    "server-init": server_init(),
    "server-init-consume-fails": server_init(failing=("basic_consume",)),
    "server-init-connect-fails": server_init(failing=("BlockingConnection",)),
    "server-init-queue-not-text": server_init(queue=123456789),
    "server-init-request-fails": server_init(service_result=Boom),
    "server-init-close-fails": server_init(failing=("basic_consume", "close")),
    # RpcServer.on_request
    "on-request": on_request(),
    "on-request-publish-fails": on_request(failing=("basic_publish",)),
    "on-request-ack-fails": on_request(failing=("basic_ack",)),
    "on-request-end-post-fails": on_request(end_post_fails=True),
    "on-request-print-fails": on_request(print_fails=True),
    "on-request-props-unreadable": on_request(props=object()),
    "on-request-no-reply-to": on_request(props=Props(None, fresh("cid"))),
    "on-request-bytes-id": on_request(props=Props(fresh("reply-q"), b"\xff\xfe-cid")),
    # RpcClient(...)
    "client-init": client_init(),
    "client-init-declare-fails": client_init(failing=("queue_declare",)),
    "client-init-consume-fails": client_init(failing=("basic_consume",)),
    "client-init-close-fails": client_init(failing=("basic_consume", "close")),
    # RpcClient.call
    "client-call": client_call(),
    "client-call-foreign-reply-first": client_call(foreign_first=True),
    "client-call-logger-down": client_call(post_error=FakeRequests.ConnectionError),
    "client-call-start-post-fails": client_call(post_error=Boom),
    "client-call-publish-fails": client_call(failing=("basic_publish",)),
    "client-call-wait-fails": client_call(failing=("process_data_events",)),
    # RpcClient.on_response
    "on-response-ours": on_response("ours"),
    "on-response-foreign": on_response("foreign"),
    "on-response-eq-raises": on_response("eq-raises"),
    # route_lookup.call
    "lookup": lookup(),
    "lookup-bad-mode": lookup(mode=fresh("_SYNC")),
    "lookup-unhashable-mode": lookup(mode=["_sync"]),
    "lookup-mode-hash-raises": lookup(mode=HashRaises()),
    "lookup-get-fails": lookup(get_error=Boom),
    "lookup-json-fails": lookup(json_error=ValueError),
    "lookup-no-queue-name": lookup(payload={"queue": fresh("q")}),
    # journal_post.call
    "post": post(),
    "post-unavailable": post(post_error=FakeRequests.ConnectionError),
    "post-propagates": post(post_error=Boom),
    "post-family-missing": post(post_error=FakeRequests.ConnectionError, family="missing"),
    "post-family-not-a-class": post(post_error=FakeRequests.ConnectionError, family="not-a-class"),
    "post-print-fails": post(post_error=FakeRequests.ConnectionError, print_fails=True),
}
for _entry in ENTRY_POINTS:
    for _kind in ("missing", "too-many", "unknown", "duplicate", "non-text"):
        SCENARIOS["bind-%s-%s" % (_entry, _kind)] = bad_binding(_entry, _kind)

# Counted in the files for each entry point already.
COUNTED_ELSEWHERE = {
    "on-request", "client-call", "client-call-logger-down", "lookup", "lookup-bad-mode", "lookup-unhashable-mode",
    "lookup-get-fails", "lookup-no-queue-name", "post", "post-unavailable", "post-propagates",
}

# Classes whose instances a leaked exception or reply would keep alive.
ALWAYS_WATCHED = [Boom, FakeRequests.ConnectionError, FakeRequests.RequestException, Props, Method, Service, Reply,
                  EqRaises, HashRaises, RpcServer, RpcClient]


# --- reference counts -----------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(set(SCENARIOS) - COUNTED_ELSEWHERE))
def test_reference_counts_are_unchanged(monkeypatch, name):
    env = Env(monkeypatch)
    step, watched = SCENARIOS[name](env)
    watched = watched + [env.pika, env.pika.channel, env.pika.connection, env.requests, env.uuid] + ALWAYS_WATCHED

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


def test_the_scenarios_take_their_paths(monkeypatch):
    """The table is only worth its names if each scenario ends the way it
    says; spot-check the endings that are easy to get wrong."""
    calls = []
    monkeypatch.setattr(sys.modules[__name__], "attempt", lambda fn, *a, **k: calls.append(outcome(fn, *a, **k)))
    expectations = {
        "server-init": None,
        "server-init-queue-not-text": TypeError,
        "server-init-request-fails": Boom,
        "on-request-props-unreadable": AttributeError,
        "client-call-foreign-reply-first": None,
        "client-call-start-post-fails": Boom,
        "on-response-eq-raises": Boom,
        "lookup-mode-hash-raises": Boom,
        "lookup-json-fails": ValueError,
        "post-family-missing": AttributeError,
        "post-family-not-a-class": TypeError,
        "post-print-fails": Boom,
    }
    for name, expected in expectations.items():
        env = Env(monkeypatch)
        step, _ = SCENARIOS[name](env)
        del calls[:]
        step()
        assert calls == [expected], name


def outcome(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except Exception as e:
        return type(e)
    return None


# --- resident memory --------------------------------------------------------------------


def under_instrumentation():
    """ASan's allocator and valgrind's keep freed memory on purpose."""
    try:
        with open("/proc/self/maps") as maps:
            text = maps.read()
    except OSError:
        return False
    return "libasan" in text or "vgpreload" in text


def _malloc_trim():
    try:
        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return lambda pad: 0


malloc_trim = _malloc_trim()


def resident_bytes():
    """Resident memory once garbage is collected and the C allocator has
    handed its free memory back, so that only memory in use counts."""
    gc.collect()
    malloc_trim(0)
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        # peak, not current: still grows when memory does (kB on Linux, bytes on macOS)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        return peak if sys.platform == "darwin" else peak * 1024


@pytest.mark.skipif(under_instrumentation(), reason="resident memory means nothing under a sanitizer or valgrind")
@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_memory_stays_flat_over_many_calls(monkeypatch, name):
    """Two measured rounds of CALLS calls after a warm-up; the smaller growth
    counts. Memory a path keeps grows in both rounds; the interpreter's own
    one-off growth, such as its table of interned names being resized (which
    3.13 does now and then on error paths, as code objects come and go),
    lands in one."""
    env = Env(monkeypatch)
    step, _ = SCENARIOS[name](env)
    for _ in range(max(1000, CALLS // 10)):  # caches, free lists, allocator arenas
        step()
    rounds = []
    for _ in range(2):
        before, blocks = resident_bytes(), sys.getallocatedblocks()
        for _ in range(CALLS):
            step()
        rounds.append((resident_bytes() - before, sys.getallocatedblocks() - blocks))
    growth = min(r[0] for r in rounds)
    assert growth < GROWTH_LIMIT, "%s: resident memory grew by %r bytes per %d calls" % (name, rounds, CALLS)
    # an object kept per call is too small to show in resident memory, but
    # not in the interpreter's count of allocated blocks
    kept = min(r[1] for r in rounds)
    assert kept < CALLS // 100, "%s: allocated blocks grew by %r per %d calls" % (name, rounds, CALLS)
