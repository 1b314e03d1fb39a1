"""The benchmarks still run: their cheapest parts at smoke size, into a
scratch results.json. Only what that file holds is checked here -- every
figure present and positive, every reply right, the report rendered from
the file alone; how fast anything is belongs to benchmarks/RESULTS.md,
never to a test."""

import importlib
import json
import math
import os
import platform
import subprocess
import sys

import pytest

from kelvor_testing.timing import bound

# One smoke run (module-scoped) serves every check: under pytest-xdist they
# go to one worker, or each worker would make the run again.
pytestmark = pytest.mark.xdist_group("benchmarks-smoke")

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
MODULES = ("kelvor_lib.events.rpc_server", "kelvor_lib.events.rpc_client", "kelvor_lib.workflow.route_lookup",
           "kelvor_lib.logger.journal_post")
ENTRY_POINTS = {"RpcServer.on_request", "RpcServer.on_request, journaling", "RpcClient.call + on_response",
                "RpcClient.call + on_response, journaling", "route_lookup.call", "journal_post.call"}
# The cheapest of the fault parts (no broker of its own) stands for the six:
# they are recorded and rendered the same way.
PARTS = ("roundtrip", "nocopy", "journal", "overhead", "hung-logger")


@pytest.fixture
def entry_points():
    sys.path.insert(0, BENCH)
    try:
        yield importlib.import_module("entry_points")
    finally:
        sys.path.remove(BENCH)
        for name in ("entry_points",):
            sys.modules.pop(name, None)


def is_figure(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def is_count(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x >= 0


def is_spread(r):
    return (isinstance(r, dict) and all(is_figure(r[k]) for k in ("median", "lo", "hi"))
            and r["lo"] <= r["median"] <= r["hi"] and r["rounds"] and all(is_figure(x) for x in r["rounds"]))


def test_in_process_parts_produce_figures_and_leave_the_library_as_found(entry_points):
    modules = [importlib.import_module(m) for m in MODULES]
    before = [dict(vars(m)) for m in modules]

    # What pyperf's worker processes time, here in this process.
    cases = entry_points.sides()
    checks, peaks = entry_points.no_copy_check(size=64 * 1024)

    assert set(cases) >= ENTRY_POINTS
    for name, by_side in cases.items():
        assert set(by_side) == set(entry_points.SIDES)
        for side in entry_points.SIDES:
            assert is_figure(entry_points.time_loops(20, *by_side[side])), (name, side)
    assert len(checks) == 4 and all(isinstance(holds, bool) for _, holds in checks)
    assert set(peaks) == {"RpcServer.on_request", "RpcClient.call"}
    assert all(isinstance(v, int) for v in peaks.values())
    # Doubles bound for the timings must not outlive them: later tests in
    # this process see the modules exactly as they were.
    assert [dict(vars(m)) for m in modules] == before


def check_batches(per_round, figures, rounds):
    """Per-round figures of interleaved batches, and their medians."""
    assert len(per_round) == rounds
    for r in per_round + [figures]:
        assert all(is_figure(r[k]) for k in ("calls_per_s", "wall_s", "p50_s", "p99_s", "client_cpu_s")), r
        assert all(is_count(r[k]) for k in ("server_cpu_s", "client_faults", "server_faults")), r
        # replies that were not the payload sent
        assert r["wrong"] == 0, r


@pytest.fixture(scope="module")
def quick_run(rabbitmq, tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    cmd = [sys.executable, os.path.join(BENCH, "run.py"), "--quick", "--only", ",".join(PARTS),
           "--broker", "%s:%d" % (rabbitmq.host, rabbitmq.port), "--out", str(out), "--pythons", ""]
    proc = subprocess.run(cmd, cwd=BENCH, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(100))
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
    with open(os.path.join(out, "results.json")) as f:
        return out, json.load(f)


def test_quick_run_records_where_and_what_it_measured(quick_run):
    _, res = quick_run
    assert res["size"] == "quick" and res["parts"] == list(PARTS) and set(res["experiments"]) == set(PARTS)
    assert isinstance(res["source"]["commit"], str) and isinstance(res["source"]["dirty"], bool)
    m = res["machine"]
    assert m["cpu_model_name"] and m["platform"] and m["rabbitmq"] and is_figure(m["cpu_count"])
    assert is_figure(m["memory_bytes"])
    assert res["interpreter"]["version"] == platform.python_version()
    assert is_figure(res["elapsed_s"]) and len(res["load_average"]["end"]) == 3


def test_quick_run_names_no_path_of_the_machine_it_ran_on(quick_run):
    out, _ = quick_run
    with open(os.path.join(out, "results.json")) as f:
        text = f.read()
    for path in {os.path.dirname(BENCH), sys.prefix, sys.base_prefix, os.path.realpath(sys.executable)}:
        assert json.dumps(path)[1:-1] not in text, path


def test_quick_run_figures(quick_run):
    _, res = quick_run
    ex = res["experiments"]

    rt = ex["roundtrip"]
    assert [p["bytes"] for p in rt["payloads"]] == [16, 4096, 1024 * 1024]
    for p in rt["payloads"]:
        for name in rt["contenders"]:
            check_batches(p["per_round"][name], p["figures"][name], rt["rounds"])
        for rs in p["ratios"].values():
            assert all(is_spread(r) for r in rs.values()), rs

    assert [c["holds"] for c in ex["nocopy"]["checks"]] == [True] * 4
    assert all(isinstance(v, int) for v in ex["nocopy"]["peak_allocation_bytes"].values())

    j = ex["journal"]
    for name in j["variants"]:
        check_batches(j["per_round"][name], j["figures"][name], j["rounds"])
    assert all(is_spread(r) for r in j["calls_per_s_vs_logger_none"].values())

    ov = ex["overhead"]
    [interp] = ov["interpreters"]
    assert interp["runs_round_trips"] and interp["interpreter"]["version"] == platform.python_version()
    assert {r["name"] for r in interp["rows"]} >= ENTRY_POINTS
    for r in interp["rows"]:
        assert all(is_figure(r[k]) for k in ("library_s", "python_s", "floor_s", "loops", "values")), r
        assert is_spread(r["library_vs_python"]), r
    # pyperf's own JSON, one suite per side, each entry point in each
    for side, suite in interp["pyperf"].items():
        assert {b["metadata"]["name"] for b in suite["benchmarks"]} == {r["name"] for r in interp["rows"]}, side
        assert all(is_figure(v) for b in suite["benchmarks"] for run in b["runs"] for v in run.get("values", ()))
    hung = {c["logger"]: c for c in ex["hung-logger"]["cases"]}
    assert set(hung) == {"accepts, never answers", "accept queue full", "closed port"}
    for c in hung.values():
        assert c["records"] >= 1 and all(is_figure(c[k]) for k in ("median_s", "min_s", "max_s")), c
        assert c["printed"] == ["Logger service is not available\n"], c
    # the library's own cost against the round trips measured above
    assert [s["round_trip"] for s in ov["round_trip_share"]] == ["logger None", "logger up"]
    for s in ov["round_trip_share"]:
        assert all(is_figure(s[k]) for k in ("round_trip_s", "library_s", "python_s", "library_share",
                                             "python_share")), s


def test_report_is_rendered_from_the_json_alone(quick_run):
    out, res = quick_run
    with open(os.path.join(out, "RESULTS.md")) as f:
        written = f.read()
    os.remove(os.path.join(out, "RESULTS.md"))
    proc = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), "--render-only", "--out", str(out)],
                          cwd=BENCH, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(60))
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
    with open(os.path.join(out, "RESULTS.md")) as f:
        assert f.read() == written
    assert "**Size: quick.**" in written and res["source"]["commit"] in written
    for title in ("## Round trip", "## A 1 MiB body is never copied", "## Journaling cost",
                  "## The library's own cost", "## Faults: what a journal record costs when the logger hangs",
                  "Python %s" % platform.python_version()):
        assert title in written


def test_parts_measured_apart_are_put_into_the_record_and_kept_by_a_run_without_them(quick_run, tmp_path):
    """run.py --update puts the parts a run measured into the record already
    there, each noting the run that measured it: a part recorded per broker
    keeps the other brokers' entries, a part that failed changes nothing.
    A run that leaves out the parts measured only when named keeps theirs,
    and RESULTS.md names every run that measured a part apart."""
    out, res = quick_run
    sys.path.insert(0, BENCH)
    try:
        run = importlib.import_module("run")
        report = importlib.import_module("report")
    finally:
        sys.path.remove(BENCH)
    record = dict(res, experiments=dict(res["experiments"], **{
        "queue-kinds": {"window_s": 1, "by_broker": [{"rabbitmq": "3.10.8"}, {"rabbitmq": "4.3.6", "old": True}]}}))
    path = tmp_path / "results.json"
    path.write_text(json.dumps(record))
    new = dict(res, command="bash benchmarks/run.sh --sid --only nocopy,queue-kinds,cluster-failover --update",
               parts=["nocopy", "queue-kinds", "cluster-failover"], experiments={
                   "nocopy": {"not_measured": "Traceback ..."},
                   "queue-kinds": {"window_s": 2, "by_broker": [{"rabbitmq": "4.3.6"}]},
                   "cluster-failover": {"not_measured": "Traceback ..."}})
    updated = run.update_into(run.load_record(str(path)), new)
    assert set(updated["experiments"]) == set(res["experiments"]) | {"queue-kinds"}
    assert updated["experiments"]["nocopy"] == res["experiments"]["nocopy"]
    kinds = updated["experiments"]["queue-kinds"]
    assert kinds["window_s"] == 2 and kinds["measured_by"]["command"] == new["command"]
    assert [(b["rabbitmq"], "old" in b, b["measured_by"]["command"]) for b in kinds["by_broker"]] == [
        ("3.10.8", False, res["command"]), ("4.3.6", False, new["command"])]
    assert updated["parts"] == res["parts"] + ["queue-kinds"]
    assert "| measured apart: queue-kinds | by `%s`" % new["command"] in report._machine(updated)

    path.write_text(run.dump(updated))
    later = run.keep_separate(str(path), json.loads(json.dumps(res)))
    assert json.loads(json.dumps(later["experiments"]["queue-kinds"])) == json.loads(json.dumps(kinds))
    assert "cluster-failover" not in later["experiments"]
