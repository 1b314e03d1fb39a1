"""Both constructors against recording doubles, one table over (constructor,
failing step, what closing does): the failure comes out unchanged, nothing
after the failing step is done, and once the connection is open it is closed
on the way out. An error from closing never replaces the failure; an
interrupt while closing goes on with the failure as its context, as out of
`except BaseException: connection.close(); raise`.

The same failures against a real broker (no socket left behind) are in
test_resilience.py, their reference counts in test_memory.py."""

import pytest

from doubles import Boom
from helpers import CONSTRUCTOR_STEPS

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_testing.rpc_services import Echo

CONSTRUCTORS = {
    "RpcServer": lambda: rpc_server.RpcServer("user", "secret", "127.0.0.1", 5672, "q", Echo, "svc", None),
    "RpcClient": lambda: rpc_client.RpcClient("user", "secret", "127.0.0.1", 5672, "caller", None),
}
ROWS = [pytest.param(constructor, step, id="%s-%s" % (constructor, step))
        for constructor, steps in CONSTRUCTOR_STEPS.items() for step in steps]


@pytest.mark.parametrize("constructor, step", ROWS)
@pytest.mark.parametrize("close_error", [None, Boom, KeyboardInterrupt], ids=["", "close-fails", "close-interrupted"])
def test_a_failing_step_propagates_unchanged(doubles, constructor, step, close_error):
    error = doubles.pika.failures[step] = Boom(step)
    if close_error is not None:
        close_error = doubles.pika.failures["close"] = close_error("close")
    with pytest.raises(BaseException) as caught:
        CONSTRUCTORS[constructor]()
    steps = list(CONSTRUCTOR_STEPS[constructor])
    done = steps[:steps.index(step) + 1]
    opened = "BlockingConnection" in done[:-1]
    assert doubles.log.names() == done + ["close"] * opened
    if isinstance(close_error, KeyboardInterrupt) and opened:
        assert caught.value is close_error and caught.value.__context__ is error
    else:
        assert caught.value is error and caught.value.__context__ is None
