"""The services the tests, the benchmarks and the serving processes hand to
an RpcServer: factories whose instances have call(body) -> (response,
task_type). None imports kelvor_lib."""

import time


class ServiceFailure(Exception):
    """What a failing service raises: no library code raises or catches it."""


class Echo:
    """Replies with the request body."""

    def call(self, body):
        return body, "echo"


class Reverse:
    """Replies with the request body reversed."""

    def call(self, body):
        return body[::-1], "reverse"


class Raises:
    """Fails every request with ServiceFailure(body)."""

    def call(self, body):
        raise ServiceFailure(body)


def sleeping(seconds, task_type="sleep"):
    """A service that waits `seconds` (on a database, a disk: the serving
    process is busy but its CPU is free), then echoes."""

    class Sleeping:
        def call(self, body):
            time.sleep(seconds)
            return body, task_type

    Sleeping.seconds = seconds
    return Sleeping
