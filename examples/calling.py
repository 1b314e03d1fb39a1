"""A calling process: asks the workflow service for a queue, then calls it.

    python examples/calling.py                          # a few default texts
    python examples/calling.py --task upper "make me loud" "me too"
    python examples/calling.py --logger-url http://127.0.0.1:8081/journal --summary

Steps:
  1. route_lookup.call(task_type, workflow_url, "_sync") -> queue name
  2. RpcClient(...) connects and sets up its private reply queue
  3. client.call(queue, payload) once per text -> reply bytes
  4. with --summary, journal_post.call(logger_url, record) posts one record
     of our own next to the ones the library posts for each call

Connection settings come from the command line or the environment:

    --host          KELVOR_AMQP_HOST       (127.0.0.1)
    --port          KELVOR_AMQP_PORT       (5672)
    --user          KELVOR_AMQP_USER       (guest)
                    KELVOR_AMQP_PASSWORD   (guest; --password exists too, but
                                            other users can read command lines)
    --workflow-url  KELVOR_WORKFLOW_URL    (http://127.0.0.1:8082/queue/)
    --service-name  KELVOR_SERVICE_NAME    (calling-example)
    --logger-url    KELVOR_LOGGER_URL      (none: no journal)

The library waits for each reply for as long as it takes (it has no
timeouts), so this script first checks that the queue exists: a request
sent to a queue that does not exist is dropped and would never be answered.
"""

import argparse
import os
import socket
import sys
import time
import uuid
import warnings
from typing import List, Optional

import pika
import pika.exceptions
import requests
from pika.adapters.utils.connection_workflow import AMQPConnectorStackTimeout

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

DEFAULT_TEXTS = ["stressed", "drawer", "kelvor", "hello, world"]


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Call a text service through RabbitMQ with kelvor_lib.")
    parser.add_argument("texts", nargs="*", default=DEFAULT_TEXTS, help="texts to send, one call each")
    parser.add_argument("--task", default="reverse", help="task type to look up (default: reverse)")
    parser.add_argument("--mode", choices=["_sync", "_async"], default="_sync", help="lookup mode")
    parser.add_argument("--workflow-url", default=env("KELVOR_WORKFLOW_URL", "http://127.0.0.1:8082/queue/"),
                        help="workflow service URL; the task type and mode are appended to it")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"), help="broker host")
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")), help="broker port")
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"), help="broker user")
    # The password's default is never shown, not even in --help.
    parser.add_argument("--password", default=env("KELVOR_AMQP_PASSWORD", "guest"),
                        help="broker password; prefer $KELVOR_AMQP_PASSWORD")
    parser.add_argument("--service-name", default=env("KELVOR_SERVICE_NAME", "calling-example"),
                        help="name this caller uses in journal records")
    parser.add_argument("--logger-url", default=env("KELVOR_LOGGER_URL") or None,
                        help="journal URL to POST records to (default: no journal)")
    parser.add_argument("--summary", action="store_true",
                        help="after the calls, post a summary record of our own to the journal")
    return parser.parse_args(argv)


def consumers_on(args: argparse.Namespace, queue: str) -> Optional[int]:
    """How many servers consume `queue`, or None if the queue does not exist."""
    credentials = pika.PlainCredentials(args.user, args.password)
    parameters = pika.ConnectionParameters(host=args.host, port=args.port, credentials=credentials)
    with pika.BlockingConnection(parameters) as connection:
        try:
            # passive: only look, never create
            ok = connection.channel().queue_declare(queue=queue, passive=True)
        except pika.exceptions.ChannelClosedByBroker as e:
            if e.reply_code == 404:
                return None
            raise
        return ok.method.consumer_count


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    # pika 1.5 marks BlockingConnection deprecated; kelvor_lib is built on
    # it, so the warning would only repeat on every connection.
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)

    try:
        queue = route_lookup.call(args.task, args.workflow_url, args.mode)
    except requests.exceptions.RequestException as e:
        print("The workflow service at %s is not reachable: %s" % (args.workflow_url, e), file=sys.stderr)
        return 1
    except (KeyError, ValueError):
        # route_lookup reads "queue_name" from the answer; a 404 answer has none.
        print("The workflow service at %s knows no queue for task type %r (mode %s)."
              % (args.workflow_url, args.task, args.mode), file=sys.stderr)
        return 1
    print("Task type %r (%s) is served on queue %s" % (args.task, args.mode, queue))

    try:
        consumers = consumers_on(args, queue)
        if consumers is None:
            print("Queue %s does not exist yet: start a server for it first (examples/serving.py)." % queue,
                  file=sys.stderr)
            return 1
        if consumers == 0:
            print("No server consumes %s right now; each call waits until one does (Ctrl-C to give up)." % queue)
        client = RpcClient(args.user, args.password, args.host, args.port, args.service_name, args.logger_url)
    except pika.exceptions.AMQPConnectionError as e:
        # pika's message names the broker's complaint, never the password.
        print("Could not connect to RabbitMQ at %s:%d as %s: %r" % (args.host, args.port, args.user, e),
              file=sys.stderr)
        return 1
    except AMQPConnectorStackTimeout as e:
        # Not an AMQPConnectionError: the port took the connection, and then
        # nothing answered the AMQP handshake within pika's time limit.
        print("Could not connect to RabbitMQ at %s:%d: no AMQP answer there (not a broker, or one too busy "
              "to answer): %r" % (args.host, args.port, e), file=sys.stderr)
        return 1
    except socket.gaierror as e:
        print("Could not connect to RabbitMQ at %s:%d: the host name does not resolve: %s"
              % (args.host, args.port, e), file=sys.stderr)
        return 1
    print("Connected to %s:%d as %s; replies come back on %s"
          % (args.host, args.port, args.user, client.callback_queue))

    width = max([len(repr(text)) for text in args.texts] + [0])
    try:
        for text in args.texts:
            started = time.perf_counter()
            reply = client.call(queue, text.encode("utf-8"))
            elapsed_ms = (time.perf_counter() - started) * 1000
            answer = reply.decode("utf-8", errors="replace")
            print("  %-*s -> %-*s  %6.1f ms  correlation id %s"
                  % (width, repr(text), width, repr(answer), elapsed_ms, client.corr_id))
    except KeyboardInterrupt:
        print("Interrupted while waiting for a reply.")
        return 130
    finally:
        # Closing a connection that was lost raises, and would replace the
        # error that says why the calls stopped.
        if client.connection.is_open:
            client.connection.close()

    if args.summary and args.logger_url:
        record = {
            "correlation_id": str(uuid.uuid4()),
            "queue_name": queue,
            "service_name": args.service_name,
            "task_type": "summary",
            "calls": len(args.texts),
        }
        # Best effort, like the library's own records: if the logger is not
        # available, journal_post says so and carries on.
        journal_post.call(args.logger_url, record)
        print("Posted a summary record (%d calls) to the journal." % len(args.texts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
