"""What every module shows callers, one table each: its namespace, its
classes and functions as introspection sees them, how arguments bind
(exactly as a plain Python def on the running interpreter), the traceback
entries of failures, and the module globals looked up at each use."""

import builtins
import contextlib
import functools
import importlib
import inspect
import io
import json
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest

from doubles import Boom, FakeService, Method, Props
from helpers import (BINDINGS, ENTRY_POINTS, GLOBALS, LIBRARY_MODULES, LOGGER, URL, Doubles, assert_refused_like_a_def,
                     bare, binding_error, doubles_bound, entries, is_method, library_entries, source_path,
                     traceback_name)

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup
import kelvor_testing
from kelvor_testing import reference
from kelvor_testing.timing import bound

ENTRY_IDS = [e.id for e in ENTRY_POINTS]


# --- modules and classes ---------------------------------------------------------------


def own_names(module):
    """What a module binds, in order: the packages it imports (the globals
    it looks up, print aside, which comes from builtins), then its class or
    function."""
    public = next(e.qualname.partition(".")[0] for e in ENTRY_POINTS if e.module is module)
    return [name for name in GLOBALS[module] if name != "print"] + [public]


NAMESPACES = {module.__name__: own_names(module) for module in LIBRARY_MODULES}


def test_module_namespaces():
    """Each module's own names, in the order it binds them. Read in a fresh
    interpreter: tests that delete a module global and put it back move it
    to the end of the namespace of this one."""
    script = textwrap.dedent(
        """
        import importlib, json, sys
        out = {}
        for name in sys.argv[1:]:
            module = importlib.import_module(name)
            own = [n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))]
            out[name] = [own, module.__doc__, [getattr(module, n) is sys.modules.get(n) for n in own[:-1]]]
        print(json.dumps(out))
        """
    )
    out = subprocess.run([sys.executable, "-c", script, *NAMESPACES], capture_output=True, text=True, timeout=bound(60))
    assert out.returncode == 0, out.stderr
    found = json.loads(out.stdout)
    for name, names in NAMESPACES.items():
        own, doc, packages = found[name]
        assert own == names, name
        assert doc is None, name
        assert all(packages), name  # the imported packages themselves


def methods_of(cls):
    return [n for n in vars(cls) if n not in ("__module__", "__dict__", "__weakref__", "__doc__", "__qualname__",
                                              "__firstlineno__", "__static_attributes__")]


@pytest.mark.parametrize("cls, module", [
    (rpc_server.RpcServer, "kelvor_lib.events.rpc_server"),
    (rpc_client.RpcClient, "kelvor_lib.events.rpc_client"),
], ids=["RpcServer", "RpcClient"])
def test_class_shape(cls, module):
    assert cls.__bases__ == (object,)
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    # the methods, in the order the reference defines them
    methods = methods_of(cls)
    assert methods == methods_of(getattr(reference, cls.__name__))

    # instances are ordinary objects with an attribute dict, and the class
    # can be subclassed
    instance = object.__new__(cls)
    instance.extra = 1
    assert vars(instance) == {"extra": 1}

    class Sub(cls):
        pass

    assert isinstance(object.__new__(Sub), cls)
    # the methods are bound like Python methods, but only to instances
    with pytest.raises(TypeError):
        getattr(cls, methods[1])(object(), None, None, None, None)


def test_attribute_lookups_follow_the_class_as_it_changes():
    """What the class holds decides at each use, as for Python code: a
    property added after instances were used takes over from their own
    attributes."""
    class Client(rpc_client.RpcClient):
        pass

    client = bare(Client, corr_id="a", response=None)
    client.on_response(None, None, Props(None, "a"), b"1")
    assert client.response == b"1"
    Client.corr_id = property(lambda self: "b")
    client.on_response(None, None, Props(None, "b"), b"2")
    assert client.response == b"2"
    Client.response = property(lambda self: "fixed", lambda self, value: None)
    client.on_response(None, None, Props(None, "b"), b"3")
    assert client.response == "fixed" and vars(client)["response"] == b"2"


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_IDS)
def test_entry_point_introspection(entry):
    fn = entry.make()
    if is_method(entry):
        cls_name, name = entry.qualname.split(".")
        cls = getattr(entry.module, cls_name)
        method = vars(cls)[name]
        assert method.__qualname__ == entry.qualname and method.__name__ == name
        assert method.__doc__ is None
        assert list(inspect.signature(method).parameters) == ["self", *entry.params]
        if name != "__init__":
            # bound, exactly the parameters after self
            assert list(inspect.signature(fn).parameters) == list(entry.params)
        elif entry.id == cls_name:
            # the class reads as a plain class does, on every version (from
            # 3.13 inspect binds the class's own __init__ to the class)
            assert list(inspect.signature(cls).parameters) == list(entry.params)
            assert str(inspect.signature(cls)) == "(%s)" % ", ".join(entry.params)
            assert "__signature__" not in vars(cls) and "__text_signature__" not in vars(cls)
    else:
        assert fn.__name__ == fn.__qualname__ == "call"
        assert fn.__module__ == entry.module.__name__
        assert fn.__doc__ is None
        assert list(inspect.signature(fn).parameters) == list(entry.params)


# --- argument binding -----------------------------------------------------------------


def binding_rows():
    for entry in ENTRY_POINTS:
        for kind, build in BINDINGS.items():
            yield pytest.param(entry, *build(entry.params), id="%s-%s" % (entry.id, kind))


@pytest.mark.parametrize("entry, args, kwargs", list(binding_rows()))
def test_arguments_bind_as_for_a_plain_def(entry, args, kwargs):
    """The TypeError of arguments that do not bind is the one the running
    interpreter raises for a plain def with the same parameters and
    qualified name (its wording differs between versions), raised before
    anything is done, with the library's entry as the only traceback entry;
    an error the arguments themselves raise while binding leaves as it
    would leave a def."""
    expected = binding_error(entry, args, kwargs)
    doubles = Doubles()
    with doubles_bound(doubles):
        target = entry.make()
        try:
            target(*args, **kwargs)
        except Exception as e:  # after binding, the body may fail on these values
            error = e
        else:
            error = None
    if error is not None and doubles.log:
        error = None  # refused, but only after binding: the body ran
    name = entry.qualname.rpartition(".")[2]
    if expected is None:
        # A def binds these, so the library must too; what its body then
        # makes of the values is another test's business.
        refused = error is not None and (str(error).startswith((name + "()", entry.qualname + "()"))
                                         or (isinstance(error, SystemError) and "binding stub" in str(error)))
        assert not refused, "refused what a def binds: %s" % error
        return
    assert_refused_like_a_def(error, expected, doubles.log)
    # Refused by the function itself (its name leads the message), the error
    # carries the library's entry and nothing of the def that worded it;
    # refused on the way in (some versions check keyword types at the call),
    # nothing at all.
    # A keyword's own error while binding keeps the entries of the code that
    # raised it, and gains none: the function never ran.
    by_function = type(expected) is TypeError and str(expected).startswith((name + "()", entry.qualname + "()"))
    assert entries(error)[1:] == ([(source_path(entry.module), traceback_name(entry))] if by_function else []) \
        + expected.entries_inside


# --- first use from many threads at once -----------------------------------------------

# Each row runs in fresh processes, so that the threads make the very first
# call of the entry point there: whatever the library builds for a callable
# must already be built, or be built without holding the interpreter while
# waiting for another thread. Threads start together and switch every
# microsecond; a process that has not finished in its time limit hung.
FIRST_USE = textwrap.dedent(
    """
    import json, os, sys, threading
    sys.path[:0] = sys.argv[1].split(os.pathsep)
    from doubles import FakeService, Method, Props
    from helpers import CID, ENTRY_POINTS, LOGGER, URL, Doubles, bare, doubles_bound
    from kelvor_lib.events import rpc_client

    entry = {e.id: e for e in ENTRY_POINTS}[sys.argv[2]]
    refused, threads = sys.argv[3] == "refused", int(sys.argv[4])
    doubles = Doubles()

    def binding_call():
        \"\"\"The callable and arguments it binds and runs with to the end.\"\"\"
        server_args = ("u", "p", "h", 1, "q", FakeService(doubles.log), "svc", None)
        if entry.id in ("RpcServer", "RpcServer.__init__"):
            return entry.make(), server_args
        if entry.id == "RpcServer.on_request":
            handler = entry.make()
            handler.__self__.service_worker = FakeService(doubles.log)
            return handler, (doubles.pika.channel, Method(1), Props("r", "c"), b"x")
        if entry.id == "RpcClient":
            return entry.make(), ("u", "p", "h", 1, "caller", None)
        if entry.id == "RpcClient.call":
            connection = Doubles(doubles.log).pika.connection  # its own reply for each thread
            client = bare(rpc_client.RpcClient, service_name="caller", logger=LOGGER, connection=connection,
                          channel=doubles.pika.channel, callback_queue="amq.gen-reply")
            connection.on_process = lambda: client.on_response(None, None, Props(None, CID), b"r")
            return client.call, ("q", b"x")
        if entry.id == "RpcClient.on_response":
            return entry.make(), (None, None, Props(None, CID), b"x")
        if entry.id == "route_lookup.call":
            return entry.make(), ("t", URL, "_sync")
        return entry.make(), (LOGGER, {})

    barrier = threading.Barrier(threads)
    outcomes = []

    def run():
        target, args = (entry.make(), ()) if refused else binding_call()
        barrier.wait()
        try:
            target(*args)
        except Exception as e:
            outcomes.append([type(e).__name__, str(e)])
        else:
            outcomes.append(None)

    sys.setswitchinterval(1e-6)
    with doubles_bound(doubles):
        started = [threading.Thread(target=run) for _ in range(threads)]
        for thread in started:
            thread.start()
        for thread in started:
            thread.join()
    print(json.dumps(outcomes))
    """
)


@pytest.mark.parametrize("path", ["binds", "refused"])
@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_IDS)
def test_first_use_from_many_threads_at_once(entry, path):
    threads, processes = 16, 3
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    # the support package from the source tree, as this process imports it
    support_dir = os.path.dirname(os.path.dirname(os.path.abspath(kelvor_testing.__file__)))
    running = [subprocess.Popen([sys.executable, "-c", FIRST_USE, os.pathsep.join([tests_dir, support_dir]),
                                 entry.id, path, str(threads)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(processes)]
    if path == "refused":
        error = binding_error(entry, (), {})
        expected = [[type(error).__name__, str(error)]] * threads
    else:
        expected = [None] * threads
    deadline = time.monotonic() + bound(60)  # a hang guard
    try:
        for number, process in enumerate(running):
            try:
                out, err = process.communicate(timeout=max(deadline - time.monotonic(), 1))
            except subprocess.TimeoutExpired:
                pytest.fail("process %d of %d hung at the first use of %s" % (number + 1, processes, entry.id))
            assert process.returncode == 0, err
            assert json.loads(out) == expected
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.communicate()


# --- traceback entries ------------------------------------------------------------------


def _failing(entry, doubles):
    """Makes the entry point fail inside a double; returns the call to make
    and the name of the double's method that raises."""
    doubles.pika.failures["PlainCredentials"] = Boom("PlainCredentials")
    doubles.pika.failures["basic_publish"] = Boom("basic_publish")
    doubles.requests.get_error = Boom("get")
    doubles.requests.post_error = Boom("post")
    args = {
        "RpcServer": ("u", "p", "h", 1, "q", FakeService(doubles.log), "svc", None),
        "RpcServer.__init__": ("u", "p", "h", 1, "q", FakeService(doubles.log), "svc", None),
        "RpcServer.on_request": (doubles.pika.channel, Method(1), Props("r", "c"), b"x"),
        "RpcClient": ("u", "p", "h", 1, "caller", None),
        "RpcClient.call": ("q", b"x"),
        "RpcClient.on_response": (None, None, object(), b"x"),
        "route_lookup.call": ("t", URL, "_sync"),
        "journal_post.call": (LOGGER, {}),
    }[entry.id]
    callee = {"RpcServer": "PlainCredentials", "RpcServer.__init__": "PlainCredentials",
              "RpcServer.on_request": "post", "RpcClient": "PlainCredentials", "RpcClient.call": "post",
              "RpcClient.on_response": None, "route_lookup.call": "get", "journal_post.call": "post"}[entry.id]
    return args, callee


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=ENTRY_IDS)
def test_a_failure_gains_one_entry_naming_the_function(entry):
    doubles = Doubles()
    args, callee = _failing(entry, doubles)
    with doubles_bound(doubles):
        target = entry.make()
        if entry.id == "RpcServer.on_request":
            target.__self__.service_worker = FakeService(doubles.log)
        with pytest.raises(Exception) as caught:
            target(*args)
    names = [name for _, name in entries(caught.value)]
    assert library_entries(caught.value) == [(source_path(entry.module), traceback_name(entry))]
    # between the caller and the callee that failed
    assert names.index(traceback_name(entry)) > names.index("test_a_failure_gains_one_entry_naming_the_function")
    if callee is not None:
        assert names.index(traceback_name(entry)) < names.index(callee)


def test_a_request_that_fails_shows_the_constructor_then_the_handler():
    doubles = Doubles()
    doubles.pika.failures["basic_ack"] = Boom("ack")
    doubles.pika.channel.deliveries = [(Method(1), Props("r", "c"), b"x")]
    with doubles_bound(doubles), pytest.raises(Boom) as caught:
        rpc_server.RpcServer("u", "p", "h", 1, "q", FakeService(doubles.log), "svc", None)
    assert library_entries(caught.value) == [
        ("kelvor_lib/events/rpc_server", "kelvor_lib.events.rpc_server.RpcServer.__init__"),
        ("kelvor_lib/events/rpc_server", "kelvor_lib.events.rpc_server.RpcServer.on_request"),
    ]
    names = [name for _, name in entries(caught.value)]
    assert names.index("kelvor_lib.events.rpc_server.RpcServer.on_request") < names.index("basic_ack")


@pytest.mark.parametrize("module", ["kelvor_lib.events.rpc_server", "kelvor_lib.events.rpc_client",
                                    "kelvor_lib.workflow.route_lookup", "kelvor_lib.logger.journal_post"])
def test_a_failed_import_fails_the_module_with_an_init_entry(module):
    script = textwrap.dedent(
        """
        import sys, traceback
        sys.modules["requests"] = None
        try:
            import %s
        except ImportError as e:
            print(traceback.extract_tb(e.__traceback__)[-1].name)
            print("%s" in sys.modules)
        """ % (module, module)
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=bound(60))
    assert out.stdout.split() == ["init", module, "False"], out.stderr


# --- module globals, looked up at each use ------------------------------------------------


def construct_server(d):
    rpc_server.RpcServer("u", "p", "h", 1, "q", FakeService(d.log), "svc", None)


def serve_request(d):
    server = bare(rpc_server.RpcServer, service_worker=FakeService(d.log), service_name="svc", queue_name="q",
                  logger=LOGGER)
    server.on_request(d.pika.channel, Method(1), Props("r", "c"), b"x")


def construct_client(d):
    rpc_client.RpcClient("u", "p", "h", 1, "caller", None)


def call_remote(d):
    client = bare(rpc_client.RpcClient, service_name="caller", logger=LOGGER, connection=d.pika.connection,
                  channel=d.pika.channel, callback_queue="amq.gen-reply")
    d.requests.post_error = d.requests.ConnectionError  # so that print is used too
    d.pika.connection.on_process = lambda: client.on_response(None, None, Props(None, client.corr_id), b"r")
    client.call("q", b"x")


def look_up(d):
    route_lookup.call("t", URL, "_sync")


def post_unavailable(d):
    d.requests.post_error = d.requests.ConnectionError  # so that print is used too
    journal_post.call(LOGGER, {})


# (module, global): a call that uses it, and the log entry showing which
# double it used
GLOBAL_USES = {
    (rpc_server, "pika"): (construct_server, "PlainCredentials"),
    (rpc_server, "requests"): (serve_request, "post"),
    (rpc_server, "print"): (serve_request, "print"),
    (rpc_client, "pika"): (construct_client, "PlainCredentials"),
    (rpc_client, "uuid"): (call_remote, "uuid4"),
    (rpc_client, "requests"): (call_remote, "post"),
    (rpc_client, "print"): (call_remote, "print"),
    (route_lookup, "requests"): (look_up, "get"),
    (journal_post, "requests"): (post_unavailable, "post"),
    (journal_post, "print"): (post_unavailable, "print"),
}


@pytest.mark.parametrize("module, name", list(GLOBAL_USES),
                         ids=["%s.%s" % (m.__name__.rpartition(".")[2], n) for m, n in GLOBAL_USES])
def test_module_globals_are_looked_up_at_each_use(monkeypatch, module, name):
    use, shows = GLOBAL_USES[module, name]
    def bind(doubles):
        for other, value in doubles.names_for(module).items():
            monkeypatch.setattr(module, other, value, raising=False)

    first, second = Doubles(), Doubles()
    bind(first)
    use(first)
    assert shows in first.log.names()
    seen = list(first.log)
    bind(second)
    use(second)
    # the second call uses what is bound now, not what the first one found
    assert shows in second.log.names() and first.log == seen
    if name == "print":
        return  # without one of its own, the module's builtins' print is used
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError) as caught:
        use(second)
    # the NameError Python module code gets, down to the `name` newer
    # interpreters set for their "Did you mean" hints
    with pytest.raises(NameError) as in_python:
        eval(name, {})
    assert str(caught.value) == str(in_python.value) == "name '%s' is not defined" % name
    assert vars(caught.value) == vars(in_python.value)
    assert getattr(caught.value, "name", None) == getattr(in_python.value, "name", None)


# (replacement, what it does to the module's namespace) for a module's
# __builtins__ after import. From 3.10 a function keeps the builtins it was
# defined with; before, each call looks them up in the namespace anew (and
# without any gets only None).
def _without_print():
    return {name: value for name, value in vars(builtins).items() if name != "print"}


def _module_with_print(d):
    other = types.ModuleType("other_builtins")
    vars(other).update(vars(builtins))
    other.print = lambda *args: d.log.add("other print", *args)
    return other


BUILTINS_REPLACED = {
    "dict-without-print": lambda module, d: setattr(module, "__builtins__", _without_print()),
    "module-with-its-own-print": lambda module, d: setattr(module, "__builtins__", _module_with_print(d)),
    "removed": lambda module, d: delattr(module, "__builtins__"),
    "not-a-mapping": lambda module, d: setattr(module, "__builtins__", 42),
    "replaced-during-the-call": None,
}

def _serve_without_journal(cls, d, during):
    """on_request with no logger: nothing but print comes from the builtins,
    here or in the Python rendering; `during` runs inside the service
    factory."""
    factory = FakeService(d.log)
    server = bare(cls, service_worker=lambda: (during(), factory())[1], service_name="svc", queue_name="q",
                  logger=None)
    server.on_request(d.pika.channel, Method(1), Props("r", "c"), b"x")


def _post_unavailable(call, d, during):
    def post(*args, **kwargs):
        d.log.add("post")
        during()
        raise d.requests.ConnectionError("refused")

    d.requests.post = post
    call(LOGGER, {})


# (library module, the call on the library, the same on the reference):
# each prints, and calls `during` from a double before it does.
BUILTINS_USES = {
    "RpcServer.on_request": (rpc_server, lambda d, during: _serve_without_journal(rpc_server.RpcServer, d, during),
                             lambda d, during: _serve_without_journal(reference.RpcServer, d, during)),
    "journal_post.call": (journal_post, lambda d, during: _post_unavailable(journal_post.call, d, during),
                          lambda d, during: _post_unavailable(reference.journal_post_call, d, during)),
}


@pytest.mark.parametrize("replaced", list(BUILTINS_REPLACED))
@pytest.mark.parametrize("use", list(BUILTINS_USES))
def test_builtins_replaced_after_import_as_in_python(monkeypatch, use, replaced):
    """The module's print comes from its builtins exactly as it does for the
    same module written in Python on this interpreter."""
    module, ours, theirs = BUILTINS_USES[use]
    outcomes = []
    for target, run in ((module, ours), (reference, theirs)):
        d = Doubles()
        names = d.names_for(module if target is module else reference)
        names.pop("print")  # the builtins' print, or none
        for name, value in names.items():
            monkeypatch.setattr(target, name, value, raising=False)
        monkeypatch.delattr(target, "print", raising=False)
        monkeypatch.setattr(target, "__builtins__", vars(target)["__builtins__"])  # put back afterwards
        during = lambda: None  # noqa: E731
        if BUILTINS_REPLACED[replaced] is None:
            during = functools.partial(setattr, target, "__builtins__", _without_print())
        else:
            BUILTINS_REPLACED[replaced](target, d)
        try:
            with contextlib.redirect_stdout(io.StringIO()) as out:
                run(d, during)
        except Exception as e:
            outcome = (type(e), str(e))
        else:
            outcome = None
        outcomes.append((outcome, d.log.names(), out.getvalue()))
    assert outcomes[0] == outcomes[1]


# --- one interpreter -----------------------------------------------------------------------


def test_a_second_interpreter_is_refused(tmp_path):
    # The modules keep process-wide state, so only one interpreter may load them.
    result = tmp_path / "result"
    script = textwrap.dedent(
        """
        import importlib, sys
        for name in ("_interpreters", "_xxsubinterpreters"):
            try:
                interpreters = importlib.import_module(name)
                break
            except ImportError:
                pass
        else:
            open(%(path)r, "w").write("unsupported")
            sys.exit(0)
        import kelvor_lib.events.rpc_server
        sub = interpreters.create()
        code = '''
        try:
            import kelvor_lib.events.rpc_server
            outcome = "loaded"
        except ImportError:
            outcome = "refused"
        open(%(path)r, "w").write(outcome)
        '''
        try:
            interpreters.run_string(sub, code)
        finally:
            interpreters.destroy(sub)
        print(kelvor_lib.events.rpc_server.RpcServer.__name__)
        """
    ) % {"path": str(result)}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=bound(60))
    outcome = result.read_text() if result.exists() else out.stderr
    if outcome == "unsupported":
        pytest.skip("no subinterpreter module in this Python")
    assert outcome == "refused"
    assert out.stdout.split() == ["RpcServer"]


# --- each class and function keeps its module ------------------------------------------


class Seen(Exception):
    """Raised by the stand-in a module holds, naming that module object."""


def standins(tag):
    def refuse(*args, **kwargs):
        raise Seen(tag)

    requests = types.SimpleNamespace(get=refuse, post=refuse, exceptions=types.SimpleNamespace(
        RequestException=LookupError))
    return {"uuid": types.SimpleNamespace(uuid4=refuse), "pika": types.SimpleNamespace(PlainCredentials=refuse),
            "requests": requests}


# What each callable looks up in its module first, and how to reach it.
FIRST_LOOKUPS = {
    "kelvor_lib.events.rpc_server": ("pika", lambda m: m.RpcServer("u", "p", "h", 1, "q", object, "s", None)),
    "kelvor_lib.events.rpc_client": ("uuid", lambda m: m.RpcClient.call(bare(m.RpcClient), "q", b"")),
    "kelvor_lib.workflow.route_lookup": ("requests", lambda m: m.call("t", "u", "_sync")),
    "kelvor_lib.logger.journal_post": ("requests", lambda m: m.call("u", {})),
}


@pytest.mark.parametrize("name", sorted(FIRST_LOOKUPS))
def test_after_a_second_import_each_module_objects_callables_use_its_own_namespace(name, monkeypatch):
    # As with a Python module: importing it anew (after it has left
    # sys.modules) makes a new module object, and the classes and functions
    # of the old one go on using the old one's names.
    package, _, child = name.rpartition(".")
    old = importlib.import_module(name)
    monkeypatch.setitem(sys.modules, name, old)  # put back afterwards, with the package's attribute
    monkeypatch.setattr(importlib.import_module(package), child, old)
    del sys.modules[name]
    new = importlib.import_module(name)
    assert new is not old
    attr, use = FIRST_LOOKUPS[name]
    for module, tag in ((old, "old"), (new, "new")):
        monkeypatch.setattr(module, attr, standins(tag)[attr])
    for module, tag in ((old, "old"), (new, "new"), (old, "old")):
        with pytest.raises(Seen) as seen:
            use(module)
        assert seen.value.args == (tag,)
