"""Calling from asyncio: a small pool of clients, each on a thread of its
own, with a deadline that covers the whole call and really stops the
waiting thread.

RpcClient.call blocks, so a coroutine runs it in a thread. But
`asyncio.wait_for(loop.run_in_executor(None, client.call, ...), 5)` only stops
the coroutine's waiting: the thread goes on polling, one core busy, until a
reply comes, and `asyncio.run` waits for that thread at exit, for ever if
none comes.

Here each client lives on a thread of its own (a client belongs to one
thread) inside a Caller (retry_idle.py), which replaces it when its
connection has died -- a web application's clients sit idle for long
stretches, and the broker drops an idle client's connection. A request
takes a free client; `size` clients serve that many requests at once, and
the others wait their turn. The deadline counts from the moment the
coroutine asks, the wait for a free client included. When it passes, or the
coroutine is cancelled, the coroutine asks the client's thread to stop:
`add_callback_threadsafe` is the one pika call meant for other threads, and
it sets a zero-second timer on the client's connection, which raises inside
`call` as in deadline.py. The coroutine returns once the thread is free, and
the client is ready for the next call; a late reply to the abandoned call is
dropped. An error of the call's own (a connection lost while it waited) is
raised as it is, and that client's next call makes a new connection.

    python examples/asyncio_call.py --queue text.reverse hello world

Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import asyncio
import concurrent.futures
import os
import sys
import threading
import warnings
from typing import Any, Callable, List, Optional

import pika.exceptions

from kelvor_lib.events.rpc_client import RpcClient
from retry_idle import Caller


class CallTimedOut(Exception):
    """No reply within the caller's deadline."""


class _StopWaiting(Exception):
    pass


class _Slot:
    """A Caller and the one thread it lives on."""

    def __init__(self, number: int) -> None:
        self.thread = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="rpc-client-%d" % number)
        self.caller: Optional[Caller] = None


class AsyncClient:
    """`size` RpcClients, each on a thread of its own, for coroutines.

        async with AsyncClient(user, password, host, port, "name", None, size=4) as client:
            reply = await client.call("text.reverse", b"hello", seconds=5)
    """

    def __init__(self, *args: Any, size: int = 1, make_client: Optional[Callable[[], RpcClient]] = None) -> None:
        self._make_client = make_client or (lambda: RpcClient(*args))
        self._slots = [_Slot(n) for n in range(size)]
        self._free: "Optional[asyncio.Queue[_Slot]]" = None

    async def __aenter__(self) -> "AsyncClient":
        loop = asyncio.get_running_loop()
        self._free = asyncio.Queue()
        for slot in self._slots:  # connected now, each on the thread where it will live
            slot.caller = await loop.run_in_executor(slot.thread, Caller, self._make_client)
            self._free.put_nowait(slot)
        return self

    async def __aexit__(self, *exc: Any) -> None:
        loop = asyncio.get_running_loop()
        for slot in self._slots:
            if slot.caller is not None:
                await loop.run_in_executor(slot.thread, slot.caller.close)
            slot.thread.shutdown()

    async def call(self, queue: str, body: bytes, seconds: float) -> bytes:
        assert self._free is not None, "use `async with AsyncClient(...)`"
        loop = asyncio.get_running_loop()
        deadline = loop.time() + seconds
        slot = await self._take(seconds)
        try:
            return await self._call(loop, slot, queue, body, seconds, max(0.0, deadline - loop.time()))
        finally:
            self._free.put_nowait(slot)

    async def _take(self, seconds: float) -> _Slot:
        """A free slot, or CallTimedOut once `seconds` have passed."""
        assert self._free is not None
        taking = asyncio.ensure_future(self._free.get())
        try:
            await asyncio.wait([taking], timeout=seconds)
        finally:
            if not taking.done():
                taking.cancel()  # Queue.get gives up its turn and takes nothing
            elif not taking.cancelled() and sys.exc_info()[0] is not None:
                self._free.put_nowait(taking.result())  # cancelled just as a slot came
        if not taking.done() or taking.cancelled():
            raise CallTimedOut("no client free within %g s" % seconds)
        return taking.result()

    async def _call(self, loop: asyncio.AbstractEventLoop, slot: _Slot, queue: str, body: bytes, seconds: float,
                    left: float) -> bytes:
        caller = slot.caller
        assert caller is not None
        lock = threading.Lock()
        state = ["waiting"]  # -> "calling" -> "done"; or "abandoned" before the call starts
        calling_on: List[RpcClient] = []

        def run() -> bytes:  # on the slot's thread
            client = caller.ready()  # a new connection if the old one died
            with lock:
                if state[0] == "abandoned":
                    raise _StopWaiting()
                state[0] = "calling"
                calling_on.append(client)
            try:
                reply: bytes = client.call(queue, body)
                return reply
            finally:
                with lock:
                    state[0] = "done"

        def stop_waiting() -> None:  # on the slot's thread, inside pika's loop
            if state[0] == "calling":
                calling_on[0].connection.call_later(0, give_up)

        def give_up() -> None:
            raise _StopWaiting()

        future = loop.run_in_executor(slot.thread, run)
        try:
            return await asyncio.wait_for(asyncio.shield(future), left)
        except BaseException as e:
            if future.done() and not future.cancelled() and future.exception() is e:
                raise  # the call's own error: raised as it is
            # The deadline passed, or we were cancelled: stop the thread.
            with lock:
                if state[0] == "waiting":
                    state[0] = "abandoned"
                elif state[0] == "calling":
                    try:
                        calling_on[0].connection.add_callback_threadsafe(stop_waiting)
                    except pika.exceptions.ConnectionWrongStateError:
                        pass  # its connection has gone, and the call ends with it
            await asyncio.wait([future])  # until the thread is free again
            if not future.cancelled():
                future.exception()  # _StopWaiting, a reply just too late, or a lost connection: dropped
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
