"""A serving process: one RpcServer, run the way a deployment runs it.

    python -m kelvor_testing.procs.serve --port P --queue Q --name N [--logger URL]
                                         [--mode M] [--markers DIR] [--report FILE]

The broker password comes from KELVOR_BROKER_PASSWORD (default "guest") so
that it never shows up in a process listing.

Every reply is b"<name>|" + the request reversed, so a caller can tell whose
reply it got and that it is the reply to its own request. Modes:

  echo   answer at once
  block  on each request create DIR/inside-<name> (holding the request body)
         and wait for DIR/release-<name> before answering; a test uses it to
         catch the server inside a request
  raise  the service raises ServiceFailure

The process exits when the RpcServer constructor ends. With --report it
first writes JSON describing how it ended: {"outcome": "returned"} or
{"outcome": "raised", "type": ..., "connection_error": bool,
 "formatted": traceback.format_exception text}; an exception is then raised
on, so the usual traceback lands on stderr and the exit status is 1.
"""

import os
import sys
import time
import traceback

import pika.exceptions

from kelvor_lib.events.rpc_server import RpcServer
from kelvor_testing.procs import arguments, broker_password, write_report
from kelvor_testing.rpc_services import ServiceFailure

BLOCK_LIMIT = 300.0  # a test that never releases us must not leave us behind


def make_service(name, mode, markers):
    tag = name.encode() + b"|"

    class Service:
        def call(self, body):
            if mode == "raise":
                raise ServiceFailure("cannot handle %d bytes" % len(body))
            if mode == "block":
                inside = os.path.join(markers, "inside-" + name)
                with open(inside + ".tmp", "wb") as f:
                    f.write(body)
                os.replace(inside + ".tmp", inside)
                release = os.path.join(markers, "release-" + name)
                deadline = time.monotonic() + BLOCK_LIMIT
                while not os.path.exists(release):
                    if time.monotonic() > deadline:
                        raise ServiceFailure("never released")
                    time.sleep(0.01)
            return tag + body[::-1], name

    return Service


def main():
    ap = arguments()
    ap.add_argument("--mode", choices=("echo", "block", "raise"), default="echo")
    ap.add_argument("--markers", default=".")
    ap.add_argument("--report", default=None)
    args = ap.parse_args()
    password = broker_password()

    service = make_service(args.name, args.mode, args.markers)
    try:
        RpcServer(args.user, password, args.host, args.port, args.queue, service, args.name, args.logger)
    except Exception as e:
        write_report(args.report, {
            "outcome": "raised",
            "type": "%s.%s" % (type(e).__module__, type(e).__qualname__),
            "connection_error": isinstance(e, pika.exceptions.AMQPConnectionError),
            "formatted": "".join(traceback.format_exception(type(e), e, e.__traceback__)),
        })
        raise
    write_report(args.report, {"outcome": "returned"})
    return 0


if __name__ == "__main__":
    sys.exit(main())
