"""A calling process: one RpcClient making --calls calls, checking each reply.

    python -m kelvor_testing.procs.call --port P --queue Q --name N --calls K
                                        --report FILE [--logger URL]

The broker password comes from KELVOR_BROKER_PASSWORD (default "guest").

Every request carries a payload no other call anywhere uses (the caller's
name, the call's number, a random id and a few random bytes). The servers in
kelvor_testing.procs.serve answer b"<server name>|" + the request reversed, so a reply
that belongs to another call, or to no call, is recognised here.

The report (JSON, written when the process ends, also when a call raised):
  calls       how many calls were asked for
  completed   how many returned a reply
  wrong       how many of those replies were not the answer to that call
  examples    the first few wrong ones, hex-encoded
  corr_ids    the correlation id of every completed call, in order
  answered_by the server that answered each of them (null if the reply
              was wrong)
  servers     {server name: replies it gave}
  outcome     "returned", or "raised" with type / connection_error /
              formatted as in kelvor_testing.procs.serve (the exception is then raised on)
"""

import collections
import os
import sys
import traceback
import uuid

import pika.exceptions

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_testing.procs import arguments, broker_password, write_report


def payload_for(name, i):
    return b"%s:%d:%s:" % (name.encode(), i, uuid.uuid4().hex.encode()) + os.urandom(i % 17)


def main():
    ap = arguments()
    ap.add_argument("--calls", type=int, required=True)
    ap.add_argument("--report", required=True)
    args = ap.parse_args()
    password = broker_password()

    report = {"calls": args.calls, "completed": 0, "wrong": 0, "examples": [], "corr_ids": [],
              "answered_by": [], "servers": collections.Counter(), "outcome": "returned"}
    error = None
    try:
        client = RpcClient(args.user, password, args.host, args.port, args.name, args.logger)
        for i in range(args.calls):
            payload = payload_for(args.name, i)
            reply = client.call(args.queue, payload)
            report["completed"] += 1
            report["corr_ids"].append(client.corr_id)
            server, bar, rest = reply.partition(b"|")
            if bar and rest == payload[::-1]:
                server = server.decode("utf-8", "replace")
                report["servers"][server] += 1
                report["answered_by"].append(server)
            else:
                report["answered_by"].append(None)
                report["wrong"] += 1
                if len(report["examples"]) < 5:
                    report["examples"].append({"call": i, "sent": payload.hex(), "got": reply.hex()})
    except Exception as e:
        error = e
        report.update({
            "outcome": "raised",
            "type": "%s.%s" % (type(e).__module__, type(e).__qualname__),
            "connection_error": isinstance(e, pika.exceptions.AMQPConnectionError),
            "formatted": "".join(traceback.format_exception(type(e), e, e.__traceback__)),
        })
    write_report(args.report, report)
    if error is not None:
        raise error
    return 1 if report["wrong"] else 0


if __name__ == "__main__":
    sys.exit(main())
