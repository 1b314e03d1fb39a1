"""A minimal workflow service: tells callers which queue serves a task type.

kelvor_lib's route_lookup.call(task_type, url, mode) asks
GET <url><task_type><mode> and reads "queue_name" from the JSON answer. This
service answers those lookups from a small table:

    GET /queue/reverse_sync   ->  200 {"queue_name": "text.reverse"}
    GET /queue/upper_async    ->  200 {"queue_name": "text.upper"}
    GET /queue/unknown_sync   ->  404 {"error": "..."}

so the URL to give route_lookup.call is http://127.0.0.1:8082/queue/.

Run it:

    python examples/workflow_service.py                       # port 8082
    python examples/workflow_service.py --port 0 --route resize=images.resize

Standard library only; it listens on 127.0.0.1 and nowhere else.
"""

import argparse
import json
import os
import signal
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, List, Optional, Tuple
from urllib.parse import unquote, urlsplit

HOST = "127.0.0.1"
DEFAULT_PORT = 8082
DEFAULT_PREFIX = "/queue/"
MODES = ("_sync", "_async")

# task type -> queue. Both modes lead to the same queue here; a real workflow
# service could send asynchronous work somewhere else.
ROUTES = {
    "reverse": "text.reverse",
    "upper": "text.upper",
}


def resolve(path: str, prefix: str, routes: Dict[str, str]) -> Tuple[int, Dict[str, str]]:
    """(HTTP status, JSON answer) for a lookup path such as /queue/reverse_sync."""
    path = unquote(urlsplit(path).path)
    if not path.startswith(prefix):
        return 404, {"error": "lookups live under %s" % prefix}
    name = path[len(prefix):]
    for mode in MODES:
        if name.endswith(mode):
            task_type = name[:-len(mode)]
            if task_type in routes:
                return 200, {"queue_name": routes[task_type]}
            return 404, {"error": "unknown task type %r" % task_type}
    return 404, {"error": "expected <task type> followed by one of %s" % ", ".join(MODES)}


class WorkflowServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # socketserver's 5 overflows under a fleet's lookups

    def __init__(self, port: int, prefix: str, routes: Dict[str, str]) -> None:
        super().__init__((HOST, port), WorkflowHandler)
        self.prefix = prefix
        self.routes = routes


class WorkflowHandler(BaseHTTPRequestHandler):
    server: WorkflowServer

    def do_GET(self) -> None:
        status, answer = resolve(self.path, self.server.prefix, self.server.routes)
        body = json.dumps(answer).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        # Lookups are few and worth seeing, but on stdout rather than stderr.
        print("%s %s" % (self.address_string(), format % args))


def parse_route(text: str) -> Tuple[str, str]:
    task_type, sep, queue = text.partition("=")
    if not sep or not task_type or not queue:
        raise argparse.ArgumentTypeError("expected TASK_TYPE=QUEUE, got %r" % text)
    return task_type, queue


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Answer kelvor_lib queue lookups from a small table.")
    parser.add_argument("--port", type=int, default=int(os.environ.get("KELVOR_WORKFLOW_PORT", DEFAULT_PORT)),
                        help="port on 127.0.0.1; 0 picks a free one (default: $KELVOR_WORKFLOW_PORT or %d)"
                        % DEFAULT_PORT)
    parser.add_argument("--prefix", default=DEFAULT_PREFIX,
                        help="path in front of the task type (default: %s)" % DEFAULT_PREFIX)
    parser.add_argument("--route", type=parse_route, action="append", default=[], metavar="TASK_TYPE=QUEUE",
                        help="add or replace an entry of the table; may be repeated")
    args = parser.parse_args(argv)

    prefix = "/" + args.prefix.strip("/") + "/" if args.prefix.strip("/") else "/"
    routes = dict(ROUTES)
    routes.update(args.route)

    server = WorkflowServer(args.port, prefix, routes)
    # SIGTERM ends the process through normal exit, like Ctrl-C, so buffered
    # output is written out.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    url = "http://%s:%d%s" % (HOST, server.server_address[1], prefix)
    print("Workflow service listening on %s" % url, flush=True)
    for task_type, queue in sorted(routes.items()):
        print("  %s%s{_sync,_async} -> %s" % (url, task_type, queue), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
