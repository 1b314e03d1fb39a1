import pika as pika
import requests as requests
import uuid as uuid
from pika.adapters.blocking_connection import BlockingChannel
from pika.spec import Basic, BasicProperties
from typing import Optional, Union

class RpcClient:
    service_name: str
    # The journal URL, read at each call; None switches journaling off.
    logger: Optional[Union[str, bytes]]
    credentials: pika.PlainCredentials
    connection: pika.BlockingConnection
    channel: BlockingChannel
    callback_queue: str
    # Set by call(); None until the matching reply has arrived.
    response: Optional[bytes]
    corr_id: str
    def __init__(
        self,
        username: str,
        password: str,
        host: str,
        port: int,
        service_name: str,
        logger: Optional[Union[str, bytes]],
    ) -> None: ...
    def on_response(
        self, ch: BlockingChannel, method: Basic.Deliver, props: BasicProperties, body: bytes
    ) -> None: ...
    # Blocks until the reply arrives: no timeout. One call at a time: a call
    # while another on this client is in progress (another thread, a signal
    # handler) raises RuntimeError before it does anything; so does a call in
    # a process forked from the one that made the client.
    def call(self, queue_name: str, payload: Union[bytes, str]) -> bytes: ...
