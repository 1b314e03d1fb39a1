import pika as pika
import requests as requests
from pika.adapters.blocking_connection import BlockingChannel
from pika.spec import Basic, BasicProperties
from typing import Any, Callable, Optional, Protocol, Tuple, Union, type_check_only

# Service and ServiceFactory exist for type checkers only; import them under
# `if typing.TYPE_CHECKING:`.

@type_check_only
class Service(Protocol):
    # Called positionally with the request body; the result is unpacked into
    # (reply body, task type). Any two-item iterable unpacks at run time, but
    # a tuple is asked for here so that returning the bare reply (bytes are
    # iterable too) is caught before it reaches a broker.
    def call(self, body: bytes, /) -> Tuple[Any, Any]: ...

# Called with no arguments for every request; a Service class itself fits.
# A Callable rather than a callback protocol: type checkers match a class
# typed only as `type` or `Type[Any]` against the former but not the latter.
ServiceFactory = Callable[[], Service]

class RpcServer:
    service_worker: ServiceFactory
    service_name: str
    queue_name: str
    # The journal URL, read at each request; None switches journaling off.
    logger: Optional[Union[str, bytes]]
    # Serves inside the constructor and returns only once consuming stops.
    # A service that cannot be called raises TypeError before connecting.
    # The queue is declared non-durable; where the broker refuses that, it is
    # declared durable (no transient queues permitted) or served as it was
    # declared beforehand (durable, quorum, length limit, TTL; or where the
    # login may not declare it, as an operator did).
    def __init__(
        self,
        username: str,
        password: str,
        host: str,
        port: int,
        queue_name: str,
        service: ServiceFactory,
        service_name: str,
        logger: Optional[Union[str, bytes]],
    ) -> None: ...
    def on_request(
        self, ch: BlockingChannel, method: Basic.Deliver, props: BasicProperties, body: bytes
    ) -> None: ...
