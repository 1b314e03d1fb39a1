"""Telling that nobody serves a queue, before calling it or after giving up.

A request to a queue nobody consumes waits in it; one to a queue that does
not exist is dropped by the broker. Either way the caller hears nothing. A
passive queue declare asks the broker without creating anything: it answers
with the queue's consumer count, or closes the channel with 404 NOT_FOUND.

Ask on a connection of its own, never on the client's: the 404 closes the
channel it was asked on, and with pika 1.5 a channel the broker closed on
the client's connection is raised again out of the client's *next* call,
after that call's request was published (pika 1.2 does not). A connection
per question costs a few milliseconds.

    python examples/who_serves.py text.reverse

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import sys
import warnings
from typing import List, Optional

import pika
import pika.exceptions


def consumers(parameters: pika.ConnectionParameters, queue: str) -> Optional[int]:
    """How many servers consume `queue` right now; None if it does not exist."""
    with pika.BlockingConnection(parameters) as connection:
        try:
            declared = connection.channel().queue_declare(queue=queue, passive=True)
        except pika.exceptions.ChannelClosedByBroker as e:
            if e.reply_code == 404:
                return None
            raise
        return declared.method.consumer_count


def describe(count: Optional[int], queue: str) -> str:
    if count is None:
        return "%s does not exist: a request to it would be dropped" % queue
    if count == 0:
        return "%s exists but nobody serves it: a request would wait in it" % queue
    return "%s is served by %d consumer(s)" % (queue, count)


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Say whether anybody serves a queue.")
    parser.add_argument("queues", nargs="+")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    parameters = pika.ConnectionParameters(
        host=args.host, port=args.port,
        credentials=pika.PlainCredentials(args.user, env("KELVOR_AMQP_PASSWORD", "guest")))
    served = [consumers(parameters, queue) for queue in args.queues]
    for queue, count in zip(args.queues, served):
        print(describe(count, queue))
    return 0 if all(served) else 1


if __name__ == "__main__":
    sys.exit(main())
