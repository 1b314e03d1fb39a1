"""Journal records over kept connections: each record posted through
requests' own connection pool, which keeps the connection to the logger
open for the next record, instead of `requests.post`, which opens (and, over
HTTPS, handshakes) a new connection for every record, and works out its
settings again for each.

Each module looks its `requests` up at every use, so a stand-in bound there
carries every later journal posting in the process -- the servers', the
clients' and journal_post.call's. Call it once, at start-up:

    use_kept_connections()                                         # HTTP, or HTTPS with the system's CAs
    use_kept_connections(ca_file="/etc/app/ca.pem",                # HTTPS with a private CA and a client certificate
                         cert_file="/etc/app/client.pem", key_file="/etc/app/client.key")

A record that cannot be delivered fails as `requests.post` fails -- a
requests.exceptions.RequestException -- so the library prints its "Logger
service is not available" line and carries on, as always. The logger must
keep connections open (HTTP/1.1 keep-alive, what web servers do by
default) for this to gain anything; docs/deploying.md gives the figures.

That printed line is the same whatever kept a record from the logger. To
see why, log each failure's reason as well (after use_kept_connections, if
both are used):

    log_undelivered()   # a warning to the logger "kelvor_lib.journal" for each record not delivered
"""

import logging
import os
import threading
import types
import urllib.parse
from typing import Any, Dict, Optional, Tuple

import requests
import requests.adapters

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post


class _KeptConnections(types.ModuleType):
    """requests, but for post: the steps requests.post takes, less those
    made again for every record. Per logger URL, once: the request's
    headers, as requests.post makes them (its default headers, any netrc
    login), and the environment's settings (proxies, REQUESTS_CA_BUNDLE), as
    requests.post reads them. Per record: the JSON body, and requests' own
    HTTPAdapter.send -- the one requests.post ends in, which raises its
    exceptions -- over the calling thread's connection pool (an adapter is
    not made to be shared by threads; a server or a client runs on one
    anyway), made anew in a forked child, which must not write to its
    parent's sockets. Unlike requests.post it does not follow redirects: a
    logger's redirect is its answer."""

    def __init__(self, verify: Any, cert: Any) -> None:
        super().__init__("requests")
        self._verify, self._cert = verify, cert
        self._local = threading.local()

    def __getattr__(self, name: str) -> Any:
        return getattr(requests, name)

    def _for(self, url: Any) -> Tuple[requests.adapters.HTTPAdapter, requests.PreparedRequest, Dict[str, Any]]:
        local = self._local
        if getattr(local, "pid", None) != os.getpid():
            # One kept connection per logger suffices for one thread.
            local.adapter = requests.adapters.HTTPAdapter(pool_connections=4, pool_maxsize=1)
            local.made = {}
            local.pid = os.getpid()
        made = local.made.get(url)
        if made is None:
            with requests.Session() as session:
                request = session.prepare_request(requests.Request("POST", url))
                settings = session.merge_environment_settings(request.url, {}, None, self._verify, self._cert)
            made = local.made[url] = (request, settings)
        return local.adapter, made[0], made[1]

    def post(self, url: Any, *, json: Any = None, timeout: Any = None) -> requests.Response:
        adapter, made, settings = self._for(url)
        request = made.copy()
        request.prepare_body(None, None, json)
        response = adapter.send(request, timeout=timeout, **settings)
        response.content  # read to the end: the connection goes back to the pool
        return response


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


def _without_password(url: str) -> str:
    """The URL as it may be logged: a password in it replaced by ***."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    host = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit(parts._replace(netloc="%s:***@%s" % (parts.username, host)))


class _Undelivered(types.ModuleType):
    """The requests bound before, but a posting that fails is logged with
    its reason, then raised on unchanged: the library still prints its line
    and carries on."""

    def __init__(self, inner: Any, log: logging.Logger) -> None:
        super().__init__("requests")
        self._inner, self._log = inner, log

    def __getattr__(self, name: str) -> Any:
        return getattr(self._inner, name)

    def post(self, url: Any, **kwargs: Any) -> requests.Response:
        try:
            response: requests.Response = self._inner.post(url, **kwargs)
            return response
        except requests.exceptions.RequestException as e:
            shown = _without_password(str(url))
            self._log.warning("journal record to %s not delivered: %s: %s", shown, type(e).__name__,
                              str(e).replace(str(url), shown))
            raise


def log_undelivered(log: Optional[logging.Logger] = None) -> None:
    """Every journal posting that fails after this call, in this process, is
    logged (a warning to `log`, "kelvor_lib.journal" by default) with its
    reason: connection refused, a certificate not verified, a time-out ...
    Wraps what the three modules that journal have bound as their requests
    now (requests itself, or the stand-ins of this file or
    connection_settings.py)."""
    log = log if log is not None else logging.getLogger("kelvor_lib.journal")
    rpc_server.requests = _Undelivered(rpc_server.requests, log)
    rpc_client.requests = _Undelivered(rpc_client.requests, log)
    journal_post.requests = _Undelivered(journal_post.requests, log)
