"""kelvor_lib's four modules written out in plain Python, step for step.

This is what the C++ in src/ does, as interpreted Python: the same attribute
lookups, the same calls on pika, requests, uuid and print, in the same order,
with the same keyword arguments in the same order. Where Python offers two
ways to write a step, the one chosen is the one whose evaluation order is the
library's (see the comments), so a recording double sees the very same calls
from either.

    RpcServer, RpcClient   kelvor_lib.events.rpc_server.RpcServer, kelvor_lib.events.rpc_client.RpcClient
    route_lookup_call      kelvor_lib.workflow.route_lookup.call
    journal_post_call      kelvor_lib.logger.journal_post.call
    JOURNAL_TIMEOUT        the time limit every journal posting hands to requests
    LOOKUP_TIMEOUT         the time limit route_lookup_call hands to requests

Like the library's modules, this one looks up `pika`, `requests`, `uuid`
and `print` in its own namespace at each use, so a caller binds doubles or
the real packages into it: the fuzz tests run it next to the library against
the same doubles, the benchmarks use it as the plain-pika baseline and as
"the same steps in Python". Only what callers can observe is the library's
here: this module is not held to the library's introspection (its functions
have docstrings, its namespace holds more names), and its failures carry
Python's own traceback entries.
"""

import pika
import requests
import uuid

# requests applies it to connecting and to each read of the answer.
JOURNAL_TIMEOUT = 3.5
# The same for the queue lookup: a service that never answers costs at most
# twice this, then requests' Timeout.
LOOKUP_TIMEOUT = 10.0


def journal_record(correlation_id, queue_name, service_name, task_type):
    """A journal record: a new dict with its four keys in this order, the
    order in which the logger service receives them."""
    # pika hands over a correlation id that is not valid UTF-8 as bytes,
    # which JSON cannot carry. The test is on the type itself, as the C API's
    # is: an object whose __class__ merely claims bytes stays as it is.
    if issubclass(type(correlation_id), bytes):
        correlation_id = bytes.decode(correlation_id, "utf-8", "backslashreplace")
    return {"correlation_id": correlation_id, "queue_name": queue_name, "service_name": service_name,
            "task_type": task_type}


def _post_to_own_logger(owner, record):
    """Posts to the URL in `owner.logger`, read after `requests.post` has
    been looked up. A delivery failure costs one printed line; the family
    that counts as one is looked up only once a posting has failed."""
    try:
        requests.post(owner.logger, json=record, timeout=JOURNAL_TIMEOUT)
    except requests.exceptions.RequestException:
        print("Logger service is not available")


def _close_quietly(connection):
    """Closes the connection of a constructor that is failing; an error from
    close is dropped, so the failure on its way out stays the one raised. An
    interrupt while closing (KeyboardInterrupt, SystemExit) goes on."""
    try:
        connection.close()
    except Exception:
        pass


def _refused_with(error, kind, code, text):
    """Whether `error` is pika's `kind` with this reply code and `text` in
    its reply text; a pika without that class (a stand-in) did not raise it."""
    cls = getattr(getattr(pika, "exceptions", None), kind, None)
    if cls is None:
        return False
    return isinstance(error, cls) and error.reply_code == code and text in error.reply_text


def _refuses_transient_queues(error):
    """A broker that permits no transient non-exclusive queues (RabbitMQ 4
    with the deprecated feature switched off) closes the connection: 541."""
    return _refused_with(error, "ConnectionClosedByBroker", 541, "transient_nonexcl_queues")


def _has_other_properties(error):
    """The queue exists with other properties (durable, quorum, a length
    limit, a TTL): 406, the channel closed."""
    return _refused_with(error, "ChannelClosedByBroker", 406, "inequivalent arg")


def _access_refused(error):
    """The login may not configure (declare) the queue: 403, the channel
    closed. Asking whether it exists needs no such permission."""
    return _refused_with(error, "ChannelClosedByBroker", 403, "ACCESS_REFUSED")


class _Serving:
    """The connection the server serves on, closed if construction fails."""

    def __init__(self, connection):
        self.connection = connection

    def close_quietly(self):
        if self.connection is not None:
            _close_quietly(self.connection)


def _connect_again(serving, parameters, close):
    """A fresh connection to serve on, and its channel. The old one is
    closed by the broker already, or here (`close`): after a channel closed
    by the broker, pika reports that closure again from the connection's
    next wait."""
    old, serving.connection = serving.connection, None
    if close:
        old.close()
    serving.connection = pika.BlockingConnection(parameters)
    return serving.connection.channel()


def _passive(serving, parameters, queue_name):
    channel = _connect_again(serving, parameters, close=True)
    channel.queue_declare(queue=queue_name, passive=True)
    return channel


def _passive_or_refusal(serving, parameters, queue_name, refused):
    """Called inside the except clause of a refused configure permission:
    the queue as it is, else that refusal raised again with the passive
    attempt's failure as its context, and what led to the refusal behind
    that failure (an interrupt goes on)."""
    earlier = refused.__context__
    try:
        return _passive(serving, parameters, queue_name)
    except Exception as failure:
        if failure.__context__ is refused:  # the except clause this runs in
            failure.__context__ = earlier
        raise refused


def _declare_queue(serving, parameters, channel, queue_name):
    """Declares the queue as servers always have; where the broker refuses
    that, a durable declaration or a passive one, each on a fresh
    connection. The channel to serve on."""
    try:
        channel.queue_declare(queue=queue_name)
        return channel
    except BaseException as refused:
        if _refuses_transient_queues(refused):
            channel = _connect_again(serving, parameters, close=False)
            try:
                channel.queue_declare(queue=queue_name, durable=True)
                return channel
            except BaseException as refused_again:
                if _access_refused(refused_again):
                    return _passive_or_refusal(serving, parameters, queue_name, refused_again)
                if not _has_other_properties(refused_again):
                    raise
                return _passive(serving, parameters, queue_name)
        if _access_refused(refused):
            return _passive_or_refusal(serving, parameters, queue_name, refused)
        if not _has_other_properties(refused):
            raise
        return _passive(serving, parameters, queue_name)


class RpcServer:
    def __init__(self, username, password, host, port, queue_name, service, service_name, logger):
        if not callable(service):
            raise TypeError("service must be callable (it makes the service instance of each request), not '%s'"
                            % type(service).__name__)
        self.service_worker = service
        self.service_name = service_name
        self.queue_name = queue_name
        self.logger = logger
        credentials = pika.PlainCredentials(username, password)
        # BlockingConnection is looked up before ConnectionParameters
        blocking_connection = pika.BlockingConnection
        parameters = pika.ConnectionParameters(host=host, port=port, credentials=credentials)
        serving = _Serving(blocking_connection(parameters))
        try:
            channel = serving.connection.channel()
            channel = _declare_queue(serving, parameters, channel, queue_name)
            channel.basic_qos(prefetch_count=1)
            channel.basic_consume(queue=queue_name, on_message_callback=self.on_request)
            print("Awaiting requests from [x] " + queue_name + " [x]")
            channel.start_consuming()
        except BaseException:
            serving.close_quietly()
            raise

    def on_request(self, ch, method, props, body):
        instance = self.service_worker()
        if self.logger is not None:
            _post_to_own_logger(self, journal_record(props.correlation_id, self.queue_name, self.service_name,
                                                     "start"))
        response, task_type = instance.call(body)
        basic_publish = ch.basic_publish
        reply_to = props.reply_to
        # Without reply_to there is nowhere to answer: served and
        # acknowledged all the same, nothing published.
        if reply_to is not None:
            basic_publish(exchange="", routing_key=reply_to,
                          properties=pika.BasicProperties(correlation_id=props.correlation_id), body=response)
        ch.basic_ack(delivery_tag=method.delivery_tag)
        if self.logger is not None:
            _post_to_own_logger(self, journal_record(props.correlation_id, self.queue_name, self.service_name,
                                                     "end"))
        print("Processed request:", task_type)


class RpcClient:
    def __init__(self, username, password, host, port, service_name, logger):
        self.service_name = service_name
        self.logger = logger
        self.credentials = pika.PlainCredentials(username, password)
        connection = pika.BlockingConnection(
            pika.ConnectionParameters(host=host, port=port, credentials=self.credentials))
        try:
            self.connection = connection
            self.channel = self.connection.channel()
            declared = self.channel.queue_declare(queue="", exclusive=True)
            self.callback_queue = declared.method.queue
            self.channel.basic_consume(queue=self.callback_queue, on_message_callback=self.on_response,
                                       auto_ack=True)
        except BaseException:
            _close_quietly(connection)
            raise

    def on_response(self, ch, method, props, body):
        if self.corr_id == props.correlation_id:
            self.response = body

    def call(self, queue_name, payload):
        self.response = None
        self.corr_id = str(uuid.uuid4())
        if self.logger is not None:
            _post_to_own_logger(self, journal_record(self.corr_id, queue_name, self.service_name, "start"))
        self.channel.basic_publish(
            exchange="", routing_key=queue_name,
            properties=pika.BasicProperties(reply_to=self.callback_queue, correlation_id=self.corr_id), body=payload)
        while self.response is None:
            self.connection.process_data_events()
        if self.logger is not None:
            _post_to_own_logger(self, journal_record(self.corr_id, queue_name, self.service_name, "end"))
        return self.response


def route_lookup_call(task_type, url, mode):
    # A fresh set each call, "_sync" added first: the message shows this
    # very set, as the interpreter renders it.
    modes = {"_sync", "_async"}
    if mode not in modes:
        raise ValueError("call: status must be one of %r." % modes)
    # `get` is looked up before the URL is joined
    return requests.get(url + task_type + mode, timeout=LOOKUP_TIMEOUT).json()["queue_name"]


def journal_post_call(logger, params):
    # No off switch here: a None URL goes to requests like any other value.
    try:
        requests.post(logger, json=params, timeout=JOURNAL_TIMEOUT)
    except requests.exceptions.RequestException:
        print("Logger service is not available")
