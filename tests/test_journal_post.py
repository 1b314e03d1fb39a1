"""journal_post.call: one POST of the record as given, and best-effort
delivery decided by whatever `requests` is bound when a posting fails;
against recording doubles and a real local logger service."""

import builtins
import copy
import gc
import inspect
import sys
import traceback
import types

import pytest
import requests as real_requests

from doubles import TIMEOUT, Boom, FakeRequests, Log, NullLog, recording_print

from kelvor_lib.logger import journal_post
call = journal_post.call

ENTRY = ("kelvor_lib/logger/journal_post", "kelvor_lib.logger.journal_post.call")
URL = "http://127.0.0.1:9/journal"
UNAVAILABLE = ("print", ("Logger service is not available",), ())


def record(phase="start"):
    return {"correlation_id": "cid-1", "queue_name": "work", "service_name": "svc", "task_type": phase}


@pytest.fixture
def fake(monkeypatch):
    fake = FakeRequests(Log())
    monkeypatch.setattr(journal_post, "requests", fake)
    monkeypatch.setattr(journal_post, "print", recording_print(fake.log), raising=False)
    return fake


def entries(exc):
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)]


# --- shape -----------------------------------------------------------------------


def test_module_namespace_and_function_shape():
    own = [n for n in vars(journal_post) if not (n.startswith("__") and n.endswith("__"))]
    assert own == ["requests", "call"]
    assert journal_post.requests is real_requests
    assert journal_post.__doc__ is None
    assert call.__name__ == call.__qualname__ == "call"
    assert call.__module__ == "kelvor_lib.logger.journal_post"
    assert call.__doc__ is None
    assert list(inspect.signature(call).parameters) == ["logger", "params"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((URL,), {}),
        ((URL, {}), {"logger": URL}),
        ((URL, {}, "extra"), {}),
        ((), {"logger": URL, "params": {}, "json": {}}),
        ((URL,), {1: {}}),
    ],
)
def test_binding_errors_send_nothing(fake, args, kwargs):
    with pytest.raises(TypeError):
        call(*args, **kwargs)
    assert fake.log == []


# --- posting ---------------------------------------------------------------------


@pytest.mark.parametrize("by_keyword", [False, True])
@pytest.mark.parametrize(
    "logger, params",
    [(URL, record()), ("".join([URL, "?x=1"]), record("end")), (None, record()), (URL, None), (URL, [1, "a"]),
     (b"http://h/j", {"z": 1, "a": {"y": 2, "b": 3}})],
    ids=["record", "query", "no-url", "null", "list", "bytes-url"])
def test_one_post_with_the_params_as_given(fake, by_keyword, logger, params):
    before = copy.deepcopy(params)
    if by_keyword:
        result = call(params=params, logger=logger)
    else:
        result = call(logger, params)
    assert result is None
    assert fake.log == [("post", (logger,), (("json", params), TIMEOUT))]
    assert fake.log[0][1][0] is logger and fake.log[0][2][0][1] is params
    # handed over as is: the very object, still equal, keys still in order
    assert params == before
    if isinstance(params, dict):
        assert list(params) == list(before)


class Member(FakeRequests.RequestException):
    pass


@pytest.mark.parametrize(
    "error, printed",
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
def test_only_the_bound_requests_family_counts_as_unavailable(fake, error, printed):
    fake.post_error = error("refused")
    if printed:
        assert call(URL, record()) is None
        assert fake.log == [("post", (URL,), (("json", record()), TIMEOUT)), UNAVAILABLE]
    else:
        with pytest.raises(error) as caught:
            call(URL, record())
        assert caught.value is fake.post_error and caught.value.__context__ is None
        assert ENTRY in entries(caught.value)
        assert fake.log.names() == ["post"]


def test_the_family_is_looked_up_after_the_failure(fake, monkeypatch):
    """What is bound when a posting fails decides, not what was bound when it
    started."""
    # FakeRequests instances share one family; this one has another
    other = types.SimpleNamespace(exceptions=types.SimpleNamespace(RequestException=Boom))

    def post_and_swap(url, json, timeout):
        monkeypatch.setattr(journal_post, "requests", other)
        raise fake.ConnectionError("refused")

    fake.post = post_and_swap
    with pytest.raises(fake.ConnectionError):
        call(URL, record())
    assert "print" not in fake.log.names()

    monkeypatch.setattr(journal_post, "requests", fake)

    def post_and_rename(url, json, timeout):
        fake.exceptions = types.SimpleNamespace(RequestException=Boom)
        raise Boom("now a member")

    fake.post = post_and_rename
    assert call(URL, record()) is None
    assert fake.log == [UNAVAILABLE]


def test_builtins_are_the_modules_own_not_the_callers(fake, monkeypatch, capsys):
    """As for module code in Python: a caller running under restricted
    builtins does not change what the module's own `print` is."""
    monkeypatch.delattr(journal_post, "print")
    fake.post_error = fake.ConnectionError("refused")
    restricted = {name: value for name, value in vars(builtins).items() if name != "print"}
    exec("call(url, {})", {"__builtins__": restricted, "call": call, "url": URL})
    assert capsys.readouterr().out == "Logger service is not available\n"


@pytest.mark.parametrize("broken", ["no-requests", "no-exceptions", "no-class", "not-a-class"])
def test_a_failing_family_lookup_propagates_with_the_original_as_context(fake, monkeypatch, broken):
    original = fake.ConnectionError("refused")
    fake.post_error = original
    if broken == "no-requests":
        monkeypatch.delattr(journal_post, "requests")
        expected = NameError
    elif broken == "no-exceptions":
        del fake.exceptions
        expected = AttributeError
    elif broken == "no-class":
        fake.exceptions = types.SimpleNamespace()
        expected = AttributeError
    else:
        # as an except clause would: only exception classes can match
        fake.exceptions = types.SimpleNamespace(RequestException="ConnectionError")
        expected = TypeError
    with pytest.raises(expected) as caught:
        call(URL, record())
    assert ENTRY in entries(caught.value)
    assert "print" not in fake.log.names()
    if broken == "no-requests":
        # nothing was posted; the first failed lookup is the original
        assert str(caught.value) == "name 'requests' is not defined"
        assert type(caught.value.__context__) is NameError
        assert fake.log == []
    else:
        assert caught.value.__context__ is original
        assert fake.log.names() == ["post"]


def test_failing_to_fetch_post_is_judged_like_a_failing_post(fake, monkeypatch):
    class NoPost:
        exceptions = fake.exceptions

        @property
        def post(self):
            raise fake.ConnectionError("no post")

    monkeypatch.setattr(journal_post, "requests", NoPost())
    assert call(URL, record()) is None
    assert fake.log == [UNAVAILABLE]

    monkeypatch.setattr(journal_post, "requests", types.SimpleNamespace(exceptions=fake.exceptions))
    with pytest.raises(AttributeError) as caught:
        call(URL, record())
    assert ENTRY in entries(caught.value)


def test_each_failed_posting_prints_its_own_line(fake):
    fake.post_error = fake.ConnectionError
    for i in range(3):
        assert call(URL, record()) is None
    assert fake.log.names() == ["post", "print"] * 3


# --- reference counts --------------------------------------------------------------


@pytest.mark.parametrize("outcome", ["delivered", "unavailable", "propagated"])
def test_calls_leave_reference_counts_unchanged(fake, monkeypatch, outcome):
    monkeypatch.setattr(fake, "log", NullLog())
    monkeypatch.setattr(journal_post, "print", lambda *a: None)
    # classes, so each failure is a fresh exception with its own traceback
    fake.post_error = {"delivered": None, "unavailable": fake.ConnectionError, "propagated": Boom}[outcome]
    logger = "".join([URL, "?r=1"])
    params = record()
    values = list(params.values())

    def run(n):
        for _ in range(n):
            try:
                assert call(logger, params) is None
            except Boom:
                assert outcome == "propagated"

    run(10)
    gc.collect()
    watched = [logger, params, fake, fake.response, fake.RequestException, fake.ConnectionError] + values
    before = [sys.getrefcount(o) for o in watched]
    run(200)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# --- a real logger service -----------------------------------------------------------


def test_the_logger_receives_the_record_as_given(logger_service, capsys):
    standard = record()
    reversed_order = dict(reversed(list(record("end").items())))
    nested = {"b": [1, {"z": None, "y": "\u00e9\u4e2d"}], "a": 2.5}
    for params in (standard, reversed_order, nested):
        before = copy.deepcopy(params)
        assert call(logger_service.url, params) is None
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
    assert call(logger_service.url, record()) is None
    assert logger_service.wait_for(1)
    assert capsys.readouterr().out == ""


def test_nothing_listening_costs_one_line_per_posting(dead_url, capsys):
    assert call(dead_url, record("start")) is None
    assert capsys.readouterr().out == "Logger service is not available\n"
    assert call(dead_url, record("start")) is None
    assert call(dead_url, record("end")) is None
    assert capsys.readouterr().out == "Logger service is not available\n" * 2


@pytest.mark.parametrize("logger", [None, "", "journal", "ftp://127.0.0.1/journal"])
def test_an_unusable_url_is_handed_to_requests_and_costs_a_line(logger, capsys):
    assert call(logger, record()) is None
    assert capsys.readouterr().out == "Logger service is not available\n"


def test_what_requests_raises_while_encoding_decides(logger_service, capsys):
    # requests (2.27 on) reports a NaN as InvalidJSONError, one of its own ...
    assert call(logger_service.url, {"value": float("nan")}) is None
    if hasattr(real_requests.exceptions, "InvalidJSONError"):
        assert capsys.readouterr().out == "Logger service is not available\n"
    else:  # (older releases post it as JavaScript's NaN)
        assert capsys.readouterr().out == ""
        assert logger_service.wait_for(1) and logger_service.bodies() == [b'{"value": NaN}']
        logger_service.clear()
    # ... but lets the encoder's TypeError through
    with pytest.raises(TypeError) as caught:
        call(logger_service.url, {"value": object()})
    assert ENTRY in entries(caught.value)
    assert capsys.readouterr().out == ""
    assert logger_service.requests() == []
