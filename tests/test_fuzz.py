"""Every public callable under random arguments and random behaviour of the
doubles behind it, against the plain-Python reference of the same steps
(kelvor_testing.reference).

Each example calls the library and the reference with the same arguments,
against the same doubles; the two must agree on the result, the exception
(type, arguments, context) and every call the doubles saw. Arguments that do
not bind must give the TypeError that a plain def with the same parameters
gives on this interpreter, before any double is touched.

Values include None, bytes, huge ints, floats, nested containers, and objects
whose __eq__, __hash__, __str__, __repr__, __iter__, __bool__ or __add__
raise (only while the library runs, so failure reports can still show them).
Keywords include names of no parameter, duplicates, non-text keys and str
subclasses with a parameter's text that are distinct dict keys.

Reference counts are counted in test_memory.py, path by path.

KELVOR_FUZZ_EXAMPLES sets the number of examples per callable (default 40).
"""

import contextlib
import functools
import os
import types
import uuid as real_uuid

import pytest
import requests as real_requests
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from doubles import Boom, Call, FakeService, GaveUp, Kwargs, Log, Method, Props
from helpers import (CONSTRUCTOR_STEPS, ENTRY_POINTS, LOGGER, URL, Doubles, SameText, assert_refused_like_a_def, bare,
                     binding_error, doubles_bound, library_entries, traceback_name)

from kelvor_lib.events import rpc_server
from kelvor_lib.events import rpc_client
from kelvor_lib.workflow import route_lookup
from kelvor_lib.logger import journal_post
from kelvor_testing import reference

RpcServer = rpc_server.RpcServer
RpcClient = rpc_client.RpcClient
ENTRY = {entry.id: entry for entry in ENTRY_POINTS}

EXAMPLES = int(os.environ.get("KELVOR_FUZZ_EXAMPLES", "40"))
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=list(HealthCheck))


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
# up identically in the library's run and in the reference's.

LOG = Log()
DOUBLES = Doubles(LOG)
PIKA, REQUESTS, UUID, PRINT = DOUBLES.pika, DOUBLES.requests, DOUBLES.uuid, DOUBLES.print
POST_ERRORS = (REQUESTS.ConnectionError, REQUESTS.RequestException, Boom,
               real_requests.exceptions.ConnectionError)


def service(result):
    return FakeService(LOG, result)


def reset_doubles():
    LOG.clear()
    PIKA.failures.clear()
    PIKA.channel.deliveries = []
    PIKA.channel.callback = None
    PIKA.channel.declare_queue = "amq.gen-reply"
    PIKA.connection.on_process = None
    REQUESTS.post_error = REQUESTS.get_error = REQUESTS.json_error = REQUESTS.reply = None
    UUID.value = None


# --- comparing the two runs ---------------------------------------------------------

COUNTERPARTS = {RpcServer: reference.RpcServer, RpcClient: reference.RpcClient}


def same(a, b):
    """Equal as the library's own output, identical as anything handed in."""
    if a is b:
        return True
    if type(a) is types.BuiltinMethodType and type(b) is types.MethodType:
        # a handler registered by the library, against the reference's
        return a.__name__ == b.__name__ and COUNTERPARTS.get(type(a.__self__)) is type(b.__self__)
    if type(a) is not type(b):
        return False
    if type(a) is Call:
        return same(a.name, b.name) and same(a.args, b.args) and same(a.kwargs, b.kwargs)
    if type(a) in (tuple, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) in (dict, Kwargs):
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


def same_result(result):
    return result


def run(make, args, kwargs, split):
    """make() readies the doubles and gives the callable to hand the
    arguments to, and what of its result to compare. The call is made with
    the Odd values armed; the doubles' log goes with the outcome."""
    LOG.clear()
    target, view = make()
    try:
        with armed():
            result = invoke(target, args, kwargs, split)
    except GaveUp:
        raise
    except Exception as e:
        return Outcome(error=e, log=LOG)
    return Outcome(result=view(result), log=LOG)


def forget(error):
    """Drops what a caught exception keeps alive: its tracebacks (and the
    frames, with the arguments they saw) and its chain."""
    while error is not None:
        error.__traceback__ = None
        following = error.__context__
        error.__context__ = error.__cause__ = None
        error = following


def assert_agree(ours, theirs, entry):
    assert same(ours.log, theirs.log), "doubles saw different calls:\n%r\n%r" % (ours.log, theirs.log)
    if theirs.error is None:
        assert ours.error is None, "raised %r where the reference returns" % (ours.error,)
        assert same(ours.result, theirs.result)
    else:
        assert ours.error is not None, "returned where the reference raises %r" % (theirs.error,)
        assert type(ours.error) is type(theirs.error), (ours.error, theirs.error)
        assert same(ours.error.args, theirs.error.args), (ours.error.args, theirs.error.args)
        assert type(ours.error.__context__) is type(theirs.error.__context__)
        assert [name for _, name in library_entries(ours.error)][0] == traceback_name(entry)
    if theirs.state is not None:
        assert list(ours.state) == list(theirs.state) and same(ours.state, theirs.state)


def check(entry, ours, theirs, args, kwargs, split, state=None):
    """One example: the library's call against the reference's, or against
    a plain def's refusal when the arguments do not bind. `ours` and
    `theirs` are as `make` in run(): no Python function of the test's stands
    between the arguments and the callables, as one would check the keywords
    itself."""
    mine = run(ours, args, kwargs, split)
    if state is not None:
        mine.state = state()
    refused = binding_error(entry, args, kwargs, call_with=lambda fn: invoke(fn, args, kwargs, split))
    if refused is not None:
        assert_refused_like_a_def(mine.error, refused, mine.log)
        forget(mine.error)
        event("refused by binding")
        return
    reference_outcome = run(theirs, args, kwargs, split)
    event("raised %s" % type(reference_outcome.error).__name__ if reference_outcome.error else "returned")
    if state is not None:
        reference_outcome.state = state(reference=True)
    assert_agree(mine, reference_outcome, entry)
    forget(mine.error)
    forget(reference_outcome.error)


def constructor(cls, through_init):
    """Construction, called as the class or as __init__ on a bare instance;
    compared by what the instance holds: the same objects, in the same
    order."""
    if through_init:
        instance = object.__new__(cls)
        return functools.partial(cls.__init__, instance), lambda result: (result, dict(vars(instance)))
    return cls, lambda instance: (None, dict(vars(instance)))


def constructor_runs(cls, prepare, through_init):
    """A case's run for a class: ours and the reference's, each made after
    prepare()."""

    def ours():
        prepare()
        return constructor(cls, through_init)

    def theirs():
        prepare()
        return constructor(COUNTERPARTS[cls], False)

    return ours, theirs, None


def method_runs(cls, attrs, name, prepare, unbound):
    """A case's run for a method: on an instance of ours and one of the
    reference's holding the same attributes, the bound method (or the
    function in the class handed the instance), each taken after
    prepare(instance); their attributes compared afterwards."""
    mine, reference_instance = bare(cls, **attrs), bare(COUNTERPARTS[cls], **attrs)

    def ours():
        prepare(mine)
        if unbound:
            return functools.partial(getattr(cls, name), mine), same_result
        return getattr(mine, name), same_result

    def theirs():
        prepare(reference_instance)
        return getattr(reference_instance, name), same_result

    def state(reference=False):
        return dict(vars(reference_instance if reference else mine))

    return ours, theirs, state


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
            pairs.append((SameText(name), draw(values)))
    pairs = draw(st.permutations(pairs))
    kwargs = {}
    for key, value in pairs:  # a later plain-text duplicate replaces the earlier one, as in a dict display
        kwargs[key] = value
    split = draw(st.integers(0, len(kwargs)))
    return args, kwargs, split


def invoke(fn, args, kwargs, split):
    """Calls fn(*args, **kwargs), the keywords either as one mapping or as
    two unpacked in one call."""
    if split == len(kwargs):
        return fn(*args, **kwargs)
    items = list(kwargs.items())
    first, second = dict(items[:split]), dict(items[split:])
    return fn(*args, **first, **second)



# --- the callables ---------------------------------------------------------------------------
# One case per public callable: the examples it draws (its arguments and how
# the doubles behave), and what to run from one example: the library's
# callable and the reference's, each readied by make() as in run(), and what
# of their state to compare. One driver, at the end, runs them all.

SERVER_PARAMS, CLIENT_PARAMS = ENTRY["RpcServer"].params, ENTRY["RpcClient"].params
HANDLER_PARAMS = ENTRY["RpcServer.on_request"].params
CASES = {}


def case(entry_id, **examples):
    def register(setup):
        CASES[entry_id] = (st.fixed_dictionaries(examples), setup)
        return setup

    return register


def sometimes(options):
    """None (nothing goes wrong) three times in four; else one of options."""
    return st.integers(0, 3).flatmap(lambda i: st.sampled_from(options) if i == 2 else st.none())


PIKA_STEPS = sometimes(list(dict.fromkeys(CONSTRUCTOR_STEPS["RpcServer"] + CONSTRUCTOR_STEPS["RpcClient"]))
                       + ["BasicProperties", "basic_publish", "basic_ack", "process_data_events", "close"])
results = mostly(st.tuples(values, mostly(texts)))
services = mostly(st.builds(service, results))
channels = mostly(st.just(PIKA.channel))


def failing_steps(*steps):
    for step in steps:
        if step:
            PIKA.failures[step] = True


@case("RpcServer", arguments=arrangements(SERVER_PARAMS, [mostly(texts)] * 5 + [services, mostly(texts), loggers]),
      deliveries=st.lists(st.tuples(methods, props, values), max_size=2), failing=PIKA_STEPS,
      also_failing=PIKA_STEPS, post_error=sometimes(POST_ERRORS), through_init=st.booleans())
def server_constructor(args, kwargs, deliveries, failing, also_failing, post_error, through_init):
    def prepare():
        reset_doubles()
        PIKA.channel.deliveries = list(deliveries)
        failing_steps(failing, also_failing)
        REQUESTS.post_error = post_error

    return constructor_runs(RpcServer, prepare, through_init)


@case("RpcServer.on_request", arguments=arrangements(HANDLER_PARAMS, [channels, methods, props, values]),
      service=services, service_name=mostly(texts), queue_name=mostly(texts), logger=loggers,
      failing=PIKA_STEPS, post_error=sometimes(POST_ERRORS), unbound=st.booleans())
def server_on_request(args, kwargs, service, service_name, queue_name, logger, failing, post_error, unbound):
    def prepare(server):
        LOG.clear()
        failing_steps(failing)
        REQUESTS.post_error = post_error

    attrs = dict(service_worker=service, service_name=service_name, queue_name=queue_name, logger=logger)
    return method_runs(RpcServer, attrs, "on_request", prepare, unbound)


@case("RpcClient", arguments=arrangements(CLIENT_PARAMS, [mostly(texts)] * 5 + [loggers]),
      declared=mostly(texts), failing=PIKA_STEPS, also_failing=PIKA_STEPS, through_init=st.booleans())
def client_constructor(args, kwargs, declared, failing, also_failing, through_init):
    def prepare():
        LOG.clear()
        PIKA.channel.declare_queue = declared
        failing_steps(failing, also_failing)

    return constructor_runs(RpcClient, prepare, through_init)


OURS = object()  # in a reply plan: the correlation id of the call being made


@case("RpcClient.call", arguments=arrangements(("queue_name", "payload"), [mostly(texts), values]),
      replies=st.lists(st.tuples(mostly(st.just(OURS)), values), max_size=3),
      channel=channels, callback_queue=mostly(texts), service_name=mostly(texts), logger=loggers,
      uuid_value=st.just(real_uuid.UUID(int=0x1234)) | values, failing=PIKA_STEPS,
      post_error=sometimes(POST_ERRORS), unbound=st.booleans())
def client_call(args, kwargs, replies, channel, callback_queue, service_name, logger, uuid_value, failing,
                post_error, unbound):
    def prepare(receiver):
        LOG.clear()
        failing_steps(failing)
        REQUESTS.post_error = post_error
        UUID.value = uuid_value
        plan = list(replies)

        def deliver():
            if not plan:
                raise Boom("no reply")  # a reply that never comes ends the wait here
            cid, body = plan.pop(0)
            receiver.on_response(PIKA.channel, Method(1), Props(None, receiver.corr_id if cid is OURS else cid), body)

        PIKA.connection.on_process = deliver

    attrs = dict(service_name=service_name, logger=logger, connection=PIKA.connection, channel=channel,
                 callback_queue=callback_queue)
    return method_runs(RpcClient, attrs, "call", prepare, unbound)


@case("RpcClient.on_response", arguments=arrangements(HANDLER_PARAMS, [channels, methods, props, values]),
      corr_id=mostly(texts), echo=st.booleans(), unbound=st.booleans())
def client_on_response(args, kwargs, corr_id, echo, unbound):
    if echo:
        for value in list(args) + list(kwargs.values()):
            if type(value) is Props:
                value.correlation_id = corr_id  # the reply being waited for
    return method_runs(RpcClient, dict(corr_id=corr_id, response=None), "on_response", lambda client: None, unbound)


replies_json = st.one_of(st.builds(lambda v: {"queue_name": v}, values),
                         st.dictionaries(st.text(max_size=3), values, max_size=2), values)


@case("route_lookup.call", arguments=arrangements(("task_type", "url", "mode"),
                                                  [mostly(texts), mostly(st.just(URL) | texts),
                                                   mostly(st.sampled_from(("_sync", "_async")))]),
      reply=replies_json, get_error=sometimes((Boom, REQUESTS.ConnectionError)),
      json_error=sometimes((ValueError, Boom)))
def route_lookup_call(args, kwargs, reply, get_error, json_error):
    def prepare():
        REQUESTS.reply = reply
        REQUESTS.get_error = get_error
        REQUESTS.json_error = json_error

    def ours():
        prepare()
        return route_lookup.call, same_result

    def theirs():
        prepare()
        return reference.route_lookup_call, same_result

    return ours, theirs, None


@case("journal_post.call", arguments=arrangements(("logger", "params"), [st.just(LOGGER) | loggers, values]),
      post_error=sometimes(POST_ERRORS))
def journal_post_call(args, kwargs, post_error):
    def ours():
        REQUESTS.post_error = post_error
        return journal_post.call, same_result

    def theirs():
        REQUESTS.post_error = post_error
        return reference.journal_post_call, same_result

    return ours, theirs, None


# --- the driver ----------------------------------------------------------------------------


@pytest.mark.parametrize("entry_id", list(CASES))
@FUZZ
@given(data=st.data())
def test_agrees_with_the_reference(entry_id, data):
    examples, setup = CASES[entry_id]
    example = data.draw(examples, label=entry_id)
    args, kwargs, split = example.pop("arguments")
    reset_doubles()
    ours, theirs, state = setup(args, kwargs, **example)
    entry = ENTRY[entry_id]
    with doubles_bound(DOUBLES, (entry.module, reference)):
        check(entry, ours, theirs, args, kwargs, split, state)
    reset_doubles()
