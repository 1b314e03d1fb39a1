"""The guide's recipes, as the files in examples/ write them, against a real
broker: a deadline for `call`, telling that nobody serves a queue, stopping
a server cleanly, a client per thread, asyncio, calling again after an idle
client's connection died, tracing, and answering with an error reply."""

import asyncio
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import uuid

import pika
import pika.exceptions
import pytest
import requests

from kelvor_testing.rpc_services import Echo, Reverse
from kelvor_testing.serving import ServerThread, consumer_count, wait_until
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import asyncio_call  # noqa: E402
import client_per_thread  # noqa: E402
import deadline  # noqa: E402
import error_reply  # noqa: E402
import expiration  # noqa: E402
import retry_idle  # noqa: E402
import who_serves  # noqa: E402

BOUND = 30.0
PIKA_1_2 = pika.__version__.startswith("1.2.")


def client_of(broker):
    return RpcClient(broker.username, broker.password, broker.host, broker.port, "caller", None)


def declare(broker, queue):
    """The queue a server leaves behind: non-durable, or durable where the
    broker permits no transient non-exclusive queues."""
    broker.declare_queue(queue)


def in_thread(fn, *args):
    """fn(*args) on a thread of its own, waited for within BOUND."""
    outcome = []

    def run():
        try:
            outcome.append(fn(*args))
        except BaseException as e:
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(bound(BOUND))
    assert not thread.is_alive()
    return outcome[0]


# --- a deadline for call ---------------------------------------------------------------------


@pytest.mark.parametrize("where", ["main thread", "other thread"])
def test_a_deadline_gives_up_and_the_late_reply_is_dropped(rabbitmq, queue, where):
    declare(rabbitmq, queue)  # nobody serves it yet
    client = client_of(rabbitmq)
    try:
        call = deadline.call_with_deadline
        if where == "main thread":
            with pytest.raises(deadline.CallTimedOut):
                call(client, queue, b"first", 1.0)
        else:
            assert isinstance(in_thread(call, client, queue, b"first", 1.0), deadline.CallTimedOut)
        # giving up took nothing back: the request waits for a server
        assert rabbitmq.message_count(queue) == 1
        with ServerThread(rabbitmq, queue, Echo):
            # the server answers "first" too; the client drops that reply
            assert call(client, queue, b"second", bound(BOUND)) == b"second"
            assert call(client, queue, b"third", bound(BOUND)) == b"third"
    finally:
        client.connection.close()


def test_a_reply_in_time_removes_the_timer(rabbitmq, queue):
    with ServerThread(rabbitmq, queue, Echo):
        client = client_of(rabbitmq)
        try:
            assert deadline.call_with_deadline(client, queue, b"quick", 0.5) == b"quick"
            time.sleep(1.0)  # past the deadline: nothing fires on later calls
            assert client.call(queue, b"later") == b"later"
        finally:
            client.connection.close()


def test_an_abandoned_request_that_expires_is_dropped_not_served_later(rabbitmq, queue, settings_undone):
    declare(rabbitmq, queue)  # nobody serves it yet
    expiration.use_request_expiration(0.3)
    client = client_of(rabbitmq)
    served = []

    class Recording:
        def call(self, body):
            served.append(body)
            return body, "recorded"

    try:
        with pytest.raises(deadline.CallTimedOut):
            deadline.call_with_deadline(client, queue, b"abandoned", 0.3)
        wait_until(lambda: rabbitmq.message_count(queue) == 0, BOUND, "the broker to drop the expired request")
        with ServerThread(rabbitmq, queue, Recording):
            assert deadline.call_with_deadline(client, queue, b"fresh", bound(BOUND)) == b"fresh"
    finally:
        client.connection.close()
    assert served == [b"fresh"]


def test_the_expiration_is_added_to_what_the_client_asks_for(settings_undone):
    rpc_client = settings_undone[1]
    before = rpc_client.pika
    expiration.use_request_expiration(2.5)
    expiration.use_request_expiration(1.5)  # replaces, not stacks
    made = rpc_client.pika.BasicProperties(reply_to="q", correlation_id="c")
    assert (made.reply_to, made.correlation_id, made.expiration) == ("q", "c", "1500")
    assert rpc_client.pika._pika is before and rpc_client.pika.BlockingConnection is pika.BlockingConnection
    with pytest.raises(ValueError):
        expiration.use_request_expiration(0)


# --- telling that nobody serves a queue --------------------------------------------------------


def test_a_passive_declare_tells_missing_unserved_and_served_apart(rabbitmq, queue):
    parameters = rabbitmq.parameters()
    assert who_serves.consumers(parameters, queue) is None
    declare(rabbitmq, queue)
    assert who_serves.consumers(parameters, queue) == 0
    with ServerThread(rabbitmq, queue, Echo):
        assert who_serves.consumers(parameters, queue) == 1
    assert "does not exist" in who_serves.describe(None, queue)


def test_asking_on_the_clients_own_connection_spoils_its_next_call_with_newer_pika(rabbitmq, queue, capsys):
    """Why the recipe asks on a connection of its own."""
    with ServerThread(rabbitmq, queue, Echo):
        client = client_of(rabbitmq)
        try:
            with pytest.raises(pika.exceptions.ChannelClosedByBroker):
                client.connection.channel().queue_declare(queue=queue + "-missing", passive=True)
            if PIKA_1_2:
                assert client.call(queue, b"next") == b"next"
            else:
                # raised again out of the next call, after its request went out
                with pytest.raises(pika.exceptions.ChannelClosedByBroker) as caught:
                    client.call(queue, b"next")
                assert caught.value.reply_code == 404
                wait_until(lambda: "Processed request: echo" in capsys.readouterr().out, 5, "the request served")
            assert client.call(queue, b"after") == b"after"
        finally:
            client.connection.close()


# --- stopping a server -------------------------------------------------------------------------


class Stopping:
    def __init__(self, broker, queue, tmp_path, seconds):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
        env.update(PYTHONUNBUFFERED="1", KELVOR_AMQP_HOST=broker.host, KELVOR_AMQP_PORT=str(broker.port),
                   KELVOR_AMQP_USER=broker.username, KELVOR_AMQP_PASSWORD=broker.password)
        self.log = tmp_path / "stopping.log"
        with open(str(self.log), "wb") as log:
            self.proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, "stopping.py"), "--queue", queue,
                                          "--seconds", str(seconds)], env=env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        self.wait_for("Awaiting requests")

    def output(self):
        return self.log.read_text()

    def wait_for(self, text):
        wait_until(lambda: text in self.output() or self.proc.poll() is not None, BOUND, repr(text))
        assert text in self.output(), self.output()

    def terminate(self):
        self.proc.send_signal(signal.SIGTERM)

    def wait(self):
        try:
            return self.proc.wait(bound(BOUND))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.mark.parametrize("when", ["between requests", "in the middle", "twice in the middle"])
def test_stopping_a_server(rabbitmq, queue, tmp_path, when):
    server = Stopping(rabbitmq, queue, tmp_path, seconds=2.0)
    client = client_of(rabbitmq)
    try:
        if when == "between requests":
            server.terminate()
            assert server.wait() == 0
            assert server.output().splitlines()[-1] == "Stopped at once."
            assert rabbitmq.message_count(queue) == 0
            return
        outcome = []
        caller = threading.Thread(target=lambda: outcome.append(
            in_thread(deadline.call_with_deadline, client, queue, b"job", 10.0)), daemon=True)
        caller.start()
        server.wait_for("Working on b'job'")
        server.terminate()
        if when == "twice in the middle":
            server.wait_for("Stopping after the request in hand.")
            server.terminate()
        assert server.wait() == 0
        caller.join(bound(BOUND))
        lines = server.output().splitlines()
        if when == "in the middle":
            # finished: answered and acknowledged, then stopped
            assert outcome == [b"boj"]
            assert lines[-3:] == ["Stopping after the request in hand.", "Processed request: slow",
                                  "Stopped after finishing the request in hand."]
            assert rabbitmq.message_count(queue) == 0
        else:
            # stopped at once: unanswered, and back in the queue for the next server
            assert isinstance(outcome[0], deadline.CallTimedOut)
            assert lines[-1] == "Stopped at once."
            assert rabbitmq.message_count(queue) == 1
        assert consumer_count(rabbitmq, queue) == 0
    finally:
        client.connection.close()
        server.wait()


# --- a client per thread -------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["threads", "processes"])
def test_a_client_per_worker_gets_every_reply_right(rabbitmq, queue, monkeypatch, kind):
    for name, value in (("HOST", rabbitmq.host), ("PORT", str(rabbitmq.port)), ("USER", rabbitmq.username),
                        ("PASSWORD", rabbitmq.password)):
        monkeypatch.setenv("KELVOR_AMQP_" + name, value)

    with ServerThread(rabbitmq, queue, Reverse):
        # raises unless every worker got exactly its own replies
        assert client_per_thread.calls_per_second(kind, 3, queue, 30)[0] > 0


def test_a_worker_whose_connection_is_lost_raises_why(rabbitmq, queue, monkeypatch):
    """Not pika's complaint about closing a closed connection."""

    class LosesItsConnection(RpcClient):
        calls = 0

        def call(self, queue, body):
            LosesItsConnection.calls += 1
            if LosesItsConnection.calls == 2:  # the socket goes away under the second call
                self.connection._impl._transport._sock.shutdown(socket.SHUT_RDWR)
            return super().call(queue, body)

    monkeypatch.setattr(client_per_thread, "RpcClient", LosesItsConnection)
    login = {"user": rabbitmq.username, "password": rabbitmq.password, "host": rabbitmq.host,
             "port": str(rabbitmq.port)}
    with ServerThread(rabbitmq, queue, Reverse):
        with pytest.raises(pika.exceptions.AMQPConnectionError) as caught:
            client_per_thread.make_calls(login, queue, 3)
    assert type(caught.value) is pika.exceptions.StreamLostError
    assert LosesItsConnection.calls == 2


# --- asyncio ---------------------------------------------------------------------------------------


def test_a_coroutines_deadline_stops_the_waiting_thread(rabbitmq, queue):
    declare(rabbitmq, queue)
    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "asyncio", None)

    async def scenario():
        async with asyncio_call.AsyncClient(*login) as client:
            with pytest.raises(asyncio_call.CallTimedOut):
                await client.call(queue, b"first", 1.0)
            # cancelled from outside: the thread stops as well
            task = asyncio.ensure_future(client.call(queue, b"second", 60.0))
            await asyncio.sleep(0.5)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            with ServerThread(rabbitmq, queue, Echo):
                # the client's thread is free, and takes only its own reply
                return await client.call(queue, b"third", bound(BOUND))

    # asyncio.run returns: no thread is left waiting
    assert in_thread(asyncio.run, scenario()) == b"third"
    assert not [t for t in threading.enumerate() if t.name.startswith("rpc-client")]


def connection_dropped_by_the_broker(client):
    """Whether the broker has closed the client's connection, which the
    client has not read yet: its TCP socket is in CLOSE_WAIT (the broker's
    FIN came) or CLOSE (its reset came). Linux's TCP_INFO, first byte."""
    sock = client.connection._impl._transport._sock
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (7, 8)  # TCP_CLOSE, TCP_CLOSE_WAIT


def test_a_coroutines_client_left_idle_past_its_heartbeats_is_replaced(rabbitmq, queue, settings_undone):
    """A one-second heartbeat, asked for by the client through the
    connection settings: idle, it is dropped within seconds."""
    import connection_settings

    connection_settings.use_broker_settings(heartbeat=1)
    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "asyncio", None)

    async def scenario():
        async with asyncio_call.AsyncClient(*login) as client:
            caller = client._slots[0].caller
            first = await client.call(queue, b"one", bound(BOUND))
            dropped = caller.client
            await asyncio.get_running_loop().run_in_executor(None, wait_until, lambda: (
                connection_dropped_by_the_broker(dropped)), BOUND, "the broker to drop the idle client")
            second = await client.call(queue, b"two", bound(BOUND))
            return first, second, caller.reconnects, dropped is not caller.client

    with ServerThread(rabbitmq, queue, Echo):
        assert in_thread(asyncio.run, scenario()) == (b"one", b"two", 1, True)


def test_a_connection_lost_during_a_coroutines_call_is_raised_and_the_next_call_reconnects(rabbitmq, queue):
    declare(rabbitmq, queue)  # nobody serves it yet: the call waits
    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "asyncio", None)

    async def scenario():
        async with asyncio_call.AsyncClient(*login) as client:
            caller = client._slots[0].caller
            waiting = asyncio.ensure_future(client.call(queue, b"lost", bound(BOUND)))
            await asyncio.get_running_loop().run_in_executor(None, wait_until, lambda: (
                rabbitmq.message_count(queue) == 1), BOUND, "the request published")
            # the network fails under the waiting call
            caller.client.connection._impl._transport._sock.shutdown(socket.SHUT_RDWR)
            with pytest.raises(pika.exceptions.AMQPConnectionError) as caught:
                await waiting
            with ServerThread(rabbitmq, queue, Echo):
                # the server answers "lost" too, to the dead connection's queue, which is gone
                again = await client.call(queue, b"again", bound(BOUND))
            return type(caught.value), again, caller.reconnects

    assert in_thread(asyncio.run, scenario()) == (pika.exceptions.StreamLostError, b"again", 1)


def test_a_coroutines_deadline_covers_its_wait_for_a_free_client(rabbitmq, queue):
    declare(rabbitmq, queue)
    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "asyncio", None)

    async def scenario():
        async with asyncio_call.AsyncClient(*login, size=1) as client:
            holding = asyncio.ensure_future(client.call(queue, b"holding", 2.0))
            await asyncio.get_running_loop().run_in_executor(None, wait_until, lambda: (
                rabbitmq.message_count(queue) == 1), BOUND, "the first request published")
            # it has the one client, and keeps it until its deadline
            waiting = [client.call(queue, b"waiting-%d" % i, 0.5) for i in range(3)]
            outcomes = await asyncio.gather(holding, *waiting, return_exceptions=True)
            return [str(o) for o in outcomes]

    outcomes = in_thread(asyncio.run, scenario())
    assert outcomes == ["no reply from %s within 2 s" % queue] + ["no client free within 0.5 s"] * 3
    # the requests that waited for a client never went out
    assert [m[1] for m in rabbitmq.get_messages(queue)] == [b"holding"]


def test_a_pool_of_coroutine_clients_makes_its_calls_at_once(rabbitmq, queue):
    """Three servers whose requests each wait until all three are in hand:
    answered only if the three calls are made at the same time."""
    together = threading.Barrier(3, timeout=bound(BOUND))

    class AllAtOnce:
        def call(self, body):
            together.wait()
            return body, "together"

    login = (rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "asyncio", None)

    async def scenario():
        async with asyncio_call.AsyncClient(*login, size=3) as client:
            return await asyncio.gather(*(client.call(queue, b"%d" % i, bound(BOUND)) for i in range(3)))

    servers = [ServerThread(rabbitmq, queue, AllAtOnce) for _ in range(3)]
    for n, server in enumerate(servers):
        server.start(consumers=n + 1)
    try:
        assert in_thread(asyncio.run, scenario()) == [b"0", b"1", b"2"]
    finally:
        servers[0].stop()
        for server in servers[1:]:
            server.join()


# --- calling again after an idle client's connection died ------------------------------------------


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(180)
def test_a_new_client_after_the_idle_ones_connection_died(heartbeat_broker, capsys):
    broker, queue = heartbeat_broker, "kelvor-recipes-idle-" + uuid.uuid4().hex[:12]
    try:
        with ServerThread(broker, queue, Echo):
            caller = retry_idle.Caller(lambda: client_of(broker))
            assert caller.call(queue, b"one") == b"one"
            # idle past its heartbeats: the broker drops the connection
            wait_until(lambda: connection_dropped_by_the_broker(caller.client), BOUND, "the idle client dropped")
            # found dead before anything is published; a new client makes the call
            assert caller.call(queue, b"two") == b"two"
            assert caller.reconnects == 1
            caller.close()
    finally:
        broker.delete_queue(queue)
    # two requests reached the server: the failed attempt published nothing
    assert re.findall(r"Processed request: \w+", capsys.readouterr().out) == ["Processed request: echo"] * 2


# --- tracing with OpenTelemetry ------------------------------------------------------------------


def example_env(broker):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
    env.update(PYTHONUNBUFFERED="1", KELVOR_AMQP_HOST=broker.host, KELVOR_AMQP_PORT=str(broker.port),
               KELVOR_AMQP_USER=broker.username, KELVOR_AMQP_PASSWORD=broker.password)
    return env


SPAN = re.compile(r"^span (?P<name>\S+) (?P<op>send|receive) kind=(?P<kind>\w+) trace=(?P<trace>[0-9a-f]{32}) "
                  r"span=(?P<span>[0-9a-f]{16}) parent=(?P<parent>[0-9a-f]{16}|-)$", re.M)


def spans_in(text):
    return [m.groupdict() for m in SPAN.finditer(text)]


def test_a_calls_publish_and_its_servers_consume_share_one_trace_across_processes(rabbitmq, queue, tmp_path):
    """The caller and the server each in a process of its own, each with
    OpenTelemetry's pika instrumentation and nothing else: the trace travels
    in the request's headers and comes back in the reply's."""
    env, log = example_env(rabbitmq), tmp_path / "server.log"
    script = os.path.join(EXAMPLES, "tracing.py")
    with open(str(log), "wb") as out:
        server = subprocess.Popen([sys.executable, script, "serve", "--queue", queue], env=env,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: "Awaiting requests" in log.read_text() or server.poll() is not None, BOUND,
                   "the traced server ready")
        caller = subprocess.run([sys.executable, script, "call", "--queue", queue, "one", "two"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=bound(120))
        out = caller.stdout.decode()
        assert caller.returncode == 0, out
        assert [line for line in out.splitlines() if not line.startswith("span ")] == [
            "'one' -> b'eno'", "'two' -> b'owt'"]
        # the server's consume span ends after its reply is published: both are printed then
        wait_until(lambda: len([s for s in spans_in(log.read_text()) if s["op"] == "receive"]) == 2, BOUND,
                   "the server's two consume spans")
    finally:
        server.terminate()
        try:
            server.wait(bound(BOUND))
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    client_spans, server_spans = spans_in(out), spans_in(log.read_text())
    requests = [s for s in client_spans if s["name"] == queue and s["kind"] == "PRODUCER"]
    consumed = [s for s in server_spans if s["name"] == queue and s["kind"] == "CONSUMER"]
    assert len(consumed) == 2
    traces = [s["trace"] for s in consumed]
    assert traces[0] != traces[1]  # a trace per call
    for trace in traces:
        # the server's consume span is a child of a publish span of the caller's, in the caller's trace
        (consume,) = [s for s in consumed if s["trace"] == trace]
        assert consume["parent"] in {s["span"] for s in requests if s["trace"] == trace}
        # the reply, published inside it, brings the trace back to the caller's reply consumer
        assert [s for s in server_spans if s["trace"] == trace and s["kind"] == "PRODUCER" and s["name"] != queue]
        assert [s for s in client_spans if s["trace"] == trace and s["kind"] == "CONSUMER"]
    assert "Processed request: reverse" in log.read_text()


# --- answering with an error reply ----------------------------------------------------------------


@pytest.mark.parametrize("request_body, value, error", [
    (b'{"a": 1, "b": 4}', 0.25, None),
    (b'{"a": 1, "b": 0}', None, "ZeroDivisionError"),
    (b'{"a": 1}', None, "KeyError"),
    (b"not json", None, "JSONDecodeError"),
])
def test_an_error_reply_is_told_apart_and_the_server_goes_on(rabbitmq, queue, capsys, request_body, value, error):
    with ServerThread(rabbitmq, queue, error_reply.Divide) as server:
        client = client_of(rabbitmq)
        try:
            # what travels: the envelope, as the service wrote it
            reply = json.loads(client.call(queue, request_body))
            if error is None:
                assert reply == {"ok": True, "value": value}
            else:
                assert reply["ok"] is False and reply["error"] == error and reply["message"]
            # the caller's side: a value, or an exception of its own
            if error is None:
                assert error_reply.call_json(client, queue, json.loads(request_body)) == value
            elif error != "JSONDecodeError":
                with pytest.raises(error_reply.ServiceError) as caught:
                    error_reply.call_json(client, queue, json.loads(request_body))
                assert caught.value.error == error
            # the server answered, acknowledged and serves on
            assert error_reply.call_json(client, queue, {"a": 3, "b": 2}) == 1.5
            assert server.error is None and rabbitmq.message_count(queue) == 0
        finally:
            client.connection.close()
    assert server.error is None
    done = re.findall(r"Processed request: (.*)", capsys.readouterr().out)
    assert done[0] == ("divide" if error is None else "divide failed") and done[-1] == "divide"


# --- the guide shows the examples' own code ----------------------------------------------------


def test_the_guide_recipes_are_the_examples_own_code():
    with open(os.path.join(os.path.dirname(EXAMPLES), "docs", "guide.md"), encoding="utf-8") as f:
        guide = f.read()
    start = guide.index("\n## Recipes\n")
    recipes = guide[start:guide.index("\n## ", start + 1)]
    blocks = re.findall(r"^```python\n(.*?)^```$", recipes, re.M | re.S)
    assert len(blocks) == 9
    sources = {}
    for name in os.listdir(EXAMPLES):
        if name.endswith(".py"):
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                sources[name] = [line.strip() for line in f]
    for block in blocks:
        lines = [line.strip() for line in block.splitlines() if line.strip()]
        assert any(all(line in source for line in lines) for source in sources.values()), block


@pytest.mark.parametrize("settings, expected", [
    pytest.param({}, [dict(host="h1", port=1, virtual_host="/", ssl_options=None, login="PlainCredentials")],
                 id="none"),
    pytest.param(dict(virtual_host="app", heartbeat=30, connection_timeout=4.0, handshake_timeout=9.0,
                      more_addresses=[("h2", 2), ("h3", 3)]),
                 [dict(host=h, port=p, virtual_host="app", heartbeat=30, socket_timeout=4.0, stack_timeout=9.0,
                       ssl_options=None, login="PlainCredentials") for h, p in [("h1", 1), ("h2", 2), ("h3", 3)]],
                 id="vhost-heartbeat-timeouts-addresses"),
    pytest.param(dict(tls=True, external_auth=True, more_addresses=[("h2", 2)]),
                 [dict(host=h, port=p, virtual_host="/", server_hostname=h, login="ExternalCredentials")
                  for h, p in [("h1", 1), ("h2", 2)]], id="tls-external"),
])
def test_connection_settings_reach_both_modules_parameters(settings_undone, settings, expected):
    import connection_settings

    rpc_server, rpc_client = settings_undone[:2]
    connection_settings.use_broker_settings(**settings)
    for module in (rpc_server, rpc_client):
        # what the modules hand over is what they always did
        made = module.pika.ConnectionParameters(host="h1", port=1, credentials=pika.PlainCredentials("u", "p"))
        assert module.pika.BlockingConnection is pika.BlockingConnection
        assert module.pika.exceptions is pika.exceptions
        assert len(made) == len(expected)
        for parameters, want in zip(made, expected):
            want = dict(want)
            assert type(parameters.credentials).__name__ == want.pop("login")
            if "server_hostname" in want:
                assert parameters.ssl_options.server_hostname == want.pop("server_hostname")
                assert parameters.ssl_options.context.verify_mode == ssl.CERT_REQUIRED
                assert parameters.ssl_options.context.check_hostname
            for name, value in want.items():
                assert getattr(parameters, name) == value, name


def test_https_settings_reach_all_four_modules(settings_undone, monkeypatch):
    import connection_settings

    seen = []
    monkeypatch.setattr("requests.post", lambda url, **kwargs: seen.append(("post", url, kwargs)))
    monkeypatch.setattr("requests.get", lambda url, **kwargs: seen.append(("get", url, kwargs)))
    connection_settings.use_https_settings(ca_file="ca.pem", cert_file="c.pem", key_file="c.key")
    for module in settings_undone:
        module.requests.post("https://x/journal", json={}, timeout=1)
        module.requests.get("https://x/queue/", timeout=2)
        assert module.requests.exceptions is requests.exceptions
    assert seen == [("post", "https://x/journal", dict(verify="ca.pem", cert=("c.pem", "c.key"), json={}, timeout=1)),
                    ("get", "https://x/queue/", dict(verify="ca.pem", cert=("c.pem", "c.key"), timeout=2))] * 4


def test_the_deployment_docs_show_the_connection_settings_file_whole():
    with open(os.path.join(os.path.dirname(EXAMPLES), "docs", "deploying.md"), encoding="utf-8") as f:
        docs = f.read()
    with open(os.path.join(EXAMPLES, "connection_settings.py"), encoding="utf-8") as f:
        source = f.read()
    assert source in re.findall(r"^```python\n(.*?)^```$", docs, re.M | re.S)


# --- the example programs, run as a newcomer runs them --------------------------------------------


@pytest.mark.parametrize("script, args, expected", [
    ("deadline.py", ["--seconds", "10", "hello"], ["'hello' -> b'olleh'"]),
    ("asyncio_call.py", ["--seconds", "10", "hello"], ["'hello' -> b'olleh'"]),
    ("expiration.py", ["--seconds", "10", "hello"], ["'hello' -> b'olleh'"]),
    ("retry_idle.py", ["--idle", "0", "a", "bc"], ["'a' -> b'a' (new connections so far: 0)",
                                                   "'bc' -> b'cb' (new connections so far: 0)"]),
    ("who_serves.py", [], ["{queue} is served by 1 consumer(s)"]),
    ("client_per_thread.py", ["--calls", "5", "--workers", "1", "2"], None),
    ("error_reply.py", ["call", '{"a": 1, "b": 4}', '{"a": 1, "b": 0}'],
     ['{{"a": 1, "b": 4}} -> 0.25', '{{"a": 1, "b": 0}} failed: ZeroDivisionError: division by zero']),
])
def test_the_example_programs_run(rabbitmq, queue, script, args, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
    env.update(KELVOR_AMQP_HOST=rabbitmq.host, KELVOR_AMQP_PORT=str(rabbitmq.port),
               KELVOR_AMQP_USER=rabbitmq.username, KELVOR_AMQP_PASSWORD=rabbitmq.password)
    queue_args = [queue] if script == "who_serves.py" else ["--queue", queue]
    with ServerThread(rabbitmq, queue, error_reply.Divide if script == "error_reply.py" else Reverse):
        done = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)] + queue_args + args, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=bound(120))
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    if expected is None:
        figures = r" +calls/s +1: \d+ +2: \d+; +cores busy calling +1: [\d.]+ +2: [\d.]+\n"
        assert re.match("threads" + figures + "processes" + figures + "$", out), out
    else:
        assert out.splitlines() == [line.format(queue=queue) for line in expected]
