"""What the test files share: the library's modules and the globals each
looks up, a set of doubles bound into them, every entry point with its
parameters, each constructor's steps, the interpreter's own verdict on
arguments that do not bind and the check against it, the shape of journal
records and the library's traceback entries."""

import collections
import contextlib
import traceback
import types
import uuid as real_uuid

from doubles import Boom, FakePika, FakeRequests, FakeUuid, Log, recording_print

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

from kelvor_testing import reference
from kelvor_testing.rebind import bound

LOGGER = "http://127.0.0.1:9/journal"
URL = "http://127.0.0.1:9/queue/"
FIXED_UUID = real_uuid.UUID("12345678-1234-4234-9234-123456789abc")
CID = str(FIXED_UUID)

# What each module looks up in its own namespace, in the order it binds
# them; print comes from builtins unless a test binds one.
GLOBALS = {
    rpc_server: ("pika", "requests", "print"),
    rpc_client: ("pika", "uuid", "requests", "print"),
    route_lookup: ("requests",),
    journal_post: ("requests", "print"),
    reference: ("pika", "uuid", "requests", "print"),
}
LIBRARY_MODULES = (rpc_server, rpc_client, route_lookup, journal_post)


class Doubles:
    """One set of doubles sharing one log."""

    def __init__(self, log=None, failures=None):
        self.log = Log() if log is None else log
        self.pika = FakePika(self.log, failures)
        self.requests = FakeRequests(self.log)
        self.uuid = FakeUuid(self.log, FIXED_UUID)
        self.print = recording_print(self.log, self.pika.failures)

    def names_for(self, module):
        return {name: getattr(self, name) for name in GLOBALS[module]}


@contextlib.contextmanager
def doubles_bound(doubles, modules=LIBRARY_MODULES):
    """The doubles bound into each module as the globals it looks up."""
    with contextlib.ExitStack() as stack:
        for module in modules:
            stack.enter_context(bound(module, **doubles.names_for(module)))
        yield doubles


def reference_instance(doubles, name, args):
    """reference.<name>(*args) made against the doubles; their log is left
    as it was."""
    seen = list(doubles.log)
    with bound(reference, **doubles.names_for(reference)):
        instance = getattr(reference, name)(*args)
    doubles.log[:] = seen
    return instance


def bind_with_monkeypatch(monkeypatch, doubles, modules=LIBRARY_MODULES):
    for module in modules:
        for name, value in doubles.names_for(module).items():
            monkeypatch.setattr(module, name, value, raising=False)
    return doubles


# --- journal records and traceback entries -----------------------------------------

RECORD_KEYS = ["correlation_id", "queue_name", "service_name", "task_type"]


def record(task_type, correlation_id="cid-1", queue_name="q", service_name="svc"):
    """A journal record as the logger service receives it."""
    return {"correlation_id": correlation_id, "queue_name": queue_name, "service_name": service_name,
            "task_type": task_type}


def entries(exc):
    """(file, name) of each traceback entry of exc."""
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def library_entries(exc):
    return [entry for entry in entries(exc) if entry[0].startswith("kelvor_lib/")]


# --- entry points ---------------------------------------------------------------------

# What each constructor does, in order, by the names of the doubles' calls.
CONSTRUCTOR_STEPS = {
    "RpcServer": ("PlainCredentials", "ConnectionParameters", "BlockingConnection", "channel", "queue_declare",
                  "basic_qos", "basic_consume", "print", "start_consuming"),
    "RpcClient": ("PlainCredentials", "ConnectionParameters", "BlockingConnection", "channel", "queue_declare",
                  "basic_consume"),
}

SERVER_PARAMS = ("username", "password", "host", "port", "queue_name", "service", "service_name", "logger")
CLIENT_PARAMS = ("username", "password", "host", "port", "service_name", "logger")
HANDLER_PARAMS = ("ch", "method", "props", "body")


def bare(cls, **attrs):
    """An instance made without its constructor, with these attributes."""
    instance = object.__new__(cls)
    for name, value in attrs.items():
        setattr(instance, name, value)
    return instance


Entry = collections.namedtuple("Entry", "id module qualname params make")
# make(): the callable to hand the arguments to. qualname and params are
# those a plain Python rendering has: methods take `self` first.
ENTRY_POINTS = [
    Entry("RpcServer", rpc_server, "RpcServer.__init__", SERVER_PARAMS, lambda: rpc_server.RpcServer),
    Entry("RpcServer.__init__", rpc_server, "RpcServer.__init__", SERVER_PARAMS,
          lambda: object.__new__(rpc_server.RpcServer).__init__),
    Entry("RpcServer.on_request", rpc_server, "RpcServer.on_request", HANDLER_PARAMS,
          lambda: bare(rpc_server.RpcServer, service_worker=None, service_name="svc", queue_name="q",
                       logger=LOGGER).on_request),
    Entry("RpcClient", rpc_client, "RpcClient.__init__", CLIENT_PARAMS, lambda: rpc_client.RpcClient),
    Entry("RpcClient.call", rpc_client, "RpcClient.call", ("queue_name", "payload"),
          lambda: bare(rpc_client.RpcClient, service_name="caller", logger=LOGGER, connection=None, channel=None,
                       callback_queue="amq.gen-reply").call),
    Entry("RpcClient.on_response", rpc_client, "RpcClient.on_response", HANDLER_PARAMS,
          lambda: bare(rpc_client.RpcClient, corr_id=CID, response=None).on_response),
    Entry("route_lookup.call", route_lookup, "call", ("task_type", "url", "mode"), lambda: route_lookup.call),
    Entry("journal_post.call", journal_post, "call", ("logger", "params"), lambda: journal_post.call),
]


def is_method(entry):
    return "." in entry.qualname


def traceback_name(entry):
    """The name of the traceback entry the library adds for this entry
    point."""
    return "%s.%s" % (entry.module.__name__, entry.qualname)


def source_path(module):
    return module.__name__.replace(".", "/")


# --- arguments that do not bind ------------------------------------------------------


class SameText(str):
    """A keyword with the text of another that is still a distinct dict key:
    == and str.__eq__ as any str, only its hash differs."""

    def __hash__(self):
        return id(self) >> 4

    def __repr__(self):
        return "SameText(%s)" % str.__repr__(self)


class NeverEqual(str):
    """A keyword with a parameter's text that compares unequal to it."""

    def __hash__(self):
        return id(self) >> 4

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other

    def __repr__(self):
        return "NeverEqual(%s)" % str.__repr__(self)


class EqualTo(str):
    """A keyword whose text names no parameter but that compares equal to
    one: Python's binding asks ==."""

    def __new__(cls, text, equal_to):
        self = super().__new__(cls, text)
        self.equal_to = equal_to
        return self

    def __hash__(self):
        return hash(self.equal_to)

    def __eq__(self, other):
        return other == self.equal_to or str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)


class FailingEq(str):
    """A keyword with a parameter's text whose == raises: Python's binding
    asks it, and lets the error out as it is."""

    def __hash__(self):
        return id(self) >> 4

    def __eq__(self, other):
        raise Boom("__eq__ of a keyword")

    def __ne__(self, other):
        raise Boom("__ne__ of a keyword")

    def __repr__(self):
        return "FailingEq(%s)" % str.__repr__(self)


def _values(n):
    return ["value-%d" % i for i in range(n)]


# Each builds (args, kwargs) for parameters `params` that do not bind, or,
# for the rows marked so, bind for a plain def.
BINDINGS = {
    "missing-last": lambda p: (_values(len(p) - 1), {}),
    "missing-all": lambda p: ([], {}),
    "missing-first-by-keyword": lambda p: ([], dict(zip(p[1:], _values(len(p) - 1)))),
    "too-many": lambda p: (_values(len(p) + 1), {}),
    "too-many-and-unknown-keyword": lambda p: (_values(len(p) + 1), {"nonesuch": 1}),
    "unknown-keyword": lambda p: (_values(len(p)), {"nonesuch": 1}),
    "misspelt-keyword": lambda p: (_values(len(p) - 1), {p[-1][:-1]: 1}),
    "duplicate": lambda p: (_values(len(p)), {p[0]: 1}),
    "duplicate-by-str-subclass": lambda p: (_values(len(p)), {SameText(p[0]): 1}),
    "duplicate-and-missing": lambda p: (_values(1), {p[0]: 1}),
    "keyword-and-same-text": lambda p: (_values(len(p) - 1), {p[-1]: 1, SameText(p[-1]): 2}),
    "non-text-keyword": lambda p: (_values(len(p) - 1), {1: 1}),
    "non-text-and-unknown-keyword": lambda p: (_values(len(p) - 1), {"nonesuch": 1, 2: 2}),
    # Python binds a keyword by ==: one that only looks like a parameter
    # names none, and one equal to a parameter binds to it.
    "str-subclass-never-equal": lambda p: (_values(len(p) - 1), {NeverEqual(p[-1]): 1}),
    "str-subclass-equal-to-a-parameter": lambda p: (_values(len(p) - 1), {EqualTo("nonesuch", p[-1]): 1}),
    # The keyword's own error, raised while binding: the function never ran.
    "str-subclass-eq-raises": lambda p: (_values(len(p) - 1), {FailingEq(p[-1]): 1}),
}


def plain_def(entry):
    """A def with the entry point's parameters and qualified name that does
    nothing: what a Python rendering of it binds, and how it refuses."""
    name = entry.qualname.rpartition(".")[2]
    params = (("self",) if is_method(entry) else ()) + entry.params
    namespace = {}
    exec("def %s(%s):\n    pass\n" % (name, ", ".join(params)), namespace)
    fn = namespace[name]
    fn.__qualname__ = entry.qualname
    return fn


def binding_error(entry, args, kwargs, call_with=None):
    """The error the running interpreter raises for these arguments to a
    plain def of the entry point (a TypeError, or what a keyword's own
    methods raise while binding), or None if they bind. `call_with(fn)`
    makes the call (by default fn(*args, **kwargs)). Its `entries_inside`
    are the traceback entries below the call (code that ran while binding)."""
    fn = plain_def(entry)
    if is_method(entry):
        fn = types.MethodType(fn, object())
    try:
        if call_with is None:
            fn(*args, **kwargs)
        else:
            call_with(fn)
    except Exception as e:
        e.entries_inside = entries(e)[1:] if call_with is None else None
        e.__traceback__ = None
        return e
    return None


def assert_refused_like_a_def(error, expected, log):
    """`error`, raised for arguments that do not bind, is `expected`, the
    TypeError a plain def raises for them (binding_error), and came before
    any double was used."""
    assert error is not None, "bound what a def refuses: %s" % expected
    assert type(error) is type(expected), (error, expected)
    assert str(error) == str(expected)
    assert error.args == expected.args
    assert log == [], "doubles used before binding failed: %r" % log
