"""Shared fixtures: a private RabbitMQ node and local HTTP services, from the
development support package in testing/."""

import uuid

import pytest

from kelvor_testing.broker import Broker, free_port
from kelvor_testing.services import LoggerService, WorkflowService


@pytest.fixture(scope="session")
def rabbitmq():
    """One broker for the whole run. Tests share it, so each should use its
    own queue names and delete them when done (`rabbitmq.delete_queue`).
    A test that stops the broker must start it again before it returns."""
    with Broker() as broker:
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
