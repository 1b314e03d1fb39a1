"""A deployment on a managed, locked-down broker, end to end, as
docs/deploying.md describes it: RabbitMQ 4 with a TLS listener (a private
CA, client certificates, EXTERNAL login), an application virtual host whose
default queue type is quorum, transient non-exclusive queues refused, an
application user with the least privileges the docs list, and the request
queue declared beforehand by an operator. The Guide's road runs through it
-- the lookup and the journal over HTTPS with the private CA, a server,
calls from several threads -- every setting given through
examples/connection_settings.py.

The profile's broker is one of this module's own, started once (RabbitMQ 4:
the sid root's, from outside it where need be)."""

import base64
import hashlib
import json
import os
import re
import secrets
import shlex
import ssl
import sys
import threading

import pika
import pika.exceptions
import pytest

from kelvor_testing.broker import Broker, free_port
from kelvor_testing.services import LoggerService, WorkflowService
from kelvor_testing.serving import wait_until
from kelvor_testing.timing import bound
from kelvor_testing.tls import Certificates

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
sys.path.insert(0, EXAMPLES)

import connection_settings  # noqa: E402

pytestmark = pytest.mark.xdist_group("own-broker")

BOUND = 60.0
VHOST = "app"
QUEUE = "app.price"
DOCS = os.path.join(os.path.dirname(EXAMPLES), "docs", "deploying.md")
KINDS = ("configure", "write", "read")
NOTHING = "^$"


def deploying_section(heading):
    with open(DOCS, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## %s\n" % heading):]
    return section[:section.index("\n## ", 1)]


def documented_permissions():
    """user -> (configure, write, read): the `rabbitmqctl set_permissions`
    commands docs/deploying.md gives the operator to paste, read as a shell
    reads them."""
    section = deploying_section("A user with the least privileges")
    grants = {}
    for line in section.splitlines():
        if line.startswith("rabbitmqctl set_permissions"):
            words = shlex.split(line)
            assert words[2:4] == ["-p", VHOST], line
            grants[words[4]] = tuple(words[5:8])
    return grants


GRANTS = documented_permissions()


def documented_broker_settings():
    """The rabbitmq.conf lines docs/deploying.md gives for TLS, client
    certificates and EXTERNAL login, as a dict."""
    text = deploying_section("The broker's side: TLS, client certificates, EXTERNAL login")
    (block,) = re.findall(r"^```ini\n(.*?)^```$", text, re.M | re.S)
    pairs = [line.split("=", 1) for line in block.splitlines() if line.strip()]
    return {key.strip(): value.strip() for key, value in pairs}
# The roles the docs give a user each: one that serves, one that calls, one for both.
SERVER_USER, CLIENT_USER, USER = "app-server", "app-client", "app"
ROLES = {SERVER_USER: ("server",), CLIENT_USER: ("client",), USER: ("server", "client")}
# What each side sees without one permission, as docs/deploying.md's table
# words it; a side that needs no such permission is not listed.
REFUSED = {
    ("server", "write"): "ACCESS_REFUSED - write access to exchange 'amq.default' in vhost 'app' refused",
    ("server", "read"): "ACCESS_REFUSED - configure access to queue 'app.price' in vhost 'app' refused",
    ("client", "configure"): "ACCESS_REFUSED - configure access to queue 'amq.gen-",
    ("client", "write"): "ACCESS_REFUSED - write access to exchange 'amq.default' in vhost 'app' refused",
    ("client", "read"): "ACCESS_REFUSED - read access to queue 'amq.gen-",
}


def without(user, kind):
    return "%s-no-%s" % (user, kind)


def users_and_grants():
    """Every documented user with its grant, and beside each a user with one
    permission taken away, for every permission the grant gives."""
    for user, grant in GRANTS.items():
        yield user, grant
        for i, kind in enumerate(KINDS):
            if grant[i] != NOTHING:
                yield without(user, kind), grant[:i] + (NOTHING,) + grant[i + 1:]


def password_hash(password):
    """RabbitMQ's stored form of a password (rabbit_password_hashing_sha256):
    a 4-byte salt, then SHA-256 of the salt and the password."""
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode()).digest()).decode()


def definitions(password, admin):
    """The users and their permissions as one file for `rabbitmqctl
    import_definitions`: one command rather than two per user."""
    users = [(admin, (".*", ".*", ".*"))] + list(users_and_grants())
    return {
        "users": [{"name": name, "password_hash": password_hash(password),
                   "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []}
                  for name, _ in users[1:]],
        "permissions": [dict(user=name, vhost=VHOST, **dict(zip(KINDS, grant))) for name, grant in users],
    }


def _rabbitmq_4():
    if os.path.exists("/.kelvor-recipe"):
        return ""  # inside the sid root: its own RabbitMQ is 4
    if sys.platform == "linux" and os.geteuid() == 0:
        return "sid"
    pytest.skip("needs RabbitMQ 4: the sid root (tools/sid.sh), which needs Linux and root")


class Profile:
    def __init__(self, broker, certs, tls_port, password):
        self.broker, self.certs, self.tls_port, self.password = broker, certs, tls_port, password

    def operator(self):
        """A connection of the operator's (the admin user) to the application's virtual host."""
        return pika.BlockingConnection(self.broker.parameters(virtual_host=VHOST))

    def consumers(self, queue):
        with self.operator() as connection:
            try:
                return connection.channel().queue_declare(queue, passive=True).method.consumer_count
            except pika.exceptions.ChannelClosedByBroker:
                return 0


@pytest.fixture(scope="module")
def profile():
    rabbitmq = _rabbitmq_4()
    broker = Broker(rabbitmq=rabbitmq)
    try:
        certs = Certificates(os.path.join(broker.workdir, "certs")).make(clients=[USER])
        tls_port = free_port()
        # The broker's settings as docs/deploying.md gives them, with this
        # run's listener and files in place of the docs' own.
        settings = documented_broker_settings()
        local = {"listeners.ssl.default": "127.0.0.1:%d" % tls_port, "ssl_options.cacertfile": certs.ca,
                 "ssl_options.certfile": certs.server, "ssl_options.keyfile": certs.server_key}
        assert set(local) <= set(settings)
        broker.config.update(settings)
        broker.config.update(local)
        broker.config["deprecated_features.permit.transient_nonexcl_queues"] = "false"
        with open(os.path.join(broker.workdir, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_auth_mechanism_ssl].\n")
        broker.start()
        password = secrets.token_hex(16)  # never starting with "-", which rabbitmqctl would take for an option
        broker.ctl("add_vhost", VHOST, "--default-queue-type", "quorum")
        users = os.path.join(broker.workdir, "users.json")
        with open(users, "w") as f:
            json.dump(definitions(password, broker.username), f)
        broker.ctl("import_definitions", users)
        yield Profile(broker, certs, tls_port, password)
    finally:
        broker.close()


@pytest.fixture
def operator_queue(profile):
    """The request queue as the operator declares it before any server
    starts; deleted afterwards, which also ends a server serving it."""
    with profile.operator() as connection:
        connection.channel().queue_declare(QUEUE, durable=True, arguments={"x-queue-type": "quorum"})
    yield QUEUE
    with profile.operator() as connection:
        connection.channel().queue_delete(QUEUE)


@pytest.fixture
def https(profile):
    """The logger and workflow services over HTTPS with the private CA's
    certificate, each asking for a client certificate."""
    logger, workflow = LoggerService(), WorkflowService(queue_name=QUEUE)
    for service in (logger, workflow):
        service.ssl_context = profile.certs.server_context(client_certificate_required=True)
    with logger, workflow:
        yield logger, workflow


def in_thread(fn, *args):
    """fn(*args) on a thread of its own, waited for within BOUND: its result
    or what it raised."""
    outcome = []

    def run():
        try:
            outcome.append(fn(*args))
        except BaseException as e:  # handed to the test
            outcome.append(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(bound(BOUND))
    assert not thread.is_alive(), "%s still running after %gs" % (fn.__name__, bound(BOUND))
    return outcome[0]


def refused_declarations(profile):
    """The broker log's pairs of [error] lines for a refused queue
    declaration: the channel error, then what caused it."""
    with open(profile.broker.node_log_path, encoding="utf-8", errors="replace") as f:
        errors = [line for line in f if "[error]" in line]
    return [(before, line) for before, line in zip(errors, errors[1:])
            if "operation queue.declare caused a channel exception access_refused" in line]


class Price:
    def call(self, body):
        return b"price of " + body, "price"


@pytest.mark.parametrize("login, first_address_down, server_user, client_user", [
    pytest.param("password", False, USER, USER, id="password"),
    pytest.param("password", False, SERVER_USER, CLIENT_USER, id="password-a-user-per-role"),
    pytest.param("certificate", False, None, None, id="certificate-external"),
    pytest.param("password", True, USER, USER, id="first-address-down"),
])
def test_the_guides_road_on_a_managed_broker(profile, operator_queue, https, settings_undone, capsys,
                                              login, first_address_down, server_user, client_user):
    logger, workflow = https
    certs = profile.certs
    tls_port = profile.tls_port
    connection_settings.use_broker_settings(
        tls=True, ca_file=certs.ca, cert_file=certs.client(USER), key_file=certs.client_key(USER),
        external_auth=login == "certificate", virtual_host=VHOST, heartbeat=30, connection_timeout=5.0,
        handshake_timeout=10.0, more_addresses=[("127.0.0.1", tls_port)] if first_address_down else [])
    connection_settings.use_https_settings(ca_file=certs.ca, cert_file=certs.client(USER),
                                           key_file=certs.client_key(USER))
    # EXTERNAL takes the user from the certificate: the login given is not used.
    password = profile.password if login == "password" else "not used"
    server_user, client_user = server_user or "nobody", client_user or "nobody"
    # First address: a closed port, where the first of several nodes is down.
    port = free_port() if first_address_down else tls_port

    queue = route_lookup.call("price", workflow.url, "_sync")
    assert queue == QUEUE

    failed = []

    def serve():
        try:
            RpcServer(server_user, password, "127.0.0.1", port, queue, Price, "pricer", logger.url)
        except BaseException as e:  # handed to the test
            failed.append(e)

    refused_before = len(refused_declarations(profile))
    server = threading.Thread(target=serve, daemon=True)
    server.start()
    wait_until(lambda: failed or profile.consumers(QUEUE) >= 1, BOUND, "a consumer on %s" % QUEUE)
    assert not failed, failed
    # The broker logs the refused declaration of every server start as two [error] lines.
    wait_until(lambda: len(refused_declarations(profile)) > refused_before, BOUND, "the refusal in the broker's log")
    (channel_error, refusal), = refused_declarations(profile)[refused_before:]
    logged_in = USER if login == "certificate" else server_user  # EXTERNAL: the certificate's name
    assert "Channel error on connection" in channel_error and "user: '%s'" % logged_in in channel_error, channel_error
    assert "configure access to queue 'app.price' in vhost 'app' refused for user '%s'" % logged_in in refusal, refusal

    def calls(n):
        client = RpcClient(client_user, password, "127.0.0.1", port, "shop-%d" % n, logger.url)
        try:
            return [client.call(queue, b"item-%d-%d" % (n, i)) for i in range(3)]
        finally:
            client.connection.close()

    # A client per thread, the threads at once.
    results = {}

    def caller(n):
        try:
            results[n] = calls(n)
        except BaseException as e:  # handed to the test
            results[n] = e

    threads = [threading.Thread(target=caller, args=(n,), daemon=True) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound(BOUND))
    assert not any(t.is_alive() for t in threads)
    assert results == {n: [b"price of item-%d-%d" % (n, i) for i in range(3)] for n in range(3)}

    # Every call journaled over HTTPS by both sides: start and end, client and server.
    assert logger.wait_for(4 * 9, timeout=BOUND)
    records = logger.objects()
    by_call = {}
    for record in records:
        by_call.setdefault(record["correlation_id"], []).append((record["service_name"], record["task_type"]))
    assert len(by_call) == 9
    assert all(sorted(seen) == sorted([(s, p) for s in (seen[0][0], "pricer") for p in ("start", "end")])
               for seen in by_call.values())

    # Ending: the operator deletes the queue, the broker cancels the consumer.
    with profile.operator() as connection:
        connection.channel().queue_delete(QUEUE)
    server.join(bound(BOUND))
    assert not server.is_alive() and not failed, failed
    out = capsys.readouterr().out
    assert "Awaiting requests from [x] app.price [x]" in out
    assert out.count("Processed request: price") == 9
    assert "Logger service is not available" not in out


def test_the_application_user_may_not_declare_and_a_missing_queue_is_refused(profile, settings_undone):
    certs = profile.certs
    # The profile is what it claims: the application user's own declaration is refused ...
    login = pika.PlainCredentials(USER, profile.password)
    with pika.BlockingConnection(pika.ConnectionParameters(
            "127.0.0.1", profile.broker.port, VHOST, login, socket_timeout=5)) as connection:
        with pytest.raises(pika.exceptions.ChannelClosedByBroker) as refused:
            connection.channel().queue_declare("app.missing", durable=True)
    assert refused.value.reply_code == 403
    # ... and a server of a queue nobody declared raises that refusal, the
    # passive declaration's finding as its context.
    connection_settings.use_broker_settings(tls=True, ca_file=certs.ca, cert_file=certs.client(USER),
                                            key_file=certs.client_key(USER), virtual_host=VHOST)
    error = in_thread(RpcServer, USER, profile.password, "127.0.0.1", profile.tls_port, "app.missing", Price,
                      "pricer", None)
    assert isinstance(error, pika.exceptions.ChannelClosedByBroker), error
    assert error.reply_code == 403 and "configure access to queue 'app.missing'" in error.reply_text
    missing = error.__context__
    assert isinstance(missing, pika.exceptions.ChannelClosedByBroker), missing
    assert missing.reply_code == 404 and "NOT_FOUND - no queue 'app.missing'" in missing.reply_text


def waiting(profile):
    with profile.operator() as connection:
        return connection.channel().queue_declare(QUEUE, passive=True).method.message_count


def serve_in_thread(user, password, port, logger=None):
    """An RpcServer of QUEUE on a thread of its own, once it consumes (or
    has failed): the thread and a list that holds what it raised."""
    failed = []

    def serve():
        try:
            RpcServer(user, password, "127.0.0.1", port, QUEUE, Price, "pricer", logger)
        except BaseException as e:  # handed to the test
            failed.append(e)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    return server, failed


@pytest.mark.parametrize("user, kind", [(user, kind) for user, grant in GRANTS.items()
                                        for kind, granted in zip(KINDS, grant) if granted != NOTHING])
def test_each_permission_the_docs_grant_is_needed(profile, operator_queue, settings_undone, user, kind):
    """Every permission of every documented grant, taken away in turn, makes
    the broker refuse a server or a client of that user's role as the docs
    say; what a role does not use, it is not granted."""
    assert any((side, kind) in REFUSED for side in ROLES[user]), "%s is granted %s it never uses" % (user, kind)
    name = without(user, kind)
    connection_settings.use_broker_settings(virtual_host=VHOST)  # the plain listener: the grants are the same
    port = profile.broker.port
    if ("server", kind) in REFUSED and "server" in ROLES[user]:
        server, failed = serve_in_thread(name, profile.password, port)
        if kind == "write":
            # It starts; the first reply it publishes is refused.
            wait_until(lambda: failed or profile.consumers(QUEUE) >= 1, BOUND, "a consumer on %s" % QUEUE)
            with profile.operator() as connection:
                channel = connection.channel()
                reply_queue = channel.queue_declare("", exclusive=True).method.queue
                channel.basic_publish("", QUEUE, b"item", pika.BasicProperties(reply_to=reply_queue,
                                                                               correlation_id="c-1"))
        server.join(bound(BOUND))
        assert not server.is_alive() and failed, "the server of %s still serves" % name
        (error,) = failed
        assert isinstance(error, pika.exceptions.ChannelClosedByBroker), error
        assert error.reply_code == 403 and REFUSED["server", kind] in error.reply_text, error
        if kind == "read":
            # The passive declaration, refused in the same words, is in the chain.
            passive = error.__context__
            assert isinstance(passive, pika.exceptions.ChannelClosedByBroker), passive
            assert passive.reply_code == 403 and REFUSED["server", kind] in passive.reply_text, passive
        else:
            # The request goes back to the queue (the quorum queue's count follows a moment later).
            wait_until(lambda: waiting(profile) == 1, BOUND, "the request back in %s" % QUEUE)
    if ("client", kind) in REFUSED and "client" in ROLES[user]:
        def call():
            client = RpcClient(name, profile.password, "127.0.0.1", port, "shop", None)
            try:
                return client.call(QUEUE, b"item")
            finally:
                client.connection.close()

        error = in_thread(call)
        assert isinstance(error, pika.exceptions.ChannelClosedByBroker), error
        assert error.reply_code == 403 and REFUSED["client", kind] in error.reply_text, error


# The TLS rows of docs/operations.md's failure table: what either
# constructor raises when the TLS settings and the broker's do not meet.
TLS_FAILURES = [
    pytest.param(dict(), ssl.SSLCertVerificationError, ("CERTIFICATE_VERIFY_FAILED",), id="no-ca-file"),
    pytest.param(dict(ca_file=True), pika.exceptions.IncompatibleProtocolError,
                 ("TLSV13_ALERT_CERTIFICATE_REQUIRED",), id="no-client-certificate"),
    # The alert names the same fault in the words of the broker's TLS library, by version.
    pytest.param(dict(ca_file=True, other_ca=True), pika.exceptions.IncompatibleProtocolError,
                 ("SSLV3_ALERT_BAD_CERTIFICATE", "TLSV1_ALERT_UNKNOWN_CA"), id="client-certificate-of-another-ca"),
]


@pytest.mark.parametrize("given, kind, says", TLS_FAILURES)
def test_tls_failures_are_as_the_failure_table_says(profile, settings_undone, tmp_path, given, kind, says):
    certs = profile.certs
    settings = dict(tls=True, virtual_host=VHOST)
    if given.get("ca_file"):
        settings["ca_file"] = certs.ca
    if given.get("other_ca"):
        other = Certificates(str(tmp_path / "other")).make(clients=[USER])
        settings.update(cert_file=other.client(USER), key_file=other.client_key(USER))
    connection_settings.use_broker_settings(**settings)
    for make in (lambda: RpcClient(USER, profile.password, "127.0.0.1", profile.tls_port, "shop", None),
                 lambda: RpcServer(USER, profile.password, "127.0.0.1", profile.tls_port, QUEUE, Price, "pricer",
                                   None)):
        error = in_thread(make)
        assert isinstance(error, kind) and any(alert in str(error) for alert in says), repr(error)
        # Not a pika connection error: `except AMQPConnectionError` lets it through.
        assert isinstance(error, pika.exceptions.AMQPConnectionError) == (kind is not ssl.SSLCertVerificationError)


def test_the_services_certificates_are_checked(profile, https, settings_undone, capsys):
    """Without the private CA the journal and the lookup fail verification."""
    logger, workflow = https
    journal_post.call(logger.url, {"task_type": "start"})
    assert capsys.readouterr().out == "Logger service is not available\n"
    with pytest.raises(Exception) as caught:
        route_lookup.call("price", workflow.url, "_sync")
    assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
