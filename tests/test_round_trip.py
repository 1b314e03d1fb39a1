"""A request's whole road through a real RabbitMQ and a real logger service."""

import time

import pika
import pytest

from helpers import RECORD_KEYS
from kelvor_testing.broker import free_port
from kelvor_testing.rpc_services import Echo, Raises, Reverse, ServiceFailure
from kelvor_testing.serving import ServerThread
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer


class Requester:
    """A plain-pika requester with its own exclusive reply queue."""

    def __init__(self, broker):
        self.conn = broker.connection()
        self.ch = self.conn.channel()
        self.reply_queue = self.ch.queue_declare(queue="", exclusive=True).method.queue

    def send(self, queue, body, correlation_id):
        props = pika.BasicProperties(reply_to=self.reply_queue, correlation_id=correlation_id)
        self.ch.basic_publish(exchange="", routing_key=queue, body=body, properties=props)

    def receive(self, timeout=20):
        timeout = bound(timeout)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            method, props, body = self.ch.basic_get(queue=self.reply_queue, auto_ack=True)
            if method is not None:
                return method, props, body
            self.conn.process_data_events(time_limit=0.05)
        raise AssertionError("no reply within %gs" % timeout)

    def close(self):
        self.conn.close()


@pytest.fixture
def requester(rabbitmq):
    r = Requester(rabbitmq)
    yield r
    r.close()


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# --- the server alone, asked by plain pika ---------------------------------------


def test_server_answers_byte_for_byte_and_journals(rabbitmq, logger_service, queue, requester, capsys):
    body = bytes(range(256)) * 16
    server = ServerThread(rabbitmq, queue, Reverse, "reverser", logger_service.url).start()
    requester.send(queue, body, "cid-1")
    method, props, reply = requester.receive()
    assert reply == body[::-1]
    assert method.routing_key == requester.reply_queue and method.exchange == ""
    sent = {k: v for k, v in vars(props).items() if v is not None}
    assert sent == {"correlation_id": "cid-1"}

    assert logger_service.wait_for(2, timeout=10)
    assert logger_service.records() == [
        [("correlation_id", "cid-1"), ("queue_name", queue), ("service_name", "reverser"), ("task_type", phase)]
        for phase in ("start", "end")
    ]
    assert all(r.headers["Content-Type"] == "application/json" for r in logger_service.requests())

    server.stop()
    assert server.error is None
    assert vars(server.instance) == {"service_worker": Reverse, "service_name": "reverser", "queue_name": queue,
                                     "logger": logger_service.url}
    assert lines(capsys) == ["Awaiting requests from [x] %s [x]" % queue, "Processed request: reverse"]


def test_service_exception_leaves_the_request_for_the_next_server(rabbitmq, logger_service, queue, requester):
    first = ServerThread(rabbitmq, queue, Raises, "svc", logger_service.url).start()
    requester.send(queue, b"job", "cid-9")
    first.join()
    assert isinstance(first.error, ServiceFailure) and first.instance is None
    assert [dict(r)["task_type"] for r in logger_service.records()] == ["start"]
    # The failed constructor closed its connection on the way out, so the
    # broker has the unacknowledged request back for the next server.

    with ServerThread(rabbitmq, queue, Echo, "svc", None):
        method, props, reply = requester.receive()
    assert (reply, props.correlation_id) == (b"job", "cid-9")


def test_requests_are_handled_one_at_a_time(rabbitmq, queue, requester):
    active = []
    overlap = []

    class Slow:
        def call(self, body):
            active.append(body)
            overlap.append(len(active))
            time.sleep(0.05)
            active.remove(body)
            return body, "slow"

    with ServerThread(rabbitmq, queue, Slow):
        for i in range(5):
            requester.send(queue, b"%d" % i, str(i))
        replies = [requester.receive()[2] for _ in range(5)]
    assert replies == [b"0", b"1", b"2", b"3", b"4"]
    assert overlap == [1] * 5


def test_unreachable_broker_fails_the_constructor(capsys):
    with pytest.raises(pika.exceptions.AMQPConnectionError):
        RpcServer("guest", "guest", "127.0.0.1", free_port(), "q", Echo, "svc", None)
    with pytest.raises(pika.exceptions.AMQPConnectionError):
        RpcClient("guest", "guest", "127.0.0.1", free_port(), "caller", None)
    assert capsys.readouterr().out == ""


def test_wrong_password_fails_the_constructor(rabbitmq):
    with pytest.raises(pika.exceptions.ProbableAuthenticationError):
        RpcClient("guest", "not-the-password", rabbitmq.host, rabbitmq.port, "caller", None)


# --- client and server together ---------------------------------------------------


@pytest.fixture
def client(rabbitmq):
    return RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller", None)


@pytest.mark.parametrize("payload", [b"", bytes(range(256)), b"\x00\xff" * (512 * 1024)],
                         ids=["empty", "binary", "1MiB"])
def test_call_returns_the_reply_unchanged(rabbitmq, queue, client, payload):
    with ServerThread(rabbitmq, queue, Echo):
        reply = client.call(queue, payload)
    assert type(reply) is bytes and reply == payload


def test_consecutive_calls_and_the_journal_of_each(rabbitmq, logger_service, queue, capsys):
    client = RpcClient("guest", "guest", rabbitmq.host, rabbitmq.port, "caller", logger_service.url)
    with ServerThread(rabbitmq, queue, Reverse, "reverser", logger_service.url):
        assert client.call(queue, b"abc") == b"cba"
        first = client.corr_id
        assert client.call(queue, b"xyz") == b"zyx"
        second = client.corr_id
        assert logger_service.wait_for(8, timeout=10)
    assert first != second and len(first) == len(second) == 36

    records = [dict(r) for r in logger_service.records()]
    assert all([k for k, _ in r] == RECORD_KEYS
               for r in logger_service.records())
    for cid in (first, second):
        mine = [(r["service_name"], r["task_type"]) for r in records if r["correlation_id"] == cid]
        assert len(mine) == 4
        assert mine[:2] == [("caller", "start"), ("reverser", "start")]
        assert sorted(mine[2:]) == [("caller", "end"), ("reverser", "end")]
        assert {r["queue_name"] for r in records if r["correlation_id"] == cid} == {queue}
    assert "Logger service" not in capsys.readouterr().out


def test_a_late_reply_to_an_earlier_call_is_dropped(rabbitmq, queue, client):
    # a reply for some earlier call is already waiting on the reply queue
    rabbitmq.publish(client.callback_queue, b"stale", pika.BasicProperties(correlation_id="earlier-call"))
    with ServerThread(rabbitmq, queue, Reverse):
        assert client.call(queue, b"fresh") == b"hserf"
        assert client.call(queue, b"again") == b"niaga"


def test_two_clients_hold_their_own_reply_queues(rabbitmq, queue):
    a = RpcClient("guest", "guest", rabbitmq.host, rabbitmq.port, "a", None)
    b = RpcClient("guest", "guest", rabbitmq.host, rabbitmq.port, "b", None)
    assert a.callback_queue != b.callback_queue
    assert a.connection is not b.connection
    assert a.callback_queue.startswith("amq.gen-")
    with ServerThread(rabbitmq, queue, Reverse):
        assert a.call(queue, b"from-a") == b"a-morf"
        assert b.call(queue, b"from-b") == b"b-morf"
