"""Module globals bound for a while: how the tests and the benchmarks hand
doubles (or the real packages) to the library's modules and the reference,
which look up pika, requests, uuid and print in their own namespace at each
use."""

import contextlib


@contextlib.contextmanager
def bound(module, **names):
    """Binds module globals for the duration; puts back (or removes) what
    was there."""
    missing = object()
    saved = {name: vars(module).get(name, missing) for name in names}
    for name, value in names.items():
        setattr(module, name, value)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is missing:
                delattr(module, name)
            else:
                setattr(module, name, value)
