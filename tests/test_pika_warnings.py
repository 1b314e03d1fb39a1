"""pika's warnings reach the caller's warning filters exactly as pika issues
them.

pika 1.5 marks BlockingConnection, which RpcServer and RpcClient are built on,
deprecated. The library neither silences that warning nor adds one of its own:
each way the library makes a connection is set against plain pika making the
same connection, under the same filters, from the same line of code. With a
pika that warns, the warning then points at the line that called the library.
"""

import warnings

import pika
import pika.exceptions
import pytest

from kelvor_testing.broker import free_port
from kelvor_testing.rpc_services import Echo

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer

PIKA_WARNS = tuple(int(part) for part in pika.__version__.split(".")[:2]) >= (1, 5)


def construct(cls, *args):
    # Both sides are made on this one line, so whatever pika warns points here.
    return cls(*args)


def close(made):
    (made.connection if isinstance(made, RpcClient) else made).close()


def outcome(set_filters, cls, *args):
    """What constructing cls(*args) raised (type, and text for warnings) and
    which warnings it left, under the filters set_filters() sets."""
    made = raised = None
    with warnings.catch_warnings(record=True) as caught:
        set_filters()
        try:
            made = construct(cls, *args)
        except Exception as e:
            raised = (type(e), str(e) if isinstance(e, Warning) else None)
    if made is not None:
        close(made)
    # A socket collected meanwhile may add a ResourceWarning at any point.
    seen = [(w.category, str(w.message), w.filename, w.lineno) for w in caught
            if not issubclass(w.category, ResourceWarning)]
    return raised, seen


def always():
    warnings.simplefilter("always")


def ignore_pikas_deprecation():
    # What the guide tells users to do.
    warnings.simplefilter("always")
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)


def deprecations_are_errors():
    warnings.simplefilter("error", DeprecationWarning)


FILTERS = [always, ignore_pikas_deprecation, deprecations_are_errors]


def client_and_pika(broker):
    """RpcClient against a running broker, and plain pika's connection to it."""
    params = pika.ConnectionParameters(host=broker.host, port=broker.port,
                                       credentials=pika.PlainCredentials(broker.username, broker.password))
    return ((RpcClient, broker.username, broker.password, broker.host, broker.port, "warnings-client", None),
            (pika.BlockingConnection, params))


def server_and_pika(broker):
    """RpcServer and plain pika against a port nothing listens on: both give
    up with a connection error, after whatever pika warned, and no server is
    left serving whatever the filters do."""
    port = free_port()
    params = pika.ConnectionParameters(host=broker.host, port=port,
                                       credentials=pika.PlainCredentials(broker.username, broker.password))
    return ((RpcServer, broker.username, broker.password, broker.host, port, "warnings-queue", Echo,
             "warnings-server", None),
            (pika.BlockingConnection, params))


@pytest.mark.parametrize("set_filters", FILTERS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("pair", [client_and_pika, server_and_pika], ids=["RpcClient", "RpcServer"])
def test_the_library_passes_pikas_warnings_on_unaltered(pair, set_filters, rabbitmq):
    library, plain = pair(rabbitmq)
    expected = outcome(set_filters, *plain)
    assert outcome(set_filters, *library) == expected

    raised, seen = expected
    if PIKA_WARNS and set_filters is always:
        assert [category for category, message, filename, _ in seen] == [DeprecationWarning]
        assert seen[0][1].startswith("BlockingConnection is deprecated")
        assert seen[0][2] == __file__
    if PIKA_WARNS and set_filters is deprecations_are_errors:
        assert raised[0] is DeprecationWarning
    if set_filters is ignore_pikas_deprecation:
        assert seen == []
    if pair is server_and_pika and raised[0] is not DeprecationWarning:
        assert raised == (pika.exceptions.AMQPConnectionError, None)
