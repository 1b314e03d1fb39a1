"""A minimal journal (logger) service: the HTTP endpoint kelvor_lib posts to.

Every RpcClient and RpcServer given a logger URL POSTs one JSON record when
a request starts and one when it ends. This service accepts such records at
any path, keeps them in memory together with the time it received them, and
optionally appends them to a file as JSON lines. GET /records hands them all
back as a JSON list, oldest first:

    [{"received_at": 1718000000.123456, "path": "/journal",
      "record": {"correlation_id": "...", "queue_name": "text.reverse",
                 "service_name": "text-service", "task_type": "start"}},
     ...]

Run it:

    python examples/logger_service.py                    # port 8081
    python examples/logger_service.py --port 0 --file journal.jsonl

then give http://127.0.0.1:8081/journal to the serving and calling examples
(--logger-url or KELVOR_LOGGER_URL). Standard library only; it listens on
127.0.0.1 and nowhere else.
"""

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Optional

HOST = "127.0.0.1"
DEFAULT_PORT = 8081


class Journal:
    """Received records, in arrival order, shared by the handler threads."""

    def __init__(self, path: Optional[str] = None) -> None:
        self.path = path
        self._entries: List[Dict[str, Any]] = []
        self._lock = threading.Lock()

    def add(self, path: str, record: Any) -> Dict[str, Any]:
        # One lock around both the timestamp and the append keeps the list,
        # the file and the receipt times in the same order.
        with self._lock:
            entry = {"received_at": time.time(), "path": path, "record": record}
            self._entries.append(entry)
            if self.path is not None:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            return entry

    def entries(self) -> List[Dict[str, Any]]:
        with self._lock:
            return list(self._entries)


class JournalServer(ThreadingHTTPServer):
    daemon_threads = True
    # socketserver's default accept queue of 5 overflows when a fleet posts
    # at once, and the kernel then retries the connection after 1 s and 3 s:
    # slower than the library's limit on a journal posting.
    request_queue_size = 128

    def __init__(self, port: int, journal: Journal, quiet: bool = False) -> None:
        super().__init__((HOST, port), JournalHandler)
        self.journal = journal
        self.quiet = quiet


class JournalHandler(BaseHTTPRequestHandler):
    server: JournalServer

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            record = json.loads(body.decode("utf-8"))
        except ValueError as e:  # bad UTF-8 or bad JSON
            self.send_json(400, {"error": "body is not JSON: %s" % e})
            return
        entry = self.server.journal.add(self.path, record)
        if not self.server.quiet:
            print("%.6f %s %s" % (entry["received_at"], self.path, json.dumps(record)))
        self.send_json(200, {"stored": True})

    def do_GET(self) -> None:
        if self.path.split("?", 1)[0].rstrip("/") == "/records":
            self.send_json(200, self.server.journal.entries())
        else:
            self.send_json(404, {"error": "nothing here; records are at /records"})

    def send_json(self, status: int, payload: Any) -> None:
        body = json.dumps(payload).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass  # one line per record (printed above) says more than an access log


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Collect kelvor_lib journal records over HTTP.")
    parser.add_argument("--port", type=int, default=int(os.environ.get("KELVOR_LOGGER_PORT", DEFAULT_PORT)),
                        help="port on 127.0.0.1; 0 picks a free one (default: $KELVOR_LOGGER_PORT or %d)"
                        % DEFAULT_PORT)
    parser.add_argument("--file", default=os.environ.get("KELVOR_LOGGER_FILE"),
                        help="also append every record to this file as a JSON line ($KELVOR_LOGGER_FILE)")
    parser.add_argument("--quiet", action="store_true", help="do not print received records")
    args = parser.parse_args(argv)

    server = JournalServer(args.port, Journal(args.file), args.quiet)
    # SIGTERM (from a supervisor, or the demo) ends the process the way
    # Ctrl-C does, through normal exit, so output still buffered for a pipe
    # or a file is written out instead of lost.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    port = server.server_address[1]
    print("Logger service listening on http://%s:%d/ (GET /records to read the journal)" % (HOST, port),
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
