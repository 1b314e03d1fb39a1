"""The queue a server serves, against a real broker: a queue an operator
declared beforehand with other properties (durable, quorum with a delivery
limit, a length limit, a TTL) is served as it is, and on a broker that
permits no transient non-exclusive queues (RabbitMQ 4 with
`deprecated_features.permit.transient_nonexcl_queues = false`) the server
declares its queue durable. Either way RpcClient's calls are answered. The
exact call order of each path, and the refusals that stay errors, are in
test_rpc_server_doubles.py."""

import os
import sys
import uuid

import pika.exceptions
import pytest

from kelvor_testing.rpc_services import Reverse
from kelvor_testing.serving import ServerThread

from kelvor_lib.events.rpc_client import RpcClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import deadline  # noqa: E402

BOUND = 30.0


@pytest.fixture(scope="session")
def refuses_transient_queues(rabbitmq):
    """Whether the broker refuses transient non-exclusive queues: a
    throw-away one declared on a fresh connection tells."""
    name = "kelvor-probe-%s" % uuid.uuid4().hex[:12]
    connection = rabbitmq.connection()
    try:
        connection.channel().queue_declare(queue=name)
    except pika.exceptions.ConnectionClosedByBroker as e:
        if e.reply_code == 541 and "transient_nonexcl_queues" in e.reply_text:
            return True
        raise
    else:
        connection.channel().queue_delete(queue=name)
        return False
    finally:
        if connection.is_open:
            connection.close()


def declare(rabbitmq, queue, **properties):
    with rabbitmq.connection() as connection:
        connection.channel().queue_declare(queue=queue, **properties)


def served_and_answered(rabbitmq, queue, then=None):
    """A server on `queue` answers a call through RpcClient (`then` runs
    while it serves); its constructor ends without an error once the queue
    is deleted."""
    client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller", None)
    try:
        with ServerThread(rabbitmq, queue, Reverse) as server:
            assert deadline.call_with_deadline(client, queue, b"hello", BOUND) == b"olleh"
            if then is not None:
                then()
    finally:
        client.connection.close()
    assert server.error is None


QUORUM = {"x-queue-type": "quorum", "x-delivery-limit": 3}


@pytest.mark.parametrize("properties", [
    pytest.param(dict(durable=True), id="durable"),
    pytest.param(dict(durable=True, arguments=QUORUM), id="quorum-delivery-limit"),
    pytest.param(dict(durable=True, arguments={"x-max-length": 10}), id="durable-max-length"),
    pytest.param(dict(durable=True, arguments={"x-message-ttl": 60000}), id="durable-message-ttl"),
    pytest.param(dict(arguments={"x-max-length": 10}), id="transient-max-length"),
])
def test_a_queue_declared_beforehand_is_served_as_it_is(rabbitmq, queue, refuses_transient_queues, properties):
    if refuses_transient_queues and not properties.get("durable"):
        pytest.skip("this broker permits no transient non-exclusive queue to declare beforehand")
    declare(rabbitmq, queue, **properties)
    served_and_answered(rabbitmq, queue)
    # The server left it as it was: declaring it again the same way is
    # still accepted (the broker refuses a declaration that differs).
    declare(rabbitmq, queue, **properties)


@pytest.mark.parametrize("refused", [False, True], ids=["transient-permitted", "transient-refused"])
def test_a_queue_the_server_declares_itself(rabbitmq, queue, refuses_transient_queues, refused):
    """Non-durable, as servers always have declared it, where the broker
    permits that; durable where it does not."""
    if refused != refuses_transient_queues:
        pytest.skip("this broker %s transient non-exclusive queues" % ("refuses" if refuses_transient_queues
                                                                        else "permits"))
    served_and_answered(rabbitmq, queue, then=lambda: declare(rabbitmq, queue, durable=refused))
