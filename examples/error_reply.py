"""Answering with an error reply: a service that catches its own failure.

An exception out of a service ends its server, and the request goes back to
the queue unanswered, to the next server, which fails on it again; its
caller waits until its own deadline. A service that catches its failure and
answers instead keeps serving: the request is acknowledged once the error
reply is published, and the caller hears at once what went wrong.

The library passes bodies through untouched, so an error reply is a
convention between service and callers. Here it is a JSON envelope:
`{"ok": true, "value": ...}` for a result, `{"ok": false, "error": "<kind>",
"message": "..."}` for a failure, and the caller's side turns the second
into an exception of its own. Only `Exception` is answered: Ctrl-C and
SIGTERM still stop the server.

    python examples/error_reply.py serve --queue math.divide &
    python examples/error_reply.py call --queue math.divide '{"a": 1, "b": 4}' '{"a": 1, "b": 0}'

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import json
import os
import signal
import sys
import warnings
from typing import Any, Callable, List, Optional, Tuple

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer


def answering_errors(work: Callable[[Any], Any], task_type: str) -> type:
    """A service class: `work` on the decoded JSON request, its result or its
    failure answered as a JSON envelope."""

    class Service:
        def call(self, body: bytes) -> Tuple[bytes, str]:
            try:
                reply = {"ok": True, "value": work(json.loads(body))}
                done = task_type
            except Exception as e:  # answered, not raised: raising would stop the server
                reply = {"ok": False, "error": type(e).__name__, "message": str(e)}
                done = task_type + " failed"
            return json.dumps(reply).encode(), done

    return Service


class ServiceError(Exception):
    """The service answered with an error reply."""

    def __init__(self, error: str, message: str) -> None:
        super().__init__("%s: %s" % (error, message))
        self.error = error


def call_json(client: RpcClient, queue: str, request: Any) -> Any:
    reply = json.loads(client.call(queue, json.dumps(request).encode()))
    if not reply["ok"]:
        raise ServiceError(reply["error"], reply["message"])
    return reply["value"]


def divide(request: Any) -> float:
    return request["a"] / request["b"]


Divide = answering_errors(divide, "divide")


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Serve or call a dividing service that answers its failures.")
    parser.add_argument("role", choices=["serve", "call"])
    parser.add_argument("requests", nargs="*", help='JSON requests such as \'{"a": 1, "b": 4}\', one call each (call)')
    parser.add_argument("--queue", default="math.divide", help="queue to serve or call (math.divide)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_intermixed_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    password = env("KELVOR_AMQP_PASSWORD", "guest")
    if args.role == "serve":
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
        try:
            RpcServer(args.user, password, args.host, args.port, args.queue, Divide, "divider", None)
        except KeyboardInterrupt:
            pass
        return 0
    client = RpcClient(args.user, password, args.host, args.port, "error-reply-example", None)
    try:
        for text in args.requests:
            try:
                print("%s -> %r" % (text, call_json(client, args.queue, json.loads(text))))
            except ServiceError as e:
                print("%s failed: %s" % (text, e))
    finally:
        client.connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
