"""Long-lived, mostly idle clients: a web application's, a worker's.

A client answers the broker's heartbeats only while it is inside `call`.
Left idle for about three heartbeat intervals (about 3 minutes with
RabbitMQ's default of 60 s), its connection is gone: the broker logs
"missed heartbeats from client", and the client's next `call` raises pika's
StreamLostError. A client whose connection was lost in the middle of a call
(a broker restarted, a network that failed) is as dead, and every later call
on it raises too (ChannelWrongStateError).

A Caller holds one client and, before each call, makes sure its connection
is still there: it asks the connection for what has come in, without sending
anything of its own, which answers the heartbeats that are due and raises at
once if the broker has dropped the connection. A dead client is closed and
replaced by a new one before the request goes out, so nothing is sent twice.
An error in the middle of a call is raised as it is (the request went out
and may be served); the next call gets a new client. A Caller belongs to one
thread, as its client does.

What to set: the heartbeat interval the broker and the client agree on
decides how soon an idle client is dropped. A Caller needs no setting; a
longer interval (connection_settings.use_broker_settings(heartbeat=600))
only makes it reconnect less often, at the price of noticing a vanished
broker later.

    python examples/retry_idle.py --queue text.reverse --idle 200 hello world

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import sys
import time
import warnings
from typing import Callable, List, Optional

import pika.exceptions

from deadline import call_with_deadline
from kelvor_lib.events.rpc_client import RpcClient


class Caller:
    """Calls through one client, made anew when the old one's connection
    has died: dropped while the client sat idle, or lost during an earlier
    call."""

    def __init__(self, make_client: Callable[[], RpcClient]) -> None:
        self.make_client = make_client
        self.client = make_client()
        self.reconnects = 0

    def call(self, queue: str, body: bytes, seconds: Optional[float] = None) -> bytes:
        """The reply; with `seconds`, CallTimedOut after that long (deadline.py)."""
        client = self.ready()
        if seconds is None:
            reply: bytes = client.call(queue, body)
            return reply
        return call_with_deadline(client, queue, body, seconds)

    def ready(self) -> RpcClient:
        """The client, its connection checked: the old one if it is alive,
        a new one otherwise."""
        if not self._alive():
            self.close()
            self.client = self.make_client()
            self.reconnects += 1
        return self.client

    def _alive(self) -> bool:
        connection = self.client.connection
        if not (connection.is_open and self.client.channel.is_open):
            return False
        try:
            # What has come in, handled without waiting: heartbeats are
            # answered, a broker's goodbye or the end of the stream raises.
            # A late reply to an abandoned call is dropped by the next call.
            connection.process_data_events(time_limit=0)
        except pika.exceptions.AMQPError:
            return False
        return bool(connection.is_open and self.client.channel.is_open)

    def close(self) -> None:
        if self.client.connection.is_open:
            try:
                self.client.connection.close()
            except pika.exceptions.AMQPError:
                pass  # it was going anyway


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
