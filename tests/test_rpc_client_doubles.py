"""RpcClient against recording doubles: construction, a call's exact steps,
reply matching, journaling failures, binding and introspection."""

import gc
import inspect
import sys
import traceback
import types
import uuid as real_uuid

import pytest

from doubles import TIMEOUT, Boom, FakePika, FakeRequests, Log, Method, NullLog, Props, recording_print

from kelvor_lib.events import rpc_client
RpcClient = rpc_client.RpcClient

NAMES = ("username", "password", "host", "port", "service_name", "logger")
LOGGER = "http://127.0.0.1:9/journal"
FIXED = real_uuid.UUID("12345678-1234-4234-9234-123456789abc")
CID = str(FIXED)


class FakeUuid:
    def __init__(self, log):
        self.log = log
        self.next = [FIXED]

    def uuid4(self, *args, **kwargs):
        self.log.add("uuid4", *args, **kwargs)
        return self.next.pop(0) if self.next else real_uuid.uuid4()


@pytest.fixture
def env(monkeypatch):
    log = Log()
    env = types.SimpleNamespace(log=log, pika=FakePika(log, declare_queue="amq.gen-abc"),
                                requests=FakeRequests(log), uuid=FakeUuid(log))
    monkeypatch.setattr(rpc_client, "pika", env.pika)
    monkeypatch.setattr(rpc_client, "requests", env.requests)
    monkeypatch.setattr(rpc_client, "uuid", env.uuid)
    monkeypatch.setattr(rpc_client, "print", recording_print(log), raising=False)
    return env


def make_client(env, logger=LOGGER):
    client = RpcClient("user", "secret", "127.0.0.1", 5672, "caller", logger)
    env.log.clear()
    return client


def reply_after(env, client, rounds, *replies):
    """Deliver `replies` ((correlation_id, body) pairs) to on_response, one per
    process_data_events round, starting after `rounds` empty rounds."""
    queue = [None] * rounds + list(replies)

    def deliver():
        if queue:
            item = queue.pop(0)
            if item is not None:
                cid, body = item
                client.on_response(env.pika.channel, Method(1), Props(None, cid), body)

    env.pika.connection.on_process = deliver


def record(phase, queue="work"):
    return {"correlation_id": CID, "queue_name": queue, "service_name": "caller", "task_type": phase}


# --- shape ---------------------------------------------------------------------


def test_module_namespace_and_class_shape():
    import pika
    import requests

    own = [n for n in vars(rpc_client) if not (n.startswith("__") and n.endswith("__"))]
    assert own == ["pika", "uuid", "requests", "RpcClient"]
    assert rpc_client.pika is pika and rpc_client.uuid is real_uuid and rpc_client.requests is requests
    assert rpc_client.__doc__ is None
    assert RpcClient.__bases__ == (object,) and RpcClient.__module__ == "kelvor_lib.events.rpc_client"
    assert RpcClient.__doc__ is None
    assert [n for n in vars(RpcClient) if n not in ("__module__", "__dict__", "__weakref__", "__doc__")] == [
        "__init__", "on_response", "call"]
    signatures = {
        "__init__": ["self", *NAMES],
        "on_response": ["self", "ch", "method", "props", "body"],
        "call": ["self", "queue_name", "payload"],
    }
    for name, params in signatures.items():
        method = getattr(RpcClient, name)
        assert method.__qualname__ == "RpcClient." + name
        assert method.__doc__ is None
        assert list(inspect.signature(method).parameters) == params


@pytest.mark.parametrize(
    "target, args, kwargs",
    [
        ("init", ("u", "p", "h", 1, "svc"), {}),
        ("init", ("u", "p", "h", 1, "svc", None, 7), {}),
        ("init", ("u", "p", "h", 1, "svc", None), {"port": 2}),
        ("init", ("u", "p", "h", 1, "svc", None), {"vhost": "/"}),
        ("call", ("q",), {}),
        ("call", ("q", b"x"), {"queue_name": "q"}),
        ("call", (), {"queue": "q", "payload": b""}),
        ("call", ("q",), {1: b""}),
        ("on_response", (1, 2, 3), {}),
        ("on_response", (1, 2, 3, 4), {"extra": 1}),
    ],
)
def test_binding_errors_come_before_any_step(env, target, args, kwargs):
    if target == "init":
        with pytest.raises(TypeError):
            RpcClient(*args, **kwargs)
    else:
        client = make_client(env)
        with pytest.raises(TypeError):
            getattr(client, target)(*args, **kwargs)
        assert not hasattr(client, "corr_id")
    assert env.log == []


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction_makes_exactly_these_calls(env, by_keyword):
    args = ("user", "secret", "127.0.0.1", 5672, "caller", None)
    client = RpcClient(**dict(zip(NAMES, args))) if by_keyword else RpcClient(*args)
    assert env.log == [
        ("PlainCredentials", ("user", "secret"), ()),
        ("ConnectionParameters", (), (("host", "127.0.0.1"), ("port", 5672), ("credentials", env.pika.credentials))),
        ("BlockingConnection", (env.pika.parameters,), ()),
        ("channel", (), ()),
        ("queue_declare", (), (("queue", ""), ("exclusive", True))),
        ("basic_consume", (), (("queue", "amq.gen-abc"), ("on_message_callback", client.on_response),
                               ("auto_ack", True))),
    ]
    assert list(vars(client)) == ["service_name", "logger", "credentials", "connection", "channel", "callback_queue"]
    assert vars(client) == {
        "service_name": "caller", "logger": None, "credentials": env.pika.credentials,
        "connection": env.pika.connection, "channel": env.pika.channel, "callback_queue": "amq.gen-abc"}
    for missing in ("response", "corr_id"):
        with pytest.raises(AttributeError):
            getattr(client, missing)


def test_subclass_override_receives_replies(env):
    class Mine(RpcClient):
        def on_response(self, ch, method, props, body):
            self.response = b"mine:" + body

    client = Mine("u", "p", "h", 1, "caller", None)
    consume = [e for e in env.log if e[0] == "basic_consume"][0]
    assert dict(consume[2])["on_message_callback"] == client.on_response
    reply_after(env, client, 0, (CID, b"x"))
    assert client.call("work", b"req") == b"mine:x"


@pytest.mark.parametrize("step", ["PlainCredentials", "BlockingConnection", "channel", "queue_declare",
                                  "basic_consume"])
@pytest.mark.parametrize("close_fails", [False, True], ids=["", "close-fails"])
def test_construction_failures_propagate_unchanged(env, step, close_fails):
    error = Boom(step)
    env.pika.failures[step] = error
    if close_fails:  # never replaces the failure that is on its way out
        env.pika.failures["close"] = Boom("close")
    with pytest.raises(Boom) as caught:
        RpcClient("u", "p", "h", 1, "caller", None)
    assert caught.value is error
    # Once the connection is open, a failure closes it on the way out.
    opened = "BlockingConnection" in env.log.names()[:-1]
    assert env.log.names()[-2:] == [step, "close"] if opened else env.log.names()[-1] == step
    names = [(f.filename, f.name) for f in traceback.extract_tb(caught.value.__traceback__)]
    assert ("kelvor_lib/events/rpc_client", "kelvor_lib.events.rpc_client.RpcClient.__init__") in names


# --- a call -----------------------------------------------------------------------


def test_call_makes_exactly_these_calls(env):
    client = make_client(env)
    reply_after(env, client, 2, (CID, b"answer"))
    assert client.call("work", b"payload") == b"answer"
    props = [e for e in env.log if e[0] == "basic_publish"][0][2][2][1]
    assert env.log == [
        ("uuid4", (), ()),
        ("post", (LOGGER,), (("json", record("start")), TIMEOUT)),
        ("BasicProperties", (), (("reply_to", "amq.gen-abc"), ("correlation_id", CID))),
        ("basic_publish", (), (("exchange", ""), ("routing_key", "work"), ("properties", props),
                               ("body", b"payload"))),
        ("process_data_events", (), ()),
        ("process_data_events", (), ()),
        ("process_data_events", (), ()),
        ("post", (LOGGER,), (("json", record("end")), TIMEOUT)),
    ]
    assert vars(props) == {"reply_to": "amq.gen-abc", "correlation_id": CID}
    for entry in env.log:
        if entry[0] == "post":
            assert list(entry[2][0][1]) == ["correlation_id", "queue_name", "service_name", "task_type"]
    assert client.corr_id == CID and client.response == b"answer"


def test_real_uuid_gives_a_fresh_version_4_id_per_call(env, monkeypatch):
    monkeypatch.setattr(rpc_client, "uuid", real_uuid)
    client = make_client(env, logger=None)
    ids = []
    for _ in range(3):
        env.pika.connection.on_process = lambda: client.on_response(None, None, Props(None, client.corr_id), b"r")
        client.call("work", b"x")
        ids.append(client.corr_id)
    assert len(set(ids)) == 3
    for cid in ids:
        assert len(cid) == 36 and real_uuid.UUID(cid).version == 4 and cid == cid.lower()


def test_foreign_replies_are_dropped_and_the_wait_goes_on(env):
    client = make_client(env, logger=None)
    reply_after(env, client, 0, ("someone-else", b"not mine"), (None, b"nor this"), (CID, b""))
    # an empty body is still a reply: the wait ends on it
    assert client.call("work", b"x") == b""
    assert env.log.names().count("process_data_events") == 3


def test_on_response_compares_by_equality(env):
    client = make_client(env, logger=None)
    client.corr_id = "abc"
    client.response = None
    client.on_response(None, None, Props(None, "".join(["a", "bc"])), b"equal, not identical")
    assert client.response == b"equal, not identical"

    class Truthy:
        def __eq__(self, other):
            return 1  # only its truth counts

    client.response = None
    client.corr_id = Truthy()
    client.on_response(None, None, Props(None, "anything"), b"accepted")
    assert client.response == b"accepted"

    class Raising:
        def __eq__(self, other):
            raise Boom("eq")

    client.corr_id = Raising()
    with pytest.raises(Boom):
        client.on_response(None, None, Props(None, "x"), b"")


def test_logger_none_posts_nothing_and_prints_nothing(env):
    client = make_client(env, logger=None)
    reply_after(env, client, 0, (CID, b"r"))
    client.call("work", b"x")
    assert "post" not in env.log.names() and "print" not in env.log.names()


def test_delivery_failures_print_twice_and_the_call_returns(env):
    env.requests.post_error = env.requests.ConnectionError("refused")
    client = make_client(env)
    reply_after(env, client, 0, (CID, b"r"))
    assert client.call("work", b"x") == b"r"
    assert [e for e in env.log if e[0] == "print"] == [("print", ("Logger service is not available",), ())] * 2
    assert env.log.names().index("print") < env.log.names().index("basic_publish")


def test_other_failure_of_the_start_record_stops_before_publishing(env):
    env.requests.post_error = Boom("start")
    client = make_client(env)
    with pytest.raises(Boom):
        client.call("work", b"x")
    assert env.log.names() == ["uuid4", "post"]
    assert client.response is None and client.corr_id == CID


def test_other_failure_of_the_end_record_raises_with_the_reply_held(env):
    client = make_client(env)
    reply_after(env, client, 0, (CID, b"r"))
    real_post = env.requests.post

    def post(url, json, timeout):
        real_post(url, json=json, timeout=timeout)
        if json["task_type"] == "end":
            raise Boom("end")

    env.requests.post = post
    with pytest.raises(Boom):
        client.call("work", b"x")
    assert client.response == b"r"


@pytest.mark.parametrize("step", ["BasicProperties", "basic_publish", "process_data_events"])
def test_broker_failures_propagate_without_an_end_record(env, step):
    client = make_client(env)
    env.pika.failures[step] = Boom(step)
    with pytest.raises(Boom) as caught:
        client.call("work", b"x")
    assert [e[2][0][1]["task_type"] for e in env.log if e[0] == "post"] == ["start"]
    names = [(f.filename, f.name) for f in traceback.extract_tb(caught.value.__traceback__)]
    assert ("kelvor_lib/events/rpc_client", "kelvor_lib.events.rpc_client.RpcClient.call") in names


def test_the_wait_reads_its_attributes_anew_each_round(env):
    client = make_client(env, logger=None)
    other = types.SimpleNamespace(calls=0)

    def swapped_process():
        other.calls += 1
        client.response = b"set directly"

    # after the first round, the client talks to a replaced connection
    env.pika.connection.on_process = lambda: setattr(
        client, "connection", types.SimpleNamespace(process_data_events=swapped_process))
    assert client.call("work", b"x") == b"set directly"
    assert other.calls == 1


def test_module_names_are_looked_up_at_each_call(env, monkeypatch):
    client = make_client(env, logger=None)
    monkeypatch.delattr(rpc_client, "uuid")
    with pytest.raises(NameError, match="name 'uuid' is not defined"):
        client.call("work", b"x")
    assert env.log == []


# --- reference counts ---------------------------------------------------------------


@pytest.mark.parametrize("logger", [None, LOGGER, "down"])
def test_calls_leave_reference_counts_unchanged(env, monkeypatch, logger):
    client = make_client(env, logger=LOGGER if logger == "down" else logger)
    if logger == "down":
        # the class, so each failure is a fresh exception with its own traceback
        env.requests.post_error = env.requests.ConnectionError
    for double in (env.pika, env.pika.channel, env.pika.connection, env.requests, env.uuid):
        monkeypatch.setattr(double, "log", NullLog())
    monkeypatch.setattr(rpc_client, "print", lambda *a: None)
    monkeypatch.setattr(rpc_client, "uuid", real_uuid)
    queue, payload, reply = "work-queue", b"payload-bytes", b"reply-bytes"
    props = Props(None, None)

    def deliver():
        props.correlation_id = client.corr_id
        client.on_response(None, None, props, reply)

    env.pika.connection.on_process = deliver

    def run(n):
        for _ in range(n):
            assert client.call(queue, payload) is reply

    run(10)
    gc.collect()
    watched = [queue, payload, reply, props, client]
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_an_interrupt_while_closing_goes_on_with_the_failure_as_context(env):
    """As out of `except BaseException: connection.close(); raise`."""
    error, interrupt = Boom("queue_declare"), KeyboardInterrupt()
    env.pika.failures.update(queue_declare=error, close=interrupt)
    with pytest.raises(KeyboardInterrupt) as caught:
        RpcClient("u", "p", "h", 1, "caller", None)
    assert caught.value is interrupt and caught.value.__context__ is error
