"""A serving process: answers text requests that arrive on a RabbitMQ queue.

RpcServer is given a service *class*. For every request it makes a fresh
instance and calls instance.call(body), which returns the reply body and a
task type (the task type is only printed). The reply goes back to the
caller's reply queue with the caller's correlation id.

    KELVOR_AMQP_PASSWORD=guest python examples/serving.py --task reverse
    python examples/serving.py --task upper --queue text.upper \\
        --logger-url http://127.0.0.1:8081/journal

Connection settings come from the command line or the environment:

    --host          KELVOR_AMQP_HOST       (127.0.0.1)
    --port          KELVOR_AMQP_PORT       (5672)
    --user          KELVOR_AMQP_USER       (guest)
                    KELVOR_AMQP_PASSWORD   (guest; --password exists too, but
                                            other users can read command lines)
    --queue         KELVOR_QUEUE           (text.<task>)
    --service-name  KELVOR_SERVICE_NAME    (text-service)
    --logger-url    KELVOR_LOGGER_URL      (none: no journal)

RpcServer serves inside its constructor and returns only when the broker
stops the consumer, for instance because the queue was deleted; this script
then exits 0. Ctrl-C or SIGTERM stop it at any time.
"""

import argparse
import os
import signal
import socket
import sys
import warnings
from typing import Dict, List, Optional, Tuple

import pika.exceptions
from pika.adapters.utils.connection_workflow import AMQPConnectorStackTimeout

from kelvor_lib.events.rpc_server import RpcServer


def decode(body: bytes) -> str:
    # An exception from call() would end the whole server and leave the
    # request unacknowledged, to be redelivered to the next server, which
    # would fail on it again. Undecodable bytes therefore get a best-effort
    # answer instead of an exception.
    return body.decode("utf-8", errors="replace")


class ReverseText:
    """Reverses UTF-8 text character by character (not byte by byte)."""

    def call(self, body: bytes) -> Tuple[bytes, str]:
        return decode(body)[::-1].encode("utf-8"), "reverse"


class UpperText:
    """Upper-cases UTF-8 text."""

    def call(self, body: bytes) -> Tuple[bytes, str]:
        return decode(body).upper().encode("utf-8"), "upper"


SERVICES: Dict[str, type] = {
    "reverse": ReverseText,
    "upper": UpperText,
}


def parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Serve text requests from a RabbitMQ queue with kelvor_lib.")
    parser.add_argument("--task", choices=sorted(SERVICES), default="reverse", help="what to do with the text")
    parser.add_argument("--queue", default=env("KELVOR_QUEUE"), help="queue to serve (default: text.<task>)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"), help="broker host")
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")), help="broker port")
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"), help="broker user")
    # The password's default is never shown, not even in --help.
    parser.add_argument("--password", default=env("KELVOR_AMQP_PASSWORD", "guest"),
                        help="broker password; prefer $KELVOR_AMQP_PASSWORD")
    parser.add_argument("--service-name", default=env("KELVOR_SERVICE_NAME", "text-service"),
                        help="name this server uses in journal records")
    parser.add_argument("--logger-url", default=env("KELVOR_LOGGER_URL") or None,
                        help="journal URL to POST records to (default: no journal)")
    args = parser.parse_args(argv)
    if args.queue is None:
        args.queue = "text." + args.task
    return args


def main(argv: Optional[List[str]] = None) -> int:
    args = parse_args(argv)
    # pika 1.5 marks BlockingConnection deprecated; kelvor_lib is built on
    # it, so the warning would only repeat on every connection.
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    # SIGTERM ends the server like Ctrl-C does: through normal exit, which
    # closes the connection and writes out buffered output.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    print("Serving %r on queue %s at %s:%d as %s (journal: %s)" % (
        args.task, args.queue, args.host, args.port, args.user, args.logger_url or "off"), flush=True)
    try:
        RpcServer(args.user, args.password, args.host, args.port, args.queue,
                  SERVICES[args.task], args.service_name, args.logger_url)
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
    except KeyboardInterrupt:
        print("Interrupted; stopping.")
        return 130
    print("The broker stopped our consumer (was the queue deleted?); stopping.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
