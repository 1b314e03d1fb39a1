"""Posting a journal record: journal_post.call's one POST of the record as
given, and the best-effort delivery that it shares with the server's and the
client's own records, decided by whatever `requests` is bound when a posting
fails; against recording doubles and a real local logger service."""

import builtins
import copy
import types

import pytest
import requests as real_requests

from doubles import JOURNAL_TIMEOUT, Boom, FakeRequests, FakeService, Method, Props, call
from helpers import CID, LOGGER, bare, record

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.logger import journal_post

URL = LOGGER
UNAVAILABLE = call("print", "Logger service is not available")


# --- journal_post.call --------------------------------------------------------------


@pytest.mark.parametrize("by_keyword", [False, True])
@pytest.mark.parametrize(
    "logger, params",
    [(URL, record("start")), ("".join([URL, "?x=1"]), record("end")), (None, record("start")), (URL, None),
     (URL, [1, "a"]), (b"http://h/j", {"z": 1, "a": {"y": 2, "b": 3}})],
    ids=["record", "query", "no-url", "null", "list", "bytes-url"])
def test_one_post_with_the_params_as_given(doubles, by_keyword, logger, params):
    before = copy.deepcopy(params)
    if by_keyword:
        result = journal_post.call(params=params, logger=logger)
    else:
        result = journal_post.call(logger, params)
    assert result is None
    assert doubles.log == [call("post", logger, json=params, timeout=JOURNAL_TIMEOUT)]
    [posted] = doubles.log
    assert posted.args[0] is logger and posted.kwargs["json"] is params
    # handed over as is: the very object, still equal, keys still in order
    assert params == before
    if isinstance(params, dict):
        assert list(params) == list(before)


def test_builtins_are_the_modules_own_not_the_callers(doubles, monkeypatch, capsys):
    """As for module code in Python: a caller running under restricted
    builtins does not change what the module's own `print` is."""
    monkeypatch.delattr(journal_post, "print")
    doubles.requests.post_error = doubles.requests.ConnectionError("refused")
    restricted = {name: value for name, value in vars(builtins).items() if name != "print"}
    exec("call(url, {})", {"__builtins__": restricted, "call": journal_post.call, "url": URL})
    assert capsys.readouterr().out == "Logger service is not available\n"


def test_each_failed_posting_prints_its_own_line(doubles):
    doubles.requests.post_error = doubles.requests.ConnectionError
    for i in range(3):
        assert journal_post.call(URL, record("start")) is None
    assert doubles.log.names() == ["post", "print"] * 3


# --- best-effort delivery, wherever a record is posted -----------------------------------
# journal_post.call, and the records of RpcServer.on_request and RpcClient.call:
# each a function of the doubles that makes one posting first (the start
# record for the server and the client) and carries on if it is judged
# undelivered.


def post_from_module(doubles):
    return journal_post.call(URL, record("start"))


def post_from_server(doubles):
    server = bare(rpc_server.RpcServer, service_worker=FakeService(doubles.log), service_name="svc", queue_name="q",
                  logger=URL)
    return server.on_request(doubles.pika.channel, Method(1), Props("r", "cid-1"), b"x")


def post_from_client(doubles):
    client = bare(rpc_client.RpcClient, service_name="caller", logger=URL, connection=doubles.pika.connection,
                  channel=doubles.pika.channel, callback_queue="amq.gen-reply")
    doubles.pika.connection.on_process = lambda: client.on_response(None, None, Props(None, CID), b"reply")
    return client.call("work", b"x")


POSTERS = [pytest.param((post_from_module, journal_post), id="journal_post.call"),
           pytest.param((post_from_server, rpc_server), id="RpcServer.on_request"),
           pytest.param((post_from_client, rpc_client), id="RpcClient.call")]


@pytest.fixture(params=POSTERS)
def poster(request):
    return request.param


class Member(FakeRequests.RequestException):
    pass


@pytest.mark.parametrize(
    "error, unavailable",
    [
        (FakeRequests.RequestException, True),
        (FakeRequests.ConnectionError, True),
        (Member, True),
        (OSError, False),  # the double's family's base is not itself a member
        (Boom, False),
        (KeyboardInterrupt, False),
        (real_requests.exceptions.ConnectionError, False),  # another family than the one bound
        (real_requests.exceptions.RequestException, False),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else str(v),
)
def test_only_the_bound_requests_family_counts_as_unavailable(doubles, poster, error, unavailable):
    post, _ = poster
    doubles.requests.post_error = error("refused")
    if unavailable:
        # Every posting is followed by its line, and the work goes on as
        # with a healthy logger.
        post(doubles)
        failed = list(doubles.log)
        doubles.log.clear()
        doubles.requests.post_error = None
        post(doubles)
        expected = []
        for entry in doubles.log:
            expected += [entry, UNAVAILABLE] if entry.name == "post" else [entry]
        assert failed == expected
    else:
        with pytest.raises(error) as caught:
            post(doubles)
        assert caught.value is doubles.requests.post_error and caught.value.__context__ is None
        assert doubles.log.names()[-1] == "post"
        assert "print" not in doubles.log.names()


def test_the_family_is_looked_up_after_the_failure(doubles, poster, monkeypatch):
    """What is bound when a posting fails decides, not what was bound when it
    started."""
    post, module = poster
    # FakeRequests instances share one family; this one has another
    other = types.SimpleNamespace(exceptions=types.SimpleNamespace(RequestException=Boom))

    def post_and_swap(url, json, timeout):
        monkeypatch.setattr(module, "requests", other)
        raise doubles.requests.ConnectionError("refused")

    doubles.requests.post = post_and_swap
    with pytest.raises(doubles.requests.ConnectionError):
        post(doubles)
    assert "print" not in doubles.log.names()

    monkeypatch.setattr(module, "requests", doubles.requests)
    doubles.log.clear()

    def post_and_rename(url, json, timeout):
        doubles.log.add("post")
        doubles.requests.exceptions = types.SimpleNamespace(RequestException=Boom)
        raise Boom("now a member")

    doubles.requests.post = post_and_rename
    post(doubles)
    assert doubles.log.calls("print")[0] == UNAVAILABLE


@pytest.mark.parametrize("broken", ["no-requests", "no-exceptions", "no-class", "not-a-class",
                                    "tuple-with-not-a-class"])
def test_a_failing_family_lookup_propagates_with_the_original_as_context(doubles, poster, monkeypatch, broken):
    post, module = poster
    original = doubles.requests.ConnectionError("refused")
    doubles.requests.post_error = original
    if broken == "no-requests":
        monkeypatch.delattr(module, "requests")
        expected = NameError
    elif broken == "no-exceptions":
        del doubles.requests.exceptions
        expected = AttributeError
    elif broken == "no-class":
        doubles.requests.exceptions = types.SimpleNamespace()
        expected = AttributeError
    elif broken == "not-a-class":
        # as an except clause would: only exception classes can match
        doubles.requests.exceptions = types.SimpleNamespace(RequestException="ConnectionError")
        expected = TypeError
    else:
        # every member of a tuple, even when one before it would match
        doubles.requests.exceptions = types.SimpleNamespace(
            RequestException=(doubles.requests.ConnectionError, "ConnectionError"))
        expected = TypeError
    with pytest.raises(expected) as caught:
        post(doubles)
    assert "print" not in doubles.log.names()
    if broken == "no-requests":
        # nothing was posted; the first failed lookup is the original
        assert str(caught.value) == "name 'requests' is not defined"
        assert type(caught.value.__context__) is NameError
        assert "post" not in doubles.log.names()
    else:
        assert caught.value.__context__ is original
        assert doubles.log.names()[-1] == "post"
        if broken in ("not-a-class", "tuple-with-not-a-class"):
            # the interpreter's own words for such an except clause
            with pytest.raises(TypeError) as in_python:
                try:
                    raise ValueError
                except doubles.requests.exceptions.RequestException:
                    pass
            assert str(caught.value) == str(in_python.value)


def test_failing_to_fetch_post_is_judged_like_a_failing_post(doubles, poster, monkeypatch):
    post, module = poster

    class NoPost:
        exceptions = doubles.requests.exceptions

        @property
        def post(self):
            raise doubles.requests.ConnectionError("no post")

    monkeypatch.setattr(module, "requests", NoPost())
    post(doubles)
    assert doubles.log.calls("print")[0] == UNAVAILABLE

    monkeypatch.setattr(module, "requests", types.SimpleNamespace(exceptions=doubles.requests.exceptions))
    with pytest.raises(AttributeError):
        post(doubles)


# --- a real logger service -----------------------------------------------------------


def test_the_logger_receives_the_record_as_given(logger_service, capsys):
    standard = record("start")
    reversed_order = dict(reversed(list(record("end").items())))
    nested = {"b": [1, {"z": None, "y": "\u00e9\u4e2d"}], "a": 2.5}
    for params in (standard, reversed_order, nested):
        before = copy.deepcopy(params)
        assert journal_post.call(logger_service.url, params) is None
        assert params == before and list(params) == list(before)
    assert logger_service.wait_for(3)
    assert logger_service.records() == [
        list(standard.items()), list(reversed_order.items()),
        [("b", [1, [("z", None), ("y", "\u00e9\u4e2d")]]), ("a", 2.5)]]
    for request in logger_service.requests():
        assert (request.method, request.path) == ("POST", "/journal")
        assert request.headers["Content-Type"] == "application/json"
    assert capsys.readouterr().out == ""


def test_an_error_status_is_not_a_failure(logger_service, capsys):
    logger_service.status = 500
    logger_service.response_body = b'{"error": "down"}'
    assert journal_post.call(logger_service.url, record("start")) is None
    assert logger_service.wait_for(1)
    assert capsys.readouterr().out == ""


def test_nothing_listening_costs_one_line_per_posting(dead_url, capsys):
    assert journal_post.call(dead_url, record("start")) is None
    assert capsys.readouterr().out == "Logger service is not available\n"
    assert journal_post.call(dead_url, record("start")) is None
    assert journal_post.call(dead_url, record("end")) is None
    assert capsys.readouterr().out == "Logger service is not available\n" * 2


@pytest.mark.parametrize("logger", [None, "", "journal", "ftp://127.0.0.1/journal"])
def test_an_unusable_url_is_handed_to_requests_and_costs_a_line(logger, capsys):
    assert journal_post.call(logger, record("start")) is None
    assert capsys.readouterr().out == "Logger service is not available\n"


def test_what_requests_raises_while_encoding_decides(logger_service, capsys):
    # requests (2.27 on) reports a NaN as InvalidJSONError, one of its own ...
    assert journal_post.call(logger_service.url, {"value": float("nan")}) is None
    if hasattr(real_requests.exceptions, "InvalidJSONError"):
        assert capsys.readouterr().out == "Logger service is not available\n"
    else:  # (older releases post it as JavaScript's NaN)
        assert capsys.readouterr().out == ""
        assert logger_service.wait_for(1) and logger_service.bodies() == [b'{"value": NaN}']
        logger_service.clear()
    # ... but lets the encoder's TypeError through
    with pytest.raises(TypeError):
        journal_post.call(logger_service.url, {"value": object()})
    assert capsys.readouterr().out == ""
    assert logger_service.requests() == []
