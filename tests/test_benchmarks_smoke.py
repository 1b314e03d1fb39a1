"""The benchmarks still run: their cheapest parts at smoke size. Only that
they produce figures is checked here; how fast anything is belongs to
benchmarks/RESULTS.md, never to a test."""

import importlib
import math
import os
import re
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
MODULES = ("kelvor_lib.events.rpc_server", "kelvor_lib.events.rpc_client", "kelvor_lib.workflow.route_lookup",
           "kelvor_lib.logger.journal_post")


@pytest.fixture
def overhead():
    sys.path.insert(0, BENCH)
    try:
        yield importlib.import_module("overhead")
    finally:
        sys.path.remove(BENCH)
        for name in ("overhead", "plain"):
            sys.modules.pop(name, None)


def is_figure(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def test_in_process_parts_produce_figures_and_leave_the_library_as_found(overhead):
    modules = [importlib.import_module(m) for m in MODULES]
    before = [dict(vars(m)) for m in modules]

    rows = overhead.per_call_overhead(repeats=2, target_seconds=0.0005)
    checks, peaks = overhead.no_copy_check(size=64 * 1024)

    assert {r["name"] for r in rows} >= {"RpcServer.on_request", "RpcClient.call + on_response",
                                         "route_lookup.call", "journal_post.call"}
    for r in rows:
        assert all(is_figure(r[k]) for k in ("lib_min", "lib_median", "py_min", "py_median", "ratio")), r
    assert len(checks) == 4 and all(isinstance(holds, bool) for _, holds in checks)
    assert set(peaks) == {"RpcServer.on_request", "RpcClient.call"}
    assert all(isinstance(v, int) for v in peaks.values())
    # Doubles bound for the timings must not outlive them: later tests in
    # this process see the modules exactly as they were.
    assert [dict(vars(m)) for m in modules] == before


def test_round_trip_quick_against_a_running_broker(rabbitmq):
    cmd = [sys.executable, os.path.join(BENCH, "run.py"), "--quick", "--only", "roundtrip",
           "--broker", "%s:%d" % (rabbitmq.host, rabbitmq.port)]
    proc = subprocess.run(cmd, cwd=BENCH, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=100)
    out = proc.stdout.decode("utf-8", "replace")
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]

    rows = re.findall(r"^\| (16 B|4 KiB|1 MiB) \| (kelvor_lib|plain pika[^|]*) \|([^\n]*)\|$", out, re.M)
    assert len(rows) == 9, out
    for _, _, cells in rows:
        # a cell holds one figure, or two as "client / server"
        figures = [float(f) for c in cells.split("|") for f in c.split("/")]
        assert all(math.isfinite(f) and f >= 0 for f in figures) and figures[0] > 0, cells
    # the last column counts replies that were not the payload sent
    assert all(float(cells.split("|")[-1]) == 0 for _, _, cells in rows)
    assert re.search(r"^\| 16 B \| kelvor_lib / plain pika \| \d+\.\d\dx", out, re.M), out
