"""Connection settings the constructors do not take -- TLS, client
certificates, a virtual host, heartbeats, timeouts, more broker addresses --
and HTTPS settings for the journal and the queue lookup.

Each module looks its `pika` and `requests` up at every use, so a stand-in
bound there gives every later server, client, journal posting and lookup in
the process these settings. Call the functions once, at start-up, before
the first server or client is made:

    use_broker_settings(tls=True, ca_file="ca.pem", virtual_host="app", heartbeat=30)
    use_https_settings(ca_file="ca.pem")
    RpcServer("app", password, "rabbit.internal", 5671, ...)   # TLS: the TLS port, always given

docs/deploying.md explains each setting and the pitfalls.
"""

import ssl
import types
from typing import Any, Dict, List, Optional, Sequence, Tuple

import pika
import pika.credentials
import requests

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup


class _BrokerPika(types.ModuleType):
    """pika, but for ConnectionParameters: the modules' host, port and
    credentials, with the settings added, for each address in turn (pika's
    BlockingConnection takes a list and connects to the first that answers)."""

    def __init__(self, settings: Dict[str, Any], tls: Optional[ssl.SSLContext], external_auth: bool,
                 more_addresses: Sequence[Tuple[str, int]]) -> None:
        super().__init__("pika")
        self._settings, self._tls, self._external_auth = settings, tls, external_auth
        self._more_addresses = list(more_addresses)

    def __getattr__(self, name: str) -> Any:
        return getattr(pika, name)

    def ConnectionParameters(self, host: str, port: int,  # noqa: N802 (pika's name)
                             credentials: pika.credentials.PlainCredentials) -> List[pika.ConnectionParameters]:
        login = pika.credentials.ExternalCredentials() if self._external_auth else credentials
        return [pika.ConnectionParameters(
            host=address, port=number, credentials=login,
            # The certificate is checked against the name each node is reached by.
            ssl_options=pika.SSLOptions(self._tls, address) if self._tls else None,
            **self._settings) for address, number in [(host, port)] + self._more_addresses]


def use_broker_settings(*, tls: bool = False, ca_file: Optional[str] = None, cert_file: Optional[str] = None,
                        key_file: Optional[str] = None, external_auth: bool = False, virtual_host: str = "/",
                        heartbeat: Optional[int] = None, connection_timeout: Optional[float] = None,
                        handshake_timeout: Optional[float] = None,
                        more_addresses: Sequence[Tuple[str, int]] = ()) -> None:
    """Every RpcServer and RpcClient made after this call, in this process,
    connects with these settings.

    tls: the broker's certificate is verified against ca_file (a private
    CA's certificate, PEM), or the system's CAs without one, and against the
    name the broker is reached by. cert_file and key_file: a client
    certificate and its key. external_auth: log in by that certificate (the
    broker's EXTERNAL mechanism); the username and password given to the
    constructors are then not used. heartbeat: seconds, None for the
    broker's. connection_timeout: seconds for the TCP connection to each
    address; handshake_timeout: for TCP, TLS and AMQP's opening together.
    more_addresses: (host, port) pairs tried in order after the one given
    to the constructor, when that does not answer."""
    context = None
    if tls:
        context = ssl.create_default_context(cafile=ca_file)
        if cert_file is not None:
            context.load_cert_chain(cert_file, key_file)
    elif cert_file is not None or external_auth:
        raise ValueError("a client certificate (and so external_auth) needs tls=True")
    settings: Dict[str, Any] = {"virtual_host": virtual_host}
    if heartbeat is not None:
        settings["heartbeat"] = heartbeat
    if connection_timeout is not None:
        settings["socket_timeout"] = connection_timeout
    if handshake_timeout is not None:
        settings["stack_timeout"] = handshake_timeout
    # Both modules, always: a server and a client in one process each
    # connect through their own module's pika.
    rpc_server.pika = _BrokerPika(settings, context, external_auth, more_addresses)
    rpc_client.pika = _BrokerPika(settings, context, external_auth, more_addresses)


class _HttpsRequests(types.ModuleType):
    """requests, but for post and get, which verify the service against the
    private CA and present the client certificate."""

    def __init__(self, verify: Any, cert: Any) -> None:
        super().__init__("requests")
        self._verify, self._cert = verify, cert

    def __getattr__(self, name: str) -> Any:
        return getattr(requests, name)

    def post(self, url: Any, **kwargs: Any) -> requests.Response:
        return requests.post(url, verify=self._verify, cert=self._cert, **kwargs)

    def get(self, url: Any, **kwargs: Any) -> requests.Response:
        return requests.get(url, verify=self._verify, cert=self._cert, **kwargs)


def use_https_settings(*, ca_file: Optional[str] = None, cert_file: Optional[str] = None,
                       key_file: Optional[str] = None) -> None:
    """Every journal posting (servers', clients' and journal_post's) and
    every queue lookup after this call, in this process, verifies the
    service's certificate against ca_file (the system's CAs without one)
    and presents the client certificate cert_file (with key_file, unless
    cert_file holds the key too)."""
    verify: Any = ca_file if ca_file is not None else True
    cert: Any = None if cert_file is None else (cert_file if key_file is None else (cert_file, key_file))
    # All four: servers and clients post their journal records through
    # their own module's requests.
    rpc_server.requests = _HttpsRequests(verify, cert)
    rpc_client.requests = _HttpsRequests(verify, cert)
    journal_post.requests = _HttpsRequests(verify, cert)
    route_lookup.requests = _HttpsRequests(verify, cert)
