"""route_lookup.call: the mode check, the one GET it makes and what it takes
from the reply, against recording doubles and a real local workflow service."""

import threading

import pytest
import requests as real_requests

from doubles import LOOKUP_TIMEOUT, Boom, FakeRequests, Log, call as logged
from helpers import URL

from kelvor_lib.workflow import route_lookup
from kelvor_testing import reference
from kelvor_testing.services import HungPeer

call = route_lookup.call

# The set in the message is built afresh each call; its rendering order
# depends on string hashing, which differs between processes.
MODE_MESSAGES = {"call: status must be one of {'_sync', '_async'}.",
                 "call: status must be one of {'_async', '_sync'}."}


class FetchLogged(FakeRequests):
    """FakeRequests whose `get` is logged when it is fetched too, so a test
    sees when the library reaches for it."""

    @property
    def get(self):
        self.log.add("fetch get")
        return super().get


@pytest.fixture
def fake(monkeypatch):
    fake = FetchLogged(Log())
    monkeypatch.setattr(route_lookup, "requests", fake)
    return fake


# --- the request -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["_sync", "_async"])
@pytest.mark.parametrize("by_keyword", [False, True])
def test_one_get_of_the_joined_url_and_the_queue_name_comes_back(fake, mode, by_keyword):
    name = "".join(["billing", ".q"])
    fake.reply = {"other": 1, "queue_name": name}
    if by_keyword:
        result = call(mode=mode, url=URL, task_type="billing")
    else:
        result = call("billing", URL, mode)
    assert result is name
    assert fake.log == [logged("fetch get"), logged("get", URL + "billing" + mode, timeout=LOOKUP_TIMEOUT),
                        logged("json")]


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
    composed = fake.log.calls("get")[0].args[0]
    assert composed.text == "((url+billing)+_async)"
    assert fake.log.names() == ["fetch get", "add", "add", "get", "json"]

    fake.log.clear()
    call("billing", URL, Mode("_sync"))
    assert fake.log.calls("get") == [logged("get", URL + "billing|_sync", timeout=LOOKUP_TIMEOUT)]


BAD_MODES = [None, "sync", "_SYNC", "", " _sync", b"_sync", 0, ("_sync",), {"_sync"}, frozenset({"_sync"}),
             frozenset({"_sync", "_async"})]


def mode_id(mode):
    # A set's repr follows hash order, which differs from process to process
    # (pytest-xdist's workers must collect the same ids).
    if isinstance(mode, (set, frozenset)):
        return "%s(%r)" % (type(mode).__name__, sorted(mode))
    return repr(mode)


@pytest.mark.parametrize("mode", BAD_MODES, ids=mode_id)
def test_an_unknown_mode_is_refused_before_anything_else(fake, monkeypatch, mode):
    with pytest.raises(ValueError) as caught:
        call("billing", URL, mode)
    assert type(caught.value) is ValueError and str(caught.value) in MODE_MESSAGES
    # the set as this process renders it, as in Python
    with pytest.raises(ValueError) as in_python:
        reference.route_lookup_call("billing", URL, mode)
    assert caught.value.args == in_python.value.args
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
    with pytest.raises(TypeError, match="unhashable type"):
        call("billing", URL, mode)
    assert fake.log == []


def test_mode_hashing_errors_propagate(fake):
    class Unhashable:
        def __hash__(self):
            raise Boom("hash")

    with pytest.raises(Boom):
        call("billing", URL, Unhashable())
    assert fake.log == []


def test_a_task_type_that_cannot_be_joined_fails_before_the_request(fake):
    with pytest.raises(TypeError):
        call(12, URL, "_sync")
    assert fake.log == [logged("fetch get")]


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
    fake.reply = payload
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected) as caught:
            call("billing", URL, "_sync")
        if expected is KeyError:
            assert caught.value.args == ("queue_name",)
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
    assert fake.log.names()[-1] == step


def test_a_requests_without_get_is_an_attribute_error(fake, monkeypatch):
    monkeypatch.setattr(route_lookup, "requests", object())
    with pytest.raises(AttributeError, match="get"):
        call("billing", URL, "_sync")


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
    with pytest.raises(ValueError):
        call("billing", workflow_service.url, "_sync")

    workflow_service.body = b'["queue_name"]'
    with pytest.raises(TypeError):
        call("billing", workflow_service.url, "_sync")

    with pytest.raises(real_requests.exceptions.ConnectionError):
        call("billing", dead_url + "/", "_sync")
    assert capsys.readouterr().out == ""


def test_a_service_that_accepts_and_never_answers_raises_requests_timeout():
    """The GET is bounded: a hung workflow service costs the caller at most
    the time limit to connect plus the limit for the read, then requests'
    own Timeout, a RequestException like a refused connection."""
    outcome = []

    def lookup():
        try:
            outcome.append(call("billing", peer.url, "_sync"))
        except BaseException as exc:
            outcome.append(exc)

    with HungPeer() as peer:
        waiting = threading.Thread(target=lookup, daemon=True)
        waiting.start()
        waiting.join(2 * LOOKUP_TIMEOUT + 30)
        assert not waiting.is_alive(), "the lookup was still waiting"
    [error] = outcome
    # a read timeout: it was connected, and the answer never came
    assert isinstance(error, real_requests.exceptions.ReadTimeout)
    assert isinstance(error, real_requests.exceptions.RequestException)
