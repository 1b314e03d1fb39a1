"""Requests that expire: one that no server has taken within its time is
dropped by the broker, rather than served later for a caller that gave up.

A deadline (deadline.py) stops the caller's waiting but takes nothing back:
the request stays in its queue and is served whenever a server comes. The
client builds each request's properties through the `pika` it looks up in
its module at every use -- pika.BasicProperties(reply_to=...,
correlation_id=...) -- so a stand-in bound there, as the connection
settings are (connection_settings.py), can add AMQP's per-message
`expiration`. The broker then drops a request still waiting in the queue
when its time is up. One that a server has already taken is served (its
reply, too late, is dropped by the caller as after any deadline).

Call it once, at start-up, after use_broker_settings if you use that too;
it applies to every request of every RpcClient in the process. Give it the
deadline the callers use, so that a request nobody waits for any more is
gone too:

    use_request_expiration(5)
    call_with_deadline(client, "text.reverse", b"hello", 5)

    python examples/expiration.py --queue text.reverse --seconds 2 hello

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import sys
import types
import warnings
from typing import Any, List, Optional

from deadline import CallTimedOut, call_with_deadline
from kelvor_lib.events import rpc_client
from kelvor_lib.events.rpc_client import RpcClient


class _ExpiringPika(types.ModuleType):
    """The pika the client module had, but each request's properties carry
    an expiration (AMQP's is a text: whole milliseconds)."""

    def __init__(self, underlying: Any, milliseconds: int) -> None:
        super().__init__("pika")
        self._pika, self._expiration = underlying, str(milliseconds)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._pika, name)

    def BasicProperties(self, **properties: Any) -> Any:  # noqa: N802 (pika's name)
        properties.setdefault("expiration", self._expiration)
        return self._pika.BasicProperties(**properties)


def use_request_expiration(seconds: float) -> None:
    """Every request every RpcClient in this process publishes from now on
    is dropped by the broker if no server has taken it within `seconds`."""
    milliseconds = int(seconds * 1000)
    if milliseconds < 1:
        raise ValueError("an expiration of at least a millisecond")
    underlying = rpc_client.pika
    if isinstance(underlying, _ExpiringPika):  # set again: replaces the old value
        underlying = underlying._pika
    rpc_client.pika = _ExpiringPika(underlying, milliseconds)


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Call a queue; a request not taken in time is dropped.")
    parser.add_argument("texts", nargs="+")
    parser.add_argument("--queue", default="text.reverse")
    parser.add_argument("--seconds", type=float, default=5.0, help="deadline and expiration per call (5)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    use_request_expiration(args.seconds)
    client = RpcClient(args.user, env("KELVOR_AMQP_PASSWORD", "guest"), args.host, args.port,
                       "expiration-example", None)
    try:
        for text in args.texts:
            try:
                print("%r -> %r" % (text, call_with_deadline(client, args.queue, text.encode(), args.seconds)))
            except CallTimedOut as e:
                print("%r: %s (the request is dropped if no server took it)" % (text, e))
    finally:
        client.connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
