"""Checks of the test fixtures themselves, independent of kelvor_lib."""

import os
import sys
import uuid

import pytest
import requests

from kelvor_testing.broker import Broker, BrokerError, config_from_env


def test_broker_queue_round_trip(rabbitmq):
    queue = "infra-%s" % uuid.uuid4().hex
    with rabbitmq.connection() as conn:
        ch = conn.channel()
        ch.queue_declare(queue=queue, durable=True)  # a kind every broker series permits
        ch.basic_publish(exchange="", routing_key=queue, body=b"ping")
    try:
        assert rabbitmq.message_count(queue) == 1
        [(props, body)] = rabbitmq.get_messages(queue)
        assert body == b"ping"
    finally:
        rabbitmq.delete_queue(queue)
    assert rabbitmq.message_count(queue) is None


def test_broker_declares_a_queue_as_servers_do(rabbitmq):
    queue = "infra-%s" % uuid.uuid4().hex
    refused = rabbitmq.config.get("deprecated_features.permit.transient_nonexcl_queues") == "false"
    try:
        assert rabbitmq.declare_queue(queue) is refused  # durable only where transient is refused
        # the broker accepts declaring it again only with the same durability
        with rabbitmq.connection() as conn:
            conn.channel().queue_declare(queue=queue, durable=refused)
        assert rabbitmq.message_count(queue) == 0
    finally:
        rabbitmq.delete_queue(queue)


def test_logger_service_records_post(logger_service):
    body = b'{"b": 1, "a": [2, {"z": 0, "y": 1}]}'
    r = requests.post(logger_service.url, data=body,
                      headers={"Content-Type": "application/json"}, timeout=5)
    assert r.status_code == 200
    assert logger_service.wait_for(1, timeout=5)
    [req] = logger_service.requests()
    assert req.path == "/journal"
    assert req.body == body
    assert req.headers["Content-Type"] == "application/json"
    assert logger_service.records() == [
        [("b", 1), ("a", [2, [("z", 0), ("y", 1)]])]]

    logger_service.status = 503
    r = requests.post(logger_service.url, data=b"{}", timeout=5)
    assert r.status_code == 503
    assert logger_service.wait_for(2, timeout=5)


def test_workflow_service_answers(workflow_service):
    workflow_service.queue_name = "orders"
    r = requests.get(workflow_service.url + "abc", timeout=5)
    assert r.status_code == 200
    assert r.json() == {"queue_name": "orders"}

    workflow_service.responder = lambda path: (404, b"no such flow")
    r = requests.get(workflow_service.url + "missing", timeout=5)
    assert (r.status_code, r.content) == (404, b"no such flow")
    assert workflow_service.paths() == ["/queue/abc", "/queue/missing"]


def test_dead_url_refuses(dead_url):
    with pytest.raises(requests.exceptions.ConnectionError):
        requests.post(dead_url, data=b"{}", timeout=5)


@pytest.mark.parametrize("text, config", [
    ("", {}),
    ("heartbeat = 4", {"heartbeat": "4"}),
    ("heartbeat=4; channel_max = 9\n\n", {"heartbeat": "4", "channel_max": "9"}),
    ("deprecated_features.permit.transient_nonexcl_queues = false",
     {"deprecated_features.permit.transient_nonexcl_queues": "false"}),
])
def test_broker_config_from_environment(text, config):
    assert config_from_env({"KELVOR_BROKER_CONFIG": text}) == config


@pytest.mark.parametrize("text", ["heartbeat", "= 4", "heartbeat ="])
def test_broker_config_from_environment_refuses_what_is_not_a_setting(text):
    with pytest.raises(BrokerError, match="KELVOR_BROKER_CONFIG"):
        config_from_env({"KELVOR_BROKER_CONFIG": text})


@pytest.mark.xdist_group("own-broker")
def test_node_starts_with_the_environment_settings_under_its_own(monkeypatch):
    # The heartbeat a node proposes is the one pika takes, and rabbitmqctl
    # shows it per connection. A long one: the connection is not serviced
    # while rabbitmqctl runs, which on a busy machine outlasts a short one.
    monkeypatch.setenv("KELVOR_BROKER_CONFIG", "heartbeat = 600; channel_max = 99")
    with Broker(config={"channel_max": 77}) as broker:
        assert broker.config == {"heartbeat": "600", "channel_max": 77}
        with broker.connection() as conn:
            assert conn.channel()  # the connection is open and tuned
            assert broker.ctl("list_connections", "timeout", "channel_max").split()[-2:] == ["600", "77"]


# Where the root can be made, the test makes it (tools/sid.sh ensure, as every
# start of a node from outside it does): the test command starts making it
# from the outset, and this waits for that rather than skip.
@pytest.mark.skipif(not os.path.exists("/.kelvor-recipe") and not (sys.platform == "linux" and os.geteuid() == 0),
                    reason="no Debian sid root here, and not root on Linux to make or enter one")
@pytest.mark.xdist_group("own-broker")
def test_the_sid_roots_rabbitmq_4_starts_from_inside_or_outside_it_and_leaves_nothing():
    with Broker(rabbitmq="sid") as broker:
        assert broker.ctl("version").strip().startswith("4.")
        broker.stop()
        broker.start()  # the same node, on the same port
        broker.publish("infra-sid", b"x")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:  # gone meanwhile
            continue
        if broker.nodename.encode() in cmdline or broker.workdir.encode() in cmdline:
            found.append(pid)
    assert found == []


def test_a_rabbitmqctl_that_hangs_is_reported_without_its_arguments():
    broker = Broker()  # never started: rabbitmqctl finds no node and keeps trying
    try:
        with pytest.raises(BrokerError) as info:
            broker.ctl("add_user", "someone", "kelvor-secret-in-an-argument", timeout=0.01)
    finally:
        broker.close()
    assert "add_user" in str(info.value)
    assert "kelvor-secret" not in str(info.value)
    # nor in the traceback pytest or a log would show: the timeout's own
    # exception, which names every argument, is not chained
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_a_rabbitmqctl_that_fails_is_reported_without_its_arguments(rabbitmq):
    # A password rabbitmqctl takes for an option of its own comes back in
    # its error message.
    secret = "--kelvor-secret-%s" % os.getpid()
    with pytest.raises(BrokerError) as info:
        rabbitmq.ctl("add_user", "someone", secret)
    assert "add_user" in str(info.value)
    assert "kelvor-secret" not in str(info.value)
