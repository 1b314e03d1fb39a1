"""Small local HTTP services the library talks to, for tests and demos.

LoggerService stands in for the journal endpoint: it records every POST
exactly as received. WorkflowService stands in for the queue lookup: it
answers GETs with a queue name (or whatever a test tells it to). HungPeer
takes connections and never answers: a logger (or workflow service) that
hangs.

All listen on 127.0.0.1 on a free port, serve from a daemon thread and can
be used as context managers.
"""

import collections
import json
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

Request = collections.namedtuple("Request", "method path headers body")


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.server.owner._connected()

    def do_GET(self):
        self.server.owner._handle(self, "GET")

    def do_POST(self):
        self.server.owner._handle(self, "POST")

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    # Discard any trailers up to the closing blank line.
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        return b""

    def reply(self, status, body=b"", content_type="application/json"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            # The client gave up (e.g. its timeout fired during our delay).
            pass


class _KeepAliveHandler(_Handler):
    """HTTP/1.1: a connection stays open for the client's next request
    (every answer says its Content-Length)."""

    protocol_version = "HTTP/1.1"


class _Service:
    url_path = "/"
    # socketserver's default accept queue of 5 overflows under load tests,
    # and the kernel's connection retries then show up as 1 s and 3 s stalls.
    backlog = 128

    def __init__(self, backlog=None):
        if backlog is not None:
            self.backlog = backlog
        self.status = 200
        self.delay = 0.0  # seconds to sit on each request before answering
        self.connections = 0  # accepted so far
        self._requests = []
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    # An ssl.SSLContext (server side), set before start: HTTPS instead.
    ssl_context = None
    # Set before start: HTTP/1.1, each connection kept for the client's next
    # request, as a production web server keeps them (else HTTP/1.0, one
    # request a connection).
    keep_alive = False

    def start(self):
        self._stopping.clear()
        handler = _KeepAliveHandler if self.keep_alive else _Handler
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler, bind_and_activate=False)
        self._server.request_queue_size = self.backlog
        self._server.server_bind()
        self._server.server_activate()
        if self.ssl_context is not None:
            # Each connection's handshake runs on the accepting thread; a
            # failed one is dropped there like any failed accept.
            self._server.socket = self.ssl_context.wrap_socket(self._server.socket, server_side=True)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self.base_url = "%s://127.0.0.1:%d" % ("http" if self.ssl_context is None else "https", self.port)
        self.url = self.base_url + self.url_path
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
            name=type(self).__name__, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()  # releases handlers sleeping in their delay
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)
        self._server = None

    def wait(self):
        """Serves until stopped from another thread: for a process that is
        nothing but this service."""
        self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _connected(self):
        with self._cond:
            self.connections += 1

    def _record(self, handler, method, body):
        headers = handler.headers if self.keep != "bodies" else None
        req = Request(method, handler.path, headers, body)
        if self.keep:
            with self._cond:
                self._requests.append(req)
                self._cond.notify_all()
        return req

    def _sleep(self):
        if self.delay:
            self._stopping.wait(self.delay)

    def requests(self):
        """Every request received so far, oldest first."""
        with self._cond:
            return list(self._requests)

    def paths(self):
        return [r.path for r in self.requests()]

    def clear(self):
        with self._cond:
            del self._requests[:]

    def wait_for(self, n, timeout=5.0):
        """Wait until at least n requests arrived; False if the time ran out
        (a hang guard: it grows on a small or busy machine, see
        kelvor_testing.timing)."""
        from kelvor_testing.timing import bound

        with self._cond:
            return self._cond.wait_for(lambda: len(self._requests) >= n,
                                       timeout=bound(timeout))


class LoggerService(_Service):
    """Records POST requests; answers with `status` after `delay` seconds.
    keep="bodies" records no headers, for load tests' hundreds of thousands
    of records; keep=False nothing at all: a healthy logger for benchmarks.
    `backlog` is the accept queue's length."""

    url_path = "/journal"

    def __init__(self, keep=True, backlog=None):
        super().__init__(backlog)
        self.keep = keep
        self.response_body = b""

    def _handle(self, handler, method):
        if method != "POST":
            handler.reply(405)
            return
        self._record(handler, method, handler.read_body())
        self._sleep()
        handler.reply(self.status, self.response_body)

    def bodies(self):
        return [r.body for r in self.requests()]

    def records(self):
        """Bodies as JSON, every object a list of (key, value) pairs in the
        order they were sent, so tests can check key order and duplicates."""
        return [json.loads(b.decode("utf-8"), object_pairs_hook=list)
                for b in self.bodies()]

    def objects(self):
        """Bodies as plain JSON (objects become dicts)."""
        return [json.loads(b.decode("utf-8")) for b in self.bodies()]


class WorkflowService(_Service):
    """Answers GETs with {"queue_name": queue_name}, or as configured.

    Set `body` (bytes) to replace the default answer, or `responder`, a
    function path -> (status, body bytes), to take over completely.
    """

    url_path = "/queue/"

    keep = True

    def __init__(self, queue_name="kelvor.test"):
        super().__init__()
        self.queue_name = queue_name
        self.body = None
        self.responder = None

    def _handle(self, handler, method):
        if method != "GET":
            handler.reply(405)
            return
        self._record(handler, method, b"")
        self._sleep()
        if self.responder is not None:
            status, body = self.responder(handler.path)
        else:
            status = self.status
            body = self.body
            if body is None:
                body = json.dumps({"queue_name": self.queue_name}).encode()
        handler.reply(status, body)


class HungPeer:
    """Accepts every connection and never reads or writes a byte: a journal
    posting to `url` waits out its whole time limit."""

    def __init__(self, backlog=64):
        self.backlog = backlog
        self._listener = None

    def start(self):
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(self.backlog)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d/journal" % self.port
        self._held = []
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept, name="HungPeer", daemon=True)
        self._thread.start()
        return self

    def _accept(self):
        while not self._stopping.is_set():
            try:
                self._held.append(self._listener.accept()[0])
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        if self._listener is None:
            return
        self._stopping.set()
        self._thread.join(5)
        self._listener.close()
        for conn in self._held:
            conn.close()
        self._listener = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
