"""Recording stand-ins for pika, requests and print.

Every double appends to one shared `Log`, so a test sees the calls made on
pika, on requests and on print in the order they happened, with keyword
arguments in the order they were passed.
"""

import types

# The time limit that every journal posting hands to requests.post, and that
# keyword as a Log entry shows it.
JOURNAL_TIMEOUT = 3.5
TIMEOUT = ("timeout", JOURNAL_TIMEOUT)


class Log(list):
    def add(self, name, *args, **kwargs):
        self.append((name, args, tuple(kwargs.items())))

    def names(self):
        return [entry[0] for entry in self]


class NullLog(Log):
    """For reference-count tests: remembers nothing."""

    def add(self, name, *args, **kwargs):
        pass


class Boom(Exception):
    """An error no library code would raise or catch by itself."""


def _maybe_fail(failures, name):
    exc = failures.get(name)
    if exc is not None:
        raise exc


class FakeChannel:
    """A channel whose start_consuming delivers the queued messages and
    returns once they are all handled."""

    def __init__(self, log, failures, deliveries=(), declare_queue="amq.gen-reply"):
        self.log = log
        self.failures = failures
        self.deliveries = list(deliveries)
        self.declare_queue = declare_queue
        self.callback = None

    def queue_declare(self, *args, **kwargs):
        self.log.add("queue_declare", *args, **kwargs)
        _maybe_fail(self.failures, "queue_declare")
        return types.SimpleNamespace(method=types.SimpleNamespace(queue=self.declare_queue))

    def basic_qos(self, *args, **kwargs):
        self.log.add("basic_qos", *args, **kwargs)
        _maybe_fail(self.failures, "basic_qos")

    def basic_consume(self, *args, **kwargs):
        self.log.add("basic_consume", *args, **kwargs)
        _maybe_fail(self.failures, "basic_consume")
        self.callback = kwargs.get("on_message_callback")
        return "ctag"

    def start_consuming(self, *args, **kwargs):
        self.log.add("start_consuming", *args, **kwargs)
        _maybe_fail(self.failures, "start_consuming")
        while self.deliveries:
            method, props, body = self.deliveries.pop(0)
            self.callback(self, method, props, body)

    def basic_publish(self, *args, **kwargs):
        self.log.add("basic_publish", *args, **kwargs)
        _maybe_fail(self.failures, "basic_publish")

    def basic_ack(self, *args, **kwargs):
        self.log.add("basic_ack", *args, **kwargs)
        _maybe_fail(self.failures, "basic_ack")


class FakeConnection:
    def __init__(self, log, failures, channel):
        self.log = log
        self.failures = failures
        self._channel = channel
        self.on_process = None  # called by process_data_events, to deliver replies

    def channel(self, *args, **kwargs):
        self.log.add("channel", *args, **kwargs)
        _maybe_fail(self.failures, "channel")
        return self._channel

    def close(self, *args, **kwargs):
        self.log.add("close", *args, **kwargs)
        _maybe_fail(self.failures, "close")

    def process_data_events(self, *args, **kwargs):
        self.log.add("process_data_events", *args, **kwargs)
        _maybe_fail(self.failures, "process_data_events")
        if self.on_process is not None:
            self.on_process()


class Props:
    """Message properties as pika hands them to a consumer."""

    def __init__(self, reply_to=None, correlation_id=None):
        self.reply_to = reply_to
        self.correlation_id = correlation_id

    def __repr__(self):
        return "Props(reply_to=%r, correlation_id=%r)" % (self.reply_to, self.correlation_id)


class Method:
    def __init__(self, delivery_tag):
        self.delivery_tag = delivery_tag


class FakePika:
    """Module-shaped stand-in for pika's blocking API."""

    def __init__(self, log, failures=None, deliveries=(), declare_queue="amq.gen-reply"):
        self.log = log
        self.failures = failures if failures is not None else {}
        self.channel = FakeChannel(log, self.failures, deliveries, declare_queue)
        self.connection = FakeConnection(log, self.failures, self.channel)
        self.credentials = object()
        self.parameters = object()

    def PlainCredentials(self, *args, **kwargs):
        self.log.add("PlainCredentials", *args, **kwargs)
        _maybe_fail(self.failures, "PlainCredentials")
        return self.credentials

    def ConnectionParameters(self, *args, **kwargs):
        self.log.add("ConnectionParameters", *args, **kwargs)
        _maybe_fail(self.failures, "ConnectionParameters")
        return self.parameters

    def BlockingConnection(self, *args, **kwargs):
        self.log.add("BlockingConnection", *args, **kwargs)
        _maybe_fail(self.failures, "BlockingConnection")
        return self.connection

    def BasicProperties(self, *args, **kwargs):
        self.log.add("BasicProperties", *args, **kwargs)
        _maybe_fail(self.failures, "BasicProperties")
        return types.SimpleNamespace(**kwargs)


class FakeRequests:
    """Module-shaped stand-in for requests, with its own exception family so
    tests can tell that the library matches whatever class is bound."""

    class RequestException(OSError):
        pass

    class ConnectionError(RequestException):
        pass

    def __init__(self, log, post_error=None):
        self.log = log
        self.post_error = post_error  # raised by every post, if set
        self.exceptions = types.SimpleNamespace(RequestException=self.RequestException,
                                                ConnectionError=self.ConnectionError)
        self.response = types.SimpleNamespace(status_code=200)

    def post(self, *args, **kwargs):
        self.log.add("post", *args, **kwargs)
        if self.post_error is not None:
            raise self.post_error
        return self.response


def recording_print(log):
    def print_(*args, **kwargs):
        log.add("print", *args, **kwargs)

    return print_
