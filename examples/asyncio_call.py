"""Calling from asyncio, with a deadline that really stops the waiting thread.

RpcClient.call blocks, so a coroutine runs it in a thread. But
`asyncio.wait_for(loop.run_in_executor(None, client.call, ...), 5)` only stops
the coroutine's waiting: the thread goes on polling, one core busy, until a
reply comes, and `asyncio.run` waits for that thread at exit, for ever if
none comes.

Here each client lives on a thread of its own (a client belongs to one
thread). When the deadline passes, or the coroutine is cancelled, the
coroutine asks that thread to stop: `add_callback_threadsafe` is the one
pika call meant for other threads, and it sets a zero-second timer on the
client's connection, which raises inside `call` as in deadline.py. The
coroutine returns once the thread is free, and the client is ready for the
next call; a late reply to the abandoned call is dropped.

    python examples/asyncio_call.py --queue text.reverse hello world

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import asyncio
import concurrent.futures
import os
import sys
import warnings
from typing import Any, List, Optional

from kelvor_lib.events.rpc_client import RpcClient


class CallTimedOut(Exception):
    """No reply within the caller's deadline."""


class _StopWaiting(Exception):
    pass


class AsyncClient:
    """An RpcClient on a thread of its own, for coroutines, one call at a time.

        async with AsyncClient(user, password, host, port, "name", None) as client:
            reply = await client.call("text.reverse", b"hello", seconds=5)
    """

    def __init__(self, *args: Any) -> None:
        self._args = args
        self._thread = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="rpc-client")
        self._one_at_a_time = asyncio.Lock()
        self._client: Optional[RpcClient] = None

    async def __aenter__(self) -> "AsyncClient":
        def connect() -> RpcClient:  # on the client's own thread, where it will live
            return RpcClient(*self._args)

        self._client = await asyncio.get_running_loop().run_in_executor(self._thread, connect)
        return self

    async def __aexit__(self, *exc: Any) -> None:
        if self._client is not None:
            await asyncio.get_running_loop().run_in_executor(self._thread, self._client.connection.close)
        self._thread.shutdown()

    async def call(self, queue: str, body: bytes, seconds: float) -> bytes:
        client = self._client
        assert client is not None, "use `async with AsyncClient(...)`"
        async with self._one_at_a_time:
            waiting = [True]  # read and written only on the client's thread

            def run() -> bytes:
                try:
                    reply: bytes = client.call(queue, body)
                    return reply
                finally:
                    waiting[0] = False

            def stop_waiting() -> None:  # runs on the client's thread, inside pika's loop
                if waiting[0]:
                    client.connection.call_later(0, give_up)

            def give_up() -> None:
                raise _StopWaiting()

            future = asyncio.get_running_loop().run_in_executor(self._thread, run)
            try:
                return await asyncio.wait_for(asyncio.shield(future), seconds)
            except BaseException as e:  # the deadline passed, or we were cancelled
                client.connection.add_callback_threadsafe(stop_waiting)
                await asyncio.wait([future])  # until the thread is free again
                if not future.cancelled():
                    future.exception()  # _StopWaiting, or a reply that came just too late: dropped
                if isinstance(e, asyncio.TimeoutError):
                    raise CallTimedOut("no reply from %s within %g s" % (queue, seconds)) from None
                raise


async def run(args: argparse.Namespace) -> None:
    env = os.environ.get
    async with AsyncClient(args.user, env("KELVOR_AMQP_PASSWORD", "guest"), args.host, args.port,
                           "asyncio-example", None) as client:
        for text in args.texts:
            try:
                print("%r -> %r" % (text, await client.call(args.queue, text.encode(), args.seconds)))
            except CallTimedOut as e:
                print("%r: %s" % (text, e))


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Call a queue from a coroutine, with a deadline.")
    parser.add_argument("texts", nargs="+")
    parser.add_argument("--queue", default="text.reverse")
    parser.add_argument("--seconds", type=float, default=5.0, help="deadline per call (5)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
