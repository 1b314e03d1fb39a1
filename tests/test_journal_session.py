"""examples/journal_session.py: journal records over kept connections,
HTTP and HTTPS, against local loggers that keep connections open; and every
failure to deliver a record as requests.post's own, so that the library's
best-effort path is the same with it as without."""

import os
import re
import sys

import pytest
import requests

from kelvor_testing.broker import free_port
from kelvor_testing.rpc_services import Echo
from kelvor_testing.serving import ServerThread
from kelvor_testing.services import LoggerService
from kelvor_testing.tls import Certificates

from kelvor_lib.events import rpc_client
from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.logger import journal_post

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import journal_session  # noqa: E402

RECORD = {"correlation_id": "c-1", "queue_name": "q", "service_name": "s", "task_type": "start"}
TIMEOUT = 3.5  # what the library hands to requests.post


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certificates(str(tmp_path_factory.mktemp("certs"))).make(clients=["app"])


def logger_for(scheme, certs):
    logger = LoggerService()
    logger.keep_alive = True
    if scheme == "https":
        logger.ssl_context = certs.server_context(client_certificate_required=True)
    return logger


def settings_for(scheme, certs):
    if scheme == "http":
        return {}
    return dict(ca_file=certs.ca, cert_file=certs.client("app"), key_file=certs.client_key("app"))


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_every_record_over_one_kept_connection(settings_undone, certs, capsys, scheme):
    with logger_for(scheme, certs) as logger:
        journal_session.use_kept_connections(**settings_for(scheme, certs))
        for n in range(10):
            journal_post.call(logger.url, dict(RECORD, correlation_id="c-%d" % n))
        assert logger.wait_for(10)
        assert [r["correlation_id"] for r in logger.objects()] == ["c-%d" % n for n in range(10)]
        assert logger.connections == 1
    assert capsys.readouterr().out == ""
    # One stand-in for the three modules that journal.
    assert rpc_client.requests is journal_post.requests


def test_a_servers_and_a_clients_records_go_over_kept_connections(settings_undone, rabbitmq, queue, capsys):
    """Four records a call, over a connection per thread: the server's and the client's."""
    with logger_for("http", None) as logger:
        journal_session.use_kept_connections()
        with ServerThread(rabbitmq, queue, Echo, "echo", logger.url):
            client = RpcClient(rabbitmq.username, rabbitmq.password, rabbitmq.host, rabbitmq.port, "caller",
                               logger.url)
            try:
                assert [client.call(queue, b"%d" % n) for n in range(5)] == [b"%d" % n for n in range(5)]
            finally:
                client.connection.close()
            assert logger.wait_for(20)
        assert len(logger.objects()) == 20 and logger.connections == 2
    assert "Logger service is not available" not in capsys.readouterr().out


# Loggers a record cannot reach, each made for the run from the test's
# certificates: the URL, or the service to post to (held up meanwhile), and
# what the posting verifies the service's certificate against.
UNREACHABLE = [
    pytest.param(lambda certs: ("http://127.0.0.1:%d/journal" % free_port(), True), id="down"),
    pytest.param(lambda certs: (None, True), id="url-None"),
    pytest.param(lambda certs: (logger_for("https", certs), True), id="https-without-the-ca"),
    pytest.param(lambda certs: (logger_for("https", certs), certs.ca), id="https-without-a-client-certificate"),
]


@pytest.mark.parametrize("make", UNREACHABLE)
def test_a_record_that_cannot_be_delivered_fails_as_with_requests_post(settings_undone, certs, capsys, make):
    where, verify = make(certs)
    service = where if isinstance(where, LoggerService) else None
    if service is not None:
        service.start()
    url = service.url if service is not None else where
    try:
        kept = journal_session._KeptConnections(verify, None)
        outcomes = []
        for post in (lambda: requests.post(url, json=RECORD, timeout=TIMEOUT, verify=verify),
                     lambda: kept.post(url, json=RECORD, timeout=TIMEOUT)):
            with pytest.raises(requests.exceptions.RequestException) as caught:
                post()
            outcomes.append(type(caught.value))
        assert outcomes[0] is outcomes[1]
        # And so the library's best-effort path: one printed line, no exception.
        journal_session.use_kept_connections(ca_file=None if verify is True else verify)
        journal_post.call(url, RECORD)
        assert capsys.readouterr().out == "Logger service is not available\n"
    finally:
        if service is not None:
            service.stop()


def test_why_a_record_was_not_delivered_is_logged_and_the_line_stays(settings_undone, certs, capsys, caplog):
    with logger_for("https", certs) as logger:
        journal_session.use_kept_connections()  # the system's CAs: not the test's
        journal_session.log_undelivered()
        journal_post.call(logger.url, RECORD)
        secret_url = "http://app:s3cret@127.0.0.1:%d/journal" % free_port()
        journal_post.call(secret_url, RECORD)
    assert capsys.readouterr().out == "Logger service is not available\n" * 2
    (verify, refused) = [r.getMessage() for r in caplog.records if r.name == "kelvor_lib.journal"]
    assert logger.url in verify and "SSLError" in verify and "CERTIFICATE_VERIFY_FAILED" in verify
    assert "ConnectionError" in refused and "app:***@127.0.0.1" in refused and "s3cret" not in refused


def test_the_deployment_docs_show_the_examples_own_code():
    with open(os.path.join(os.path.dirname(EXAMPLES), "docs", "deploying.md"), encoding="utf-8") as f:
        docs = f.read()
    start = docs.index("\n## The journal over kept connections\n")
    section = docs[start:docs.index("\n## ", start + 1)]
    with open(os.path.join(EXAMPLES, "journal_session.py"), encoding="utf-8") as f:
        source = [line.strip() for line in f]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)
    assert blocks
    for block in blocks:
        lines = [line.strip() for line in block.splitlines() if line.strip() and not line.startswith("from ")]
        assert all(line in source for line in lines), block
