"""The library's own cost per call, in-process with doubles for pika,
requests and uuid (benchmarks/overhead.py), against the same steps in plain
Python (testing/kelvor_testing/reference.py) on every interpreter given; and that cost as a
share of a real round trip measured in this run on this interpreter."""

import json
import os
import subprocess
import sys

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


def measure(python, repeats, seconds, timeout=900):
    """One interpreter's rows, from benchmarks/overhead.py run there (from
    benchmarks/, so that the source tree's kelvor_lib cannot shadow the
    built one)."""
    p = subprocess.run([python, os.path.join(HERE, "overhead.py"), "--json", "--repeats", str(repeats),
                        "--seconds", repr(seconds)], cwd=HERE, capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        raise RuntimeError("%s overhead.py failed (%d):\n%s" % (python, p.returncode, p.stderr[-3000:]))
    return json.loads(p.stdout.strip().splitlines()[-1])


def run(ctx):
    repeats, seconds = ctx.size["ov_repeats"], ctx.size["ov_seconds"]
    interpreters, failed = [], []
    for python in ctx.pythons:
        ctx.log("per-call overhead on %s: %d repeats" % (python, repeats))
        try:
            got = measure(python, repeats, seconds)
        except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
            if python == sys.executable:
                raise
            failed.append({"executable": python, "error": str(e)[-1500:]})
            ctx.log("per-call overhead on %s failed: %s" % (python, str(e).splitlines()[0]))
            continue
        rows = []
        for r in got["rows"]:
            rows.append({"name": r["name"], "loops_per_repeat": r["number"], "repeats": r["repeats"],
                         "per_repeat": {"library_s": r["lib_s"], "python_s": r["py_s"], "floor_s": r["floor_s"]},
                         "library_s": r["lib_median"], "python_s": r["py_median"], "floor_s": r["floor_median"],
                         "library_min_s": r["lib_min"], "python_min_s": r["py_min"],
                         "library_vs_python": {"median": r["ratio"], "lo": r["ratio_lo"], "hi": r["ratio_hi"],
                                               "rounds": r["ratios"]},
                         "ratio_of_minimums": r["ratio_of_min"], "above_floor": r["above_floor"]})
        interpreters.append({"interpreter": got["interpreter"], "runs_round_trips": python == sys.executable,
                             "rows": rows})
    out = {"repeats": repeats, "seconds_per_loop": seconds, "interpreters": interpreters, "failed": failed}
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
