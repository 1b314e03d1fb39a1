"""kelvor_lib benchmarks; benchmarks/run.sh prepares the venvs and runs this. Writes the parts' summaries
(medians, lowest and highest rounds, sample counts) to results.json, each part with the run that measured it:
the commit, a hash of the library's code (src/, include/, CMakeLists.txt, without comments), the load; and renders RESULTS.md
and its plots from that file alone (render.py). `--check` names the parts measured on other library sources.
"""

import argparse
import datetime
import hashlib
import io
import json
import os
import platform
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tokenize
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import render  # noqa: E402

KiB, MiB = 1024, 1024 * 1024
LIBRARY = ("roundtrip", "nocopy", "journal", "overhead", "scale", "memory", "peers")
BROKER = ("cluster", "logger-latency", "hung-logger", "lookup-latency", "heartbeat", "idle-client", "broker-restart",
          "poison", "queue-kinds", "cluster-failover")
PARTS = LIBRARY + BROKER  # in this order: overhead sets its figures against the round trips before it
SEPARATE = ("queue-kinds", "cluster-failover")  # run only when named; a run without them keeps their record
OWN_BROKERS = ("nocopy", "overhead") + BROKER[1:]  # need no shared broker, or start their own
SIZES = {
    "quick": dict(rt_calls=[(16, 100), (4 * KiB, 100), (MiB, 10)], rt_rounds=3, journal_calls=40, journal_rounds=3,
                  percall=["--processes", "1", "--values", "2", "--warmups", "1", "--loops", "200"],
                  scale_seconds=0.5, scale_rounds=2, cluster_calls=100, cluster_rounds=2, memory_calls=3000,
                  peer_calls=40, peer_rounds=2,
                  faults={"logger-latency": dict(processes=4, records=50), "hung-logger": dict(repeats=1),
                          "lookup-latency": dict(processes=4, lookups=50), "broker-restart": dict(limit=3.0),
                          "heartbeat": dict(short=2, long=20, service_seconds=8.0, seconds=15.0),
                          "idle-client": dict(heartbeat=1, multiples=[1, 5], limit=4.0),
                          "poison": dict(seconds=3.0, short=2.0),
                          "queue-kinds": dict(window=6.0, delivery_limit=3, limit=10.0),
                          "cluster-failover": dict(servers=2, callers=2, seconds=20.0, kill_after=3.0, down=4.0,
                                                   deadline=3.0, count=3000)}),
    "full": dict(rt_calls=[(16, 3000), (4 * KiB, 3000), (MiB, 200)], rt_rounds=7, journal_calls=400, journal_rounds=5,
                 percall=["--processes", "5", "--values", "5", "--warmups", "1", "--min-time", "0.02"],
                 scale_seconds=3.0, scale_rounds=5, cluster_calls=1500, cluster_rounds=5, memory_calls=60000,
                 peer_calls=400, peer_rounds=5,
                 faults={"logger-latency": dict(processes=16, records=500), "hung-logger": dict(repeats=3),
                         "lookup-latency": dict(processes=16, lookups=500), "broker-restart": dict(limit=10.0),
                         "heartbeat": dict(short=4, long=30, service_seconds=16.0, seconds=60.0),
                         "idle-client": dict(heartbeat=2, multiples=[1, 2, 2.5, 2.75, 3, 5], limit=10.0),
                         "poison": dict(seconds=20.0, short=10.0),
                         "queue-kinds": dict(window=20.0, delivery_limit=3, limit=10.0),
                         "cluster-failover": dict(servers=2, callers=2, seconds=45.0, kill_after=8.0, down=15.0,
                                                  deadline=5.0, count=30000)}),
}

def log(msg):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), msg), file=sys.stderr, flush=True)

def git(*args):
    p = subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       universal_newlines=True)
    return p.stdout.strip() if p.returncode == 0 else None

def without_comments(text, line_mark, block_marks, quotes):
    """Source text with its comments taken out: a line comment from `line_mark` to the end of the line, a block
    comment between `block_marks` (None: the language has none) made one space; string and character literals,
    delimited by one of `quotes` with backslash escapes, kept whole."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        if text.startswith(line_mark, i):
            end = text.find("\n", i)
            i = n if end == -1 else end
        elif block_marks is not None and text.startswith(block_marks[0], i):
            end = text.find(block_marks[1], i + len(block_marks[0]))
            out.append(" ")
            i = n if end == -1 else end + len(block_marks[1])
        elif text[i] in quotes:
            end = i + 1
            while end < n and text[end] != text[i]:
                end += 2 if text[end] == "\\" else 1
            out.append(text[i:end + 1])
            i = end + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)

def python_code(text):
    """Python source as its tokens, without comments and blank lines. Each token by its kind's name: the numbers
    differ from one interpreter to the next, and a record measured in the sid root is checked on the host."""
    skipped = (tokenize.COMMENT, tokenize.NL)
    tokens = tokenize.generate_tokens(io.StringIO(text).readline)
    return "\n".join("%s %s" % (tokenize.tok_name[t.type], t.string) for t in tokens if t.type not in skipped)

def code_of(path, text):
    """What of a library file makes the library: its code, without comments, trailing blanks and blank lines, so
    that a change to a comment leaves the benchmark record current and a change to the code makes it stale."""
    name = os.path.basename(path)
    if name.endswith((".py", ".pyi")):
        return python_code(text)
    if name.endswith((".cpp", ".hpp", ".h", ".cc")):
        text = without_comments(text, "//", ("/*", "*/"), "\"'")
    elif name == "CMakeLists.txt" or name.endswith(".cmake"):
        text = without_comments(text, "#", None, "\"")
    lines = [line.rstrip() for line in text.splitlines()]
    return "\n".join(line for line in lines if line)

def library_hash(root=ROOT):
    """sha256 over the library's code (code_of): every file under src/ and include/, and CMakeLists.txt."""
    h = hashlib.sha256()
    paths = [os.path.join(root, "CMakeLists.txt")]
    for top in ("src", "include"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            if "__pycache__" not in folder:
                paths.extend(os.path.join(folder, name) for name in names)
    for path in sorted(paths):
        with open(path, "rb") as f:
            data = f.read()
        try:
            code = code_of(path, data.decode("utf-8")).encode("utf-8")
        except (UnicodeDecodeError, SyntaxError, tokenize.TokenError):
            code = data  # not text, or not what its name says: as it is
        h.update(os.path.relpath(path, root).encode() + b"\0" + code + b"\0")
    return h.hexdigest()

def machine():
    cpu = [x.split(":", 1)[1].strip() for x in open("/proc/cpuinfo") if x.startswith("model name")][:1]
    mem = [int(x.split()[1]) * 1024 for x in open("/proc/meminfo") if x.startswith("MemTotal")][:1]
    return {"platform": platform.platform(), "cores": os.cpu_count(), "cpu": (cpu or [None])[0],
            "memory_bytes": (mem or [None])[0]}

def provenance(args, mode):
    """Who measured: the command, the tree, the interpreter, the moment."""
    command = ["bash", "benchmarks/run.sh"] + (["--sid"] if os.environ.get("KELVOR_BENCH_IN_SID") else [])
    command += (["--quick"] if args.quick else []) + (["--only", args.only] if args.only else [])
    command += ["--update"] if args.update else []
    from importlib import metadata
    return {"command": " ".join(shlex.quote(c) for c in command), "size": mode, "commit": git("rev-parse", "HEAD"),
            "dirty": bool(git("status", "--porcelain", "--", "src", "include", "CMakeLists.txt")),
            "library_sha256": library_hash(), "started": datetime.datetime.now().astimezone().isoformat("T", "seconds"),
            "python": "%s %s" % (platform.python_implementation(), platform.python_version()),
            "pika": metadata.version("pika"), "machine": machine(), "load_average_start": list(os.getloadavg())}

def measure(args, parts, mode, prior):
    from kelvor_testing import broker as support
    import lab
    import library
    from experiments import cluster, faults, queue_kinds
    runners = dict({p: getattr(library, p) for p in LIBRARY}, **cluster.PARTS, **faults.PARTS, **queue_kinds.PARTS)
    by = provenance(args, mode)
    out, broker, own, logdir = {}, None, None, tempfile.mkdtemp(prefix="kelvor-bench-")
    ctx = types.SimpleNamespace(lab=lab.Lab(logdir), size=SIZES[mode], log=log, results=dict(prior), support=support,
                                keep_pyperf=args.keep_pyperf, pythons=[sys.executable] + [
                                    p for p in (args.pythons or "").split(os.pathsep) if p])
    try:
        if any(p not in OWN_BROKERS for p in parts):
            if args.broker:
                host, port = args.broker.rsplit(":", 1)
                broker = support.Broker.__new__(support.Broker)
                broker.host, broker.port, broker.username, broker.password = host, int(port), "guest", "guest"
            else:
                log("starting RabbitMQ")
                own = broker = support.Broker().start()
        ctx.broker = broker
        for part in parts:
            started = time.monotonic()
            log("%s ..." % part)
            try:
                rec = runners[part](ctx if part not in ctx.size["faults"] else argparse.Namespace(
                    **ctx.size["faults"][part]))
            except Exception:
                log("%s failed:\n%s" % (part, traceback.format_exc()))
                rec = {"not_measured": traceback.format_exc()[-3000:]}
            ctx.lab.close()
            rec["measured_by"] = dict(by, elapsed_s=round(time.monotonic() - started, 1),
                                      load_average_end=list(os.getloadavg()))
            rec["title"] = " ".join((runners[part].__doc__ or part).split()).split(". ")[0].rstrip(".")
            out[part] = ctx.results[part] = rec
    finally:
        ctx.lab.close()
        if own:
            own.close()
    if any("not_measured" in r for r in out.values()):
        log("worker logs kept in %s" % logdir)
    else:
        shutil.rmtree(logdir)
    return out

def merge(record, measured):
    """The parts just measured in place of the record's own (a part that failed changes nothing); queue-kinds
    keeps the entries of the brokers this run did not use."""
    for part, rec in measured.items():
        old = record["parts"].get(part)
        if "not_measured" in rec and old and "not_measured" not in old:
            continue
        if "by_broker" in rec and old and "by_broker" in old:
            versions = {b["rabbitmq"] for b in rec["by_broker"]}
            rec["by_broker"] = [dict(b, measured_by=b.get("measured_by", old["measured_by"])) for b in
                                old["by_broker"] if b["rabbitmq"] not in versions] + [
                dict(b, measured_by=rec["measured_by"]) for b in rec["by_broker"]]
        record["parts"][part] = rec
    record["parts"] = {p: record["parts"][p] for p in PARTS if p in record["parts"]}
    return record

def check(record):
    """Lines saying, per part, whether the library's code changed since it was measured."""
    now, lines = library_hash(), []
    for part, rec in record["parts"].items():
        by = rec.get("measured_by", {})
        same = by.get("library_sha256") == now
        lines.append("%-16s measured at %s: library code %s" % (
            part, (by.get("commit") or "?")[:10], "unchanged" if same else "CHANGED since (re-measure: "
            "bash benchmarks/run.sh --only %s --update%s)" % (part, "; all such parts: --only library"
                                                              if part in LIBRARY else "")))
    return lines

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke size, for the tests")
    ap.add_argument("--only", help="comma-separated parts, of: %s; or library, for %s (default: all but %s)" % (
        ", ".join(PARTS), ", ".join(LIBRARY), ", ".join(SEPARATE)))
    ap.add_argument("--out", metavar="DIR", help="where results.json and RESULTS.md go (default: benchmarks/ at "
                    "full size, nowhere for --quick)")
    ap.add_argument("--update", action="store_true", help="put the parts measured into the record in --out in place "
                    "of its own, keeping the rest")
    ap.add_argument("--broker", metavar="HOST:PORT", help="a running broker (guest credentials) instead of our own")
    ap.add_argument("--pythons", default=os.environ.get("KELVOR_BENCH_PYTHONS"), metavar="PATHS",
                    help="other interpreters for the per-call part, '%s'-separated (run.sh sets them)" % os.pathsep)
    ap.add_argument("--keep-pyperf", metavar="DIR", help="keep the per-call part's pyperf suites in DIR/<python>/, "
                    "one per side, for `python -m pyperf compare_to DIR/3.11.7/python.json DIR/3.11.7/library.json`")
    ap.add_argument("--render-only", action="store_true", help="measure nothing: render the record in --out again")
    ap.add_argument("--check", action="store_true", help="measure nothing: say which parts of the record in --out "
                    "were measured on library sources other than the tree's (always exits 0)")
    args = ap.parse_args(argv)
    cwd = os.environ.get("KELVOR_BENCH_CWD", os.getcwd())
    out_dir = os.path.join(cwd, args.out) if args.out else (None if args.quick else HERE)
    args.keep_pyperf = args.keep_pyperf and os.path.join(cwd, args.keep_pyperf)
    path = os.path.join(out_dir or HERE, "results.json")
    if args.render_only or args.check:
        with open(path) as f:
            record = json.load(f)
        if args.check:
            print("\n".join(check(record)))
            return None
        return render.write(record, out_dir or HERE)
    parts = []
    for name in (args.only or ",".join(p for p in PARTS if p not in SEPARATE)).split(","):
        name = name.strip()
        # "library": every part that measures the library's own code.
        parts.extend(LIBRARY if name == "library" else [name] if name else [])
    if set(parts) - set(PARTS):
        ap.error("unknown parts: %s" % ", ".join(sorted(set(parts) - set(PARTS))))
    mode = "quick" if args.quick else "full"
    record = {"format": 3, "parts": {}}
    if out_dir and os.path.exists(path):
        with open(path) as f:
            old = json.load(f)
        if args.update and old.get("format") != 3:
            ap.error("--update: %s is of another format" % path)
        # A run without the separate parts keeps theirs; --update keeps everything it does not measure.
        record["parts"] = {p: r for p, r in old.get("parts", {}).items() if args.update or p in SEPARATE}
    import warnings
    warnings.filterwarnings("ignore", message="BlockingConnection is deprecated")
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))  # unwinds: no process or node left behind
    measured = measure(args, parts, mode, record["parts"])
    record = merge(record, measured)
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f, indent=1, sort_keys=False)
            f.write("\n")
        os.replace(path + ".tmp", path)
        render.write(record, out_dir)
        log("written: %s, RESULTS.md" % path)
    failed = [p for p, r in measured.items() if "not_measured" in r]
    log("parts that failed: %s" % ", ".join(failed) if failed else "all parts measured")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
