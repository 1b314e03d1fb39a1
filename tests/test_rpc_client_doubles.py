"""RpcClient against recording doubles: construction, a call's exact steps,
reply matching and journaling failures.

Introspection, argument binding, traceback entries and the module globals
are in test_interface.py; a failure at each constructor step in
test_construction.py; reference counts in test_memory.py; random
arguments against the reference in test_fuzz.py."""

import types
import uuid as real_uuid

import pytest

from doubles import JOURNAL_TIMEOUT, Boom, GaveUp, Method, Props, call
from helpers import CID, CLIENT_PARAMS, LOGGER, RECORD_KEYS, record, reference_instance

from kelvor_lib.events import rpc_client

RpcClient = rpc_client.RpcClient


def make_client(doubles, logger=LOGGER):
    doubles.pika.channel.declare_queue = "amq.gen-abc"
    client = RpcClient("user", "secret", "127.0.0.1", 5672, "caller", logger)
    doubles.log.clear()
    return client


def reply_after(doubles, client, rounds, *replies):
    """Deliver `replies` ((correlation_id, body) pairs) to on_response, one per
    process_data_events round, starting after `rounds` empty rounds."""
    queue = [None] * rounds + list(replies)

    def deliver():
        if queue:
            item = queue.pop(0)
            if item is not None:
                cid, body = item
                client.on_response(doubles.pika.channel, Method(1), Props(None, cid), body)

    doubles.pika.connection.on_process = deliver


def client_record(phase, queue="work"):
    return record(phase, correlation_id=CID, queue_name=queue, service_name="caller")


# --- construction ---------------------------------------------------------------


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction_makes_exactly_these_calls(doubles, by_keyword):
    doubles.pika.channel.declare_queue = "amq.gen-abc"
    args = ("user", "secret", "127.0.0.1", 5672, "caller", None)
    client = RpcClient(**dict(zip(CLIENT_PARAMS, args))) if by_keyword else RpcClient(*args)
    assert doubles.log == [
        call("PlainCredentials", "user", "secret"),
        call("ConnectionParameters", host="127.0.0.1", port=5672, credentials=doubles.pika.credentials),
        call("BlockingConnection", doubles.pika.parameters),
        call("channel"),
        call("queue_declare", queue="", exclusive=True),
        call("basic_consume", queue="amq.gen-abc", on_message_callback=client.on_response, auto_ack=True),
    ]
    # what it holds, in the order it set it, is the reference's
    assert list(vars(client).items()) == list(vars(reference_instance(doubles, "RpcClient", args)).items())
    for missing in ("response", "corr_id"):
        with pytest.raises(AttributeError):
            getattr(client, missing)


def test_subclass_override_receives_replies(doubles):
    class Mine(RpcClient):
        def on_response(self, ch, method, props, body):
            self.response = b"mine:" + body

    client = Mine("u", "p", "h", 1, "caller", None)
    assert doubles.log.calls("basic_consume")[0].kwargs["on_message_callback"] == client.on_response
    reply_after(doubles, client, 0, (CID, b"x"))
    assert client.call("work", b"req") == b"mine:x"


# --- a call -----------------------------------------------------------------------


def test_call_makes_exactly_these_calls(doubles):
    client = make_client(doubles)
    reply_after(doubles, client, 2, (CID, b"answer"))
    assert client.call("work", b"payload") == b"answer"
    properties = doubles.log.calls("basic_publish")[0].kwargs["properties"]
    assert doubles.log == [
        call("uuid4"),
        call("post", LOGGER, json=client_record("start"), timeout=JOURNAL_TIMEOUT),
        call("BasicProperties", reply_to="amq.gen-abc", correlation_id=CID),
        call("basic_publish", exchange="", routing_key="work", properties=properties, body=b"payload"),
        call("process_data_events"),
        call("process_data_events"),
        call("process_data_events"),
        call("post", LOGGER, json=client_record("end"), timeout=JOURNAL_TIMEOUT),
    ]
    assert vars(properties) == {"reply_to": "amq.gen-abc", "correlation_id": CID}
    for posted in doubles.log.calls("post"):
        assert list(posted.kwargs["json"]) == RECORD_KEYS
    assert client.corr_id == CID and client.response == b"answer"


def test_real_uuid_gives_a_fresh_version_4_id_per_call(doubles, monkeypatch):
    monkeypatch.setattr(rpc_client, "uuid", real_uuid)
    client = make_client(doubles, logger=None)
    ids = []
    for _ in range(3):
        doubles.pika.connection.on_process = lambda: client.on_response(None, None, Props(None, client.corr_id),
                                                                        b"r")
        client.call("work", b"x")
        ids.append(client.corr_id)
    assert len(set(ids)) == 3
    for cid in ids:
        assert len(cid) == 36 and real_uuid.UUID(cid).version == 4 and cid == cid.lower()


def test_foreign_replies_are_dropped_and_the_wait_goes_on(doubles):
    client = make_client(doubles, logger=None)
    reply_after(doubles, client, 0, ("someone-else", b"not mine"), (None, b"nor this"), (CID, b""))
    # an empty body is still a reply: the wait ends on it
    assert client.call("work", b"x") == b""
    assert doubles.log.names().count("process_data_events") == 3


def test_a_wait_no_reply_ends_fails_the_test_instead_of_spinning(doubles):
    """The doubles give up on a wait that never ends, so a fault costs a
    failed test, not the test's timeout."""
    client = make_client(doubles, logger=None)
    reply_after(doubles, client, 0, ("someone-else", b"not mine"))
    with pytest.raises(GaveUp, match="process_data_events"):
        client.call("work", b"x")


def test_on_response_compares_by_equality(doubles):
    client = make_client(doubles, logger=None)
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


def test_logger_none_posts_nothing_and_prints_nothing(doubles):
    client = make_client(doubles, logger=None)
    reply_after(doubles, client, 0, (CID, b"r"))
    client.call("work", b"x")
    assert "post" not in doubles.log.names() and "print" not in doubles.log.names()


def test_other_failure_of_the_start_record_stops_before_publishing(doubles):
    doubles.requests.post_error = Boom("start")
    client = make_client(doubles)
    with pytest.raises(Boom):
        client.call("work", b"x")
    assert doubles.log.names() == ["uuid4", "post"]
    assert client.response is None and client.corr_id == CID


def test_other_failure_of_the_end_record_raises_with_the_reply_held(doubles):
    client = make_client(doubles)
    reply_after(doubles, client, 0, (CID, b"r"))
    real_post = doubles.requests.post

    def post(url, json, timeout):
        real_post(url, json=json, timeout=timeout)
        if json["task_type"] == "end":
            raise Boom("end")

    doubles.requests.post = post
    with pytest.raises(Boom):
        client.call("work", b"x")
    assert client.response == b"r"


@pytest.mark.parametrize("step", ["uuid4", "BasicProperties", "basic_publish", "process_data_events"])
def test_failures_propagate_without_an_end_record(doubles, step):
    client = make_client(doubles)
    error = Boom(step)
    if step == "uuid4":
        def uuid4():
            doubles.log.add("uuid4")
            raise error
        doubles.uuid.uuid4 = uuid4
    else:
        doubles.pika.failures[step] = error
    with pytest.raises(Boom) as caught:
        client.call("work", b"x")
    assert caught.value is error
    assert doubles.log.names()[-1] == step
    assert [c.kwargs["json"]["task_type"] for c in doubles.log.calls("post")] == ["start"] * (step != "uuid4")


def test_the_wait_reads_its_attributes_anew_each_round(doubles):
    client = make_client(doubles, logger=None)
    other = types.SimpleNamespace(calls=0)

    def swapped_process():
        other.calls += 1
        client.response = b"set directly"

    # after the first round, the client talks to a replaced connection
    doubles.pika.connection.on_process = lambda: setattr(
        client, "connection", types.SimpleNamespace(process_data_events=swapped_process))
    assert client.call("work", b"x") == b"set directly"
    assert other.calls == 1


# --- one call at a time -------------------------------------------------------------


BUSY = "another call is in progress on this RpcClient"


@pytest.mark.parametrize("logger", [LOGGER, None])
def test_a_call_made_inside_the_wait_is_refused_and_touches_nothing(doubles, logger):
    """A call on the same client made while one is in progress (here from
    inside the first one's wait, as a signal handler or a callback would)
    raises RuntimeError before it does anything; the first call goes on,
    step for step as if it had never been made, and returns its own reply."""
    client = make_client(doubles, logger=logger)
    refused = []

    def deliver():
        if not refused:
            with pytest.raises(RuntimeError, match=BUSY) as caught:
                client.call("elsewhere", b"inner")
            refused.append(caught.value)
            assert client.response is None and client.corr_id == CID
        else:
            client.on_response(doubles.pika.channel, Method(1), Props(None, client.corr_id), b"answer")

    doubles.pika.connection.on_process = deliver
    assert client.call("work", b"payload") == b"answer"
    assert len(refused) == 1
    properties = doubles.log.calls("basic_publish")[0].kwargs["properties"]
    journal = [call("post", LOGGER, json=client_record(phase), timeout=JOURNAL_TIMEOUT) for phase in ("start", "end")]
    assert doubles.log == [
        call("uuid4"),
        *journal[:1 if logger else 0],
        call("BasicProperties", reply_to="amq.gen-abc", correlation_id=CID),
        call("basic_publish", exchange="", routing_key="work", properties=properties, body=b"payload"),
        call("process_data_events"),
        call("process_data_events"),
        *journal[1:] * bool(logger),
    ]


@pytest.mark.parametrize("step", ["uuid4", "post", "basic_publish", "process_data_events", "refused"])
def test_a_call_that_failed_leaves_the_client_free_for_the_next(doubles, step):
    client = make_client(doubles)
    if step == "uuid4":
        def uuid4():
            raise Boom(step)
        doubles.uuid.uuid4 = uuid4
    elif step == "post":
        doubles.requests.post_error = Boom(step)
    elif step == "refused":
        # the refused call's own failure frees nothing that it did not take
        def process():
            with pytest.raises(RuntimeError, match=BUSY):
                client.call("work", b"inner")
            raise Boom(step)
        doubles.pika.connection.on_process = process
    else:
        doubles.pika.failures[step] = Boom(step)
    with pytest.raises(Boom):
        client.call("work", b"x")
    vars(doubles.uuid).pop("uuid4", None)
    doubles.requests.post_error = None
    doubles.pika.failures.clear()
    reply_after(doubles, client, 0, (CID, b"next"))
    assert client.call("work", b"y") == b"next"


def test_clients_are_refused_only_their_own_second_call(doubles):
    """The mark is per client: a call on another client, made inside the
    first one's wait, goes through."""
    client = make_client(doubles, logger=None)
    other = make_client(doubles, logger=None)
    inner = []

    def deliver():
        if not inner:
            doubles.pika.connection.on_process = lambda: other.on_response(None, None, Props(None, CID), b"other")
            inner.append(other.call("elsewhere", b"inner"))
            doubles.pika.connection.on_process = deliver
        client.on_response(None, None, Props(None, CID), b"outer")

    doubles.pika.connection.on_process = deliver
    assert client.call("work", b"x") == b"outer"
    assert inner == [b"other"]
