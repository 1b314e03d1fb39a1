"""The library's own cost per call: each entry point in-process with doubles
for pika, requests and uuid (benchmarks/entry_points.py, a pyperf benchmark),
against the same steps in plain Python (testing/kelvor_testing/reference.py)
and against the floor, on every interpreter given; and that cost as a share
of a real round trip measured in this run on this interpreter.

pyperf times each side of each entry point in worker processes of its own;
the three sides of one entry point run one right after the other, so that a
drift in the machine's load reaches all three alike. Its JSON, one suite per
side and interpreter, goes into results.json whole (`run.py --export-pyperf`
writes it back out for `python -m pyperf compare_to`)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

import entry_points
import machine
import stats
from experiments import journal, roundtrip

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The entry points a call crosses, client and server, with and without a
# journal; and the real round trip (part, payload or variant) each pair
# belongs to.
ROUND_TRIPS = (
    ("logger None", ("RpcClient.call + on_response", "RpcServer.on_request"),
     lambda results: roundtrip.per_call_seconds(results.get("roundtrip"), 16)),
    ("logger up", ("RpcClient.call + on_response, journaling", "RpcServer.on_request, journaling"),
     lambda results: journal.per_call_seconds(results.get("journal"), "logger up")),
)


# pyperf's names for them, as platform.python_implementation() spells them.
IMPLEMENTATIONS = {"cpython": "CPython", "pypy": "PyPy"}


def in_process(size):
    """One worker process and a fixed loop count (smoke size): pyperf's
    worker does nothing its manager process could not, so the benchmark runs
    as that worker itself (`--worker`), every entry point of a side in one
    interpreter: 3 interpreter starts rather than 48, the same suites."""
    return size["ov_processes"] == 1 and bool(size.get("ov_loops"))


def pyperf_options(size):
    """pyperf's own options for this size. A fixed loop count (smoke size)
    spares pyperf its calibration processes."""
    out = ["--processes", str(size["ov_processes"]), "--values", str(size["ov_values"]), "--warmups", "1",
           "--min-time", repr(size["ov_seconds"])]
    out += ["--worker"] if in_process(size) else []
    return out + (["--loops", str(size["ov_loops"])] if size.get("ov_loops") else [])


def measure(python, options, workdir, timeout=600):
    """One interpreter's pyperf suites, {side: suite JSON}: every entry point
    on every side, the sides of one entry point in turns (A B C, then C B A,
    ...). Run from benchmarks/, so that the source tree's kelvor_lib cannot
    shadow the built one."""
    import pyperf

    paths = {side: os.path.join(workdir, side + ".json") for side in entry_points.SIDES}
    if "--worker" in options:  # in_process(): each side's entry points in one go
        turns = [(side, ()) for side in entry_points.SIDES]
    else:
        turns = [(side, ("--case", name)) for i, name in enumerate(entry_points.ENTRY_POINTS)
                 for side in stats.alternate(entry_points.SIDES, i)]
    for side, case in turns:
        p = subprocess.run([python, os.path.join(HERE, "entry_points.py"), "--side", side, *case,
                            "--quiet", "--append", paths[side]] + options,
                           cwd=HERE, capture_output=True, text=True, timeout=timeout)
        if p.returncode != 0:
            raise RuntimeError("entry_points.py --side %s %s failed (%d):\n%s" % (
                side, " ".join(map(repr, case[1:])) or "(every entry point)", p.returncode,
                (p.stderr or p.stdout)[-3000:]))
    return {side: pyperf.BenchmarkSuite.load(path) for side, path in paths.items()}


def process_means(bench):
    """The mean of each worker process's values, in the order they ran."""
    return [statistics.mean(run.values) for run in bench.get_runs() if run.values]


def row(name, lib, py, floor):
    floor_s, lib_s, py_s = floor.median(), lib.median(), py.median()
    return {"name": name, "loops": lib.get_loops(), "processes": lib.get_nrun(),
            "values": lib.get_nvalue(), "library_s": lib_s, "python_s": py_s, "floor_s": floor_s,
            "library_stdev_s": lib.stdev() if lib.get_nvalue() > 1 else None,
            "python_stdev_s": py.stdev() if py.get_nvalue() > 1 else None,
            # The i-th worker process of one side ran next to the i-th of the other.
            "library_vs_python": stats.spread([a / b for a, b in zip(process_means(lib), process_means(py))]),
            "ratio_of_means": lib.mean() / py.mean(),
            "above_floor": (lib_s - floor_s) / (py_s - floor_s) if py_s > floor_s else None}


def compare_to(python, workdir):
    """pyperf's own comparison, plain-Python steps to library, as a Markdown table."""
    p = subprocess.run([python, "-m", "pyperf", "compare_to", "--table", "--table-format", "md",
                        os.path.join(workdir, "python.json"), os.path.join(workdir, "library.json")],
                       cwd=HERE, capture_output=True, text=True, timeout=120)
    return p.stdout.strip() if p.returncode == 0 else None


def run(ctx):
    options = pyperf_options(ctx.size)
    interpreters, failed = [], []
    for python in ctx.pythons:
        where = machine.relative(python)
        ctx.log("per-call cost on %s: pyperf %s" % (where, " ".join(options)))
        with tempfile.TemporaryDirectory(prefix="kelvor-pyperf-") as workdir:
            try:
                suites = measure(python, options, workdir)
                compared = compare_to(python, workdir)
                raw = {}
                for side in entry_points.SIDES:
                    with open(os.path.join(workdir, side + ".json")) as f:
                        raw[side] = machine.scrub(json.load(f))
            except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
                if python == sys.executable:
                    raise
                failed.append({"interpreter": where, "error": str(e)[-1500:]})
                ctx.log("per-call cost on %s failed: %s" % (where, str(e).splitlines()[0]))
                continue
        lib = suites["library"]
        meta = lib.get_metadata()
        rows = [row(name, lib.get_benchmark(name), suites["python"].get_benchmark(name),
                    suites["floor"].get_benchmark(name)) for name in entry_points.ENTRY_POINTS]
        interpreters.append({
            "interpreter": {"implementation": IMPLEMENTATIONS.get(meta.get("python_implementation"),
                                                                  meta.get("python_implementation")),
                            "version": meta.get("python_version", "").split(" ")[0],
                            "pika": meta.get("pika_version"), "requests": meta.get("requests_version"),
                            "pyperf": meta.get("perf_version"), "venv": machine.relative(os.path.dirname(
                                os.path.dirname(python)))},
            "runs_round_trips": python == sys.executable, "rows": rows,
            "pyperf_compare_to": compared,
            "pyperf": raw})
    out = {"pyperf_options": options, "interpreters": interpreters, "failed": failed}
    out["round_trip_share"] = share(ctx.results, interpreters)
    return out


def share(results, interpreters):
    """The library's own per-call cost on the interpreter that ran the round
    trips, as a share of those round trips' wall time per call."""
    main = next((i for i in interpreters if i["runs_round_trips"]), None)
    if main is None:
        return []
    by_name = {r["name"]: r for r in main["rows"]}
    out = []
    for variant, names, round_trip in ROUND_TRIPS:
        rt = round_trip(results)
        if rt is None or not all(n in by_name for n in names):
            continue
        lib = sum(by_name[n]["library_s"] for n in names)
        py = sum(by_name[n]["python_s"] for n in names)
        out.append({"round_trip": variant, "payload_bytes": 16, "entry_points": list(names),
                    "round_trip_s": rt, "library_s": lib, "python_s": py,
                    "library_share": lib / rt, "python_share": py / rt, "difference_share": (lib - py) / rt})
    return out
