"""Processes that run the library the way a deployment does, one RpcServer or
RpcClient each; started with ``python -m kelvor_testing.procs.serve`` and
``python -m kelvor_testing.procs.call``."""

import json
import os


def write_report(path, report):
    """Writes the JSON report whole or not at all, so a reader never sees
    half of one; no path, no report."""
    if path:
        with open(path + ".tmp", "w") as f:
            json.dump(report, f)
        os.replace(path + ".tmp", path)
