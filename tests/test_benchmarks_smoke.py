"""The benchmarks still run: every library benchmark, and the cheapest
broker experiment standing for the others, at smoke size against the real
broker, into a scratch record. Only what that record holds is checked --
every figure present and positive, every reply right, RESULTS.md and its
plots rendered from the record alone; how fast anything is belongs to
benchmarks/RESULTS.md, never to a test. The committed record is checked
against the tree: a part measured on other library code is reported as a
warning, never a failure."""

import ast
import glob
import importlib
import json
import math
import os
import platform
import shutil
import subprocess
import sys
import warnings
import xml.etree.ElementTree as ET

import pytest

from kelvor_testing.timing import bound

# One smoke run (module-scoped) serves every check: under pytest-xdist they
# go to one worker, or each worker would make the run again.
pytestmark = pytest.mark.xdist_group("benchmarks-smoke")

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks")
MODULES = ("kelvor_lib.events.rpc_server", "kelvor_lib.events.rpc_client", "kelvor_lib.workflow.route_lookup",
           "kelvor_lib.logger.journal_post")
PARTS = ("roundtrip", "nocopy", "journal", "overhead", "scale", "memory", "peers", "hung-logger")


@pytest.fixture(scope="module")
def bench():
    """benchmarks/run.py and percall.py as modules."""
    sys.path.insert(0, BENCH)
    try:
        yield {name: importlib.import_module(name) for name in ("run", "percall", "render")}
    finally:
        sys.path.remove(BENCH)
        for name in ("run", "percall", "render", "lab", "library"):
            sys.modules.pop(name, None)


def is_figure(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x) and x > 0


def is_spread(r):
    return isinstance(r, dict) and all(is_figure(r[k]) for k in ("median", "lo", "hi")) \
        and r["lo"] <= r["median"] <= r["hi"] and r["n"] >= 1


def test_in_process_parts_produce_figures_and_leave_the_library_as_found(bench):
    percall = bench["percall"]
    modules = [importlib.import_module(m) for m in MODULES]
    before = [dict(vars(m)) for m in modules]
    cases = percall.sides()
    checks, peaks = percall.no_copy_check(size=64 * 1024)

    assert tuple(cases) == percall.ENTRY_POINTS
    for name, by_side in cases.items():
        assert set(by_side) == set(percall.SIDES)
        for side in percall.SIDES:
            assert is_figure(percall.time_loops(20, *by_side[side])), (name, side)
    assert len(checks) == 4 and all(holds is True for _, holds in checks), checks
    assert set(peaks) == {"RpcServer.on_request", "RpcClient.call"}
    # Doubles bound for the timings must not outlive them.
    assert [dict(vars(m)) for m in modules] == before


@pytest.fixture(scope="module")
def quick_run(rabbitmq, tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    cmd = [sys.executable, os.path.join(BENCH, "run.py"), "--quick", "--only", ",".join(PARTS),
           "--broker", "%s:%d" % (rabbitmq.host, rabbitmq.port), "--out", str(out), "--pythons", ""]
    proc = subprocess.run(cmd, cwd=BENCH, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(200))
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
    with open(os.path.join(out, "results.json")) as f:
        return out, json.load(f)


def test_quick_run_records_what_it_measured_and_on_which_sources(quick_run, bench):
    out, res = quick_run
    assert list(res["parts"]) == list(PARTS)
    for part, rec in res["parts"].items():
        by = rec["measured_by"]
        assert by["size"] == "quick" and isinstance(by["commit"], str) and isinstance(by["dirty"], bool), part
        assert by["library_sha256"] == bench["run"].library_hash(), part
        assert by["python"].endswith(platform.python_version()) and by["elapsed_s"] >= 0, part
        assert len(by["load_average_start"]) == 3 and is_figure(by["machine"]["cores"]), part
    with open(os.path.join(out, "results.json")) as f:
        text = f.read()
    # summaries only, and nothing that names the machine's paths
    assert '"per_round"' not in text and '"samples"' not in text
    for path in {os.path.dirname(BENCH), sys.prefix, sys.base_prefix, os.path.realpath(sys.executable)}:
        assert json.dumps(path)[1:-1] not in text, path


def check_figures(f):
    assert all(is_figure(f[k]) for k in ("calls_per_s", "wall_s", "p50_s", "p99_s", "client_cpu_s")), f
    assert f["wrong"] == 0 and f["rounds"] >= 1, f


def test_quick_run_figures(quick_run):
    ex = quick_run[1]["parts"]
    rt = ex["roundtrip"]
    assert [p["bytes"] for p in rt["payloads"]] == [16, 4096, 1024 * 1024]
    for p in rt["payloads"]:
        assert set(p["figures"]) == set(rt["contenders"])
        for f in p["figures"].values():
            check_figures(f)
            assert len(f["latency_quantiles_s"]) == len(rt["latency_levels"])
            assert all(is_figure(x) for x in f["latency_quantiles_s"]) and f["latency_quantiles_s"] == sorted(
                f["latency_quantiles_s"])
        assert all(is_spread(r) for rs in p["ratios"].values() for r in rs.values()), p["ratios"]
    assert [c["holds"] for c in ex["nocopy"]["checks"]] == [True] * 4
    for f in ex["journal"]["figures"].values():
        check_figures(f)
    [interp] = ex["overhead"]["interpreters"]
    assert interp["runs_round_trips"] and interp["python"].endswith(platform.python_version())
    for name, e in interp["entry_points"].items():
        assert all(is_figure(e[k]) for k in ("library_s", "python_s", "floor_s", "library_vs_python")), name
        assert e["floor"] in ("below", "noise", "above") and isinstance(e["significant"], bool), name
    assert [s["round_trip"] for s in ex["overhead"]["round_trip_share"]] == ["logger None", "logger up"]
    scale = ex["scale"]["configurations"]
    assert [c["servers"] for c in scale] == [1, 2, 4]
    assert all(is_spread(c["calls_per_s"]) and c["wrong"] == 0 and c["calls"] > 0 for c in scale), scale
    assert all(p["end_bytes"] > 0 for p in ex["memory"]["processes"])
    peers = ex["peers"]
    assert {p["peer"] for p in peers["skipped"]} | {f["name"] for f in peers["frameworks"]} >= {"nameko", "celery"}
    hung = {c["logger"]: c for c in ex["hung-logger"]["cases"]}
    assert set(hung) == {"accepts, never answers", "accept queue full", "closed port"}
    for c in hung.values():
        assert all(is_figure(c[k]) for k in ("median_s", "min_s", "max_s")), c
        assert c["printed"] == ["Logger service is not available\n"], c


def test_results_and_plots_are_rendered_from_the_record_alone(quick_run):
    out, res = quick_run
    files = ("RESULTS.md", "roundtrip-latency.svg", "scale-out.svg")
    written = {}
    for name in files:
        with open(os.path.join(out, name)) as f:
            written[name] = f.read()
        os.remove(os.path.join(out, name))
    proc = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), "--render-only", "--out", str(out)],
                          cwd=BENCH, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(60))
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")[-3000:]
    for name in files:
        with open(os.path.join(out, name)) as f:
            assert f.read() == written[name], name
    for name in files[1:]:
        assert len(ET.fromstring(written[name]).findall("{http://www.w3.org/2000/svg}polyline")) >= 2, name
        assert "](%s)" % name in written["RESULTS.md"]
    text = written["RESULTS.md"]
    assert res["parts"]["roundtrip"]["measured_by"]["commit"][:12] in text
    assert "--update" in text and "--check" in text and "--merge" not in text
    for title in ("## Round trip", "## A 1 MiB body is never copied", "## Journaling cost", "## The library's own",
                  "## Scale-out", "## Memory", "## Peers", "## Faults: what a journal record costs"):
        assert title in text


def test_update_puts_parts_into_the_record_and_keeps_the_rest(quick_run, bench):
    """A part measured again replaces the record's; a part that failed changes
    nothing; a part recorded per broker keeps the other brokers' entries."""
    run, res = bench["run"], quick_run[1]
    by = dict(res["parts"]["nocopy"]["measured_by"], command="bash benchmarks/run.sh --only ... --update")
    record = json.loads(json.dumps(res))
    record["parts"]["queue-kinds"] = {"window_s": 1, "measured_by": {"commit": "old"},
                                      "by_broker": [{"rabbitmq": "3.10.8"}, {"rabbitmq": "4.3.6", "stale": 1}]}
    merged = run.merge(record, {"nocopy": {"not_measured": "Traceback ...", "measured_by": by},
                                "journal": dict(res["parts"]["journal"], measured_by=by),
                                "queue-kinds": {"window_s": 2, "measured_by": by, "by_broker": [{"rabbitmq": "4.3.6"}]}})
    assert merged["parts"]["nocopy"] == res["parts"]["nocopy"]
    assert merged["parts"]["journal"]["measured_by"] == by
    kinds = merged["parts"]["queue-kinds"]
    assert kinds["window_s"] == 2 and [(b["rabbitmq"], "stale" in b, b["measured_by"]["commit"])
                                       for b in kinds["by_broker"]] == [("3.10.8", False, "old"),
                                                                         ("4.3.6", False, by["commit"])]
    assert list(merged["parts"]) == [p for p in run.PARTS if p in merged["parts"]]


def test_check_says_when_the_library_changed_since_a_part_was_measured(quick_run, tmp_path):
    out, res = quick_run
    stale = json.loads(json.dumps(res))
    stale["parts"]["journal"]["measured_by"]["library_sha256"] = "0" * 64
    (tmp_path / "results.json").write_text(json.dumps(stale))
    lines = {}
    for where in (out, tmp_path):
        proc = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), "--check", "--out", str(where)],
                              cwd=BENCH, stdout=subprocess.PIPE, universal_newlines=True, timeout=bound(60))
        assert proc.returncode == 0
        lines[where] = {line.split()[0]: line for line in proc.stdout.splitlines()}
    assert set(lines[out]) == set(PARTS) and all("unchanged" in x for x in lines[out].values())
    assert "CHANGED" in lines[tmp_path]["journal"] and "--only journal --update" in lines[tmp_path]["journal"]
    assert "unchanged" in lines[tmp_path]["roundtrip"]


# Edits to a copy of the library's sources: (file, text, its replacement,
# whether the record stays current).
EDITS = [
    pytest.param("src/rpc_server.cpp", "// Whatever on_request", "// Whichever on_request", True, id="line-comment"),
    pytest.param("src/rpc_server.cpp", "namespace {\n", "namespace {\n\n\n  \n", True, id="blank-lines"),
    pytest.param("src/rpc_server.cpp", "namespace {\n", "namespace {  /* a block\n comment */\n", True,
                 id="block-comment"),
    pytest.param("CMakeLists.txt", "# A cross-build", "# A cross build", True, id="cmake-comment"),
    pytest.param("src/kelvor_lib/events/rpc_client.pyi", "# The journal URL", "# The logger's URL", True,
                 id="stub-comment"),
    pytest.param("src/rpc_server.cpp", "kelvor::integer(1)", "kelvor::integer(2)", False, id="code"),
    pytest.param("src/rpc_server.cpp", "namespace {\n", "namespace {\nint x = 1;  // a comment\n", False,
                 id="code-beside-a-comment"),
    pytest.param("CMakeLists.txt", "project(kelvor_lib", "project( kelvor_lib", False, id="cmake-code"),
]


@pytest.mark.parametrize("path, text, replacement, current", EDITS)
def test_the_record_follows_the_librarys_code_not_its_comments(bench, tmp_path, path, text, replacement, current):
    root = os.path.dirname(BENCH)
    for top in ("src", "include"):
        shutil.copytree(os.path.join(root, top), str(tmp_path / top), ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(root, "CMakeLists.txt"), str(tmp_path))
    before = bench["run"].library_hash(str(tmp_path))
    edited = tmp_path / path
    source = edited.read_text()
    assert text in source
    edited.write_text(source.replace(text, replacement, 1))
    assert (bench["run"].library_hash(str(tmp_path)) == before) is current


def test_python_code_reads_the_same_on_every_interpreter(bench):
    # Token kinds by name: their numbers differ between interpreters, and the
    # sid root's parts are checked with the host's.
    assert bench["run"].python_code("def f(x: int) -> int: ...  # a stub\n\n") == \
        "NAME def\nNAME f\nOP (\nNAME x\nOP :\nNAME int\nOP )\nOP ->\nNAME int\nOP :\nOP ...\nNEWLINE \n\nENDMARKER "


def test_comment_marks_inside_literals_are_code(bench):
    without_comments = bench["run"].without_comments
    assert without_comments('f("a // b", \'"\', "\\"/*") // c\n', "//", ("/*", "*/"), "\"'") == \
        'f("a // b", \'"\', "\\"/*") \n'


@pytest.mark.parametrize("a, b, significant, t", [
    pytest.param([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], True, -5.0, id="apart"),
    pytest.param([1, 2, 3], [1.5, 2.5, 3.5], False, -0.612, id="overlapping"),
    pytest.param([1.0] * 40, [1.0] * 39 + [1.01], False, -1.0, id="past-the-table"),
    pytest.param([1, 1], [2, 2], False, None, id="no-spread"),
    pytest.param([1], [2, 3], False, None, id="one-value"),
])
def test_the_per_call_significance_test(bench, a, b, significant, t):
    found, score = bench["percall"].t_test(a, b)
    assert found is significant
    assert score == t if t is None else round(score, 3) == t


# What may stand as a statement: a call, a yield, a docstring.
STATEMENT_EXPRESSIONS = (ast.Call, ast.Await, ast.Yield, ast.YieldFrom, ast.Constant)


def test_the_benchmark_files_read_plainly():
    """As the library's own code reads: one import a line, and no expression
    standing as a statement for its side effects (a list built to be thrown
    away, `a and b()`, `x if c else y()`), only calls, yields and docstrings."""
    found = []
    for path in sorted(glob.glob(os.path.join(BENCH, "*.py")) + glob.glob(os.path.join(BENCH, "*", "*.py"))):
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Import) and len(node.names) > 1:
                found.append("%s:%d: several imports" % (os.path.relpath(path, BENCH), node.lineno))
            if isinstance(node, ast.Expr) and not isinstance(node.value, STATEMENT_EXPRESSIONS):
                found.append("%s:%d: %s as a statement" % (os.path.relpath(path, BENCH), node.lineno,
                                                             type(node.value).__name__))
    assert not found, "\n".join(found)


def test_the_committed_record_is_of_the_library_as_it_stands(bench):
    """A warning, not a failure, when the library's sources changed since a part of benchmarks/results.json
    was measured: the figures then describe older code until re-measured."""
    with open(os.path.join(BENCH, "results.json")) as f:
        record = json.load(f)
    assert record["parts"] and all("measured_by" in r for r in record["parts"].values())
    changed = [line for line in bench["run"].check(record) if "CHANGED" in line]
    if changed:
        warnings.warn("benchmarks/results.json predates the library's sources:\n" + "\n".join(changed))
