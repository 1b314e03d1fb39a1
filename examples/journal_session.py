"""Journal records over kept connections: each record posted through a
requests.Session, whose pool keeps the connection to the logger open for the
next record, instead of `requests.post`, which opens (and, over HTTPS,
handshakes) a new connection for every record.

Each module looks its `requests` up at every use, so a stand-in bound there
carries every later journal posting in the process -- the servers', the
clients' and journal_post.call's. Call it once, at start-up:

    use_kept_connections()                               # HTTP, or HTTPS with the system's CAs
    use_kept_connections(ca_file="ca.pem", cert_file="client.pem", key_file="client.key")

A record that cannot be delivered fails as `requests.post` fails -- a
requests.exceptions.RequestException -- so the library prints its "Logger
service is not available" line and carries on, as always. The logger must
keep connections open (HTTP/1.1 keep-alive, what web servers do by
default) for this to gain anything; docs/guide.md gives the figures.
"""

import os
import threading
import types
from typing import Any, Optional

import requests
import requests.adapters

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post


class _KeptConnections(types.ModuleType):
    """requests, but for post: through a Session of the calling thread's
    own (a Session is not made to be shared by threads; a server or a
    client runs on one thread anyway), made anew in a forked child, which
    must not write to its parent's sockets."""

    def __init__(self, verify: Any, cert: Any) -> None:
        super().__init__("requests")
        self._verify, self._cert = verify, cert
        self._local = threading.local()

    def __getattr__(self, name: str) -> Any:
        return getattr(requests, name)

    def _session(self) -> requests.Session:
        if getattr(self._local, "pid", None) != os.getpid():
            session = requests.Session()
            # requests' own adapter: one kept connection per logger suffices
            # for one thread, and a failure is never retried, as with post.
            adapter = requests.adapters.HTTPAdapter(pool_connections=4, pool_maxsize=1)
            session.mount("http://", adapter)
            session.mount("https://", adapter)
            self._local.session = session
            self._local.pid = os.getpid()
        return self._local.session

    def post(self, url: Any, **kwargs: Any) -> requests.Response:
        # Given with each request: a Session's own verify gives way to
        # REQUESTS_CA_BUNDLE from the environment.
        return self._session().post(url, verify=self._verify, cert=self._cert, **kwargs)


def use_kept_connections(*, ca_file: Optional[str] = None, cert_file: Optional[str] = None,
                         key_file: Optional[str] = None) -> None:
    """Every journal posting after this call, in this process, goes over a
    connection kept open per thread and logger. For HTTPS: the logger's
    certificate is verified against ca_file (the system's CAs without one),
    and cert_file (with key_file, unless cert_file holds the key too) is
    presented as the client certificate."""
    verify: Any = ca_file if ca_file is not None else True
    cert: Any = None if cert_file is None else (cert_file if key_file is None else (cert_file, key_file))
    # The three modules that journal (servers and clients post their records
    # through their own module's requests), one stand-in: a server and a
    # client on one thread share its connection.
    kept = _KeptConnections(verify, cert)
    rpc_server.requests = kept
    rpc_client.requests = kept
    journal_post.requests = kept
