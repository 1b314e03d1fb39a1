"""A wheel's smoke test, run by noxfile.py's wheel sessions in a fresh venv holding only
the wheel and the development support package: all four modules imported
from the venv with their stubs, journal and queue lookup against local HTTP
services, and an RpcClient/RpcServer round trip through a private RabbitMQ
(the test command's shared node when KELVOR_TEST_BROKER names one).
"""

import os
import sys
import uuid
import warnings

from kelvor_testing.broker import Broker, shared_broker
from kelvor_testing.serving import ServerThread
from kelvor_testing.services import LoggerService, WorkflowService

import kelvor_lib
from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

# pika 1.5 deprecates BlockingConnection, which the library is built on.
warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)

# Compiled modules from this venv, shipped with their stubs.
package_dir = os.path.dirname(kelvor_lib.__file__)
assert os.path.realpath(package_dir).startswith(os.path.realpath(sys.prefix)), package_dir
assert os.path.isfile(os.path.join(package_dir, "py.typed"))
for module in (rpc_server, rpc_client, route_lookup, journal_post):
    assert module.__file__.endswith(".so"), module.__file__
    base = module.__name__.rsplit(".", 1)[1]
    assert os.path.isfile(os.path.join(os.path.dirname(module.__file__), base + ".pyi")), module


class Upper:
    def call(self, body):
        return body.upper(), "upper"


with WorkflowService("smoke.queue") as workflow:
    assert route_lookup.call("resize", workflow.url, "_async") == "smoke.queue"
    assert workflow.paths() == ["/queue/resize_async"]

with (shared_broker() or Broker()) as broker, LoggerService() as logger:
    assert journal_post.call(logger.url, {"k": [1, "v"]}) is None
    assert logger.objects() == [{"k": [1, "v"]}]
    logger.clear()

    queue = "kelvor-smoke-" + uuid.uuid4().hex
    with ServerThread(broker, queue, Upper, "smoke-server", logger.url):
        client = rpc_client.RpcClient(broker.username, broker.password, broker.host, broker.port,
                                      "smoke-client", logger.url)
        try:
            assert client.call(queue, b"ping") == b"PING"
        finally:
            client.connection.close()
    assert logger.wait_for(4, timeout=10), logger.objects()
    records = logger.objects()
    assert sorted((r["service_name"], r["task_type"]) for r in records) == [
        ("smoke-client", "end"), ("smoke-client", "start"),
        ("smoke-server", "end"), ("smoke-server", "start")], records
    assert {r["correlation_id"] for r in records} == {client.corr_id}

print("smoke test passed on Python %d.%d" % sys.version_info[:2])
