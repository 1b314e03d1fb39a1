"""Run an RpcServer on a background thread against a real broker."""

import threading
import time

import pika.exceptions


def consumer_count(broker, queue):
    with broker.connection() as conn:
        try:
            return conn.channel().queue_declare(queue=queue, passive=True).method.consumer_count
        except pika.exceptions.ChannelClosedByBroker:
            return 0


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it holds; `timeout` is a hang guard, so it
    grows on a small or busy machine (kelvor_testing.timing)."""
    from kelvor_testing.timing import bound

    timeout = bound(timeout)
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %gs waiting for %s" % (timeout, what))
        time.sleep(0.02)


class ServerThread:
    """Constructs a server (which serves inside its constructor) on a daemon
    thread. `stop` deletes the queue: the broker cancels the consumer and the
    constructor returns."""

    def __init__(self, broker, queue, service, service_name="svc", logger=None, cls=None):
        from kelvor_lib.events.rpc_server import RpcServer

        self.broker = broker
        self.queue = queue
        self.args = (broker.username, broker.password, broker.host, broker.port, queue, service,
                     service_name, logger)
        self.cls = cls or RpcServer
        self.instance = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            self.instance = self.cls(*self.args)
        except BaseException as e:  # reported to the test through .error
            self.error = e

    def start(self, consumers=1, timeout=30):
        self.thread.start()
        wait_until(lambda: self.error is not None or consumer_count(self.broker, self.queue) >= consumers,
                   timeout, "a consumer on %s" % self.queue)
        if self.error is not None:
            raise self.error
        return self

    def join(self, timeout=30):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "server thread still running after %gs" % timeout

    def stop(self, timeout=30):
        self.broker.delete_queue(self.queue)
        self.join(timeout)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.thread.is_alive():
            self.stop()
