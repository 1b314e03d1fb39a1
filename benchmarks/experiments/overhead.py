"""The library's own cost per call: each entry point in-process with doubles
for pika, requests and uuid (benchmarks/entry_points.py), against the same
steps in plain Python (testing/kelvor_testing/reference.py) and against the
floor, on every interpreter given; and that cost as a share of a real round
trip measured in this run on this interpreter.

Each worker process times the three sides of an entry point in turns, value
by value, so that the machine's load at any moment reaches all three alike;
the worker processes run one after another. A ratio counts only where
pyperf's own test (the t-test of `pyperf compare_to`) finds the two sides
different; the floor only where it comes out clearly below the library.
Each side's values, one pyperf suite per side and interpreter, go into
results.json whole (`run.py --export-pyperf` writes them back out for
`python -m pyperf compare_to`)."""

import json
import os
import subprocess
import sys
import tempfile

import entry_points
import machine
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


def options(size):
    """entry_points.py's options for this size. A fixed loop count (smoke
    size) spares it the calibration process."""
    out = ["--processes", str(size["ov_processes"]), "--values", str(size["ov_values"]),
           "--warmups", str(size["ov_warmups"]), "--min-time", repr(size["ov_seconds"])]
    return out + (["--loops", str(size["ov_loops"])] if size.get("ov_loops") else [])


def measure(python, opts, workdir, timeout=1800):
    """One interpreter's pyperf suites, {side: suite}. Run from benchmarks/,
    so that the source tree's kelvor_lib cannot shadow the built one."""
    import pyperf

    p = subprocess.run([python, os.path.join(HERE, "entry_points.py"), "--quiet", "--out", workdir] + opts,
                       cwd=HERE, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise RuntimeError("entry_points.py failed (%d):\n%s" % (p.returncode, (p.stderr or p.stdout)[-3000:]))
    return {side: pyperf.BenchmarkSuite.load(os.path.join(workdir, side + ".json")) for side in entry_points.SIDES}


def compare_to(python, workdir):
    """pyperf's own comparison, plain-Python steps to library, as a Markdown table."""
    p = subprocess.run([python, "-m", "pyperf", "compare_to", "--table", "--table-format", "md",
                        os.path.join(workdir, "python.json"), os.path.join(workdir, "library.json")],
                       cwd=HERE, capture_output=True, text=True, timeout=120)
    return p.stdout.strip() if p.returncode == 0 else None


def run(ctx):
    opts = options(ctx.size)
    interpreters, failed = [], []
    for python in ctx.pythons:
        where = machine.relative(python)
        ctx.log("per-call cost on %s: entry_points.py %s" % (where, " ".join(opts)))
        load_start = list(os.getloadavg())
        with tempfile.TemporaryDirectory(prefix="kelvor-pyperf-") as workdir:
            try:
                suites = measure(python, opts, workdir)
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
        meta = suites["library"].get_metadata()
        analysed = entry_points.analyse_suites(suites)
        rows = [dict(name=name, **analysed[name]) for name in entry_points.ENTRY_POINTS]
        interpreters.append({
            "interpreter": {"implementation": IMPLEMENTATIONS.get(meta.get("python_implementation"),
                                                                  meta.get("python_implementation")),
                            "version": meta.get("python_version", "").split(" ")[0],
                            "pika": meta.get("pika_version"), "requests": meta.get("requests_version"),
                            "pyperf": meta.get("perf_version"), "venv": machine.relative(os.path.dirname(
                                os.path.dirname(python)))},
            "runs_round_trips": python == sys.executable, "rows": rows,
            "load_average": {"start": load_start, "end": list(os.getloadavg())},
            "pyperf_compare_to": compared,
            "pyperf": raw})
    out = {"options": opts, "interpreters": interpreters, "failed": failed}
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
                    "library_share": lib / rt, "python_share": py / rt, "difference_share": (lib - py) / rt,
                    # a difference only where each entry point's is one
                    "difference_significant": all(by_name[n]["significant"] for n in names)})
    return out
