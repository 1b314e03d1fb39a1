"""route_lookup.call: the mode check, the one GET it makes and what it takes
from the reply, against recording doubles and a real local workflow service."""

import gc
import inspect
import sys
import traceback

import pytest
import requests as real_requests

from doubles import Boom, Log, NullLog

from kelvor_lib.workflow import route_lookup
call = route_lookup.call

ENTRY = ("kelvor_lib/workflow/route_lookup", "kelvor_lib.workflow.route_lookup.call")
URL = "http://127.0.0.1:9/queue/"
# The set in the message is built afresh each call; its rendering order
# depends on string hashing, which differs between processes.
MODE_MESSAGES = {"call: status must be one of {'_sync', '_async'}.",
                 "call: status must be one of {'_async', '_sync'}."}


class Reply:
    def __init__(self, log, payload, error=None):
        self.log = log
        self.payload = payload
        self.error = error

    def json(self, *args, **kwargs):
        self.log.add("json", *args, **kwargs)
        if self.error is not None:
            raise self.error()
        return self.payload


class FakeRequests:
    """Module-shaped stand-in for requests.get. Fetching `get` is logged too,
    so a test sees when the library reaches for it."""

    def __init__(self, log, payload=None):
        self.log = log
        self.payload = {"queue_name": "billing.q"} if payload is None else payload
        self.get_error = None  # a class: every failure is a fresh instance
        self.json_error = None

    @property
    def get(self):
        self.log.add("fetch get")
        return self._get

    def _get(self, *args, **kwargs):
        self.log.add("get", *args, **kwargs)
        if self.get_error is not None:
            raise self.get_error()
        return Reply(self.log, self.payload, self.json_error)


@pytest.fixture
def fake(monkeypatch):
    fake = FakeRequests(Log())
    monkeypatch.setattr(route_lookup, "requests", fake)
    return fake


def entries(exc):
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)]


# --- shape -----------------------------------------------------------------------


def test_module_namespace_and_function_shape():
    own = [n for n in vars(route_lookup) if not (n.startswith("__") and n.endswith("__"))]
    assert own == ["requests", "call"]
    assert route_lookup.requests is real_requests
    assert route_lookup.__doc__ is None
    assert call.__name__ == call.__qualname__ == "call"
    assert call.__module__ == "kelvor_lib.workflow.route_lookup"
    assert call.__doc__ is None
    assert list(inspect.signature(call).parameters) == ["task_type", "url", "mode"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("billing", URL), {}),
        (("billing", URL, "_sync"), {"url": URL}),
        (("billing", URL, "_sync", "extra"), {}),
        ((), {"task_type": "billing", "url": URL, "mode": "_sync", "timeout": 5}),
        (("billing", URL), {1: "_sync"}),
    ],
)
def test_binding_errors_send_nothing(fake, args, kwargs):
    with pytest.raises(TypeError):
        call(*args, **kwargs)
    assert fake.log == []


# --- the request -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["_sync", "_async"])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_one_get_of_the_joined_url_and_the_queue_name_comes_back(fake, mode, by_keyword):
    name = "".join(["billing", ".q"])
    fake.payload = {"other": 1, "queue_name": name}
    if by_keyword:
        result = call(mode=mode, url=URL, task_type="billing")
    else:
        result = call("billing", URL, mode)
    assert result is name
    assert fake.log == [("fetch get", (), ()), ("get", (URL + "billing" + mode,), ()), ("json", (), ())]


class Piece:
    """A URL that records how it is added to, so the grouping shows."""

    def __init__(self, log, text):
        self.log = log
        self.text = text

    def __add__(self, other):
        self.log.add("add", self.text, other)
        return Piece(self.log, "(%s+%s)" % (self.text, other))


class Mode(str):
    """Equal to a valid mode, with an addition of its own."""

    def __radd__(self, other):
        return other + "|" + str(self)


def test_the_url_is_joined_with_the_operands_own_addition(fake):
    call("billing", Piece(fake.log, "url"), "_async")
    composed = fake.log[3][1][0]
    assert composed.text == "((url+billing)+_async)"
    assert fake.log.names() == ["fetch get", "add", "add", "get", "json"]

    fake.log.clear()
    call("billing", URL, Mode("_sync"))
    assert fake.log[1] == ("get", (URL + "billing|_sync",), ())


BAD_MODES = [None, "sync", "_SYNC", "", " _sync", b"_sync", 0, ("_sync",), {"_sync"}, frozenset({"_sync"}),
             frozenset({"_sync", "_async"})]


@pytest.mark.parametrize("mode", BAD_MODES, ids=repr)
def test_an_unknown_mode_is_refused_before_anything_else(fake, monkeypatch, mode):
    with pytest.raises(ValueError) as caught:
        call("billing", URL, mode)
    assert type(caught.value) is ValueError and str(caught.value) in MODE_MESSAGES
    assert ENTRY in entries(caught.value)
    # the mode is checked first: neither a bad task type nor a missing
    # `requests` gets in ahead of it
    with pytest.raises(ValueError):
        call(12, URL, mode)
    monkeypatch.delattr(route_lookup, "requests")
    with pytest.raises(ValueError):
        call("billing", URL, mode)
    assert fake.log == []


@pytest.mark.parametrize("mode", [["_sync"], {"_sync": 1}, bytearray(b"_sync")], ids=repr)
def test_an_unhashable_mode_raises_the_interpreters_type_error(fake, mode):
    with pytest.raises(TypeError, match="unhashable type") as caught:
        call("billing", URL, mode)
    assert ENTRY in entries(caught.value)
    assert fake.log == []


def test_mode_hashing_errors_propagate(fake):
    class Unhashable:
        def __hash__(self):
            raise Boom("hash")

    with pytest.raises(Boom):
        call("billing", URL, Unhashable())
    assert fake.log == []


def test_a_task_type_that_cannot_be_joined_fails_before_the_request(fake):
    with pytest.raises(TypeError) as caught:
        call(12, URL, "_sync")
    assert ENTRY in entries(caught.value)
    assert fake.log == [("fetch get", (), ())]


# --- the reply -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"queue_name": None}, None),
        ({"queue_name": 7}, 7),
        ({"queue_name": 2.5}, 2.5),
        ({"queue_name": ["a", "b"]}, ["a", "b"]),
        ({"queue_name": ""}, ""),
        ({}, KeyError),
        ({"queue": "q"}, KeyError),
        (["queue_name"], TypeError),
        ("queue_name", TypeError),
    ],
    ids=["null", "int", "float", "array", "empty", "missing", "other-key", "array-reply", "string-reply"],
)
def test_the_value_is_taken_from_the_reply_as_decoded(fake, payload, expected):
    fake.payload = payload
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as caught:
            call("billing", URL, "_sync")
        if expected is KeyError:
            assert caught.value.args == ("queue_name",)
        assert ENTRY in entries(caught.value)
    else:
        result = call("billing", URL, "_sync")
        assert type(result) is type(expected) and result == expected
        if payload["queue_name"] is not None:
            assert result is payload["queue_name"]
    assert fake.log.names() == ["fetch get", "get", "json"]


@pytest.mark.parametrize("step", ["get", "json"])
def test_failures_of_the_request_propagate_unchanged(fake, step):
    raised = []

    class Recorded(Boom):
        def __init__(self):
            super().__init__(step)
            raised.append(self)

    setattr(fake, step + "_error", Recorded)
    with pytest.raises(Recorded) as caught:
        call("billing", URL, "_sync")
    assert raised == [caught.value] and caught.value.__context__ is None
    assert ENTRY in entries(caught.value)
    assert fake.log.names()[-1] == step


def test_requests_is_looked_up_at_each_call(fake, monkeypatch):
    assert call("billing", URL, "_sync") == "billing.q"
    other = FakeRequests(Log(), {"queue_name": "other.q"})
    monkeypatch.setattr(route_lookup, "requests", other)
    assert call("billing", URL, "_sync") == "other.q"
    assert len(fake.log) == 3 and len(other.log) == 3

    monkeypatch.setattr(route_lookup, "requests", object())
    with pytest.raises(AttributeError):
        call("billing", URL, "_sync")

    monkeypatch.delattr(route_lookup, "requests")
    with pytest.raises(NameError, match="name 'requests' is not defined") as caught:
        call("billing", URL, "_sync")
    assert ENTRY in entries(caught.value)
    # the same NameError that Python module code gets, down to the `name`
    # that newer interpreters set for their "Did you mean" hints
    with pytest.raises(NameError) as in_python:
        eval("requests", {})
    assert vars(caught.value) == vars(in_python.value)
    assert getattr(caught.value, "name", None) == getattr(in_python.value, "name", None)


# --- reference counts -----------------------------------------------------------------


@pytest.mark.parametrize("path", ["found", "bad-mode", "unhashable-mode", "int-task", "missing", "get-fails"])
def test_calls_leave_reference_counts_unchanged(fake, monkeypatch, path):
    monkeypatch.setattr(fake, "log", NullLog())
    task_type = "".join(["bill", "ing"])
    url = "".join([URL, "?t="])
    mode = "".join(["_", "sync"])
    name = "".join(["billing", ".q"])
    fake.payload = {"queue_name": name}
    expected = None
    if path == "found":
        expected = name
    elif path == "bad-mode":
        mode = "".join(["_", "SYNC"])
    elif path == "unhashable-mode":
        mode = ["_sync"]
    elif path == "int-task":
        task_type = int("123456789")
    elif path == "missing":
        fake.payload = {"queue": name}
    else:
        fake.get_error = Boom  # a class: each failure raises a fresh instance

    def run(n):
        for _ in range(n):
            try:
                result = call(task_type, url, mode)
            except (ValueError, TypeError, KeyError, Boom):
                assert expected is None
            else:
                assert result is expected

    run(10)
    gc.collect()
    watched = [task_type, url, mode, name, fake.payload, fake]
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# --- a real workflow service -----------------------------------------------------------


@pytest.mark.parametrize(
    "path, task_type, mode",
    [("/queue/", "billing", "_async"), ("/queue/", "billing", "_sync"), ("/route?kind=", "mail", "_sync")],
)
def test_the_service_sees_exactly_the_joined_path(workflow_service, capsys, path, task_type, mode):
    workflow_service.queue_name = "q." + task_type
    assert call(task_type, workflow_service.base_url + path, mode) == "q." + task_type
    [request] = workflow_service.requests()
    assert (request.method, request.path) == ("GET", path + task_type + mode)
    assert capsys.readouterr().out == ""


def test_the_reply_status_is_not_consulted(workflow_service):
    workflow_service.status = 500
    workflow_service.queue_name = "still.q"
    assert call("billing", workflow_service.url, "_sync") == "still.q"


def test_service_failures_propagate_and_print_nothing(workflow_service, dead_url, capsys):
    workflow_service.body = b"<html>not json</html>"
    with pytest.raises(ValueError) as caught:
        call("billing", workflow_service.url, "_sync")
    assert ENTRY in entries(caught.value)

    workflow_service.body = b'["queue_name"]'
    with pytest.raises(TypeError):
        call("billing", workflow_service.url, "_sync")

    with pytest.raises(real_requests.exceptions.ConnectionError) as caught:
        call("billing", dead_url + "/", "_sync")
    assert ENTRY in entries(caught.value)
    assert capsys.readouterr().out == ""
