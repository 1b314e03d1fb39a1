"""The failure table (docs/operations.md), row by row, against a real broker: what the caller,
the server and the broker see. Rows about the logger, the workflow service,
lost connections and odd requests live with their own subjects
(test_reliability.py, test_resilience.py, test_route_lookup.py); these are
the rows about a service's return value, queues nobody serves and getting in
at all."""

import contextlib
import os
import shutil
import socket
import subprocess
import sys

import pika
import pika.exceptions
import pytest
from pika.adapters.utils.connection_workflow import AMQPConnectorStackTimeout

from kelvor_testing.broker import free_port
from kelvor_testing.services import HungPeer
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


def construct(cls, broker, queue, host, port, password):
    if cls == "RpcServer":
        return RpcServer(broker.username, password, host, port, queue, Raises, "svc", None)
    return RpcClient(broker.username, password, host, port, "caller", None)


@pytest.mark.parametrize("cls", ["RpcServer", "RpcClient"])
@pytest.mark.parametrize("problem, error", [
    # refused: pika's message is empty, its repr names the refusal
    ("nothing listens", pika.exceptions.AMQPConnectionError),
    ("wrong password", pika.exceptions.ProbableAuthenticationError),
    # accepts and never speaks AMQP: pika gives up after its stack time limit
    # (15 s), and the error is not an AMQPConnectionError
    ("never speaks AMQP", AMQPConnectorStackTimeout),
])
def test_getting_in_fails_in_the_constructor(rabbitmq, queue, cls, problem, error):
    port, password = rabbitmq.port, rabbitmq.password
    with contextlib.ExitStack() as stack:
        if problem == "nothing listens":
            port = free_port()
        elif problem == "never speaks AMQP":
            port = stack.enter_context(HungPeer()).port
        else:
            password = "not-" + password
        with pytest.raises(error) as caught:
            construct(cls, rabbitmq, queue, rabbitmq.host, port, password)
    assert type(caught.value) is error
    assert isinstance(caught.value, pika.exceptions.AMQPConnectionError) == (problem != "never speaks AMQP")
    if problem == "nothing listens":
        assert str(caught.value) == "" and "Connection refused" in repr(caught.value)
    assert rabbitmq.message_count(queue) is None  # nothing declared


UNKNOWN_HOST = """
import socket, sys
from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
try:
    if sys.argv[1] == "RpcServer":
        RpcServer("guest", "guest", "kelvor-no-such-host.invalid", 5672, "q", object, "svc", None)
    else:
        RpcClient("guest", "guest", "kelvor-no-such-host.invalid", 5672, "caller", None)
except socket.gaierror as e:
    print("gaierror", e.errno)
"""


@pytest.mark.parametrize("cls", ["RpcServer", "RpcClient"])
def test_an_unknown_host_is_socket_gaierror_from_the_constructor(cls):
    """Looked up in a network namespace with only its loopback, so that no
    query leaves the machine: there the lookup fails at once, with
    EAI_AGAIN; a resolver that answers says EAI_NONAME instead."""
    if not (shutil.which("unshare") and shutil.which("ip")):
        pytest.skip("needs unshare (util-linux) and ip (iproute2) for a network namespace")
    mapping = [] if os.geteuid() == 0 else ["--map-root-user"]
    done = subprocess.run(["unshare", "--net"] + mapping + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                                                            sys.executable, "-c", UNKNOWN_HOST, cls],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=bound(BOUND))
    out, err = done.stdout.decode(), done.stderr.decode()
    if done.returncode != 0 and "unshare" in err:
        pytest.skip("no network namespace allowed here: " + err.strip())
    assert done.returncode == 0 and out.split()[:1] == ["gaierror"], out + err
    assert int(out.split()[1]) in (socket.EAI_AGAIN, socket.EAI_NONAME)
