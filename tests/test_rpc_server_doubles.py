"""RpcServer against recording doubles: the exact calls on pika, requests and
print, argument binding, introspection and the failure table."""

import gc
import inspect
import subprocess
import sys
import textwrap
import traceback

import pytest

from doubles import TIMEOUT, Boom, FakePika, FakeRequests, Log, Method, NullLog, Props, recording_print

from kelvor_lib.events import rpc_server
RpcServer = rpc_server.RpcServer

ARGS = ("user", "secret", "127.0.0.1", 5672, "q", None, "svc", None)
NAMES = ("username", "password", "host", "port", "queue_name", "service", "service_name", "logger")
LOGGER = "http://127.0.0.1:9/journal"


class Service:
    """A service factory whose instances log their calls and answer with
    `result` (or raise it, if it is an exception)."""

    def __init__(self, log, result=(b"reply", "task")):
        self.log = log
        self.result = result
        self.instances = []

    def __call__(self, *args, **kwargs):
        self.log.add("factory", *args, **kwargs)
        factory = self

        class Instance:
            def call(self, *args, **kwargs):
                factory.log.add("call", *args, **kwargs)
                if isinstance(factory.result, BaseException):
                    raise factory.result
                return factory.result() if callable(factory.result) else factory.result

        instance = Instance()
        self.instances.append(instance)
        return instance


@pytest.fixture
def env(monkeypatch):
    """Doubles bound to the module's pika, requests and print."""
    log = Log()
    pika = FakePika(log)
    requests = FakeRequests(log)
    monkeypatch.setattr(rpc_server, "pika", pika)
    monkeypatch.setattr(rpc_server, "requests", requests)
    monkeypatch.setattr(rpc_server, "print", recording_print(log), raising=False)
    return type("Env", (), {"log": log, "pika": pika, "requests": requests})


def bare_server(**attrs):
    """An instance whose handler can be driven directly, without the
    constructor's consume loop."""
    server = object.__new__(RpcServer)
    defaults = dict(service_worker=None, service_name="svc", queue_name="q", logger=LOGGER)
    defaults.update(attrs)
    for name, value in defaults.items():
        setattr(server, name, value)
    return server


def record(phase, correlation_id="cid-1"):
    return {"correlation_id": correlation_id, "queue_name": "q", "service_name": "svc", "task_type": phase}


# --- module and class shape -------------------------------------------------


def test_module_namespace_and_class_shape():
    import pika
    import requests

    own = [name for name in vars(rpc_server) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["pika", "requests", "RpcServer"]
    assert rpc_server.__doc__ is None
    assert rpc_server.pika is pika and rpc_server.requests is requests

    assert RpcServer.__bases__ == (object,)
    assert RpcServer.__module__ == "kelvor_lib.events.rpc_server"
    assert RpcServer.__qualname__ == RpcServer.__name__ == "RpcServer"
    assert RpcServer.__doc__ is None
    assert [n for n in vars(RpcServer) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")] == [
        "__init__",
        "on_request",
    ]
    for name in ("__init__", "on_request"):
        method = getattr(RpcServer, name)
        assert method.__qualname__ == "RpcServer." + name
        assert method.__doc__ is None

    assert list(inspect.signature(RpcServer.__init__).parameters) == ["self", *NAMES]
    assert list(inspect.signature(RpcServer.on_request).parameters) == ["self", "ch", "method", "props", "body"]
    server = bare_server()
    assert list(inspect.signature(server.on_request).parameters) == ["ch", "method", "props", "body"]
    if sys.version_info < (3, 13):
        # 3.13's inspect cannot bind a C __init__ descriptor to the class itself
        assert list(inspect.signature(RpcServer).parameters) == list(NAMES)


def test_instances_are_ordinary_objects():
    server = bare_server()
    server.extra = 1
    assert vars(server)["extra"] == 1

    class Sub(RpcServer):
        pass

    assert isinstance(object.__new__(Sub), RpcServer)
    with pytest.raises(TypeError):
        RpcServer.on_request(object(), None, None, None, None)


# --- argument binding -------------------------------------------------------

BAD_BINDINGS = [
    pytest.param(ARGS[:7], {}, "missing 1 required positional argument: 'logger'", id="missing"),
    pytest.param(ARGS + (1,), {}, "takes 9 positional arguments but 10 were given", id="too-many"),
    pytest.param(ARGS, {"host": "x"}, "multiple values for argument 'host'", id="duplicate"),
    pytest.param(ARGS, {"vhost": "/"}, "unexpected keyword argument 'vhost'", id="unknown"),
    pytest.param(ARGS[:7], {1: None}, "keywords must be strings", id="non-text"),
    pytest.param((), {}, "missing 8 required positional arguments", id="none"),
]


@pytest.mark.parametrize("args, kwargs, message", BAD_BINDINGS)
def test_constructor_binding_errors_come_before_any_step(env, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        RpcServer(*args, **kwargs)
    assert env.log == []


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1, 2, 3), {}),
        ((1, 2, 3, 4, 5), {}),
        ((1, 2, 3), {"ch": 1}),
        ((1, 2, 3, 4), {"tag": 1}),
        ((1, 2, 3), {b"body": 1}),
    ],
)
def test_handler_binding_errors_come_before_any_step(env, args, kwargs):
    server = bare_server(service_worker=Service(env.log))
    with pytest.raises(TypeError):
        server.on_request(*args, **kwargs)
    assert env.log == []


# --- construction -----------------------------------------------------------


def construction_log(env, server, queue="q"):
    return [
        ("PlainCredentials", ("user", "secret"), ()),
        ("ConnectionParameters", (), (("host", "127.0.0.1"), ("port", 5672), ("credentials", env.pika.credentials))),
        ("BlockingConnection", (env.pika.parameters,), ()),
        ("channel", (), ()),
        ("queue_declare", (), (("queue", queue),)),
        ("basic_qos", (), (("prefetch_count", 1),)),
        ("basic_consume", (), (("queue", queue), ("on_message_callback", server.on_request))),
        ("print", ("Awaiting requests from [x] " + queue + " [x]",), ()),
        ("start_consuming", (), ()),
    ]


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction_makes_exactly_these_calls(env, by_keyword):
    service = Service(env.log)
    args = ARGS[:5] + (service,) + ARGS[6:]
    if by_keyword:
        server = RpcServer(**dict(zip(reversed(NAMES), reversed(args))))
    else:
        server = RpcServer(*args)
    assert env.log == construction_log(env, server)
    assert vars(server) == {"service_worker": service, "service_name": "svc", "queue_name": "q", "logger": None}
    assert list(vars(server)) == ["service_worker", "service_name", "queue_name", "logger"]


def test_subclass_override_is_the_registered_consumer(env):
    class Mine(RpcServer):
        def on_request(self, ch, method, props, body):
            env.log.add("mine", body)

    env.pika.channel.deliveries = [(Method(1), Props("r", "c"), b"x")]
    server = Mine(*ARGS)
    consume = [entry for entry in env.log if entry[0] == "basic_consume"][0]
    assert consume[2][1][1] == server.on_request
    assert ("mine", (b"x",), ()) in env.log


def test_queue_name_that_is_not_text_fails_at_the_start_line(env):
    with pytest.raises(TypeError, match="concatenate str"):
        RpcServer("u", "p", "h", 1, 42, None, "svc", None)
    assert env.log.names()[-2:] == ["basic_consume", "close"]


def test_pika_and_requests_are_looked_up_at_each_use(env, monkeypatch):
    other = FakePika(env.log)
    monkeypatch.setattr(rpc_server, "pika", other)
    RpcServer(*ARGS)
    assert env.log[2] == ("BlockingConnection", (other.parameters,), ())

    monkeypatch.delattr(rpc_server, "pika")
    with pytest.raises(NameError, match="name 'pika' is not defined"):
        RpcServer(*ARGS)


@pytest.mark.parametrize("step", ["PlainCredentials", "BlockingConnection", "channel", "queue_declare",
                                  "basic_qos", "basic_consume", "start_consuming"])
@pytest.mark.parametrize("close_fails", [False, True], ids=["", "close-fails"])
def test_construction_failures_propagate_unchanged(env, step, close_fails):
    error = Boom(step)
    env.pika.failures[step] = error
    if close_fails:  # never replaces the failure that is on its way out
        env.pika.failures["close"] = Boom("close")
    with pytest.raises(Boom) as caught:
        RpcServer(*ARGS)
    assert caught.value is error
    # Once the connection is open, a failure closes it on the way out.
    opened = "BlockingConnection" in env.log.names()[:-1]
    assert env.log.names()[-2:] == [step, "close"] if opened else env.log.names()[-1] == step
    assert ("print" in env.log.names()) == (step == "start_consuming")


# --- one request ------------------------------------------------------------


def request_log(env, correlation_id="cid-1", logger=LOGGER, reply_to="reply-q", tag=7):
    start = [("post", (logger,), (("json", record("start", correlation_id)), TIMEOUT))] if logger is not None else []
    end = [("post", (logger,), (("json", record("end", correlation_id)), TIMEOUT))] if logger is not None else []
    return (
        [("factory", (), ())]
        + start
        + [
            ("call", (b"body",), ()),
            ("BasicProperties", (), (("correlation_id", correlation_id),)),
            (
                "basic_publish",
                (),
                (
                    ("exchange", ""),
                    ("routing_key", reply_to),
                    ("properties", env.pika.channel.published_properties),
                    ("body", b"reply"),
                ),
            ),
            ("basic_ack", (), (("delivery_tag", tag),)),
        ]
        + end
        + [("print", ("Processed request:", "task"), ())]
    )


def handle(env, server, props=None, body=b"body", tag=7):
    props = props or Props("reply-q", "cid-1")
    server.on_request(env.pika.channel, Method(tag), props, body)
    publishes = [entry for entry in env.log if entry[0] == "basic_publish"]
    env.pika.channel.published_properties = publishes[-1][2][2][1] if publishes else None


@pytest.mark.parametrize("logger", [LOGGER, "", None])
def test_one_request_makes_exactly_these_calls(env, logger):
    server = bare_server(service_worker=Service(env.log), logger=logger)
    handle(env, server)
    assert env.log == request_log(env, logger=logger)
    assert vars(env.pika.channel.published_properties) == {"correlation_id": "cid-1"}
    for entry in env.log:
        if entry[0] == "post":
            assert list(entry[2][0][1]) == ["correlation_id", "queue_name", "service_name", "task_type"]


def test_request_through_the_consume_loop(env, capsys, monkeypatch):
    monkeypatch.delattr(rpc_server, "print")
    service = Service(env.log)
    env.pika.channel.deliveries = [(Method(1), Props("r1", "a"), b"one"), (Method(2), Props("r2", "b"), b"two")]
    RpcServer("user", "secret", "127.0.0.1", 5672, "q", service, "svc", None)
    assert len(service.instances) == 2 and service.instances[0] is not service.instances[1]
    assert [e[2] for e in env.log if e[0] == "basic_ack"] == [(("delivery_tag", 1),), (("delivery_tag", 2),)]
    assert capsys.readouterr().out == (
        "Awaiting requests from [x] q [x]\nProcessed request: task\nProcessed request: task\n"
    )


@pytest.mark.parametrize("reply_to, correlation_id, journaled_id, publishes", [
    ("r", None, None, True),
    # nowhere to answer: served and acknowledged, nothing published
    (None, "c", "c", False),
    (None, None, None, False),
    # the broker drops a reply to "", which is its affair
    ("", "c", "c", True),
    # pika hands over an id that is not UTF-8 as bytes; JSON needs text
    ("r", b"\xff\xfeid", "\\xff\\xfeid", True),
    ("r", b"plain", "plain", True),
])
def test_odd_requests_are_served_to_the_end(env, reply_to, correlation_id, journaled_id, publishes):
    server = bare_server(service_worker=Service(env.log))
    handle(env, server, props=Props(reply_to, correlation_id))
    posts = [entry[2][0][1] for entry in env.log if entry[0] == "post"]
    assert [p["correlation_id"] for p in posts] == [journaled_id, journaled_id]
    names = env.log.names()
    assert names == ["factory", "post", "call"] + ["BasicProperties", "basic_publish"] * publishes + \
        ["basic_ack", "post", "print"]
    if publishes:
        publish = [entry for entry in env.log if entry[0] == "basic_publish"][0]
        assert publish[2][1] == ("routing_key", reply_to)
        # the reply carries the id exactly as it came
        assert vars(publish[2][2][1]) == {"correlation_id": correlation_id}


def test_instance_attributes_are_read_at_each_use(env):
    server = bare_server()
    service = Service(env.log)
    server.service_worker = service
    server.queue_name = "renamed"

    def swap_logger():
        server.logger = None  # switches the end record off mid-request
        return b"reply", "task"

    service.result = swap_logger
    handle(env, server)
    posts = [entry for entry in env.log if entry[0] == "post"]
    assert len(posts) == 1 and posts[0][2][0][1]["queue_name"] == "renamed"


@pytest.mark.parametrize(
    "result",
    [
        pytest.param((b"reply", "task"), id="tuple"),
        pytest.param([b"reply", "task"], id="list"),
        pytest.param(lambda: (x for x in (b"reply", "task")), id="generator"),
        pytest.param(lambda: iter({b"reply": 1, "task": 2}), id="iterator"),
    ],
)
def test_service_result_unpacks_from_any_two_item_iterable(env, result):
    server = bare_server(service_worker=Service(env.log, result), logger=None)
    handle(env, server)
    assert env.log[-1] == ("print", ("Processed request:", "task"), ())


def raises_while_iterating():
    yield b"reply"
    raise Boom("iter")


@pytest.mark.parametrize(
    "result, error, message",
    [
        ((b"a", "b", "c"), ValueError, r"too many values to unpack \(expected 2\)"),
        ([b"a"], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (lambda: iter([b"a", "b", "c"]), ValueError, "too many values"),
        (lambda: iter([]), ValueError, "got 0"),
        (42, TypeError, "cannot unpack non-iterable int object"),
        (lambda: raises_while_iterating(), Boom, "iter"),
    ],
)
def test_bad_service_results_stop_before_the_reply(env, result, error, message):
    server = bare_server(service_worker=Service(env.log, result))
    with pytest.raises(error, match=message):
        handle(env, server)
    assert env.log.names() == ["factory", "post", "call"]


# --- failure table ----------------------------------------------------------


def failing_attr(name):
    class Broken(Props):
        def __getattribute__(self, attr):
            if attr == name:
                raise Boom(attr)
            return object.__getattribute__(self, attr)

    return Broken


@pytest.mark.parametrize(
    "where, expected_names",
    [
        ("factory", ["factory"]),
        ("start-post", ["factory", "post"]),
        ("call", ["factory", "post", "call"]),
        ("BasicProperties", ["factory", "post", "call", "BasicProperties"]),
        ("basic_publish", ["factory", "post", "call", "BasicProperties", "basic_publish"]),
        ("basic_ack", ["factory", "post", "call", "BasicProperties", "basic_publish", "basic_ack"]),
        ("end-post", ["factory", "post", "call", "BasicProperties", "basic_publish", "basic_ack", "post"]),
        ("print", ["factory", "post", "call", "BasicProperties", "basic_publish", "basic_ack", "post", "print"]),
    ],
)
def test_failure_table(env, monkeypatch, where, expected_names):
    """Each failure leaves the handler at once: what happened before stays
    done (posted, published, acknowledged), nothing after it happens."""
    error = Boom(where)
    service = Service(env.log)
    server = bare_server(service_worker=service)
    if where == "factory":
        def factory():
            env.log.add("factory")
            raise error
        server.service_worker = factory
    elif where == "call":
        service.result = error
    elif where in ("start-post", "end-post"):
        phase = where.split("-")[0]
        real_post = env.requests.post

        def post(url, json, timeout):
            real_post(url, json=json, timeout=timeout)
            if json["task_type"] == phase:
                raise error
        env.requests.post = post
    elif where == "print":
        def print_(*args):
            env.log.add("print", *args)
            raise error
        monkeypatch.setattr(rpc_server, "print", print_)
    else:
        env.pika.failures[where] = error

    with pytest.raises(Boom) as caught:
        handle(env, server)
    assert caught.value is error
    assert env.log.names() == expected_names


def test_missing_attributes_propagate(env):
    server = bare_server(service_worker=Service(env.log))
    del server.service_name
    with pytest.raises(AttributeError, match="service_name"):
        handle(env, server)
    assert env.log.names() == ["factory"]

    env.log.clear()
    with pytest.raises(Boom, match="correlation_id"):
        handle(env, bare_server(service_worker=Service(env.log), logger=None),
               props=failing_attr("correlation_id")("r", "c"))
    assert env.log.names() == ["factory", "call"]


# --- journal posting failures -------------------------------------------------


def test_delivery_failure_prints_and_goes_on(env):
    env.requests.post_error = env.requests.ConnectionError("refused")
    server = bare_server(service_worker=Service(env.log))
    handle(env, server)
    names = env.log.names()
    assert names == ["factory", "post", "print", "call", "BasicProperties", "basic_publish", "basic_ack", "post",
                     "print", "print"]
    prints = [entry[1] for entry in env.log if entry[0] == "print"]
    assert prints == [("Logger service is not available",)] * 2 + [("Processed request:", "task")]


def test_only_the_bound_request_exception_family_is_swallowed(env):
    import requests as real_requests

    # the real package's class is not the one bound in the module
    env.requests.post_error = real_requests.exceptions.ConnectionError("real")
    server = bare_server(service_worker=Service(env.log))
    with pytest.raises(real_requests.exceptions.ConnectionError):
        handle(env, server)
    assert env.log.names() == ["factory", "post"]


def test_request_exception_lookup_failure_propagates_with_context(env):
    original = env.requests.ConnectionError("down")
    env.requests.post_error = original
    del env.requests.exceptions
    server = bare_server(service_worker=Service(env.log))
    with pytest.raises(AttributeError) as caught:
        handle(env, server)
    assert caught.value.__context__ is original


def test_non_exception_class_bound_as_request_exception(env):
    env.requests.post_error = env.requests.ConnectionError("down")
    env.requests.exceptions.RequestException = "not a class"
    with pytest.raises(TypeError, match="catching classes that do not inherit from BaseException"):
        handle(env, bare_server(service_worker=Service(env.log)))


def test_requests_missing_from_module_is_a_name_error(env, monkeypatch):
    monkeypatch.delattr(rpc_server, "requests")
    with pytest.raises(NameError, match="name 'requests' is not defined"):
        handle(env, bare_server(service_worker=Service(env.log)))


# --- traceback entries --------------------------------------------------------


def entries(exc):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def test_traceback_entries_name_the_library_function(env):
    env.pika.failures["basic_ack"] = Boom("ack")
    env.pika.channel.deliveries = [(Method(1), Props("r", "c"), b"x")]
    with pytest.raises(Boom) as caught:
        RpcServer("u", "p", "h", 1, "q", Service(env.log), "svc", None)
    ours = [e for e in entries(caught.value) if e[0] == "kelvor_lib/events/rpc_server"]
    assert ours == [
        ("kelvor_lib/events/rpc_server", "kelvor_lib.events.rpc_server.RpcServer.__init__"),
        ("kelvor_lib/events/rpc_server", "kelvor_lib.events.rpc_server.RpcServer.on_request"),
    ]
    # the library's entry sits between the caller and the failing callee
    names = [e[1] for e in entries(caught.value)]
    assert names.index("kelvor_lib.events.rpc_server.RpcServer.on_request") < names.index("basic_ack")


def test_failed_import_fails_the_module_with_an_init_entry():
    script = textwrap.dedent(
        """
        import sys, traceback
        sys.modules["requests"] = None
        try:
            import kelvor_lib.events.rpc_server
        except ImportError as e:
            print([f.name for f in traceback.extract_tb(e.__traceback__)][-1])
            print("kelvor_lib.events.rpc_server" in sys.modules)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.split() == ["init", "kelvor_lib.events.rpc_server", "False"]


# --- reference counts -----------------------------------------------------------


@pytest.mark.parametrize("path", ["ok", "ok-no-logger", "logger-down", "service-raises", "bad-result"])
def test_requests_leave_reference_counts_unchanged(env, monkeypatch, path):
    body = b"payload-" + path.encode()
    props = Props("reply-q", "cid-" + path)
    method = Method(3)
    result = (b"reply-" + path.encode(), "task-" + path)
    service = Service(NullLog(), result)
    server = bare_server(service_worker=service, logger=None if path == "ok-no-logger" else LOGGER)
    if path == "logger-down":
        env.requests.post_error = env.requests.ConnectionError("down")
    elif path == "service-raises":
        # a fresh exception each time: re-raising one instance grows its traceback
        def raise_():
            raise Boom("svc")
        service.result = raise_
    elif path == "bad-result":
        service.result = (1, 2, 3)
    # keep the doubles from holding on to what they saw
    monkeypatch.setattr(env.pika.channel, "log", NullLog())
    monkeypatch.setattr(env.pika, "log", NullLog())
    monkeypatch.setattr(env.requests, "log", NullLog())
    monkeypatch.setattr(rpc_server, "print", lambda *a: None)

    watched = [body, props, method, result, server, service, result[0], result[1]]

    def run(n):
        for _ in range(n):
            try:
                server.on_request(env.pika.channel, method, props, body)
            except (Boom, ValueError):
                pass
        service.instances.clear()

    run(10)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_a_second_interpreter_is_refused(tmp_path):
    # The modules keep process-wide state, so only one interpreter may load them.
    result = tmp_path / "result"
    script = textwrap.dedent(
        """
        import importlib, sys
        for name in ("_interpreters", "_xxsubinterpreters"):
            try:
                interpreters = importlib.import_module(name)
                break
            except ImportError:
                pass
        else:
            open(%(path)r, "w").write("unsupported")
            sys.exit(0)
        import kelvor_lib.events.rpc_server
        sub = interpreters.create()
        code = '''
        try:
            import kelvor_lib.events.rpc_server
            outcome = "loaded"
        except ImportError:
            outcome = "refused"
        open(%(path)r, "w").write(outcome)
        '''
        try:
            interpreters.run_string(sub, code)
        finally:
            interpreters.destroy(sub)
        print(kelvor_lib.events.rpc_server.RpcServer.__name__)
        """
    ) % {"path": str(result)}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    outcome = result.read_text() if result.exists() else out.stderr
    if outcome == "unsupported":
        pytest.skip("no subinterpreter module in this Python")
    assert outcome == "refused"
    assert out.stdout.split() == ["RpcServer"]


def test_an_interrupt_while_closing_goes_on_with_the_failure_as_context(env):
    """As out of `except BaseException: connection.close(); raise`."""
    error, interrupt = Boom("queue_declare"), KeyboardInterrupt()
    env.pika.failures.update(queue_declare=error, close=interrupt)
    with pytest.raises(KeyboardInterrupt) as caught:
        RpcServer(*ARGS)
    assert caught.value is interrupt and caught.value.__context__ is error
