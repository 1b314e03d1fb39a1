"""Every public callable under random arguments and random behaviour of the
doubles behind it.

Each example calls the library and, when the arguments bind, a plain-Python
rendering of the same steps against the same doubles; the two must agree on
the result, the exception (type, arguments, context) and every call the
doubles saw. Arguments that do not bind must give a TypeError before any
double is touched. Either way, the objects handed in keep their reference
counts.

Values include None, bytes, huge ints, floats, nested containers, and objects
whose __eq__, __hash__, __str__, __repr__, __iter__, __bool__ or __add__
raise (only while the library runs, so failure reports can still show them).
Keywords include names of no parameter, duplicates, non-text keys and str
subclasses that are distinct dict keys with equal text.

KELVOR_FUZZ_EXAMPLES sets the number of examples per callable (default 40).
"""

import contextlib
import gc
import os
import re
import sys
import types
import uuid as real_uuid

import pytest
import requests as real_requests
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from doubles import JOURNAL_TIMEOUT, Boom, FakePika, FakeRequests, Log, Method, Props, recording_print

from kelvor_lib.events import rpc_server
from kelvor_lib.events import rpc_client
from kelvor_lib.workflow import route_lookup
from kelvor_lib.logger import journal_post
RpcServer = rpc_server.RpcServer
RpcClient = rpc_client.RpcClient

EXAMPLES = int(os.environ.get("KELVOR_FUZZ_EXAMPLES", "40"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=list(HealthCheck))

LOGGER = "http://127.0.0.1:9/journal"
URL = "http://127.0.0.1:9/queue/"
BINDING_MESSAGE = re.compile(r"(^|\(\) )(takes|missing|got|keywords must be strings)")


# --- odd values -----------------------------------------------------------------


class Odd:
    """A value whose chosen special methods raise while `armed` is set."""

    armed = False

    def __init__(self, raising):
        self.raising = raising

    def _enter(self, name):
        if Odd.armed and name in self.raising:
            raise Boom(name)

    def __eq__(self, other):
        self._enter("eq")
        return NotImplemented

    def __hash__(self):
        self._enter("hash")
        return id(self) >> 4

    def __str__(self):
        self._enter("str")
        return "odd"

    def __repr__(self):
        self._enter("repr")
        return "Odd(%s)" % ",".join(sorted(self.raising))

    def __iter__(self):
        self._enter("iter")
        return iter((b"odd", "odd"))

    def __bool__(self):
        self._enter("bool")
        return True

    def __add__(self, other):
        self._enter("add")
        return NotImplemented

    __radd__ = __add__


class Twin(str):
    """A keyword with the text of another that is still a distinct dict key."""

    def __hash__(self):
        return id(self) >> 4

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        return "Twin(%s)" % str.__repr__(self)


@contextlib.contextmanager
def armed():
    Odd.armed = True
    try:
        yield
    finally:
        Odd.armed = False


DUNDERS = ("eq", "hash", "str", "repr", "iter", "bool", "add")
TEXTS = ("", "q", "_sync", "_async", LOGGER, URL, "svc")

odd = st.frozensets(st.sampled_from(DUNDERS)).map(Odd)
huge = st.integers(min_value=2 ** 64, max_value=2 ** 300) | st.integers(min_value=-(2 ** 300), max_value=-(2 ** 64))
atoms = st.one_of(
    st.none(), st.booleans(), st.integers(), huge, st.floats(), st.text(max_size=8), st.binary(max_size=8),
    st.sampled_from(TEXTS), st.sets(st.integers() | st.text(max_size=3), max_size=3), odd)
containers = st.recursive(
    atoms,
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner),
                            st.dictionaries(st.text(max_size=3), inner, max_size=3)),
    max_leaves=5)
values = st.one_of(atoms, containers)
texts = st.sampled_from(TEXTS) | st.text(max_size=8)


def mostly(strategy):
    """Usually what the library expects there, so that examples get past the
    first step; otherwise anything."""
    # one_of would pick evenly, whatever the repeats; the integer's first
    # value is its favourite, so the odd branch sits in the middle
    return st.integers(0, 7).flatmap(lambda i: values if i == 4 else strategy)


loggers = st.one_of(st.none(), st.just(LOGGER), values)
methods = mostly(st.builds(Method, values))
props = mostly(st.builds(Props, mostly(texts), mostly(texts)))
# Keys a keyword can never have: the odd ones only refuse to be shown.
foreign_keys = st.one_of(st.integers(), st.binary(max_size=3), st.none(), st.tuples(st.integers()),
                         st.frozensets(st.sampled_from(("str", "repr"))).map(Odd))


# --- doubles ----------------------------------------------------------------------
# One set for the whole module, reset before every run: its objects then show
# up identically in the library's run and in the rendering's.


class FreshFailures(dict):
    """A step named here fails with a new Boom each time, so no traceback
    outlives its run."""

    def get(self, name, default=None):
        return Boom(name) if name in self else default


class FuzzRequests(FakeRequests):
    def __init__(self, log):
        super().__init__(log)
        self.reply = None
        self.get_error = None

    def get(self, *args, **kwargs):
        self.log.add("get", *args, **kwargs)
        if self.get_error is not None:
            raise self.get_error
        return self

    def json(self, *args, **kwargs):
        self.log.add("json", *args, **kwargs)
        return self.reply


class FuzzUuid:
    def __init__(self, log):
        self.log = log
        self.value = None

    def uuid4(self, *args, **kwargs):
        self.log.add("uuid4", *args, **kwargs)
        return self.value


class Service:
    """A service factory whose instances answer with `result`."""

    def __init__(self, result):
        self.result = result

    def __call__(self, *args, **kwargs):
        LOG.add("factory", *args, **kwargs)
        return ServiceInstance(self.result)

    def __repr__(self):
        return "Service(%r)" % (self.result,)


class ServiceInstance:
    def __init__(self, result):
        self.result = result

    def call(self, *args, **kwargs):
        LOG.add("call", *args, **kwargs)
        return self.result


LOG = Log()
PIKA = FakePika(LOG, failures=FreshFailures())
REQUESTS = FuzzRequests(LOG)
UUID = FuzzUuid(LOG)
PRINT = recording_print(LOG)
POST_ERRORS = (REQUESTS.ConnectionError, REQUESTS.RequestException, Boom,
               real_requests.exceptions.ConnectionError)


def reset_doubles():
    LOG.clear()
    PIKA.failures.clear()
    PIKA.channel.deliveries = []
    PIKA.channel.callback = None
    PIKA.channel.declare_queue = "amq.gen-reply"
    PIKA.connection.on_process = None
    REQUESTS.post_error = REQUESTS.get_error = REQUESTS.reply = None
    UUID.value = None


@contextlib.contextmanager
def doubles_bound(module, **names):
    saved = {name: vars(module)[name] for name in names if name in vars(module)}
    for name, value in names.items():
        setattr(module, name, value)
    try:
        yield
    finally:
        for name in names:
            if name in saved:
                setattr(module, name, saved[name])
            else:
                delattr(module, name)


# --- the same steps in plain Python --------------------------------------------------


def post_journal(url, record):
    try:
        REQUESTS.post(url(), json=record, timeout=JOURNAL_TIMEOUT)
    except REQUESTS.exceptions.RequestException:
        PRINT("Logger service is not available")


def journal_record(correlation_id, queue_name, service_name, phase):
    if isinstance(correlation_id, bytes):
        correlation_id = correlation_id.decode("utf-8", "backslashreplace")
    return {"correlation_id": correlation_id, "queue_name": queue_name, "service_name": service_name,
            "task_type": phase}


@contextlib.contextmanager
def closed_on_failure(connection):
    try:
        yield
    except BaseException:
        try:
            connection.close()
        except Exception:
            pass
        raise


class ModelServer:
    def __init__(self, username, password, host, port, queue_name, service, service_name, logger):
        self.service_worker = service
        self.service_name = service_name
        self.queue_name = queue_name
        self.logger = logger
        credentials = PIKA.PlainCredentials(username, password)
        blocking_connection = PIKA.BlockingConnection
        connection = blocking_connection(PIKA.ConnectionParameters(host=host, port=port, credentials=credentials))
        with closed_on_failure(connection):
            channel = connection.channel()
            channel.queue_declare(queue=queue_name)
            channel.basic_qos(prefetch_count=1)
            channel.basic_consume(queue=queue_name, on_message_callback=self.on_request)
            PRINT("Awaiting requests from [x] " + queue_name + " [x]")
            channel.start_consuming()

    def _record(self, props, phase):
        record = journal_record(props.correlation_id, self.queue_name, self.service_name, phase)
        post_journal(lambda: self.logger, record)

    def on_request(self, ch, method, props, body):
        instance = self.service_worker()
        if self.logger is not None:
            self._record(props, "start")
        response, task_type = instance.call(body)
        basic_publish = ch.basic_publish
        reply_to = props.reply_to
        if reply_to is not None:
            basic_publish(exchange="", routing_key=reply_to,
                          properties=PIKA.BasicProperties(correlation_id=props.correlation_id), body=response)
        ch.basic_ack(delivery_tag=method.delivery_tag)
        if self.logger is not None:
            self._record(props, "end")
        PRINT("Processed request:", task_type)


class ModelClient:
    def __init__(self, username, password, host, port, service_name, logger):
        self.service_name = service_name
        self.logger = logger
        self.credentials = PIKA.PlainCredentials(username, password)
        blocking_connection = PIKA.BlockingConnection
        connection_parameters = PIKA.ConnectionParameters
        parameters = connection_parameters(host=host, port=port, credentials=self.credentials)
        connection = blocking_connection(parameters)
        with closed_on_failure(connection):
            self.connection = connection
            self.channel = self.connection.channel()
            declared = self.channel.queue_declare(queue="", exclusive=True)
            self.callback_queue = declared.method.queue
            self.channel.basic_consume(queue=self.callback_queue, on_message_callback=self.on_response,
                                       auto_ack=True)

    def on_response(self, ch, method, props, body):
        if self.corr_id == props.correlation_id:
            self.response = body

    def _record(self, queue_name, phase):
        record = journal_record(self.corr_id, queue_name, self.service_name, phase)
        post_journal(lambda: self.logger, record)

    def call(self, queue_name, payload):
        self.response = None
        self.corr_id = str(UUID.uuid4())
        if self.logger is not None:
            self._record(queue_name, "start")
        self.channel.basic_publish(
            exchange="", routing_key=queue_name,
            properties=PIKA.BasicProperties(reply_to=self.callback_queue, correlation_id=self.corr_id), body=payload)
        while self.response is None:
            self.connection.process_data_events()
        if self.logger is not None:
            self._record(queue_name, "end")
        return self.response


def model_lookup(task_type, url, mode):
    modes = {"_sync", "_async"}
    if mode not in modes:
        raise ValueError("call: status must be one of %r." % modes)
    return REQUESTS.get(url + task_type + mode).json()["queue_name"]


def model_post(logger, params):
    post_journal(lambda: logger, params)


# --- comparing the two runs ---------------------------------------------------------

COUNTERPARTS = {RpcServer: ModelServer, RpcClient: ModelClient}


def same(a, b):
    """Equal as the library's own output, identical as anything handed in."""
    if a is b:
        return True
    if type(a) is types.BuiltinMethodType and type(b) is types.MethodType:
        # a handler registered by the library, against the rendering's
        return a.__name__ == b.__name__ and COUNTERPARTS.get(type(a.__self__)) is type(b.__self__)
    if type(a) is not type(b):
        return False
    if type(a) in (tuple, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is types.SimpleNamespace:
        return same(vars(a), vars(b))
    if type(a) in (str, bytes, int, float):
        return a == b
    return False


class Outcome:
    def __init__(self, result=None, error=None, log=(), state=None):
        self.result = result
        self.error = error
        self.log = list(log)
        self.state = state


def run(fn, *args, **kwargs):
    """Calls fn with the Odd values armed; the doubles' log goes with the outcome."""
    LOG.clear()
    try:
        with armed():
            result = fn(*args, **kwargs)
    except Exception as e:
        return Outcome(error=e, log=LOG)
    return Outcome(result=result, log=LOG)


def forget(error):
    """Drops what a caught exception keeps alive: its tracebacks (and the
    frames, with the arguments they saw) and its chain."""
    while error is not None:
        error.__traceback__ = None
        following = error.__context__
        error.__context__ = error.__cause__ = None
        error = following


def library_entries(error):
    names = []
    tb = error.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def assert_agree(ours, model, entry):
    assert same(ours.log, model.log), "doubles saw different calls:\n%r\n%r" % (ours.log, model.log)
    if model.error is None:
        assert ours.error is None, "raised %r where the steps return" % (ours.error,)
        assert same(ours.result, model.result)
    else:
        assert ours.error is not None, "returned where the steps raise %r" % (model.error,)
        assert type(ours.error) is type(model.error), (ours.error, model.error)
        assert same(ours.error.args, model.error.args), (ours.error.args, model.error.args)
        assert type(ours.error.__context__) is type(model.error.__context__)
        assert entry in library_entries(ours.error)
    if model.state is not None:
        assert list(ours.state) == list(model.state) and same(ours.state, model.state)


# --- arguments ------------------------------------------------------------------------


@st.composite
def arrangements(draw, params, strategies):
    """Positional and keyword arguments for a callable with these parameters:
    mostly a binding split, sometimes tampered with."""
    chosen = [draw(s) for s in strategies]
    k = draw(st.integers(0, len(params)))
    args = chosen[:k]
    pairs = list(zip(params[k:], chosen[k:]))
    tamper = draw(st.integers(0, 2)) == 1
    for change in draw(st.lists(st.sampled_from(("extra", "drop", "again", "unknown", "foreign", "twin")),
                                min_size=1, max_size=3)) if tamper else ():
        if change == "extra":
            args.append(draw(values))
        elif change == "drop" and pairs:
            pairs.pop(draw(st.integers(0, len(pairs) - 1)))
        elif change == "again" and args:
            pairs.append((params[draw(st.integers(0, min(len(args), len(params)) - 1))], draw(values)))
        elif change == "unknown":
            pairs.append((draw(st.text(max_size=6)), draw(values)))
        elif change == "foreign":
            pairs.append((draw(foreign_keys), draw(values)))
        elif change == "twin":
            name = draw(st.sampled_from(params))
            pairs.append((Twin(name), draw(values)))
    pairs = draw(st.permutations(pairs))
    kwargs = {}
    for key, value in pairs:  # a later plain-text duplicate replaces the earlier one, as in a dict display
        kwargs[key] = value
    split = draw(st.integers(0, len(kwargs)))
    return args, kwargs, split


def bind(params, args, kwargs):
    """The arguments in parameter order, if a def with these parameters (all
    positional-or-keyword, none defaulted) would accept the call; else None."""
    if len(args) > len(params):
        return None
    slots = dict(zip(params, args))
    for key in kwargs:
        if not isinstance(key, str):
            return None
        name = str.__str__(key)
        if name not in params or name in slots:
            return None
        slots[name] = kwargs[key]
    if len(slots) != len(params):
        return None
    return [slots[p] for p in params]


def invoke(fn, args, kwargs, split):
    """Calls fn(*args, **kwargs), the keywords either as one mapping or as
    two unpacked in one call."""
    if split == len(kwargs):
        return fn(*args, **kwargs)
    items = list(kwargs.items())
    first, second = dict(items[:split]), dict(items[split:])
    return fn(*args, **first, **second)


# --- reference counts -------------------------------------------------------------------


def shared(o):
    """Objects other code holds and lets go of all the time."""
    if o is None or o is True or o is False:
        return True
    if type(o) is int and -5 <= o <= 256:
        return True
    if type(o) in (str, bytes, tuple, frozenset) and len(o) <= 1:
        return True
    return sys.getrefcount(o) > 1 << 28  # immortal


def keys(kwargs):
    """The keys that are objects of the example's own: plain-text ones are the
    parameter names, which the library and Python share as attribute names."""
    return [key for key in kwargs if type(key) is not str]


def watch(*groups):
    seen, watched = set(), []
    for group in groups:
        for o in group:
            for item in [o] + (list(vars(o).values()) if type(o) in (Props, Method, Service) else []):
                if id(item) not in seen and not shared(item):
                    seen.add(id(item))
                    watched.append(item)
    return watched


@contextlib.contextmanager
def counts_kept(watched):
    # Earlier examples leave garbage that may hold the very objects drawn now.
    gc.collect()
    gc.disable()
    try:
        before = [sys.getrefcount(o) for o in watched]
        yield
        after = [sys.getrefcount(o) for o in watched]
        if after != before:
            gc.collect()
            after = [sys.getrefcount(o) for o in watched]
        changed = [(type(o).__name__, b, a) for o, b, a in zip(watched, before, after) if a != b]
        assert not changed, "reference counts changed (type, before, after): %r" % changed
    finally:
        gc.enable()


@pytest.fixture(scope="module", autouse=True)
def warmed_up():
    """Every path once before any counting: the library interns its constant
    texts on first use, and those references stay for good."""
    with doubles_bound(rpc_server, pika=PIKA, requests=REQUESTS, print=PRINT), \
            doubles_bound(rpc_client, pika=PIKA, requests=REQUESTS, uuid=UUID, print=PRINT), \
            doubles_bound(route_lookup, requests=REQUESTS), doubles_bound(journal_post, requests=REQUESTS, print=PRINT):
        for post_error in (None, REQUESTS.ConnectionError):
            reset_doubles()
            REQUESTS.post_error = post_error
            PIKA.channel.deliveries = [(Method(1), Props("r", "c"), b"x")]
            RpcServer("u", "p", "h", 1, "q", Service((b"r", "t")), "svc", LOGGER)
            client = RpcClient("u", "p", "h", 1, "svc", LOGGER)
            UUID.value = real_uuid.UUID(int=1)
            PIKA.connection.on_process = lambda: client.on_response(None, None, Props(None, client.corr_id), b"r")
            client.call("q", b"x")
            journal_post.call(LOGGER, {})
        REQUESTS.reply = {"queue_name": "q"}
        for mode in ("_sync", "_async", "_other"):
            try:
                route_lookup.call("t", URL, mode)
            except ValueError:
                pass
        reset_doubles()


def check(call_ours, call_model, params, args, kwargs, split, entry, state=None):
    """One example: the library's call against the rendering's, binding
    errors before any step."""
    ours = run(invoke, call_ours, args, kwargs, split)
    if state is not None:
        ours.state = state()
    slots = bind(params, args, kwargs)
    if slots is None:
        assert isinstance(ours.error, TypeError), "bound what a def would refuse: %r" % (ours.error or ours.result,)
        assert BINDING_MESSAGE.search(str(ours.error)), str(ours.error)
        assert ours.log == [], "doubles used before binding failed: %r" % ours.log
        forget(ours.error)
        event("refused by binding")
        return
    model = run(call_model, *slots)
    event("raised %s" % type(model.error).__name__ if model.error else "returned")
    if state is not None:
        model.state = state(model=True)
    assert_agree(ours, model, entry)
    forget(ours.error)
    forget(model.error)


def ours_and_model(kind, attrs):
    cls, model_cls = kind
    ours, model = object.__new__(cls), object.__new__(model_cls)
    for name, value in attrs.items():
        setattr(ours, name, value)
        setattr(model, name, value)
    return ours, model


# --- the callables ---------------------------------------------------------------------------

SERVER_PARAMS = ("username", "password", "host", "port", "queue_name", "service", "service_name", "logger")
CLIENT_PARAMS = ("username", "password", "host", "port", "service_name", "logger")
HANDLER_PARAMS = ("ch", "method", "props", "body")


def sometimes(options):
    """None (nothing goes wrong) three times in four; else one of options."""
    return st.integers(0, 3).flatmap(lambda i: st.sampled_from(options) if i == 2 else st.none())


PIKA_STEPS = sometimes(["PlainCredentials", "ConnectionParameters", "BlockingConnection", "channel", "queue_declare",
                        "basic_qos", "basic_consume", "start_consuming", "BasicProperties", "basic_publish",
                        "basic_ack", "process_data_events"])
results = mostly(st.tuples(values, mostly(texts)))
services = mostly(st.builds(Service, results))
channels = mostly(st.just(PIKA.channel))


def server_arguments():
    strategies = [mostly(texts)] * 5 + [services, mostly(texts), loggers]
    return arrangements(SERVER_PARAMS, strategies)


@FUZZ
@given(arguments=server_arguments(), deliveries=st.lists(st.tuples(methods, props, values), max_size=2),
       failing=PIKA_STEPS, post_error=sometimes(POST_ERRORS), through_init=st.booleans())
def test_server_constructor(arguments, deliveries, failing, post_error, through_init):
    args, kwargs, split = arguments
    reset_doubles()
    watched = watch(args, keys(kwargs), kwargs.values(), [d for delivery in deliveries for d in delivery])

    def prepare():
        reset_doubles()
        PIKA.channel.deliveries = list(deliveries)
        if failing:
            PIKA.failures[failing] = True
        REQUESTS.post_error = post_error

    # compared by what the instances hold: the same objects, in the same order
    def ours(*a, **k):
        prepare()
        if through_init:
            instance = object.__new__(RpcServer)
            assert RpcServer.__init__(instance, *a, **k) is None
        else:
            instance = RpcServer(*a, **k)
        return dict(vars(instance))

    def model(*a):
        prepare()
        return dict(vars(ModelServer(*a)))

    with doubles_bound(rpc_server, pika=PIKA, requests=REQUESTS, print=PRINT), counts_kept(watched):
        check(ours, model, SERVER_PARAMS, args, kwargs, split, "kelvor_lib.events.rpc_server.RpcServer.__init__")
        reset_doubles()


@FUZZ
@given(arguments=arrangements(HANDLER_PARAMS, [channels, methods, props, values]),
       service=services, service_name=mostly(texts), queue_name=mostly(texts), logger=loggers,
       failing=PIKA_STEPS, post_error=sometimes(POST_ERRORS), unbound=st.booleans())
def test_server_on_request(arguments, service, service_name, queue_name, logger, failing, post_error, unbound):
    args, kwargs, split = arguments
    reset_doubles()
    attrs = dict(service_worker=service, service_name=service_name, queue_name=queue_name, logger=logger)
    server, model_server = ours_and_model((RpcServer, ModelServer), attrs)
    watched = watch(args, keys(kwargs), kwargs.values(), attrs.values())

    def prepare():
        LOG.clear()
        if failing:
            PIKA.failures[failing] = True
        REQUESTS.post_error = post_error

    def ours(*a, **k):
        prepare()
        if unbound:
            return RpcServer.on_request(server, *a, **k)
        return server.on_request(*a, **k)

    def model(*a):
        prepare()
        return model_server.on_request(*a)

    def state(model=False):
        return dict(vars(model_server if model else server))

    with doubles_bound(rpc_server, pika=PIKA, requests=REQUESTS, print=PRINT), counts_kept(watched):
        check(ours, model, HANDLER_PARAMS, args, kwargs, split, "kelvor_lib.events.rpc_server.RpcServer.on_request",
              state)
        reset_doubles()


@FUZZ
@given(arguments=arrangements(CLIENT_PARAMS, [mostly(texts)] * 5 + [loggers]),
       declared=mostly(texts), failing=PIKA_STEPS, through_init=st.booleans())
def test_client_constructor(arguments, declared, failing, through_init):
    args, kwargs, split = arguments
    reset_doubles()
    watched = watch(args, keys(kwargs), kwargs.values(), [declared])

    def prepare():
        LOG.clear()
        PIKA.channel.declare_queue = declared
        if failing:
            PIKA.failures[failing] = True

    def ours(*a, **k):
        prepare()
        if through_init:
            instance = object.__new__(RpcClient)
            assert RpcClient.__init__(instance, *a, **k) is None
        else:
            instance = RpcClient(*a, **k)
        return dict(vars(instance))

    def model(*a):
        prepare()
        return dict(vars(ModelClient(*a)))

    with doubles_bound(rpc_client, pika=PIKA, requests=REQUESTS, uuid=UUID, print=PRINT), counts_kept(watched):
        check(ours, model, CLIENT_PARAMS, args, kwargs, split, "kelvor_lib.events.rpc_client.RpcClient.__init__")
        reset_doubles()


OURS = object()  # in a reply plan: the correlation id of the call being made


@FUZZ
@given(arguments=arrangements(("queue_name", "payload"), [mostly(texts), values]),
       replies=st.lists(st.tuples(mostly(st.just(OURS)), values), max_size=3),
       channel=channels, callback_queue=mostly(texts), service_name=mostly(texts), logger=loggers,
       uuid_value=st.just(real_uuid.UUID(int=0x1234)) | values, failing=PIKA_STEPS,
       post_error=sometimes(POST_ERRORS), unbound=st.booleans())
def test_client_call(arguments, replies, channel, callback_queue, service_name, logger, uuid_value, failing,
                     post_error, unbound):
    args, kwargs, split = arguments
    reset_doubles()
    attrs = dict(service_name=service_name, logger=logger, connection=PIKA.connection, channel=channel,
                 callback_queue=callback_queue)
    client, model_client = ours_and_model((RpcClient, ModelClient), attrs)
    watched = watch(args, keys(kwargs), kwargs.values(), attrs.values(), [uuid_value],
                    [v for reply in replies for v in reply])

    def prepare(receiver):
        LOG.clear()
        if failing:
            PIKA.failures[failing] = True
        REQUESTS.post_error = post_error
        UUID.value = uuid_value
        plan = list(replies)

        def deliver():
            if not plan:
                raise Boom("no reply")  # a reply that never comes ends the wait here
            cid, body = plan.pop(0)
            receiver.on_response(PIKA.channel, Method(1), Props(None, receiver.corr_id if cid is OURS else cid), body)

        PIKA.connection.on_process = deliver

    def ours(*a, **k):
        prepare(client)
        if unbound:
            return RpcClient.call(client, *a, **k)
        return client.call(*a, **k)

    def model(*a):
        prepare(model_client)
        return model_client.call(*a)

    def state(model=False):
        return dict(vars(model_client if model else client))

    with doubles_bound(rpc_client, pika=PIKA, requests=REQUESTS, uuid=UUID, print=PRINT), counts_kept(watched):
        check(ours, model, ("queue_name", "payload"), args, kwargs, split,
              "kelvor_lib.events.rpc_client.RpcClient.call", state)
        for instance in (client, model_client):
            vars(instance).clear()
            vars(instance).update(attrs)
        reset_doubles()


@FUZZ
@given(arguments=arrangements(HANDLER_PARAMS, [channels, methods, props, values]), corr_id=mostly(texts),
       echo=st.booleans(), unbound=st.booleans())
def test_client_on_response(arguments, corr_id, echo, unbound):
    args, kwargs, split = arguments
    if echo:
        for value in list(args) + list(kwargs.values()):
            if type(value) is Props:
                value.correlation_id = corr_id  # the reply being waited for
    reset_doubles()
    attrs = dict(corr_id=corr_id, response=None)
    client, model_client = ours_and_model((RpcClient, ModelClient), attrs)
    watched = watch(args, keys(kwargs), kwargs.values(), attrs.values())

    def ours(*a, **k):
        if unbound:
            return RpcClient.on_response(client, *a, **k)
        return client.on_response(*a, **k)

    def state(model=False):
        return dict(vars(model_client if model else client))

    with doubles_bound(rpc_client, pika=PIKA, requests=REQUESTS, uuid=UUID, print=PRINT), counts_kept(watched):
        check(ours, model_client.on_response, HANDLER_PARAMS, args, kwargs, split,
              "kelvor_lib.events.rpc_client.RpcClient.on_response", state)
        for instance in (client, model_client):
            vars(instance).clear()
            vars(instance).update(attrs)
        LOG.clear()


replies_json = st.one_of(st.builds(lambda v: {"queue_name": v}, values),
                         st.dictionaries(st.text(max_size=3), values, max_size=2), values)


@FUZZ
@given(arguments=arrangements(("task_type", "url", "mode"),
                              [mostly(texts), mostly(st.just(URL) | texts),
                               mostly(st.sampled_from(("_sync", "_async")))]),
       reply=replies_json, get_error=sometimes((Boom, REQUESTS.ConnectionError)))
def test_route_lookup(arguments, reply, get_error):
    args, kwargs, split = arguments
    reset_doubles()
    watched = watch(args, keys(kwargs), kwargs.values(), [reply])

    def prepare():
        REQUESTS.reply = reply
        REQUESTS.get_error = get_error

    def ours(*a, **k):
        prepare()
        return route_lookup.call(*a, **k)

    def model(*a):
        prepare()
        return model_lookup(*a)

    with doubles_bound(route_lookup, requests=REQUESTS), counts_kept(watched):
        check(ours, model, ("task_type", "url", "mode"), args, kwargs, split, "kelvor_lib.workflow.route_lookup.call")
        reset_doubles()


@FUZZ
@given(arguments=arrangements(("logger", "params"), [st.just(LOGGER) | loggers, values]),
       post_error=sometimes(POST_ERRORS))
def test_journal_post(arguments, post_error):
    args, kwargs, split = arguments
    reset_doubles()
    watched = watch(args, keys(kwargs), kwargs.values())

    def ours(*a, **k):
        REQUESTS.post_error = post_error
        return journal_post.call(*a, **k)

    def model(*a):
        REQUESTS.post_error = post_error
        return model_post(*a)

    with doubles_bound(journal_post, requests=REQUESTS, print=PRINT), counts_kept(watched):
        check(ours, model, ("logger", "params"), args, kwargs, split, "kelvor_lib.logger.journal_post.call")
        reset_doubles()
