"""One client, one call at a time, against a real broker and a real logger
service: a second call on a client whose call is in progress -- from another
thread, or from a signal handler that runs inside the first call's wait --
raises RuntimeError at once, having published nothing, posted no journal
record and drawn no correlation id; the call in progress gets its own
reply, and the client goes on making calls.

The first request is held inside the service until the test has made the
second call, so the second call always meets a call in progress. The call
order against doubles is in test_rpc_client_doubles.py."""

import os
import signal
import sys
import threading

import pytest

from kelvor_testing.serving import ServerThread

from kelvor_lib.events.rpc_client import RpcClient

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import deadline  # noqa: E402

BOUND = 30.0
BUSY = "another call is in progress on this RpcClient"


class Gate:
    """A service whose request `held` waits inside the server until the gate
    opens; `arrived` is set once it is there. Every other request is echoed
    at once. `on_arrival` runs in the server's thread when the held request
    arrives."""

    def __init__(self, held=b"first", on_arrival=None):
        self.held = held
        self.on_arrival = on_arrival
        self.arrived = threading.Event()
        self.open = threading.Event()
        self.bodies = []
        gate = self

        class Service:
            def call(self, body):
                gate.bodies.append(body)
                if body == gate.held:
                    gate.arrived.set()
                    if gate.on_arrival is not None:
                        gate.on_arrival()
                    gate.open.wait(BOUND)
                return body, "gated"

        self.service = Service


class SecondCall:
    """What the test saw of the second call at the moment it was made."""

    error = None
    corr_id = None
    records = None
    queued = None


def second_call(client, queue, rabbitmq, logger_service):
    seen = SecondCall()
    try:
        client.call(queue, b"second")
    except RuntimeError as e:
        seen.error = e
    seen.corr_id = client.corr_id
    seen.records = len(logger_service.records())
    seen.queued = rabbitmq.message_count(queue)
    return seen


def from_another_thread(client, queue, gate, rabbitmq, logger_service):
    """The first call runs in a thread of its own; the test's thread makes
    the second once the first request is held in the service."""
    outcome = {}

    def first():
        try:
            outcome["reply"] = deadline.call_with_deadline(client, queue, b"first", BOUND)
        except BaseException as e:  # reported below
            outcome["error"] = e

    thread = threading.Thread(target=first, daemon=True)
    thread.start()
    assert gate.arrived.wait(BOUND), "the first request never reached the service"
    corr_id = client.corr_id
    seen = second_call(client, queue, rabbitmq, logger_service)
    gate.open.set()
    thread.join(BOUND)
    assert not thread.is_alive(), "the first call did not end"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["reply"], corr_id, seen


def from_a_signal_handler(client, queue, gate, rabbitmq, logger_service):
    """The first call runs in the test's (main) thread; once its request is
    held in the service, a SIGALRM interrupts its wait and the handler makes
    the second call on the same client."""
    seen = []

    def handler(signum, frame):
        seen.append(second_call(client, queue, rabbitmq, logger_service))
        seen[-1].corr_id_before = corr_id[0]
        gate.open.set()

    corr_id = [None]

    def arrival():
        corr_id[0] = client.corr_id
        os.kill(os.getpid(), signal.SIGALRM)

    gate.on_arrival = arrival
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        reply = deadline.call_with_deadline(client, queue, b"first", BOUND)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert len(seen) == 1, "the handler ran %d times" % len(seen)
    return reply, seen[0].corr_id_before, seen[0]


@pytest.mark.skipif(not hasattr(signal, "SIGALRM"), reason="no SIGALRM on this platform")
@pytest.mark.parametrize("make_second_call", [from_another_thread, from_a_signal_handler],
                         ids=["shared-by-two-threads", "re-entered-by-a-signal-handler"])
def test_a_second_call_on_a_busy_client_is_refused_at_once(rabbitmq, queue, logger_service, make_second_call):
    gate = Gate()
    client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller",
                       logger_service.url)
    try:
        with ServerThread(rabbitmq, queue, gate.service, "gated", logger_service.url):
            reply, corr_id, seen = make_second_call(client, queue, gate, rabbitmq, logger_service)
            # refused, and it changed nothing: no new id, no record beyond the
            # first call's two so far (its own start, the server's), nothing
            # queued behind the held request
            assert isinstance(seen.error, RuntimeError) and str(seen.error).startswith(BUSY)
            assert seen.corr_id == corr_id and seen.records == 2 and seen.queued == 0
            # the first call got its own reply, and its four records alone
            assert reply == b"first" and client.corr_id == corr_id
            assert logger_service.wait_for(4, BOUND)
            records = logger_service.objects()
            assert len(records) == 4 and {r["correlation_id"] for r in records} == {corr_id}
            # the client goes on; a request published by the refused call
            # would have been served before this one
            assert deadline.call_with_deadline(client, queue, b"third", BOUND) == b"third"
            assert gate.bodies == [b"first", b"third"]
    finally:
        client.connection.close()
