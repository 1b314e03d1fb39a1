"""Stopping a server cleanly: at once between requests, after the request in
hand in the middle of one.

RpcServer serves inside its constructor. An exception raised there (from a
signal handler, say) ends it: the library closes the connection, and a
request in hand, not yet acknowledged, goes back to the queue and is served
again by the next server, so its work is done twice. That is what
serving.py's SIGTERM handler does, and it is safe for services that tolerate
repeats.

To finish the request in hand instead, subclass RpcServer: the server
registers its own `on_request`, so an override wraps each request. SIGTERM
between requests stops at once; SIGTERM in the middle of one lets it finish
(reply published, request acknowledged) and then stops consuming, and the
constructor returns. A second SIGTERM stops at once whatever happens.

    python examples/stopping.py --queue text.slow --seconds 5

Connection settings as in serving.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import signal
import sys
import time
import warnings
from typing import Any, List, Optional, Tuple

from kelvor_lib.events.rpc_server import RpcServer


class StopNow(Exception):
    """Raised by the signal handler to end the server at once."""


# The state lives on the class: the server serves inside its constructor, so
# the signal handler never gets hold of the instance.
class StoppableServer(RpcServer):
    busy = False
    stopping = False

    def on_request(self, ch: Any, method: Any, props: Any, body: bytes) -> None:
        StoppableServer.busy = True
        try:
            super().on_request(ch, method, props, body)
        finally:
            StoppableServer.busy = False
        if StoppableServer.stopping:
            ch.stop_consuming()  # the constructor returns once this request is done
            self.stopped_on = ch  # main() closes its connection then


def stop(signum: int, frame: Any) -> None:
    if StoppableServer.busy and not StoppableServer.stopping:
        print("Stopping after the request in hand.", flush=True)
        StoppableServer.stopping = True
    else:
        raise StopNow()


class Slow:
    """Takes its time, to leave room for a signal in the middle."""

    seconds = 5.0

    def call(self, body: bytes) -> Tuple[bytes, str]:
        print("Working on %r" % body, flush=True)
        time.sleep(self.seconds)
        return body[::-1], "slow"


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="A server that stops cleanly on SIGTERM or Ctrl-C.")
    parser.add_argument("--queue", default="text.slow")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long each request takes (5)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    Slow.seconds = args.seconds
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server = StoppableServer(args.user, env("KELVOR_AMQP_PASSWORD", "guest"), args.host, args.port, args.queue,
                                 Slow, "stopping-example", None)
    except StopNow:
        # a request in hand, if any (a second signal), is back in the queue
        print("Stopped at once.", flush=True)
        return 0
    # A server whose consuming ended normally leaves its connection open.
    stopped_on = getattr(server, "stopped_on", None)
    if stopped_on is not None:
        stopped_on.connection.close()
    print("Stopped after finishing the request in hand.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
