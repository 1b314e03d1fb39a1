"""Uses of kelvor_lib that must type-check against its stubs, and misuses that
must not; checked by tools/typecheck.sh with mypy --strict, never run.

Lines marked `# type: ignore[code]` must fail with exactly that code:
--strict turns on warn_unused_ignores, so a misuse the stubs let through
fails as an unused ignore.
"""

from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import pika
from pika.adapters.blocking_connection import BlockingChannel

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

if TYPE_CHECKING:
    from kelvor_lib.events.rpc_server import Service, ServiceFactory


class Echo:
    def call(self, body: bytes) -> Tuple[bytes, str]:
        return body, "echo"


class Untyped:
    def call(self, body):  # type: ignore[no-untyped-def]
        return body, "untyped"


class ListReply:
    def call(self, request: bytes) -> List[Any]:
        return [request, "list"]


class BareReply:
    def call(self, body: bytes) -> bytes:
        return body


class TextBody:
    def call(self, body: str) -> Tuple[str, str]:
        return body, "text"


def make_echo() -> Echo:
    return Echo()


def serve(url: str) -> None:
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", None)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Untyped, "svc", url)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", make_echo, "svc", None)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", lambda: Echo(), "svc", None)
    RpcServer(username="u", password="p", host="h", port=1, queue_name="q",
              service=Echo, service_name="s", logger=url)
    registry: Dict[str, type] = {"echo": Echo}
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", registry["echo"], "svc", None)
    factory: "ServiceFactory" = Echo
    service: "Service" = factory()
    reply, task_type = service.call(b"x")

    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", BareReply, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", ListReply, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", TextBody, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo(), "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", "5672", "q", Echo, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc")  # type: ignore[call-arg]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", None, None)  # type: ignore[call-arg]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", logger_url=None)  # type: ignore[call-arg]


def serving_attributes(server: RpcServer, channel: BlockingChannel) -> None:
    worker: "ServiceFactory" = server.service_worker
    names: List[str] = [server.service_name, server.queue_name]
    server.logger = None
    server.logger = "http://127.0.0.1/journal"
    # pika's own consumer signature: on_request is what basic_consume expects.
    channel.basic_consume(queue=server.queue_name, on_message_callback=server.on_request)
    server.on_request(ch=channel, method=pika.spec.Basic.Deliver(), props=pika.BasicProperties(), body=b"")
    server.on_request(channel, pika.spec.Basic.Deliver(), pika.BasicProperties(), "text")  # type: ignore[arg-type]


class LoudServer(RpcServer):
    def on_request(self, ch: BlockingChannel, method: pika.spec.Basic.Deliver,
                   props: pika.BasicProperties, body: bytes) -> None:
        super().on_request(ch, method, props, body.upper())


def ask(client: RpcClient, channel: BlockingChannel) -> None:
    RpcClient("guest", "guest", "127.0.0.1", 5672, "caller", None)
    RpcClient(username="u", password="p", host="h", port=1, service_name="s", logger="http://x/")
    reply: bytes = client.call("q", b"payload")
    client.call("q", "text payloads are sent UTF-8 encoded")
    client.call(queue_name="q", payload=b"")
    pending: Optional[bytes] = client.response
    corr_id: str = client.corr_id
    reply_queue: str = client.callback_queue
    credentials: pika.PlainCredentials = client.credentials
    connection: pika.BlockingConnection = client.connection
    channel = client.channel
    channel.basic_consume(queue=reply_queue, on_message_callback=client.on_response)
    client.connection.process_data_events()

    client.call("q", 1)  # type: ignore[arg-type]
    client.call("q")  # type: ignore[call-arg]
    text: str = client.call("q", b"x")  # type: ignore[assignment]
    RpcClient("guest", "guest", "127.0.0.1", 5672, "caller")  # type: ignore[call-arg]
    RpcClient("guest", "guest", "127.0.0.1", "5672", "caller", None)  # type: ignore[arg-type]


def lookups_and_journal(url: str) -> None:
    queue: str = route_lookup.call("resize", url, "_sync")
    route_lookup.call(task_type="resize", url=url, mode="_async")
    route_lookup.call("resize", url, "sync")  # type: ignore[arg-type]
    route_lookup.call("resize", url)  # type: ignore[call-arg]

    journal_post.call(url, {"correlation_id": "c", "task_type": "start"})
    journal_post.call(None, [1, 2, 3])
    journal_post.call(logger=url.encode(), params=None)
    journal_post.call(url)  # type: ignore[call-arg]
    posted = journal_post.call(url, {})  # type: ignore[func-returns-value]


def module_attributes() -> None:
    # What tests rebind to doubles.
    rpc_client.pika.BasicProperties(correlation_id="c")
    rpc_client.uuid.uuid4()
    rpc_client.requests.post("http://127.0.0.1/")
    rpc_server.pika.BasicProperties()
    route_lookup.requests.get("http://127.0.0.1/")
    journal_post.requests.exceptions.RequestException
    rpc_server.uuid  # type: ignore[attr-defined]
    route_lookup.pika  # type: ignore[attr-defined]
