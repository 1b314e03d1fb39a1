"""A process that uses the library ends cleanly while a daemon thread is
inside it: a server serving, a client waiting in `call`, a lookup waiting on
a workflow service that never answers.

Up to 3.13, CPython ends a daemon thread that wakes up while the interpreter
is finalizing by unwinding its stack (glibc's forced unwind); from 3.14 on it
parks the thread instead. The unwind must pass through the library's frames:
a C++ boundary that stops it aborts the whole process ("terminate called
without an active exception"). Left to chance the thread wakes in that
window in about a third of runs, so each child here makes sure it does: an
object in __main__ whose finalizer -- run while the interpreter is
finalizing -- wakes the daemon thread and then gives up the interpreter lock
for a moment.

A failure on its way out meets the same end: a service raising inside the
consume loop, a constructor failing after its connection is open. The
connection is then closed -- Python code, which gives up the interpreter
for its I/O -- and a thread woken inside that close is ended there, in the
middle of an unwinding C++ must let pass.

And all of it again in a process that has made a subinterpreter first:
CPython then stops telling, process-wide, which thread holds the
interpreter, and a thread being ended must still leave what its frames
own alone."""

import subprocess
import sys
import textwrap

import pytest

from kelvor_testing.timing import bound

# Each scenario runs this many times per interpreter: the child makes the
# thread wake in the window every time, so the repeats guard against the
# rest of the exit (what the unwind meets on its way) rather than chance.
RUNS = 3

PROLOGUE = """
import os, socket, sys, threading, time
import pika
ready = threading.Event()

class AtFinalization:
    # Runs while the interpreter finalizes, when the modules are torn down:
    # wakes the daemon thread, then lets it run. Kept in a module of its own
    # that nothing else refers to (__main__ stays alive while a daemon
    # thread runs code of its, and is never torn down), and holding what it
    # calls, since other modules' names may be gone by then.
    def __init__(self, wake=lambda: None):
        self.wake, self.sleep = wake, time.sleep
    def __del__(self):
        self.wake()
        self.sleep(0.5)

def at_finalization(wake=lambda: None):
    import types
    holder = types.ModuleType("at_finalization")
    holder.hook = AtFinalization(wake)
    sys.modules[holder.__name__] = holder

closing, go_on = threading.Event(), threading.Event()

def slow_closing_connections(fail_channel=False):
    # The library's connections from now on (it looks pika's class up at
    # each use): a close waits until the process is exiting before it goes
    # on, and making a channel may fail.
    class Connection(pika.BlockingConnection):
        def channel(self, *args, **kwargs):
            if fail_channel:
                raise RuntimeError("no channel today")
            return super().channel(*args, **kwargs)
        def close(self, *args, **kwargs):
            closing.set()
            go_on.wait()
            super().close(*args, **kwargs)
    pika.BlockingConnection = Connection
"""

# A process that has made (and destroyed) a subinterpreter before anything
# else; it never imports the library.
AFTER_A_SUBINTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreters.destroy(interpreters.create())
"""

# The service raises while serving a request, and the main thread exits
# while the connection is being closed on the way out.
SERVICE_RAISING = """
    from kelvor_lib.events.rpc_server import RpcServer

    class Service:
        def call(self, body):
            raise %s

    def serve():
        RpcServer("guest", "guest", HOST, PORT, QUEUE, Service, "exit-test", None)

    with pika.BlockingConnection(pika.ConnectionParameters(host=HOST, port=PORT)) as connection:
        connection.channel().basic_publish(exchange="", routing_key=QUEUE, body=b"ping")
    slow_closing_connections()
    threading.Thread(target=serve, daemon=True).start()
    assert closing.wait(BOUND), "the service never failed"
    at_finalization(wake=go_on.set)
"""

# The constructor fails once its connection is open, and the main thread
# exits while that connection is being closed.
CONSTRUCTOR_FAILING = """
    from kelvor_lib.events.%s import %s as Constructor

    slow_closing_connections(fail_channel=True)
    threading.Thread(target=Constructor, args=%s, daemon=True).start()
    assert closing.wait(BOUND), "the constructor never failed"
    at_finalization(wake=go_on.set)
"""

SCENARIOS = {
    # The service is in the middle of a request when the process exits: its
    # sleep ends inside the window, inside on_request, inside the
    # constructor's consume loop.
    "server serving": """
        from kelvor_lib.events.rpc_server import RpcServer

        class Service:
            def call(self, body):
                ready.set()
                time.sleep(0.2)
                return body, "slow"

        def serve():
            RpcServer("guest", "guest", HOST, PORT, QUEUE, Service, "exit-test", None)

        threading.Thread(target=serve, daemon=True).start()
        connection = pika.BlockingConnection(pika.ConnectionParameters(host=HOST, port=PORT))
        channel = connection.channel()
        channel.basic_publish(exchange="", routing_key=QUEUE, body=b"ping")
        assert ready.wait(BOUND), "the request never reached the service"
        at_finalization()
    """,
    # Nobody serves the queue (declared by the test): the call polls its connection, releasing the
    # interpreter lock on every round.
    "client waiting in call": """
        from kelvor_lib.events.rpc_client import RpcClient

        client = RpcClient("guest", "guest", HOST, PORT, "exit-test", None)

        def wait_for_reply():
            ready.set()
            client.call(QUEUE, b"ping")

        threading.Thread(target=wait_for_reply, daemon=True).start()
        assert ready.wait(BOUND)
        time.sleep(0.2)
        at_finalization()
    """,
    # The service accepts and never answers; at finalization the connection
    # is closed under the waiting lookup, whose read then returns.
    "lookup waiting on a service that never answers": """
        from kelvor_lib.workflow import route_lookup

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        url = "http://127.0.0.1:%d/queue/" % listener.getsockname()[1]
        threading.Thread(target=route_lookup.call, args=("task", url, "_sync"), daemon=True).start()
        listener.settimeout(BOUND)
        accepted, _ = listener.accept()
        time.sleep(0.2)
        at_finalization(wake=lambda shutdown=accepted.shutdown, how=socket.SHUT_RDWR: shutdown(how))
    """,
    "server whose service raises SystemExit": SERVICE_RAISING % "SystemExit(0)",
    "server whose service raises RuntimeError": SERVICE_RAISING % "RuntimeError('no')",
    "server failing in its constructor": CONSTRUCTOR_FAILING % (
        "rpc_server", "RpcServer", '("guest", "guest", HOST, PORT, QUEUE, lambda: None, "exit-test", None)'),
    "client failing in its constructor": CONSTRUCTOR_FAILING % (
        "rpc_client", "RpcClient", '("guest", "guest", HOST, PORT, "exit-test", None)'),
}


def child_source(body, host, port, queue, first=""):
    return first + PROLOGUE + "HOST, PORT, QUEUE, BOUND = %r, %d, %r, %r\n" % (host, port, queue, bound(30.0)) + \
        textwrap.dedent(body)


# From 3.14 on no thread is unwound at exit, and a process that made a
# subinterpreter first has nothing more to show.
FIRSTS = {"": (), "after a subinterpreter": (pytest.mark.skipif(
    sys.version_info >= (3, 14), reason="CPython parks a daemon thread at exit from 3.14 on"),)}


@pytest.mark.parametrize("first", [pytest.param(f, id=f or "as started", marks=m) for f, m in FIRSTS.items()])
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_the_process_exits_cleanly_with_a_daemon_thread_inside_the_library(scenario, first, rabbitmq, queue):
    rabbitmq.declare_queue(queue)
    source = child_source(SCENARIOS[scenario], rabbitmq.host, rabbitmq.port, queue,
                          AFTER_A_SUBINTERPRETER if first else "")
    for run in range(RUNS):
        done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", source], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              universal_newlines=True, timeout=bound(60.0))
        assert done.returncode == 0, "run %d of %s: exit %d\n%s" % (run + 1, scenario, done.returncode, done.stdout)
        assert "terminate called" not in done.stdout
