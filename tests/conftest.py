"""Shared fixtures: a private RabbitMQ node and local HTTP services, from the
development support package in testing/.

The broker: a run shares one node. When KELVOR_TEST_BROKER names a running
node's description (`python -m kelvor_testing.broker --describe FILE`; the
test command starts one for all its sessions), every test uses that node;
otherwise, under pytest-xdist, the controller starts one for all its
workers, and a plain run starts one when a test first asks for it. Set the
variable empty to have a run start its own. Tests that stop, restart or
reconfigure a broker start a Broker of their own and carry
@pytest.mark.xdist_group("own-broker"), so that such nodes start one at a
time rather than all together on a busy machine."""

import os
import uuid

import pytest

from kelvor_testing.broker import SHARED_ENV, Broker, free_port, shared_broker
from kelvor_testing.services import LoggerService, WorkflowService
from kelvor_testing.timing import bound


def _xdist_controller(config):
    return not hasattr(config, "workerinput") and (getattr(config.option, "numprocesses", None) or 0) > 0


def pytest_configure(config):
    config.addinivalue_line("markers", "xdist_group(name): run on one pytest-xdist worker, with the rest of "
                                       "its group (a no-op without pytest-xdist)")
    if _xdist_controller(config) and not os.environ.get(SHARED_ENV):
        # Started before the workers are, which inherit the variable.
        broker = Broker().start()
        path = os.path.join(broker.workdir, "shared.json")
        broker.describe(path)
        os.environ[SHARED_ENV] = path
        config._kelvor_shared_broker = broker


def pytest_unconfigure(config):
    broker = getattr(config, "_kelvor_shared_broker", None)
    if broker is not None:
        os.environ.pop(SHARED_ENV, None)
        broker.close()


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    """Every test's timeout (pytest-timeout) only guards against a hang: it
    grows with the machine's load and shrinks core count (kelvor_testing.timing)."""
    import pytest_timeout

    return pytest_timeout.pytest_timeout_set_timer(item, settings._replace(timeout=bound(settings.timeout)))


@pytest.fixture(scope="session")
def rabbitmq():
    """One broker for the whole run (see above). Tests share it, so each
    should use its own queue names and delete them when done
    (`rabbitmq.delete_queue`). It cannot be stopped: a test that needs to
    stop or restart a broker starts its own."""
    shared = shared_broker()
    if shared is not None:
        yield shared
        return
    with Broker() as broker:
        yield broker


@pytest.fixture(scope="session")
def heartbeat_broker():
    """A broker of the run's own with a 1 s heartbeat: it drops a connection
    whose owner has not serviced it for about 3 s. The tests that use it
    carry @pytest.mark.xdist_group("own-broker") and so run one after
    another on one worker, which starts it once."""
    with Broker(config={"heartbeat": 1}) as broker:
        yield broker


@pytest.fixture
def queue(rabbitmq, request):
    """A queue name of the test's own on the shared broker, deleted after
    the test (if the broker is up)."""
    name = "kelvor-%s-%s" % (request.module.__name__.replace("test_", ""), uuid.uuid4().hex[:12])
    yield name
    if rabbitmq.running:
        rabbitmq.delete_queue(name)


@pytest.fixture
def logger_service():
    with LoggerService() as service:
        yield service


@pytest.fixture
def workflow_service():
    with WorkflowService() as service:
        yield service


@pytest.fixture
def dead_url():
    """A journal URL on a port nothing listens on: connections are refused."""
    return "http://127.0.0.1:%d/journal" % free_port()


@pytest.fixture
def doubles(monkeypatch):
    """Recording doubles (tests/doubles.py) bound into the library's four
    modules as the pika, requests, uuid and print each looks up."""
    from helpers import Doubles, bind_with_monkeypatch

    return bind_with_monkeypatch(monkeypatch, Doubles())


@pytest.fixture
def settings_undone(monkeypatch):
    """Whatever a test binds into the four modules as their pika and
    requests (examples/connection_settings.py does, process-wide) is put
    back after it. The modules, in the order rpc_server, rpc_client,
    journal_post, route_lookup."""
    from kelvor_lib.events import rpc_client, rpc_server
    from kelvor_lib.logger import journal_post
    from kelvor_lib.workflow import route_lookup

    modules = (rpc_server, rpc_client, journal_post, route_lookup)
    for module in modules:
        for name in ("pika", "requests"):
            if hasattr(module, name):
                monkeypatch.setattr(module, name, getattr(module, name))
    return modules
