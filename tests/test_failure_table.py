"""The failure table (docs/operations.md), row by row, against a real broker: what the caller,
the server and the broker see. Rows about the logger, the workflow service,
lost connections and odd requests live with their own subjects
(test_reliability.py, test_resilience.py, test_route_lookup.py); these are
the rows about a service's return value, queues nobody serves and getting in
at all."""

import os
import sys

import pika
import pika.exceptions
import pytest

from kelvor_testing.broker import free_port
from kelvor_testing.rpc_services import Raises, ServiceFailure
from kelvor_testing.serving import ServerThread, consumer_count, wait_until
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import deadline  # noqa: E402

BOUND = 30.0
DEADLINE = 1.0  # how long the caller waits before it gives up
PIKA_1_2 = pika.__version__.startswith("1.2.")
GAVE_UP = object()  # what call_or_give_up returns when the deadline passed


def call_or_give_up(client, queue, body, seconds=DEADLINE):
    """The reply, or GAVE_UP once the caller's own deadline (the guide's recipe) passed."""
    try:
        return deadline.call_with_deadline(client, queue, body, seconds)
    except deadline.CallTimedOut:
        return GAVE_UP


def client_of(broker):
    return RpcClient(broker.username, broker.password, broker.host, broker.port, "caller", None)


def returning(value):
    class Service:
        def call(self, body):
            return value

    return Service


# what the service does -> the exception that ends its server
SERVICE_ROWS = [
    ("raises", Raises, ServiceFailure, "b'request'"),
    ("returns None", returning(None), TypeError, "cannot unpack non-iterable NoneType object"),
    ("returns three values", returning((b"reply", "task", 3)), ValueError, "too many values to unpack"),
    ("returns one value", returning((b"reply",)), ValueError, "not enough values to unpack"),
    # b"ok" unpacks into the two integers 111 and 107; pika refuses 111 as a body
    ("returns b'ok'", returning(b"ok"), TypeError,
     "object of type 'int' has no len()" if PIKA_1_2 else "body must be bytes or str, not int"),
]


@pytest.mark.parametrize("service, error, message", [row[1:] for row in SERVICE_ROWS],
                         ids=[row[0] for row in SERVICE_ROWS])
def test_a_bad_service_stops_its_server_and_the_caller_waits(rabbitmq, queue, service, error, message):
    server = ServerThread(rabbitmq, queue, service).start()
    client = client_of(rabbitmq)
    try:
        # caller: no reply, only its own deadline ends the wait
        assert call_or_give_up(client, queue, b"request") is GAVE_UP
        # server: the exception comes out of the constructor
        server.join(bound(BOUND))
        assert type(server.error) is error and message in str(server.error)
        # broker: the request is back in the queue, unconsumed
        wait_until(lambda: rabbitmq.message_count(queue) == 1, 5, "the request back in the queue")
        assert consumer_count(rabbitmq, queue) == 0
        # ...and the client is fine for its next call
        with ServerThread(rabbitmq, queue, returning((b"fine", "t"))):
            assert call_or_give_up(client, queue, b"again", bound(BOUND)) == b"fine"
    finally:
        client.connection.close()


def test_a_two_character_text_is_taken_apart_and_answered(rabbitmq, queue, capsys):
    """Not a failure, though it looks like one: "ab" unpacks into reply "a"
    and task type "b", and pika publishes a text body as its UTF-8 bytes."""
    with ServerThread(rabbitmq, queue, returning("ab")):
        client = client_of(rabbitmq)
        try:
            assert call_or_give_up(client, queue, b"request", bound(BOUND)) == b"a"
        finally:
            client.connection.close()
    assert "Processed request: b\n" in capsys.readouterr().out


@pytest.mark.parametrize("declared", [True, False], ids=["nobody serves it", "it does not exist"])
def test_a_call_to_a_queue_nobody_serves_waits_for_good(rabbitmq, queue, declared):
    if declared:
        rabbitmq.declare_queue(queue)  # as a server that went away left it
    client = client_of(rabbitmq)
    try:
        assert call_or_give_up(client, queue, b"anyone?") is GAVE_UP
    finally:
        client.connection.close()
    # the broker keeps the request in a queue that exists, and drops it otherwise
    assert rabbitmq.message_count(queue) == (1 if declared else None)


@pytest.mark.parametrize("cls", ["RpcServer", "RpcClient"])
@pytest.mark.parametrize("problem, error", [
    ("nothing listens", pika.exceptions.AMQPConnectionError),
    ("wrong password", pika.exceptions.ProbableAuthenticationError),
])
def test_getting_in_fails_in_the_constructor(rabbitmq, queue, cls, problem, error):
    port, password = rabbitmq.port, rabbitmq.password
    if problem == "nothing listens":
        port = free_port()
    else:
        password = "not-" + password
    with pytest.raises(error) as caught:
        if cls == "RpcServer":
            RpcServer(rabbitmq.username, password, rabbitmq.host, port, queue, Raises, "svc", None)
        else:
            RpcClient(rabbitmq.username, password, rabbitmq.host, port, "caller", None)
    assert isinstance(caught.value, pika.exceptions.AMQPConnectionError)
    assert rabbitmq.message_count(queue) is None  # nothing declared
