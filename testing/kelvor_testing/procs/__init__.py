"""Processes that run the library the way a deployment does, one RpcServer or
RpcClient each; started with ``python -m kelvor_testing.procs.serve`` and
``python -m kelvor_testing.procs.call``."""

import argparse
import json
import os


def write_report(path, report):
    """Writes the JSON report whole or not at all, so a reader never sees
    half of one; no path, no report."""
    if path:
        with open(path + ".tmp", "w") as f:
            json.dump(report, f)
        os.replace(path + ".tmp", path)


def arguments():
    """The arguments both processes take: where the broker is, who logs in,
    the queue, the process's name and the logger URL. The password comes
    from KELVOR_BROKER_PASSWORD, never from the command line, where other
    users of the machine could read it."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", default="guest")
    ap.add_argument("--queue", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--logger", default=None)
    return ap


def broker_password():
    return os.environ.get("KELVOR_BROKER_PASSWORD", "guest")
