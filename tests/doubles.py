"""Recording stand-ins for pika, requests, uuid, print and a service.

Every double appends to one shared `Log`, so a test sees the calls made on
pika, requests, uuid, print and the service in the order they happened. Each
entry is a `Call(name, args, kwargs)`; `kwargs` reads like a dict and
compares equal only to keywords passed in the same order:

    log.calls("basic_publish")[-1].kwargs["routing_key"]
    log == [call("basic_qos", prefetch_count=1), ...]

A double that would make a waiting caller spin forever gives up instead,
with an AssertionError that says what never came.
"""

import collections
import types

import pika.exceptions

# The time limits that every journal posting hands to requests.post and the
# queue lookup to requests.get.
from kelvor_testing.reference import JOURNAL_TIMEOUT, LOOKUP_TIMEOUT

# How many process_data_events rounds in a row, with no other call on the
# broker doubles in between, count as a wait that no reply will ever end.
# The tests' waits take a handful.
MAX_IDLE_ROUNDS = 1000


class Kwargs(dict):
    """Keyword arguments as a callee received them: read like a dict, equal
    only to keywords in the same order."""

    def __eq__(self, other):
        if not isinstance(other, dict):
            return NotImplemented
        return list(self.items()) == list(other.items())

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = None

    def __repr__(self):
        return "Kwargs(%s)" % ", ".join("%s=%r" % item for item in self.items())


class Call(collections.namedtuple("Call", "name args kwargs")):
    """One call a double received."""

    def __repr__(self):
        shown = [repr(a) for a in self.args] + ["%s=%r" % item for item in self.kwargs.items()]
        return "call(%r%s)" % (self.name, "".join(", " + s for s in shown))


def call(name, /, *args, **kwargs):
    """The log entry of a call: call("basic_ack", delivery_tag=7)."""
    return Call(name, args, Kwargs(kwargs))


class Log(list):
    def add(self, name, *args, **kwargs):
        self.append(call(name, *args, **kwargs))

    def names(self):
        return [entry.name for entry in self]

    def calls(self, name):
        return [entry for entry in self if entry.name == name]


class NullLog(Log):
    """For reference-count and memory tests: remembers nothing."""

    def add(self, name, *args, **kwargs):
        pass


class Boom(Exception):
    """An error no library code would raise or catch by itself."""


class GaveUp(AssertionError):
    """A double refusing to go on: the test set up a wait that never ends."""


def _fail_if_asked(failures, name):
    failure = failures.get(name)
    if failure is True:
        raise Boom(name)
    if failure is not None:
        raise failure


class _Recorder:
    """Logs each call, then fails it if the test said so: `failures[name]`
    is an exception (raised as is), an exception class (a new instance each
    time) or True (a new Boom(name) each time)."""

    def __init__(self, log, failures, activity):
        self.log = log
        self.failures = failures
        self._activity = activity  # shared by one FakePika's objects

    def _record(self, name, args, kwargs):
        self.log.add(name, *args, **kwargs)
        if name != "process_data_events":
            self._activity.idle_rounds = 0
        _fail_if_asked(self.failures, name)


class FakeChannel(_Recorder):
    """A channel whose start_consuming delivers the queued deliveries
    ((method, props, body) each) and returns once they are all handled."""

    def __init__(self, log, failures, activity, deliveries=(), declare_queue="amq.gen-reply"):
        super().__init__(log, failures, activity)
        self.deliveries = list(deliveries)
        self.declare_queue = declare_queue
        self.callback = None

    def queue_declare(self, *args, **kwargs):
        self._record("queue_declare", args, kwargs)
        return types.SimpleNamespace(method=types.SimpleNamespace(queue=self.declare_queue))

    def basic_qos(self, *args, **kwargs):
        self._record("basic_qos", args, kwargs)

    def basic_consume(self, *args, **kwargs):
        self._record("basic_consume", args, kwargs)
        self.callback = kwargs.get("on_message_callback")
        return "ctag"

    def start_consuming(self, *args, **kwargs):
        self._record("start_consuming", args, kwargs)
        while self.deliveries:
            method, props, body = self.deliveries.pop(0)
            self.callback(self, method, props, body)

    def basic_publish(self, *args, **kwargs):
        self._record("basic_publish", args, kwargs)

    def basic_ack(self, *args, **kwargs):
        self._record("basic_ack", args, kwargs)


class FakeConnection(_Recorder):
    def __init__(self, log, failures, activity, channel):
        super().__init__(log, failures, activity)
        self._channel = channel
        self.on_process = None  # called by process_data_events, to deliver replies

    def channel(self, *args, **kwargs):
        self._record("channel", args, kwargs)
        return self._channel

    def close(self, *args, **kwargs):
        self._record("close", args, kwargs)

    def process_data_events(self, *args, **kwargs):
        self._record("process_data_events", args, kwargs)
        self._activity.idle_rounds += 1
        if self._activity.idle_rounds > MAX_IDLE_ROUNDS:
            self._activity.idle_rounds = 0
            raise GaveUp("process_data_events: %d rounds in a row and the wait has not ended; no reply it waits "
                         "for will come (%s)" % (MAX_IDLE_ROUNDS, "connection.on_process is not set"
                                                 if self.on_process is None else
                                                 "connection.on_process never delivers the caller's id"))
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

    def __repr__(self):
        return "Method(%r)" % (self.delivery_tag,)


class FakePika(_Recorder):
    """Module-shaped stand-in for pika's blocking API: one channel, one
    connection, and the objects its constructors return."""

    # pika's own: the classes a broker's refusal is told by
    exceptions = pika.exceptions

    def __init__(self, log, failures=None, deliveries=(), declare_queue="amq.gen-reply"):
        super().__init__(log, {} if failures is None else failures, types.SimpleNamespace(idle_rounds=0))
        self.channel = FakeChannel(log, self.failures, self._activity, deliveries, declare_queue)
        self.connection = FakeConnection(log, self.failures, self._activity, self.channel)
        self.credentials = types.SimpleNamespace(kind="credentials")
        self.parameters = types.SimpleNamespace(kind="parameters")

    def set_log(self, log):
        for double in (self, self.channel, self.connection):
            double.log = log

    def PlainCredentials(self, *args, **kwargs):
        self._record("PlainCredentials", args, kwargs)
        return self.credentials

    def ConnectionParameters(self, *args, **kwargs):
        self._record("ConnectionParameters", args, kwargs)
        return self.parameters

    def BlockingConnection(self, *args, **kwargs):
        self._record("BlockingConnection", args, kwargs)
        return self.connection

    def BasicProperties(self, *args, **kwargs):
        self._record("BasicProperties", args, kwargs)
        return types.SimpleNamespace(**kwargs)


class FakeResponse:
    """What FakeRequests.get returns: json() answers with the double's
    `reply`, or raises its `json_error`."""

    def __init__(self, requests):
        self._requests = requests

    def json(self, *args, **kwargs):
        self._requests.log.add("json", *args, **kwargs)
        if self._requests.json_error is not None:
            raise self._requests.json_error
        return self._requests.reply


class FakeRequests:
    """Module-shaped stand-in for requests, with an exception family of its
    own so tests can tell that the library matches whatever class is bound.
    Errors may be instances (raised as is) or classes (a new instance per
    call, so no traceback grows across calls)."""

    class RequestException(OSError):
        pass

    class ConnectionError(RequestException):
        pass

    def __init__(self, log, post_error=None):
        self.log = log
        self.post_error = post_error  # raised by every post, if set
        self.exceptions = types.SimpleNamespace(RequestException=self.RequestException,
                                                ConnectionError=self.ConnectionError)
        self.response = types.SimpleNamespace(status_code=200)  # what post returns
        self.reply = {"queue_name": "billing.q"}  # what get's response decodes to
        self.get_error = None
        self.json_error = None
        self.got = FakeResponse(self)  # what get returns

    def post(self, *args, **kwargs):
        self.log.add("post", *args, **kwargs)
        if self.post_error is not None:
            raise self.post_error
        return self.response

    def get(self, *args, **kwargs):
        self.log.add("get", *args, **kwargs)
        if self.get_error is not None:
            raise self.get_error
        return self.got


class FakeUuid:
    """uuid4() answers with `value`, whatever it is."""

    def __init__(self, log, value):
        self.log = log
        self.value = value

    def uuid4(self, *args, **kwargs):
        self.log.add("uuid4", *args, **kwargs)
        return self.value


class FakeService:
    """A service factory: each call logs "factory" and makes an instance
    whose `call` logs "call" and then raises `raises` (an exception or a
    class) if set, else returns `make_result()` if set, else `result`."""

    def __init__(self, log, result=(b"reply", "task"), raises=None, make_result=None, keep_instances=False):
        self.log = log
        self.result = result
        self.raises = raises
        self.make_result = make_result
        self.instances = [] if keep_instances else None

    def __call__(self, *args, **kwargs):
        self.log.add("factory", *args, **kwargs)
        instance = _ServiceInstance(self)
        if self.instances is not None:
            self.instances.append(instance)
        return instance

    def __repr__(self):
        return "FakeService(result=%r, raises=%r)" % (self.result, self.raises)


class _ServiceInstance:
    def __init__(self, factory):
        self.factory = factory

    def call(self, *args, **kwargs):
        factory = self.factory
        factory.log.add("call", *args, **kwargs)
        if factory.raises is not None:
            raise factory.raises
        if factory.make_result is not None:
            return factory.make_result()
        return factory.result


def recording_print(log, failures=None):
    """A print that logs its arguments, then fails if `failures["print"]`
    says so (as for the pika doubles)."""

    def print_(*args, **kwargs):
        log.add("print", *args, **kwargs)
        if failures:
            _fail_if_asked(failures, "print")

    return print_
