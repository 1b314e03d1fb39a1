"""kelvor_lib benchmarks. Run through benchmarks/run.sh, which prepares the
venvs; `python benchmarks/run.py --help` lists the options.

Writes what was measured -- the commit, the machine, the sizes, every
round's figures and the ratios derived from them -- to results.json, and
renders RESULTS.md from that file alone (benchmarks/report.py).
Comparisons are ratios taken within one round, with the contenders run one
after the other (A B A B ...), so that a noisy machine moves both sides
alike (benchmarks/stats.py). The in-process timings of the entry points
take the library, plain Python and the floor in turns within each worker
process and keep each side's values as a pyperf suite
(benchmarks/entry_points.py); the rest runs real processes against a real
broker, which pyperf does not do (benchmarks/lab.py).
"""

import argparse
import datetime
import json
import os
import shlex
import signal
import sys
import tempfile
import time
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import machine  # noqa: E402
import report  # noqa: E402
import experiments  # noqa: E402
from experiments import NO_SHARED_BROKER, PARTS, SEPARATE  # noqa: E402

KiB = 1024
MiB = 1024 * 1024
FORMAT = 2

# Calls per batch (per payload size), rounds, seconds per timed run ...
SIZES = {
    "quick": dict(rt_calls=[(16, 100), (4 * KiB, 100), (MiB, 10)], rt_rounds=3, journal_calls=40, journal_rounds=3,
                  ov_processes=1, ov_values=2, ov_warmups=1, ov_seconds=0.001, ov_loops=200,
                  scale_seconds=0.5, scale_rounds=2, cluster_calls=100, cluster_rounds=2, memory_calls=3000,
                  peer_calls=40, peer_rounds=2),
    # ov_*: 20 processes x 5 values per side is what lets pyperf's t-test
    # tell apart differences of a few percent at the scatter of a shared
    # machine (about a minute per interpreter).
    "full": dict(rt_calls=[(16, 5000), (4 * KiB, 5000), (MiB, 300)], rt_rounds=9, journal_calls=600,
                 journal_rounds=7, ov_processes=20, ov_values=5, ov_warmups=1, ov_seconds=0.01, ov_loops=None,
                 scale_seconds=4.0, scale_rounds=5, cluster_calls=2000, cluster_rounds=5, memory_calls=100000,
                 peer_calls=600, peer_rounds=7),
}


def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)


def pythons(arg):
    """This interpreter first, then the others to compare per-call overhead
    on (run.sh passes the ones it built for), each once."""
    out = [sys.executable]
    for p in (arg or "").split(os.pathsep):
        if p and os.path.realpath(p) not in map(os.path.realpath, out):
            out.append(p)
    return out


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def dump(obj, indent=0):
    """JSON that diffs well: one key per line, but a list or object of plain
    values (say, one round's figures) on one line."""
    if not isinstance(obj, (dict, list)) or all(
            not isinstance(v, (dict, list)) for v in (obj.values() if isinstance(obj, dict) else obj)):
        return json.dumps(obj)
    pad = " " * (indent + 1)
    if isinstance(obj, dict):
        items = ["%s%s: %s" % (pad, json.dumps(k), dump(v, indent + 1)) for k, v in obj.items()]
        return "{\n" + ",\n".join(items) + "\n" + " " * indent + "}"
    items = [pad + dump(v, indent + 1) for v in obj]
    return "[\n" + ",\n".join(items) + "\n" + " " * indent + "]"


def export_pyperf(results_path, out_dir):
    """The pyperf JSON kept in results.json, back as pyperf files:
    DIR/<implementation><version>-<side>.json, for `python -m pyperf compare_to`
    and the rest of pyperf's commands."""
    with open(results_path) as f:
        results = json.load(f)
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for interp in results["experiments"].get("overhead", {}).get("interpreters", ()):
        i = interp["interpreter"]
        for side, suite in interp["pyperf"].items():
            path = os.path.join(out_dir, "%s%s-%s.json" % (i["implementation"].lower(), i["version"], side))
            write(path, json.dumps(suite) + "\n")
            written.append(path)
    return written


# What a part measured apart from the rest of the record keeps of the run
# that measured it (its "measured_by"): RESULTS.md says so beside its figures.
PROVENANCE = ("command", "size", "sizes", "started", "elapsed_s", "source", "machine", "load_average", "interpreter")


def provenance(results):
    return {k: results[k] for k in PROVENANCE if k in results}


def stamp(rec, by, replace):
    """The part's record, and each of its per-broker entries, with the run
    that measured it (kept where it already says so, unless `replace`)."""
    def note(d):
        return dict(d, measured_by=by) if replace or "measured_by" not in d else d

    rec = note(rec)
    if "by_broker" in rec:
        rec["by_broker"] = [note(b) for b in rec["by_broker"]]
    return rec


def load_record(path):
    with open(path) as f:
        record = json.load(f)
    # The sizes' pairs were tuples when written (one line each in dump()).
    notes = [record] + [d["measured_by"] for e in record["experiments"].values()
                        for d in [e] + list(e.get("by_broker", ())) if "measured_by" in d]
    for d in notes:
        if "sizes" in d:
            d["sizes"] = {k: [tuple(x) if isinstance(x, list) else x for x in v] if isinstance(v, list) else v
                          for k, v in d["sizes"].items()}
    return record


def update_into(record, results):
    """The parts just measured, put into `record` (an earlier run's) in
    place of its own, the rest of it as it was, each with a note of the run
    that measured it. A part whose record holds one entry per broker
    (by_broker) keeps the entries of the brokers this run did not use. A
    part that failed changes nothing: the run's status and its log say so."""
    by = provenance(results)
    done = [p for p in results["parts"] if "not_measured" not in results["experiments"][p]]
    for part in done:
        old = record["experiments"].get(part)
        rec = stamp(results["experiments"][part], by, replace=True)
        if "by_broker" in rec and "by_broker" in (old or {}):
            versions = {b.get("rabbitmq") for b in rec["by_broker"]}
            # Entries with no note of their own were measured by the record's run.
            rec["by_broker"] = [b if "measured_by" in b else dict(b, measured_by=provenance(record))
                                for b in old["by_broker"] if b.get("rabbitmq") not in versions] + rec["by_broker"]
            rec["by_broker"].sort(key=lambda b: [int(x) if x.isdigit() else x for x in
                                                 str(b.get("rabbitmq")).split(".")])
        record["experiments"][part] = rec
    record["parts"] = [p for p in PARTS if p in set(record["parts"]) | set(done)]
    return record


def keep_separate(path, results):
    """The record at `path`'s parts that run only when named, kept in a
    record of a run that left them out, each saying which run measured it."""
    try:
        old = load_record(path)
    except (OSError, ValueError, KeyError):
        return results
    for part in SEPARATE:
        if part not in results["experiments"] and part in old["experiments"]:
            results["experiments"][part] = stamp(old["experiments"][part], provenance(old), replace=False)
            results["parts"].append(part)
    return results


def render_into(out_dir):
    with open(os.path.join(out_dir, "results.json")) as f:
        results = json.load(f)
    write(os.path.join(out_dir, "RESULTS.md"), report.render(results))


def measure(args, parts, mode, prior=None):
    """Runs the parts; prior: the experiments of an earlier run, which the
    parts measured now may refer to (the per-call part to its round trips)."""
    # Here, not at the top: rendering and exporting need neither the test
    # support package nor a broker, so any python3 runs them.
    from kelvor_testing.broker import Broker, BrokerError, ClusterNode, HOST, free_port

    import lab

    size_cfg = SIZES[mode]
    # How to measure the same again (where the results go does not matter).
    # run.sh always sets KELVOR_BENCH_PYTHONS, if only to "".
    command = ["bash", "benchmarks/run.sh"] if "KELVOR_BENCH_PYTHONS" in os.environ else [
        "python3", "benchmarks/run.py"]
    command += ["--sid"] if os.environ.get("KELVOR_BENCH_IN_SID") else []
    command += ["--quick"] if args.quick else []
    command += ["--only", ",".join(parts)] if args.only is not None else []
    command += ["--broker", args.broker] if args.broker else []
    command += ["--update"] if args.update else []
    results = {"format": FORMAT, "command": " ".join(shlex.quote(c) for c in command), "size": mode,
               "parts": parts, "sizes": size_cfg,
               "started": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
               "source": machine.source(ROOT), "machine": machine.describe(),
               "load_average": {"start": list(os.getloadavg())},
               "interpreter": machine.interpreter(), "experiments": {}}
    started = time.monotonic()
    logdir = tempfile.mkdtemp(prefix="kelvor-bench-")
    the_lab = lab.Lab(logdir, HOST)
    broker = own = None
    ok = False
    try:
        if any(p not in NO_SHARED_BROKER for p in parts):
            if args.broker:
                host, port = args.broker.rsplit(":", 1)
                broker = Broker.__new__(Broker)
                broker.host, broker.port = host, int(port)
            else:
                log("starting RabbitMQ")
                own = broker = Broker().start()
            results["machine"]["rabbitmq"] = machine.broker_version(broker)
        ctx = types.SimpleNamespace(
            broker=broker, lab=the_lab, size=size_cfg, mode=mode, log=log,
            results=dict(prior or {}, **results["experiments"]) if prior else results["experiments"],
            pythons=pythons(args.pythons),
            support=types.SimpleNamespace(Broker=Broker, BrokerError=BrokerError, ClusterNode=ClusterNode, HOST=HOST, free_port=free_port))
        for part in PARTS:
            if part not in parts:
                continue
            try:
                results["experiments"][part] = experiments.runner(part)(ctx)
                if prior:
                    ctx.results[part] = results["experiments"][part]
            except Exception:
                # A long run keeps what its other parts measured; this part
                # says why it has no figures, and the run's status is 1.
                log("%s failed:\n%s" % (part, traceback.format_exc()))
                results["experiments"][part] = {"not_measured": traceback.format_exc()[-3000:]}
            the_lab.close()
            print(report.render_part(results, part), flush=True)
        ok = not report.failed_parts(results)
    finally:
        the_lab.close()
        if own is not None:
            own.close()
        if ok:
            import shutil

            shutil.rmtree(logdir, ignore_errors=True)
        else:
            log("worker logs kept in %s" % logdir)
    results["elapsed_s"] = time.monotonic() - started
    results["load_average"]["end"] = list(os.getloadavg())
    return results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke size (about a minute), for CI")
    ap.add_argument("--only", default=None,
                    help="comma-separated parts to run, of: %s (default: all but %s, which run only when named)"
                         % (", ".join(PARTS), " and ".join(SEPARATE)))
    ap.add_argument("--out", default=None, metavar="DIR",
                    help="where to write results.json and RESULTS.md, relative to where run.sh was started "
                         "(default: benchmarks/ at full size; "
                         "nowhere for --quick)")
    ap.add_argument("--render-only", action="store_true",
                    help="measure nothing: render RESULTS.md from the results.json already in --out "
                         "(default benchmarks/)")
    ap.add_argument("--update", action="store_true",
                    help="measure the parts given by --only and put them into the results.json already in --out "
                         "(default benchmarks/) in place of that record's own, leaving the rest of it as it was; "
                         "each part so put in records the run that measured it (when, where, at which commit), a "
                         "part recorded per broker keeps the other brokers' entries, and a part that fails leaves "
                         "the record's own")
    ap.add_argument("--broker", default=None, metavar="HOST:PORT",
                    help="use this running broker (guest credentials) instead of starting one")
    ap.add_argument("--pythons", default=os.environ.get("KELVOR_BENCH_PYTHONS"), metavar="PATHS",
                    help="other interpreters (with kelvor_lib, pika and requests installed) to measure the "
                         "per-call overhead on, separated by '%s' (default: $KELVOR_BENCH_PYTHONS, which "
                         "run.sh sets)" % os.pathsep)
    ap.add_argument("--export-pyperf", default=None, metavar="DIR",
                    help="measure nothing: write the pyperf JSON held in the results.json in --out (default "
                         "benchmarks/) to DIR, one file per interpreter and side, for `python -m pyperf "
                         "compare_to DIR/cpython3.11.7-python.json DIR/cpython3.11.7-library.json` and the like")
    args = ap.parse_args(argv)
    cwd = os.environ.get("KELVOR_BENCH_CWD", os.getcwd())
    if args.out is not None:
        args.out = os.path.join(cwd, args.out)
    if args.export_pyperf is not None:
        for path in export_pyperf(os.path.join(args.out or HERE, "results.json"), os.path.join(cwd, args.export_pyperf)):
            log("wrote %s" % path)
        return 0
    if args.render_only:
        render_into(args.out or HERE)
        log("rendered %s" % os.path.join(args.out or HERE, "RESULTS.md"))
        return 0
    parts = [p.strip() for p in (args.only or ",".join(p for p in PARTS if p not in SEPARATE)).split(",")
             if p.strip()]
    unknown = set(parts) - set(PARTS)
    if unknown:
        ap.error("unknown parts: %s" % ", ".join(sorted(unknown)))
    mode = "quick" if args.quick else "full"
    out_dir = args.out or (None if args.quick else HERE)

    import warnings

    warnings.filterwarnings("ignore", message="BlockingConnection is deprecated")
    # A terminating signal unwinds through the finally blocks, so no process
    # or broker node is left behind.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))

    record = None
    if args.update:
        if args.only is None:
            ap.error("--update needs --only")
        out_dir = args.out or HERE
        try:
            record = load_record(os.path.join(out_dir, "results.json"))
        except (OSError, ValueError, KeyError) as e:
            ap.error("--update needs a results.json in %s to put the parts into: %s" % (out_dir, e))
        if record.get("size") != mode:
            ap.error("--update: %s holds a %s run, this one is %s" % (out_dir, record.get("size"), mode))
    # The parts measured now may refer to the record's others (the per-call
    # part to its round trips).
    results = measure(args, parts, mode, record and record["experiments"])
    print("Measured in %.0f s." % results["elapsed_s"])
    failed = report.failed_parts(results)
    if failed:
        log("parts that failed: %s" % ", ".join(failed))
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        path = os.path.join(out_dir, "results.json")
        results = update_into(record, results) if record is not None else keep_separate(path, results)
        write(path, dump(results) + "\n")
        render_into(out_dir)
        log("results written to %s" % os.path.join(out_dir, "results.json and RESULTS.md"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
