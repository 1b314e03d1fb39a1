"""RpcServer against recording doubles: the exact calls on pika, requests and
print, for construction and for each request, and the failure table.

Introspection, argument binding, traceback entries and the module globals
are in test_interface.py; a failure at each constructor step in
test_construction.py; reference counts in test_memory.py; random
arguments against the reference in test_fuzz.py."""

import pytest

from doubles import JOURNAL_TIMEOUT, Boom, FakeService, Method, Props, call
from helpers import LOGGER, RECORD_KEYS, SERVER_PARAMS, bare, reference_instance, record

from kelvor_lib.events import rpc_server
from kelvor_testing import reference
from kelvor_testing.rpc_services import Echo

RpcServer = rpc_server.RpcServer

ARGS = ("user", "secret", "127.0.0.1", 5672, "q", Echo, "svc", None)


def bare_server(**attrs):
    """An instance whose handler can be driven directly, without the
    constructor's consume loop."""
    return bare(RpcServer, **dict(dict(service_worker=None, service_name="svc", queue_name="q", logger=LOGGER),
                                  **attrs))


def handle(doubles, server, props=None, body=b"body", tag=7):
    server.on_request(doubles.pika.channel, Method(tag), props or Props("reply-q", "cid-1"), body)


# --- construction -----------------------------------------------------------


def construction_log(doubles, server, queue="q"):
    return [
        call("PlainCredentials", "user", "secret"),
        call("ConnectionParameters", host="127.0.0.1", port=5672, credentials=doubles.pika.credentials),
        call("BlockingConnection", doubles.pika.parameters),
        call("channel"),
        call("queue_declare", queue=queue),
        call("basic_qos", prefetch_count=1),
        call("basic_consume", queue=queue, on_message_callback=server.on_request),
        call("print", "Awaiting requests from [x] " + queue + " [x]"),
        call("start_consuming"),
    ]


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction_makes_exactly_these_calls(doubles, by_keyword):
    service = FakeService(doubles.log)
    args = ARGS[:5] + (service,) + ARGS[6:]
    if by_keyword:
        server = RpcServer(**dict(zip(reversed(SERVER_PARAMS), reversed(args))))
    else:
        server = RpcServer(*args)
    assert doubles.log == construction_log(doubles, server)
    # what it holds, in the order it set it, is the reference's
    assert list(vars(server).items()) == list(vars(reference_instance(doubles, "RpcServer", args)).items())


def test_subclass_override_is_the_registered_consumer(doubles):
    class Mine(RpcServer):
        def on_request(self, ch, method, props, body):
            doubles.log.add("mine", body)

    doubles.pika.channel.deliveries = [(Method(1), Props("r", "c"), b"x")]
    server = Mine(*ARGS)
    assert doubles.log.calls("basic_consume")[0].kwargs["on_message_callback"] == server.on_request
    assert call("mine", b"x") in doubles.log


def test_queue_name_that_is_not_text_fails_at_the_start_line(doubles):
    with pytest.raises(TypeError, match="concatenate str"):
        RpcServer("u", "p", "h", 1, 42, Echo, "svc", None)
    assert doubles.log.names()[-2:] == ["basic_consume", "close"]


# --- one request ------------------------------------------------------------


def request_log(doubles, correlation_id="cid-1", logger=LOGGER, reply_to="reply-q", tag=7):
    def post(phase):
        return [call("post", logger, json=record(phase, correlation_id), timeout=JOURNAL_TIMEOUT)] \
            if logger is not None else []

    published = doubles.log.calls("basic_publish")
    return (
        [call("factory")]
        + post("start")
        + [
            call("call", b"body"),
            call("BasicProperties", correlation_id=correlation_id),
            call("basic_publish", exchange="", routing_key=reply_to,
                 properties=published[0].kwargs["properties"] if published else None, body=b"reply"),
            call("basic_ack", delivery_tag=tag),
        ]
        + post("end")
        + [call("print", "Processed request:", "task")]
    )


@pytest.mark.parametrize("logger", [LOGGER, "", None])
def test_one_request_makes_exactly_these_calls(doubles, logger):
    server = bare_server(service_worker=FakeService(doubles.log), logger=logger)
    handle(doubles, server)
    assert doubles.log == request_log(doubles, logger=logger)
    assert vars(doubles.log.calls("basic_publish")[0].kwargs["properties"]) == {"correlation_id": "cid-1"}
    for posted in doubles.log.calls("post"):
        assert list(posted.kwargs["json"]) == RECORD_KEYS


def test_requests_through_the_consume_loop(doubles, capsys, monkeypatch):
    monkeypatch.delattr(rpc_server, "print")
    service = FakeService(doubles.log, keep_instances=True)
    doubles.pika.channel.deliveries = [(Method(1), Props("r1", "a"), b"one"), (Method(2), Props("r2", "b"), b"two")]
    RpcServer("user", "secret", "127.0.0.1", 5672, "q", service, "svc", None)
    assert len(service.instances) == 2 and service.instances[0] is not service.instances[1]
    assert [c.kwargs for c in doubles.log.calls("basic_ack")] == [{"delivery_tag": 1}, {"delivery_tag": 2}]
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
def test_odd_requests_are_served_to_the_end(doubles, reply_to, correlation_id, journaled_id, publishes):
    server = bare_server(service_worker=FakeService(doubles.log))
    handle(doubles, server, props=Props(reply_to, correlation_id))
    assert [c.kwargs["json"]["correlation_id"] for c in doubles.log.calls("post")] == [journaled_id, journaled_id]
    assert doubles.log.names() == ["factory", "post", "call"] + ["BasicProperties", "basic_publish"] * publishes + \
        ["basic_ack", "post", "print"]
    if publishes:
        [publish] = doubles.log.calls("basic_publish")
        assert publish.kwargs["routing_key"] == reply_to
        # the reply carries the id exactly as it came
        assert vars(publish.kwargs["properties"]) == {"correlation_id": correlation_id}


def test_instance_attributes_are_read_at_each_use(doubles):
    server = bare_server()

    def swap_logger():
        server.logger = None  # switches the end record off mid-request
        return b"reply", "task"

    server.service_worker = FakeService(doubles.log, make_result=swap_logger)
    server.queue_name = "renamed"
    handle(doubles, server)
    [posted] = doubles.log.calls("post")
    assert posted.kwargs["json"]["queue_name"] == "renamed"


@pytest.mark.parametrize(
    "make_result",
    [
        pytest.param(lambda: (b"reply", "task"), id="tuple"),
        pytest.param(lambda: [b"reply", "task"], id="list"),
        pytest.param(lambda: (x for x in (b"reply", "task")), id="generator"),
        pytest.param(lambda: iter({b"reply": 1, "task": 2}), id="iterator"),
    ],
)
def test_service_result_unpacks_from_any_two_item_iterable(doubles, make_result):
    server = bare_server(service_worker=FakeService(doubles.log, make_result=make_result), logger=None)
    handle(doubles, server)
    assert doubles.log.calls("basic_publish")[0].kwargs["body"] == b"reply"
    assert doubles.log[-1] == call("print", "Processed request:", "task")


def raises_while_iterating():
    yield b"reply"
    raise Boom("iter")


def raises_on_the_third_item():
    yield b"reply"
    yield "task"
    raise Boom("third")


@pytest.mark.parametrize(
    "make_result, error, message",
    [
        (lambda: (b"a", "b", "c"), ValueError, r"too many values to unpack \(expected 2\)"),
        (lambda: [b"a"], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (lambda: iter([b"a", "b", "c"]), ValueError, "too many values"),
        (lambda: iter([]), ValueError, "got 0"),
        (lambda: 42, TypeError, "cannot unpack non-iterable int object"),
        (raises_while_iterating, Boom, "iter"),
        (raises_on_the_third_item, Boom, "third"),  # unpacking asks for one more
    ],
)
def test_bad_service_results_stop_before_the_reply(doubles, make_result, error, message):
    server = bare_server(service_worker=FakeService(doubles.log, make_result=make_result))
    with pytest.raises(error, match=message) as caught:
        handle(doubles, server)
    assert doubles.log.names() == ["factory", "post", "call"]
    # as Python's own unpacking words it
    with pytest.raises(error) as in_python:
        reference.RpcServer.on_request(bare(reference.RpcServer, **vars(server)), doubles.pika.channel, Method(7),
                                       Props("reply-q", "cid-1"), b"body")
    assert str(caught.value) == str(in_python.value)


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
def test_failure_table(doubles, monkeypatch, where, expected_names):
    """Each failure leaves the handler at once: what happened before stays
    done (posted, published, acknowledged), nothing after it happens."""
    error = Boom(where)
    service = FakeService(doubles.log)
    server = bare_server(service_worker=service)
    if where == "factory":
        def factory():
            doubles.log.add("factory")
            raise error
        server.service_worker = factory
    elif where == "call":
        service.raises = error
    elif where in ("start-post", "end-post"):
        phase = where.split("-")[0]
        real_post = doubles.requests.post

        def post(url, json, timeout):
            real_post(url, json=json, timeout=timeout)
            if json["task_type"] == phase:
                raise error
        doubles.requests.post = post
    elif where == "print":
        def print_(*args):
            doubles.log.add("print", *args)
            raise error
        monkeypatch.setattr(rpc_server, "print", print_)
    else:
        doubles.pika.failures[where] = error

    with pytest.raises(Boom) as caught:
        handle(doubles, server)
    assert caught.value is error
    assert doubles.log.names() == expected_names


def test_missing_attributes_propagate(doubles):
    server = bare_server(service_worker=FakeService(doubles.log))
    del server.service_name
    with pytest.raises(AttributeError, match="service_name"):
        handle(doubles, server)
    assert doubles.log.names() == ["factory"]

    doubles.log.clear()
    with pytest.raises(Boom, match="correlation_id"):
        handle(doubles, bare_server(service_worker=FakeService(doubles.log), logger=None),
               props=failing_attr("correlation_id")("r", "c"))
    assert doubles.log.names() == ["factory", "call"]
