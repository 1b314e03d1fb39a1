"""The guide's recipes, as the files in examples/ write them, against a real
broker: a deadline for `call`, telling that nobody serves a queue, stopping
a server cleanly, a client per thread, asyncio, and calling again after an
idle client's connection died."""

import asyncio
import os
import re
import signal
import subprocess
import sys
import threading
import time
import uuid

import pika
import pika.exceptions
import pytest

from kelvor_testing.rpc_services import Echo, Reverse
from kelvor_testing.serving import ServerThread, consumer_count, wait_until
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import asyncio_call  # noqa: E402
import client_per_thread  # noqa: E402
import deadline  # noqa: E402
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


# --- calling again after an idle client's connection died ------------------------------------------


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(180)
def test_a_new_client_after_the_idle_ones_connection_died(heartbeat_broker, capsys):
    broker, queue = heartbeat_broker, "kelvor-recipes-idle-" + uuid.uuid4().hex[:12]
    try:
        with ServerThread(broker, queue, Echo):
            caller = retry_idle.Caller(lambda: client_of(broker))
            assert caller.call(queue, b"one") == b"one"
            time.sleep(6)  # idle past three heartbeats: the broker drops the connection
            # StreamLostError at once, nothing published; a new client makes the call
            assert caller.call(queue, b"two") == b"two"
            assert caller.reconnects == 1
            caller.close()
    finally:
        broker.delete_queue(queue)
    # two requests reached the server: the failed attempt published nothing
    assert re.findall(r"Processed request: \w+", capsys.readouterr().out) == ["Processed request: echo"] * 2


# --- the guide shows the examples' own code ----------------------------------------------------


def test_the_guide_recipes_are_the_examples_own_code():
    with open(os.path.join(os.path.dirname(EXAMPLES), "docs", "guide.md"), encoding="utf-8") as f:
        guide = f.read()
    start = guide.index("\n## Recipes\n")
    recipes = guide[start:guide.index("\n## ", start + 1)]
    blocks = re.findall(r"^```python\n(.*?)^```$", recipes, re.M | re.S)
    assert len(blocks) == 6
    sources = {}
    for name in os.listdir(EXAMPLES):
        if name.endswith(".py"):
            with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
                sources[name] = [line.strip() for line in f]
    for block in blocks:
        lines = [line.strip() for line in block.splitlines() if line.strip()]
        assert any(all(line in source for line in lines) for source in sources.values()), block


# --- the example programs, run as a newcomer runs them --------------------------------------------


@pytest.mark.parametrize("script, args, expected", [
    ("deadline.py", ["--seconds", "10", "hello"], ["'hello' -> b'olleh'"]),
    ("asyncio_call.py", ["--seconds", "10", "hello"], ["'hello' -> b'olleh'"]),
    ("retry_idle.py", ["--idle", "0", "a", "bc"], ["'a' -> b'a' (new connections so far: 0)",
                                                   "'bc' -> b'cb' (new connections so far: 0)"]),
    ("who_serves.py", [], ["{queue} is served by 1 consumer(s)"]),
    ("client_per_thread.py", ["--calls", "5", "--workers", "1", "2"], None),
])
def test_the_example_programs_run(rabbitmq, queue, script, args, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
    env.update(KELVOR_AMQP_HOST=rabbitmq.host, KELVOR_AMQP_PORT=str(rabbitmq.port),
               KELVOR_AMQP_USER=rabbitmq.username, KELVOR_AMQP_PASSWORD=rabbitmq.password)
    queue_args = [queue] if script == "who_serves.py" else ["--queue", queue]
    with ServerThread(rabbitmq, queue, Reverse):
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
