"""Calling again after an idle client's connection died.

A client answers the broker's heartbeats only while it is inside `call`.
Left idle for about three heartbeat intervals (about 3 minutes with
RabbitMQ's default of 60 s), its connection is gone, and its next `call`
raises pika's StreamLostError at once, having published nothing. So that
error, on a client that has been idle, is safe to answer with a new client
and the same call. (A connection lost while a call waits is different: the
request went out, and may already be served.)

    python examples/retry_idle.py --queue text.reverse --idle 200 hello

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import sys
import time
import warnings
from typing import Callable, List, Optional

import pika.exceptions

from kelvor_lib.events.rpc_client import RpcClient


class Caller:
    """Calls through one client, and makes a new one when the old one's
    connection turns out to have died while it sat idle."""

    def __init__(self, make_client: Callable[[], RpcClient]) -> None:
        self.make_client = make_client
        self.client = make_client()
        self.reconnects = 0

    def call(self, queue: str, body: bytes) -> bytes:
        try:
            reply: bytes = self.client.call(queue, body)
        except pika.exceptions.StreamLostError:
            self.client = self.make_client()
            self.reconnects += 1
            reply = self.client.call(queue, body)
        return reply

    def close(self) -> None:
        if self.client.connection.is_open:
            self.client.connection.close()


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Call, sit idle, call again.")
    parser.add_argument("texts", nargs="+")
    parser.add_argument("--queue", default="text.reverse")
    parser.add_argument("--idle", type=float, default=200.0, help="seconds to sit idle between calls (200)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    caller = Caller(lambda: RpcClient(args.user, env("KELVOR_AMQP_PASSWORD", "guest"), args.host, args.port,
                                      "retry-example", None))
    try:
        for number, text in enumerate(args.texts):
            if number:
                time.sleep(args.idle)
            print("%r -> %r (new connections so far: %d)" % (text, caller.call(args.queue, text.encode()),
                                                              caller.reconnects), flush=True)
    finally:
        caller.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
