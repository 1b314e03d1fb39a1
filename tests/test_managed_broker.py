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

import os
import secrets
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
USER = "app"
QUEUE = "app.price"
# The application user's permissions, as docs/deploying.md lists them:
# configure only the broker-named reply queues, write only to the default
# exchange, read the application's queues and its reply queues.
PERMISSIONS = (r"^amq\.gen-.*$", r"^amq\.default$", r"^(app\..*|amq\.gen-.*)$")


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
        broker.config.update({
            "listeners.ssl.1": "127.0.0.1:%d" % tls_port,
            "ssl_options.cacertfile": certs.ca,
            "ssl_options.certfile": certs.server,
            "ssl_options.keyfile": certs.server_key,
            "ssl_options.verify": "verify_peer",
            "ssl_options.fail_if_no_peer_cert": "false",  # a password login needs none
            "auth_mechanisms.1": "PLAIN",
            "auth_mechanisms.2": "AMQPLAIN",
            "auth_mechanisms.3": "EXTERNAL",
            "ssl_cert_login_from": "common_name",
            "deprecated_features.permit.transient_nonexcl_queues": "false",
        })
        with open(os.path.join(broker.workdir, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_auth_mechanism_ssl].\n")
        broker.start()
        password = secrets.token_hex(16)  # never starting with "-", which rabbitmqctl would take for an option
        broker.ctl("add_vhost", VHOST, "--default-queue-type", "quorum")
        broker.ctl("add_user", USER, password)
        broker.ctl("set_permissions", "-p", VHOST, USER, *PERMISSIONS)
        broker.ctl("set_permissions", "-p", VHOST, broker.username, ".*", ".*", ".*")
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


class Price:
    def call(self, body):
        return b"price of " + body, "price"


@pytest.mark.parametrize("login, first_address_down", [
    pytest.param("password", False, id="password"),
    pytest.param("certificate", False, id="certificate-external"),
    pytest.param("password", True, id="first-address-down"),
])
def test_the_guides_road_on_a_managed_broker(profile, operator_queue, https, settings_undone, capsys,
                                              login, first_address_down):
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
    username, password = (USER, profile.password) if login == "password" else ("nobody", "not used")
    # First address: a closed port, where the first of several nodes is down.
    port = free_port() if first_address_down else tls_port

    queue = route_lookup.call("price", workflow.url, "_sync")
    assert queue == QUEUE

    failed = []

    def serve():
        try:
            RpcServer(username, password, "127.0.0.1", port, queue, Price, "pricer", logger.url)
        except BaseException as e:  # handed to the test
            failed.append(e)

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    wait_until(lambda: failed or profile.consumers(QUEUE) >= 1, BOUND, "a consumer on %s" % QUEUE)
    assert not failed, failed

    def calls(n):
        client = RpcClient(username, password, "127.0.0.1", port, "shop-%d" % n, logger.url)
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
    # ... and a server of a queue nobody declared raises that refusal.
    connection_settings.use_broker_settings(tls=True, ca_file=certs.ca, virtual_host=VHOST)
    error = in_thread(RpcServer, USER, profile.password, "127.0.0.1", profile.tls_port, "app.missing", Price,
                      "pricer", None)
    assert isinstance(error, pika.exceptions.ChannelClosedByBroker), error
    assert error.reply_code == 403 and "configure access to queue 'app.missing'" in error.reply_text


def test_the_services_certificates_are_checked(profile, https, settings_undone, capsys):
    """Without the private CA the journal and the lookup fail verification,
    and the broker's listener refuses a client that does not trust it."""
    logger, workflow = https
    journal_post.call(logger.url, {"task_type": "start"})
    assert capsys.readouterr().out == "Logger service is not available\n"
    with pytest.raises(Exception) as caught:
        route_lookup.call("price", workflow.url, "_sync")
    assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
    connection_settings.use_broker_settings(tls=True, virtual_host=VHOST)  # the system's CAs only
    error = in_thread(RpcClient, USER, profile.password, "127.0.0.1", profile.tls_port, "shop", None)
    # pika raises the ssl module's error, or wraps it, by version.
    assert isinstance(error, Exception) and "CERTIFICATE_VERIFY_FAILED" in str(error), error
