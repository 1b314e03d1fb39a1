"""No single request and no outside fault may take a server down for good or
hang its callers: odd requests from peers that publish straight through
pika, a logger that never answers, construction that fails once connected,
and services that run past the heartbeat. Real broker, real HTTP."""

import gc
import os
import re
import threading

import pika
import pika.exceptions
import pytest

from kelvor_testing.rpc_services import Echo, Raises, ServiceFailure, sleeping
from kelvor_testing.services import HungPeer
from kelvor_testing.serving import ServerThread, consumer_count, wait_until
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
from kelvor_lib.logger import journal_post

BOUND = 30.0
NOT_AVAILABLE = "Logger service is not available"


def sockets_to(port):
    """How many of this process's open sockets are TCP connections to port."""
    if not os.path.isdir("/proc/self/fd"):
        pytest.skip("counting sockets reads Linux's /proc")
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if fields[9] in inodes and remote_port == port:
                count += 1
    return count


@pytest.fixture
def no_collector():
    """Without the cyclic collector an abandoned pika connection stays open
    for good, so whatever closes one has to be the library."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


# --- what peers publish ----------------------------------------------------------


def test_odd_requests_neither_stop_the_server_nor_hold_the_queue(rabbitmq, queue, logger_service, capsys):
    odd = [
        # fire-and-forget: nowhere to answer
        pika.BasicProperties(correlation_id="no-reply-to"),
        pika.BasicProperties(),
        # an empty reply_to is published to as given; the broker drops it
        pika.BasicProperties(reply_to="", correlation_id="empty-reply-to"),
        # not UTF-8: pika hands it over as bytes
        pika.BasicProperties(reply_to="REPLIES", correlation_id=b"\xff\xfe-id"),
    ]
    with rabbitmq.connection() as conn, ServerThread(rabbitmq, queue, Echo, logger=logger_service.url) as server:
        ch = conn.channel()
        replies = ch.queue_declare(queue="", exclusive=True).method.queue
        for k, props in enumerate(odd):
            if props.reply_to == "REPLIES":
                props.reply_to = replies
            ch.basic_publish(exchange="", routing_key=queue, properties=props, body=b"odd %d" % k)

        client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller", None)
        assert client.call(queue, b"valid") == b"valid"

        assert server.thread.is_alive() and server.error is None
        assert rabbitmq.message_count(queue) == 0
        # the reply carries the id exactly as it came
        method, props, body = ch.basic_get(queue=replies, auto_ack=True)
        assert (props.correlation_id, body) == (b"\xff\xfe-id", b"odd 3")

    lines = capsys.readouterr().out.splitlines()
    assert lines.count("Processed request: echo") == len(odd) + 1
    journaled = [record["correlation_id"] for record in logger_service.objects() if record["task_type"] == "end"]
    assert journaled[:len(odd)] == ["no-reply-to", None, "empty-reply-to", "\\xff\\xfe-id"]
    assert len(journaled) == len(odd) + 1


# --- a logger that takes the connection and never answers ------------------------


@pytest.fixture
def hung_logger():
    with HungPeer() as peer:
        yield peer.url


@pytest.mark.timeout(90)
def test_a_logger_that_never_answers_costs_a_line_not_the_call(rabbitmq, queue, hung_logger, capsys):
    with ServerThread(rabbitmq, queue, Echo, logger=hung_logger):
        client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller",
                           hung_logger)
        assert client.call(queue, b"through") == b"through"
        out = []

        def server_done():
            out.append(capsys.readouterr().out)
            return "Processed request" in "".join(out)

        wait_until(server_done, BOUND, "the server's last line")
    assert journal_post.call(hung_logger, {"task_type": "own"}) is None
    out = "".join(out) + capsys.readouterr().out
    # client start and end, server start and end, the module's own record;
    # the server's thread and the caller's print at once, and print writes
    # a line's text and its newline apart, so the lines may interleave
    assert out.count(NOT_AVAILABLE) == 5


# --- construction that fails once connected ---------------------------------------


class Unconsumable(RpcServer):
    on_request = None  # pika refuses a callback that cannot be called


class UnconsumableClient(RpcClient):
    on_response = None


def construct(rabbitmq, queue, case):
    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port)
    if case == "client basic_consume refused":
        UnconsumableClient(*login, "caller", None)
    elif case == "server basic_consume refused":
        Unconsumable(*login, queue, Echo, "svc", None)
    elif case == "server queue_declare refused":
        # A queue another connection holds exclusively: 405 RESOURCE_LOCKED
        # (one declared with other properties is served as it is).
        with rabbitmq.connection() as conn:
            conn.channel().queue_declare(queue=queue, exclusive=True)
            RpcServer(*login, queue, Echo, "svc", None)


@pytest.mark.parametrize("case, error", [
    ("server queue_declare refused", pika.exceptions.ChannelClosedByBroker),
    ("server basic_consume refused", TypeError),
    ("client basic_consume refused", TypeError),
])
def test_failed_construction_leaves_no_connection(rabbitmq, queue, no_collector, case, error):
    before = sockets_to(rabbitmq.port)
    with pytest.raises(error):
        construct(rabbitmq, queue, case)
    assert sockets_to(rabbitmq.port) == before


def test_a_failing_service_gives_its_request_back_at_once(rabbitmq, queue, no_collector):
    before = sockets_to(rabbitmq.port)
    server = ServerThread(rabbitmq, queue, Raises).start()
    rabbitmq.publish(queue, b"doomed", pika.BasicProperties(reply_to="nowhere", correlation_id="c"))
    server.join(bound(BOUND))
    assert isinstance(server.error, ServiceFailure)
    assert sockets_to(rabbitmq.port) == before
    # back and ready for the next server, not held by an abandoned consumer
    assert consumer_count(rabbitmq, queue) == 0
    wait_until(lambda: rabbitmq.message_count(queue) == 1, 5, "the request back in the queue")


# --- services that run longer than the heartbeat ---------------------------------


Slow = sleeping(5.0, "slow")


def waiting_for(event, task_type):
    """A service that runs until `event` is set (bounded), then echoes."""

    class Waiting:
        def call(self, body):
            event.wait(bound(BOUND))
            return body, task_type

    return Waiting


def missed_heartbeats(broker):
    """How many connections the broker has closed for missed heartbeats."""
    return broker.log_tail(1 << 30).count("missed heartbeats from client")


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(240)
def test_the_broker_heartbeat_must_outlast_the_longest_service(heartbeat_broker, rabbitmq, queue):
    # A 1 s heartbeat: pika answers heartbeats only inside its own loop, so
    # the broker drops the connection while the service runs, the reply
    # cannot go out and the request goes back to the queue.
    # The service runs until the broker has said it closed the connection
    # for missed heartbeats (its log), however long a busy machine makes
    # the broker take to notice.
    broker = heartbeat_broker
    dropped, missed = threading.Event(), missed_heartbeats(broker)
    try:
        server = ServerThread(broker, queue, waiting_for(dropped, "slow")).start()
        broker.publish(queue, b"too slow", pika.BasicProperties(reply_to="nowhere", correlation_id="c"))
        try:
            wait_until(lambda: missed_heartbeats(broker) > missed, BOUND,
                       "the broker closing the connection for missed heartbeats")
        finally:
            dropped.set()
        server.join(bound(BOUND))
        assert isinstance(server.error, pika.exceptions.AMQPError), repr(server.error)
        wait_until(lambda: broker.message_count(queue) == 1, BOUND, "the request back in the queue")
    finally:
        broker.delete_queue(queue)

    # The remedy: a heartbeat longer than the service, as the run's shared
    # broker has (RabbitMQ's default, 60 s). The same service is answered.
    assert int(rabbitmq.config.get("heartbeat", 60)) >= 3 * Slow.seconds
    with ServerThread(rabbitmq, queue, Slow) as server:
        client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller", None)
        assert client.call(queue, b"in time") == b"in time"
        assert server.error is None


# --- a queue kind an operator declares beforehand ---------------------------------


def documented_declarations():
    """declare_durable and declare_quorum as docs/operations.md's "Operators
    choose the queue kind" writes them."""
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs",
                           "operations.md"), encoding="utf-8") as f:
        doc = f.read()
    section = doc[doc.index("\n## Operators choose the queue kind\n"):]
    block = re.search(r"^```python\n(.*?)^```$", section, re.M | re.S).group(1)
    namespace = {}
    exec(block[:block.index("\nconnection = ")], namespace)  # the definitions, not the example's own broker
    return namespace


@pytest.mark.parametrize("kind", ["quorum", "durable"])
def test_a_poison_request_ends_at_the_delivery_limit_of_a_quorum_queue_declared_beforehand(
        rabbitmq, queue, no_collector, kind):
    # A server constructed again after each crash, as a supervisor would.
    # The durable classic queue hands the poison request out for good; the
    # quorum queue dead-letters it after the limit and serves the next one.
    limit, dead = 2, queue + ".dead"
    with rabbitmq.connection() as conn:
        if kind == "quorum":
            documented_declarations()["declare_quorum"](conn.channel(), queue, delivery_limit=limit)
        else:
            documented_declarations()["declare_durable"](conn.channel(), queue)
    try:
        rabbitmq.publish(queue, b"doomed", pika.BasicProperties(reply_to="nowhere", correlation_id="c"))
        crashes = 0
        while crashes < limit + 3:
            wait_until(lambda: rabbitmq.message_count(queue) or rabbitmq.message_count(dead), BOUND,
                       "the request back in its queue or dead-lettered")
            if rabbitmq.message_count(dead):
                break
            server = ServerThread(rabbitmq, queue, Raises)
            server.thread.start()
            server.join(BOUND)
            assert isinstance(server.error, ServiceFailure), repr(server.error)
            crashes += 1
        if kind == "durable":
            wait_until(lambda: rabbitmq.message_count(queue) == 1, BOUND, "the request back in its queue")
            assert crashes == limit + 3 and rabbitmq.message_count(dead) is None
            return
        assert 1 <= crashes <= limit + 1
        assert [body for _props, body in rabbitmq.get_messages(dead)] == [b"doomed"]
        with ServerThread(rabbitmq, queue, Echo):
            client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller", None)
            try:
                assert client.call(queue, b"next") == b"next"
            finally:
                client.connection.close()
    finally:
        rabbitmq.delete_queue(dead)
