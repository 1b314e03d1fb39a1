"""A process that forks workers, as a pre-forking web server does, from a
process holding an RpcClient (--holding) or nothing but the import.

    python -m kelvor_testing.procs.forking --port P --queue Q --name N --report FILE [--holding]

The service on Q must answer each request with its body unchanged. Each
worker, in turn:
  - uses the inherited client once, if there is one (`inherited`: the
    RuntimeError's text, or "returned" / "raised <type>"), and records
    whether that left the client's correlation id as it was;
  - makes a client of its own and calls through it (`own`: the replies,
    each checked against its request);
  - ends the way its number says (EXITS): by falling off the end of the
    program (the interpreter finalizes, the inherited client and its
    connection are freed there), by os._exit, as a multiprocessing worker
    does, or as a multiprocessing worker (fork context), which ends by
    os._exit after its own clean-up.
The parent calls through its client while the workers run and after they
have gone (`parent`: each reply checked against its request). The report
(JSON) has a file per worker beside it (FILE.<n>) and is written last.
"""

import json
import multiprocessing
import os
import sys

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_testing.procs import arguments, broker_password, write_report

EXITS = ("finalize", "os._exit", "finalize-untouched", "multiprocessing")


def _checked_calls(client, queue, tag, count):
    replies = []
    for i in range(count):
        body = b"%s-%d-%d" % (tag.encode(), os.getpid(), i)
        reply = client.call(queue, body)
        replies.append("right" if reply == body else "wrong: %r" % (reply,))
    return replies


def _worker(n, how, connect, client, queue, report):
    out = {"worker": n, "exit": how}
    if client is not None and how != "finalize-untouched":
        before = getattr(client, "corr_id", None)
        try:
            client.call(queue, b"inherited-%d" % n)
            out["inherited"] = "returned"
        except RuntimeError as e:
            out["inherited"] = str(e)
        except BaseException as e:
            out["inherited"] = "raised %s" % type(e).__name__
        out["corr_id_untouched"] = getattr(client, "corr_id", None) == before
    own = connect()
    out["own"] = _checked_calls(own, queue, "worker%d" % n, 3)
    write_report("%s.%d" % (report, n), out)


def main():
    ap = arguments()
    ap.add_argument("--report", required=True)
    ap.add_argument("--holding", action="store_true")
    args = ap.parse_args()
    password = broker_password()

    def connect():
        return RpcClient(args.user, password, args.host, args.port, args.name, None)

    client = connect() if args.holding else None
    report = {"parent": []}
    if client is not None:
        report["parent"] += _checked_calls(client, args.queue, "parent", 2)

    pids = []
    for n, how in enumerate(EXITS):
        if how == "multiprocessing":
            worker = multiprocessing.get_context("fork").Process(
                target=_worker, args=(n, how, connect, client, args.queue, args.report))
            worker.start()
            pids.append(worker)
            continue
        pid = os.fork()
        if pid == 0:
            try:
                _worker(n, how, connect, client, args.queue, args.report)
            except BaseException as e:
                write_report("%s.%d" % (args.report, n), {"worker": n, "error": repr(e)})
                os._exit(1)
            if how == "os._exit":
                os._exit(0)
            # Ends as a program does: the interpreter finalizes, freeing the
            # inherited client, its connection and its socket.
            sys.exit(0)
        pids.append(pid)
        if client is not None:
            report["parent"] += _checked_calls(client, args.queue, "parent", 2)

    codes = []
    for p in pids:
        if isinstance(p, int):
            codes.append(os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) if hasattr(os, "waitstatus_to_exitcode")
                         else os.waitpid(p, 0)[1] >> 8)
        else:
            p.join()
            codes.append(p.exitcode)
    report["exit_codes"] = codes
    if client is not None:
        report["parent"] += _checked_calls(client, args.queue, "parent", 3)
    workers = []
    for n in range(len(EXITS)):
        with open("%s.%d" % (args.report, n)) as f:
            workers.append(json.load(f))
    report["workers"] = workers
    write_report(args.report, report)


if __name__ == "__main__":
    main()
