"""RpcServer against recording doubles: the exact calls on pika, requests and
print, for construction and for each request, and the failure table.

Introspection, argument binding, traceback entries and the module globals
are in test_interface.py; a failure at each constructor step in
test_construction.py; reference counts in test_memory.py; random
arguments against the reference in test_fuzz.py."""

import pika.exceptions
import pytest

from doubles import JOURNAL_TIMEOUT, Boom, FakeService, Method, Props, call
from helpers import CONSTRUCTOR_STEPS, LOGGER, RECORD_KEYS, SERVER_PARAMS, bare, entries, reference_instance, record

from kelvor_lib.events import rpc_server
from kelvor_testing import reference
from kelvor_testing.rebind import bound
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


@pytest.mark.parametrize("service, shown", [
    (None, "NoneType"),
    (42, "int"),
    ("Reverse", "str"),
    (Echo(), "Echo"),  # an instance, where its factory belongs
])
def test_a_service_that_cannot_be_called_is_refused_before_anything(doubles, capsys, monkeypatch, service, shown):
    monkeypatch.delattr(rpc_server, "print")
    server = object.__new__(RpcServer)
    with pytest.raises(TypeError) as caught:
        server.__init__("user", "secret", "127.0.0.1", 5672, "q", service, "svc", None)
    assert str(caught.value) == (
        "service must be callable (it makes the service instance of each request), not '%s'" % shown)
    assert doubles.log == [] and capsys.readouterr().out == "" and vars(server) == {}
    # the same as the reference
    with pytest.raises(TypeError) as in_python:
        reference_instance(doubles, "RpcServer", ARGS[:5] + (service,) + ARGS[6:])
    assert str(in_python.value) == str(caught.value)


# --- where the broker refuses the declaration --------------------------------------

# What pika raises for each refusal, as RabbitMQ words it. 541: RabbitMQ 4.3
# with `deprecated_features.permit.transient_nonexcl_queues = false`, which
# closes the connection (the text is cut at AMQP's 255 bytes); 406: a queue
# declared beforehand with other properties, which closes the channel.
TRANSIENT_REFUSED = ("INTERNAL_ERROR - Feature `transient_nonexcl_queues` is deprecated.\n"
                     "Its use is not permitted per the configuration (overriding the default, which is "
                     "permitted):\n"
                     "    \"deprecated_features.permit.transient_nonexcl_queues = false\"\n"
                     "Its use will not be permit...")
OTHER_PROPERTIES = {
    "durable": "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'q' in vhost '/': "
               "received 'false' but current is 'true'",
    "quorum": "PRECONDITION_FAILED - inequivalent arg 'x-queue-type' for queue 'q' in vhost '/': "
              "received 'classic' but current is 'quorum'",
    "max-length": "PRECONDITION_FAILED - inequivalent arg 'x-max-length' for queue 'q' in vhost '/': "
                  "received none but current is the value '10' of type 'signedint'",
}


# 403: a login without configure permission on the queue (the operator
# declares it), which closes the channel.
CONFIGURE_REFUSED = ("ACCESS_REFUSED - configure access to queue 'q' in vhost 'app' refused for user 'app'")


def access_refused():
    return pika.exceptions.ChannelClosedByBroker(403, CONFIGURE_REFUSED)


def transient():
    return pika.exceptions.ConnectionClosedByBroker(541, TRANSIENT_REFUSED)


def inequivalent(kind="durable"):
    return pika.exceptions.ChannelClosedByBroker(406, OTHER_PROPERTIES[kind])


def in_turn(doubles, name, *outcomes):
    """The double's `name` fails with each of `outcomes` in turn (None: it
    does not fail), then as usual."""
    owner = {"queue_declare": doubles.pika.channel, "BlockingConnection": doubles.pika,
             "close": doubles.pika.connection}[name]
    plan = list(outcomes)
    usual = getattr(owner, name)

    def step(*args, **kwargs):
        result = usual(*args, **kwargs)
        outcome = plan.pop(0) if plan else None
        if outcome is not None:
            raise outcome
        return result

    setattr(owner, name, step)


def served(doubles, server, *declares, connections=()):
    """The calls of a construction that serves after these declarations:
    each refused one followed by what the server does about it."""
    log = construction_log(doubles, server)
    head, tail = log[:4], log[5:]
    middle = []
    for i, declare in enumerate(declares):
        middle.append(call("queue_declare", **declare))
        if i < len(declares) - 1:
            middle += connections[i] + [call("BlockingConnection", doubles.pika.parameters), call("channel")]
    return head + middle + tail


DECLARED = dict(queue="q")
DURABLE = dict(queue="q", durable=True)
PASSIVE = dict(queue="q", passive=True)
CLOSE = [call("close")]


@pytest.mark.parametrize("refusals, declares, connections", [
    pytest.param([transient()], [DECLARED, DURABLE], [[]], id="transient-refused"),
    pytest.param([inequivalent("durable")], [DECLARED, PASSIVE], [CLOSE], id="exists-durable"),
    pytest.param([inequivalent("max-length")], [DECLARED, PASSIVE], [CLOSE], id="exists-max-length"),
    pytest.param([transient(), inequivalent("quorum")], [DECLARED, DURABLE, PASSIVE], [[], CLOSE],
                 id="transient-refused-exists-quorum"),
    pytest.param([access_refused()], [DECLARED, PASSIVE], [CLOSE], id="no-configure-permission"),
    pytest.param([transient(), access_refused()], [DECLARED, DURABLE, PASSIVE], [[], CLOSE],
                 id="transient-refused-no-configure-permission"),
])
@pytest.mark.parametrize("implementation", ["library", "reference"])
def test_a_refused_declaration_is_served_all_the_same(doubles, refusals, declares, connections, implementation):
    in_turn(doubles, "queue_declare", *refusals)
    if implementation == "library":
        server = RpcServer(*ARGS)
    else:
        with bound(reference, **doubles.names_for(reference)):
            server = reference.RpcServer(*ARGS)
    assert doubles.log == served(doubles, server, *declares, connections=connections)
    assert list(vars(server)) == ["service_worker", "service_name", "queue_name", "logger"]


OTHER_REFUSALS = [
    pytest.param(pika.exceptions.ChannelClosedByBroker(404, "NOT_FOUND - no queue 'q' in vhost '/'"), id="404"),
    pytest.param(pika.exceptions.ChannelClosedByBroker(
        405, "RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'q' in vhost '/'"), id="405-locked"),
    pytest.param(pika.exceptions.ChannelClosedByBroker(406, "PRECONDITION_FAILED - other"), id="406-other"),
    pytest.param(pika.exceptions.ConnectionClosedByBroker(406, OTHER_PROPERTIES["durable"]), id="406-connection"),
    pytest.param(pika.exceptions.ConnectionClosedByBroker(403, CONFIGURE_REFUSED), id="403-connection"),
    pytest.param(pika.exceptions.ChannelClosedByBroker(403, "NOT_ALLOWED - other"), id="403-other"),
    pytest.param(pika.exceptions.ChannelClosedByBroker(541, TRANSIENT_REFUSED), id="541-channel"),
    pytest.param(pika.exceptions.ConnectionClosedByBroker(541, "INTERNAL_ERROR - other"), id="541-other"),
    pytest.param(pika.exceptions.ConnectionClosedByBroker(320, "CONNECTION_FORCED - broker forced connection "
                                                               "closure with reason 'shutdown'"), id="320"),
    pytest.param(pika.exceptions.StreamLostError("Stream connection lost"), id="stream-lost"),
    pytest.param(Boom("queue_declare"), id="not-pika's"),
]


@pytest.mark.parametrize("refusal", OTHER_REFUSALS)
def test_every_other_refusal_is_raised_as_it_came(doubles, refusal):
    doubles.pika.failures["queue_declare"] = refusal
    with pytest.raises(BaseException) as caught:
        RpcServer(*ARGS)
    assert caught.value is refusal and caught.value.__context__ is None
    assert doubles.log.names() == list(CONSTRUCTOR_STEPS["RpcServer"][:5]) + ["close"]


def test_a_pika_without_exception_classes_gets_its_refusal_back(doubles, monkeypatch):
    """A stand-in for pika cannot have raised pika's refusals: whatever it
    raises comes back unchanged."""
    monkeypatch.delattr(type(doubles.pika), "exceptions")
    for refusal in (transient(), inequivalent()):
        doubles.log.clear()
        doubles.pika.failures["queue_declare"] = refusal
        with pytest.raises(type(refusal)) as caught:
            RpcServer(*ARGS)
        assert caught.value is refusal and caught.value.__context__ is None
        assert doubles.log.names()[-2:] == ["queue_declare", "close"]


# The fallback's own failures, each made afresh for every run: the
# refusals of queue_declare in turn, the other double that fails (its name
# and outcomes in turn) or None, the names logged after the first channel,
# and which refusal the error has as its context.
FALLBACK_FAILURES = [
    pytest.param(lambda: ([transient()], ("BlockingConnection", None, Boom("again"))),
                 ["queue_declare", "BlockingConnection"], 0, id="transient-reconnect-fails"),
    pytest.param(lambda: ([transient(), Boom("durable")], None),
                 ["queue_declare", "BlockingConnection", "channel", "queue_declare", "close"], 0,
                 id="transient-durable-fails"),
    pytest.param(lambda: ([transient(), transient()], None),
                 ["queue_declare", "BlockingConnection", "channel", "queue_declare", "close"], 0,
                 id="transient-refused-twice"),
    pytest.param(lambda: ([inequivalent(), Boom("passive")], None),
                 ["queue_declare", "close", "BlockingConnection", "channel", "queue_declare", "close"], 0,
                 id="passive-fails"),
    pytest.param(lambda: ([inequivalent(), inequivalent()], None),
                 ["queue_declare", "close", "BlockingConnection", "channel", "queue_declare", "close"], 0,
                 id="passive-refused"),
    pytest.param(lambda: ([inequivalent()], ("close", Boom("close"))), ["queue_declare", "close"], 0,
                 id="closing-the-first-fails"),
    pytest.param(lambda: ([transient(), inequivalent("quorum"), Boom("passive")], None),
                 ["queue_declare", "BlockingConnection", "channel", "queue_declare", "close", "BlockingConnection",
                  "channel", "queue_declare", "close"], 1, id="transient-quorum-passive-fails"),
]


@pytest.mark.parametrize("make, names, context", FALLBACK_FAILURES)
@pytest.mark.parametrize("implementation", ["library", "reference"])
def test_a_failure_while_serving_a_refused_declaration(doubles, make, names, context, implementation):
    """The failure comes out with the refusal that led there as its context
    (as from inside an except clause); the connection the server opened last
    is closed on the way out, unless the broker or the server closed it
    already."""
    refusals, failing = make()
    in_turn(doubles, "queue_declare", *refusals)
    if failing is not None:
        in_turn(doubles, *failing)
    with pytest.raises(BaseException) as caught:
        if implementation == "library":
            RpcServer(*ARGS)
        else:
            with bound(reference, **doubles.names_for(reference)):
                reference.RpcServer(*ARGS)
    assert caught.value is (failing[-1] if failing is not None else refusals[-1])
    assert caught.value.__context__ is refusals[context]
    assert refusals[context].__context__ is (refusals[context - 1] if context else None)
    assert doubles.log.names() == list(CONSTRUCTOR_STEPS["RpcServer"][:4]) + names


# Where the passive declaration after a refused configure permission does
# not serve, each made afresh for every run: the refusals of queue_declare
# in turn, the other double that fails (its name and outcomes in turn) or
# None, and the names logged after the first channel.
PASSIVE_AFTER_403_FAILS = [
    pytest.param(lambda: ([access_refused(), pika.exceptions.ChannelClosedByBroker(
        404, "NOT_FOUND - no queue 'q' in vhost 'app'")], None),
                 ["queue_declare", "close", "BlockingConnection", "channel", "queue_declare", "close"],
                 id="queue-missing"),
    pytest.param(lambda: ([access_refused(), Boom("passive")], None),
                 ["queue_declare", "close", "BlockingConnection", "channel", "queue_declare", "close"],
                 id="passive-fails"),
    pytest.param(lambda: ([access_refused()], ("BlockingConnection", None, Boom("again"))),
                 ["queue_declare", "close", "BlockingConnection"], id="reconnect-fails"),
    pytest.param(lambda: ([access_refused()], ("close", Boom("close"))), ["queue_declare", "close"],
                 id="closing-the-first-fails"),
    pytest.param(lambda: ([transient(), access_refused(), Boom("passive")], None),
                 ["queue_declare", "BlockingConnection", "channel", "queue_declare", "close", "BlockingConnection",
                  "channel", "queue_declare", "close"], id="transient-refused-then-passive-fails"),
]


@pytest.mark.parametrize("make, names", PASSIVE_AFTER_403_FAILS)
@pytest.mark.parametrize("implementation", ["library", "reference"])
def test_a_refused_configure_permission_is_raised_where_the_queue_cannot_be_served(
        doubles, make, names, implementation):
    """What the operator has to fix is the permission or the queue: the 403
    comes out, with the passive attempt's failure as its context (what led
    to the 403 behind that), and the last connection opened is closed on
    the way out."""
    refusals, failing = make()
    in_turn(doubles, "queue_declare", *refusals)
    if failing is not None:
        in_turn(doubles, *failing)
    with pytest.raises(BaseException) as caught:
        if implementation == "library":
            RpcServer(*ARGS)
        else:
            with bound(reference, **doubles.names_for(reference)):
                reference.RpcServer(*ARGS)
    refused = next(r for r in refusals if isinstance(r, pika.exceptions.ChannelClosedByBroker)
                   and r.reply_code == 403)
    failure = failing[-1] if failing is not None else refusals[-1]
    assert caught.value is refused and refused.__context__ is failure
    assert failure.__context__ is (refusals[0] if refusals[0] is not refused else None)
    assert doubles.log.names() == list(CONSTRUCTOR_STEPS["RpcServer"][:4]) + names


@pytest.mark.parametrize("implementation", ["library", "reference"])
def test_an_interrupt_during_the_passive_attempt_goes_on(doubles, implementation):
    refused, interrupt = access_refused(), KeyboardInterrupt()
    in_turn(doubles, "queue_declare", refused, interrupt)
    with pytest.raises(KeyboardInterrupt) as caught:
        if implementation == "library":
            RpcServer(*ARGS)
        else:
            with bound(reference, **doubles.names_for(reference)):
                reference.RpcServer(*ARGS)
    assert caught.value is interrupt and interrupt.__context__ is refused
    assert doubles.log.names()[-2:] == ["queue_declare", "close"]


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


# Results that do not unpack into two values. The messages are the running
# interpreter's and differ between versions (3.14 counts the values of a
# tuple, list or dict that has too many), so each is compared with what
# Python's own `a, b = result` raises here.
@pytest.mark.parametrize(
    "make_result, error, message",
    [
        (lambda: (b"a", "b", "c"), ValueError, r"too many values to unpack \(expected 2"),
        (lambda: [b"a", "b", "c"], ValueError, r"too many values to unpack \(expected 2"),
        (lambda: {b"a": 1, "b": 2, "c": 3}, ValueError, r"too many values to unpack \(expected 2"),
        (lambda: iter([b"a", "b", "c"]), ValueError, r"too many values to unpack \(expected 2\)$"),
        (lambda: [b"a"], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (lambda: (), ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
        (lambda: {}, ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
        (lambda: iter([]), ValueError, "got 0"),
        (lambda: 42, TypeError, "cannot unpack non-iterable int object"),
        (raises_while_iterating, Boom, "iter"),
        (raises_on_the_third_item, Boom, "third"),  # unpacking asks for one more
    ],
    ids=["tuple-of-3", "list-of-3", "dict-of-3", "iterator-of-3", "list-of-1", "empty-tuple", "empty-dict",
         "empty-iterator", "int", "raises-while-iterating", "raises-on-the-third-item"],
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
    # the frames between the handler and the failure are the caller's own
    # (an iterator's), none of the library's unpacking
    names = [name for _, name in entries(caught.value)]
    inner = [name for _, name in entries(in_python.value)]
    assert names[names.index("kelvor_lib.events.rpc_server.RpcServer.on_request") + 1:] == \
        inner[inner.index("on_request") + 1:]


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
