"""No entry point leaks a reference: on a debug interpreter (which counts
every reference, sys.gettotalrefcount) the total after a round of calls is
where it was before, within less than one reference every tenth call.

Everything the calls talk to -- the broker, a serving process, the logger
and workflow services -- is real and runs outside this process, so the
count is the calls' own. Planted leaks of one reference a call, and of one
every third call, show that the bound catches them."""

import gc
import io
import json
import os
import subprocess
import sys
import textwrap
import contextlib

import pytest

from kelvor_testing.serving import wait_until
from kelvor_testing.timing import bound

from doubles import Method, Props

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                                reason="needs a debug interpreter (sys.gettotalrefcount)")

CALLS = 100  # a round; one leaked reference a call would add this many
# What a round may add: less than a leak of one reference on a path taken
# every tenth call. What the calls leave for good (interned text, a cache
# entry) is added once, not every round.
BOUND = CALLS // 10
# Caches filling up or emptying out (pika's, requests', the interpreter's)
# change the total in the first rounds, by less each time; a leak changes it
# by the same amount every round. Three rounds in a row within this of each
# other have settled.
SETTLED = 2
MAX_ROUNDS = 16


def growth(work):
    """How much the interpreter's reference total grows over a round of
    CALLS calls of `work`, once the rounds have settled: the least of the
    first three rounds in a row that agree (or of the last three)."""
    def one_round():
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(CALLS):
            work()
        gc.collect()
        return sys.gettotalrefcount() - before

    rounds = []
    for _ in range(MAX_ROUNDS):
        with contextlib.redirect_stdout(io.StringIO()):  # the printed lines, kept out of the count
            rounds.append(one_round())
        if len(rounds) >= 3 and max(rounds[-3:]) - min(rounds[-3:]) <= SETTLED:
            break
    return min(rounds[-3:])


SERVICES = """
import sys
from kelvor_testing.services import LoggerService, WorkflowService
logger = LoggerService(keep=False).start()
workflow = WorkflowService(queue_name="refleak.queue")
workflow.keep = False
workflow.start()
print(logger.url, workflow.base_url + "/queue/", flush=True)
sys.stdin.read()
"""

SERVER = """
import sys
from kelvor_lib.events.rpc_server import RpcServer
class Echo:
    def call(self, body):
        return body, "echo"
RpcServer(*sys.argv[1:5], sys.argv[5], Echo, "refleak-server", None)
"""


@pytest.fixture(scope="module")
def remote(rabbitmq):
    """The logger and workflow services, and an echo server on a queue of its
    own, each in a process of its own."""
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    services = subprocess.Popen([sys.executable, "-c", SERVICES], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                universal_newlines=True, env=env)
    queue = "kelvor-refleaks-%d" % os.getpid()
    server = subprocess.Popen([sys.executable, "-c", SERVER, rabbitmq.username, rabbitmq.password, rabbitmq.host,
                               str(rabbitmq.port), queue], stdout=subprocess.DEVNULL, env=env)
    try:
        logger_url, workflow_url = services.stdout.readline().split()
        from kelvor_testing.serving import consumer_count
        wait_until(lambda: consumer_count(rabbitmq, queue) >= 1, 60, "the echo server")
        yield {"logger": logger_url, "workflow": workflow_url, "queue": queue}
    finally:
        for process in (server, services):
            process.kill()
            process.wait(bound(30))
        services.stdin.close()
        services.stdout.close()
        rabbitmq.delete_queue(queue)


def client(rabbitmq, logger):
    return rpc_client.RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port,
                                "refleak-client", logger)


class Channel:
    def basic_publish(self, exchange, routing_key, properties, body):
        pass

    def basic_ack(self, delivery_tag):
        pass


class Echo:
    def call(self, body):
        return body, "echo"


def server_request(rabbitmq, remote, dead_url, opened):
    server = object.__new__(rpc_server.RpcServer)
    server.service_worker, server.service_name, server.queue_name = Echo, "refleak-server", "q"
    server.logger = remote["logger"]
    channel, method, props = Channel(), Method(delivery_tag=1), Props(reply_to="r", correlation_id="c")
    return lambda: server.on_request(channel, method, props, b"body")


def client_call(logger):
    def make(rabbitmq, remote, dead_url, opened):
        calling = client(rabbitmq, remote["logger"] if logger else None)
        opened.append(calling)
        return lambda: calling.call(remote["queue"], b"body")
    return make


def construct_and_drop(rabbitmq, remote, dead_url, opened):
    def once():
        made = client(rabbitmq, None)
        made.connection.close()
    return once


ENTRY_POINTS = {
    "RpcServer.on_request, journaling": server_request,
    "RpcClient.call": client_call(logger=False),
    "RpcClient.call, journaling": client_call(logger=True),
    "RpcClient, constructed and dropped": construct_and_drop,
    "route_lookup.call": lambda rabbitmq, remote, dead_url, opened: (
        lambda: route_lookup.call("task", remote["workflow"], "_sync")),
    "journal_post.call": lambda rabbitmq, remote, dead_url, opened: (
        lambda: journal_post.call(remote["logger"], {"correlation_id": "c"})),
    "journal_post.call, logger down": lambda rabbitmq, remote, dead_url, opened: (
        lambda: journal_post.call(dead_url, {"correlation_id": "c"})),
}


def leaking(every):
    """A planted leak of one reference every `every` calls."""
    def make(rabbitmq, remote, dead_url, opened):
        kept, calls = [], iter(range(MAX_ROUNDS * CALLS))
        return lambda: kept.append(object()) if next(calls) % every == 0 else None
    return make


PLANTED = {"a leak every call": leaking(1), "a leak every third call": leaking(3)}

# Each measurement runs in a process of its own, whose reference total only
# the calls move: not the test runner's own work, nor what other tests left
# behind for the collector.
MEASURE = """
import json, sys, types
sys.path.insert(0, sys.argv[1])
import test_refleaks as here
config = json.loads(sys.argv[2])
opened = []
work = {**here.ENTRY_POINTS, **here.PLANTED}[config["entry"]](
    types.SimpleNamespace(**config["rabbitmq"]), config["remote"], config["dead_url"], opened)
found = here.growth(work)
for made in opened:
    made.connection.close()
print(json.dumps(found))
"""


def measured(entry, rabbitmq, remote, dead_url):
    config = {"entry": entry, "remote": remote, "dead_url": dead_url,
              "rabbitmq": {k: getattr(rabbitmq, k) for k in ("username", "password", "host", "port")}}
    done = subprocess.run([sys.executable, "-c", MEASURE, os.path.dirname(os.path.abspath(__file__)),
                           json.dumps(config)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, env=dict(os.environ, PYTHONWARNINGS="ignore"), timeout=bound(600))
    assert done.returncode == 0, done.stdout[-4000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("entry", sorted(ENTRY_POINTS))
def test_a_round_of_calls_leaves_the_reference_total_where_it_was(entry, rabbitmq, remote, dead_url):
    assert measured(entry, rabbitmq, remote, dead_url) < BOUND


@pytest.mark.parametrize("planted", sorted(PLANTED))
def test_a_leak_of_one_reference_is_caught(planted, rabbitmq, remote, dead_url):
    assert measured(planted, rabbitmq, remote, dead_url) >= BOUND
