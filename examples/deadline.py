"""A deadline for RpcClient.call, in any thread, leaving the client usable.

RpcClient.call waits for its reply for as long as it takes. Its waiting is
pika's own I/O loop, so a pika timer set on the client's connection fires
inside it: the timer raises, the exception comes out of `call`, and the
timer is removed whatever happened. It works in any thread (unlike a signal
alarm, which only the main thread gets), and the client stays usable: the
next call draws a new correlation id, so a reply to the abandoned call that
comes late is dropped.

What giving up does not do is take the request back. It stays in the queue,
or with the server that took it, and is served when a server gets to it;
its reply is then dropped. Give up only on work that may still be done.

    python examples/deadline.py --queue text.reverse --seconds 2 hello

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import sys
import warnings
from typing import List, Optional

from kelvor_lib.events.rpc_client import RpcClient


class CallTimedOut(Exception):
    """No reply within the caller's deadline."""


def call_with_deadline(client: RpcClient, queue: str, body: bytes, seconds: float) -> bytes:
    def give_up() -> None:
        raise CallTimedOut("no reply from %s within %g s" % (queue, seconds))

    timer = client.connection.call_later(seconds, give_up)
    try:
        reply: bytes = client.call(queue, body)
        return reply
    finally:
        client.connection.remove_timeout(timer)


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Call a queue, giving up after a deadline.")
    parser.add_argument("texts", nargs="+", help="texts to send, one call each")
    parser.add_argument("--queue", default="text.reverse", help="queue to call (text.reverse)")
    parser.add_argument("--seconds", type=float, default=5.0, help="deadline per call (5)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    client = RpcClient(args.user, env("KELVOR_AMQP_PASSWORD", "guest"), args.host, args.port, "deadline-example",
                       None)
    try:
        for text in args.texts:
            try:
                print("%r -> %r" % (text, call_with_deadline(client, args.queue, text.encode(), args.seconds)))
            except CallTimedOut as e:
                print("%r: %s" % (text, e))
    finally:
        client.connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
