"""Renders RESULTS.md from results.json and from nothing else: every figure
and every finding below comes out of that file; the rest of the text only
says how the figures were taken.

    python benchmarks/report.py benchmarks/results.json > RESULTS.md
"""

import json
import sys

KiB = 1024
MiB = 1024 * 1024
ORDER = ("roundtrip", "nocopy", "journal", "overhead", "scale", "cluster", "memory", "peers", "logger-latency",
         "hung-logger", "lookup-latency", "heartbeat", "idle-client", "broker-restart", "poison", "queue-kinds",
         "cluster-failover")


# --- cells ----------------------------------------------------------------------


def fmt_size(n):
    if n >= MiB:
        return "%d MiB" % (n // MiB)
    if n >= KiB:
        return "%d KiB" % (n // KiB)
    return "%d B" % n


def us(x):
    if x is None:
        return "n/a"
    return "%.0f" % (x * 1e6) if x >= 1e-4 else "%.1f" % (x * 1e6)


def ns(x):
    return "n/a" if x is None else "%.0f" % (x * 1e9)


def rate(x):
    return "n/a" if x is None else "%.0f" % x


def pct(x):
    if x is None:
        return "n/a"
    return "%.1f%%" % (x * 100) if abs(x) >= 0.001 else "%.2f%%" % (x * 100)


def ratio(r, target=None):
    """A ratio cell: the median, the lowest and the highest round in
    parentheses, then the verdict against a target ({"at_least": x} or
    {"at_most": x}). A missed target that lies within the rounds' spread is
    reported as such: the difference is then within this machine's noise."""
    if r is None:
        return "n/a"
    if not isinstance(r, dict):
        r = {"median": r}
    m, lo, hi = r["median"], r.get("lo"), r.get("hi")
    s = "%.2fx" % m
    if lo is not None and hi is not None and lo != hi:
        s += " (%.2f..%.2f)" % (lo, hi)
    if target:
        (kind, t), = target.items()
        if (m >= t) if kind == "at_least" else (m <= t):
            s += " met"
        elif lo is not None and lo <= t <= hi:
            s += " missed, within the spread"
        else:
            s += " MISSED"
    return s


def target_text(name, target):
    (kind, t), = target.items()
    return "%s %s %.2fx" % (name, ">=" if kind == "at_least" else "<=", t)


class Section:
    def __init__(self, title, intro=None):
        self.lines = ["## " + title, ""]
        if intro:
            self.para(intro)

    def para(self, text):
        self.lines += [text, ""]

    def table(self, header, rows):
        self.lines.append("| " + " | ".join(header) + " |")
        self.lines.append("|" + "|".join("---" for _ in header) + "|")
        for row in rows:
            self.lines.append("| " + " | ".join(str(c) for c in row) + " |")
        self.lines.append("")

    def text(self):
        return "\n".join(self.lines)


def rounds_text(n):
    return "1 round" if n == 1 else "%d rounds" % n


# --- parts ----------------------------------------------------------------------


def roundtrip(res, d):
    s = Section(
        "Round trip: kelvor_lib against plain pika",
        "One calling process, one serving process, logger None, echo service. *plain pika* is the same "
        "request/reply written in Python over pika (testing/kelvor_testing/reference.py, the library's steps "
        "in plain Python: exclusive reply queue, correlation id, prefetch 1, publish the reply then ack, "
        "client polling `process_data_events()`); *plain pika, "
        "blocking wait* is that client waiting in `process_data_events(time_limit=None)` instead. "
        "Calls per batch: %s. The contenders take turns (A B C, then C B A, ...), after one unmeasured "
        "warm-up batch each; figures are medians over %s, ratios medians of the per-round ratios. Server CPU "
        "comes from /proc/<pid>/task/*/schedstat (the scheduler's run time, in ns), client CPU from getrusage."
        % (", ".join("%d at %s" % (p["calls_per_batch"], fmt_size(p["bytes"])) for p in d["payloads"]),
           rounds_text(d["rounds"])))
    rows, ratio_rows = [], []
    targets = d["targets"]
    for p in d["payloads"]:
        for name in d["contenders"]:
            f = p["figures"][name]
            rows.append([fmt_size(p["bytes"]), name, rate(f["calls_per_s"]), us(f["p50_s"]), us(f["p99_s"]),
                         us(f["client_cpu_s"]), us(f["server_cpu_s"]),
                         "%.0f / %.0f" % (f["client_faults"], f["server_faults"]), f["wrong"]])
        for label, rs in p["ratios"].items():
            t = targets if label.startswith("kelvor_lib") else {}
            ratio_rows.append([fmt_size(p["bytes"]), label] + [
                ratio(rs[k], t.get(k)) for k in ("calls_per_s", "p50_s", "p99_s", "client_cpu_s", "server_cpu_s")])
    s.table(["payload", "variant", "calls/s", "p50 us", "p99 us", "client CPU us/call", "server CPU us/call",
             "page faults/call (client / server)", "wrong replies"], rows)
    s.table(["payload", "ratio", "calls/s", "p50", "p99", "client CPU/call", "server CPU/call"], ratio_rows)
    names = {"calls_per_s": "calls/s", "client_cpu_s": "client CPU/call", "server_cpu_s": "server CPU/call"}
    s.para("Targets for kelvor_lib / plain pika: %s. In parentheses: the lowest and the highest per-round "
           "ratio." % ", ".join(target_text(names[k], t) for k, t in targets.items()))
    small = min(d["payloads"], key=lambda p: p["bytes"])
    s.para("Client CPU time per call against wall time per call, at %s (a client that polls spends CPU for as "
           "long as it waits; one that sleeps in the socket, only while it works): %s." % (
               fmt_size(small["bytes"]),
               "; ".join("%s %s of %s us (%s)" % (name, us(f["client_cpu_s"]), us(f["wall_s"]),
                                                  pct(f["client_cpu_s"] / f["wall_s"]))
                         for name, f in ((n, small["figures"][n]) for n in d["contenders"]))))
    s.para("With 1 MiB bodies a process either reuses its heap for the bodies or gets fresh pages from the "
           "kernel for each (a minor page fault per 4 KiB page), depending on the allocator's history in that "
           "process; the page-fault column shows which regime each process was in.")
    return s


def nocopy(res, d):
    s = Section("A %s body is never copied" % fmt_size(d["body_bytes"]),
                "In-process, with doubles for pika: the identity of the body objects on their way through the "
                "library, and the peak of Python allocations during one call (a copy of the body would show "
                "up as at least %s). Python %s." % (fmt_size(d["body_bytes"]), res["interpreter"]["version"]))
    rows = [[c["what"], "yes" if c["holds"] else "NO"] for c in d["checks"]]
    rows += [["peak extra Python allocation in %s with a %s body" % (k, fmt_size(d["body_bytes"])),
              "%d bytes" % v] for k, v in d["peak_allocation_bytes"].items()]
    s.table(["check", "result"], rows)
    return s


def journal(res, d):
    s = Section(
        "Journaling cost",
        "The kelvor_lib round trip (%s) with a logger service up (a ThreadingHTTPServer in its own process "
        "answering 200 at once) and down (a port nothing listens on: connection refused, one printed line per "
        "record), against logger None. Each call posts four records: start and end, client and server. "
        "%d calls per batch, variants in turns, medians over %s." % (
            fmt_size(d["payload_bytes"]), d["calls_per_batch"], rounds_text(d["rounds"])))
    rows = []
    for name in d["variants"]:
        f = d["figures"][name]
        rows.append([name, rate(f["calls_per_s"]), us(f["p50_s"]), us(f["client_cpu_s"]), us(f["server_cpu_s"]),
                     ratio(d["calls_per_s_vs_logger_none"].get(name, 1.0)), f["wrong"]])
    s.table(["variant", "calls/s", "p50 us", "client CPU us/call", "server CPU us/call",
             "calls/s relative to logger None", "wrong replies"], rows)
    return s


def version_key(interp):
    return tuple(int(x) if x.isdigit() else 0 for x in interp["interpreter"]["version"].split("."))


def sig_ratio(row):
    """A library / plain-Python cell: the median of the ratios of values
    taken side by side, with the middle half of them, where pyperf's test
    finds the two sides different; otherwise no figure at all."""
    if not row.get("significant"):
        return "not significant"
    r = row["library_vs_python"]
    return "%.2fx (%.2f..%.2f)" % (r["median"], r["q1"], r["q3"])


def floor_cell(row):
    return ns(row["floor_s"]) + {"below": "", "noise": " (noise)", "above": " (above)"}[row["floor"]]


def apart(res, part):
    """The run that measured this part, where it was measured apart from
    the rest of the record (run.py --update); None for the record's own run."""
    return (res["experiments"].get(part) or {}).get("measured_by")


def run_text(m):
    """What RESULTS.md says of a run that measured parts apart."""
    i = m["interpreter"]
    text = "`%s`: source %s, started %s" % (m["command"], source_text(m["source"]), m["started"])
    if "elapsed_s" in m:
        text += ", took %.0f s" % m["elapsed_s"]
    text += ", %s %s" % (i["implementation"], i["version"])
    if (m.get("machine") or {}).get("rabbitmq"):
        text += ", RabbitMQ %s" % m["machine"]["rabbitmq"]
    la = m.get("load_average") or {}
    if la.get("start") and la.get("end"):
        text += ", load average %s at the start and %s at the end" % tuple(
            " / ".join("%.2f" % x for x in la[k]) for k in ("start", "end"))
    return text


def overhead(res, d):
    interps = sorted(d["interpreters"], key=version_key)
    main = next((i for i in interps if i["runs_round_trips"]), None)
    s = Section(
        "The library's own cost",
        "Each entry point driven in-process with doubles for pika, requests and uuid (benchmarks/entry_points.py), "
        "against the same steps written in plain Python (testing/kelvor_testing/reference.py) driven with the very "
        "same doubles, and against the floor: just the calls into the doubles that the entry point makes, with "
        "every argument prepared beforehand. The doubles are C callables where one fits, so that they cost as "
        "little as possible; their cost is in all three. Each worker process times the three sides of an entry "
        "point in turns, value by value (library, plain Python, floor, then the other way round), so that "
        "whatever else the machine does reaches the three alike; the worker processes run one after another "
        "(`entry_points.py %s`: values per side per process, the loop count calibrated once so that a value "
        "takes at least that many seconds). A value is the CPU time of the timing thread (`time.thread_time`), "
        "not the wall clock: on a machine shared with other work, time spent preempted is the other work's, "
        "and nothing timed here waits on anything. Each side's values are a pyperf suite, kept whole in "
        "results.json. "
        "Interpreters: %s." % (
            " ".join(d["options"]),
            ", ".join("%s %s" % (i["interpreter"]["implementation"], i["interpreter"]["version"]) for i in interps)))
    u = apart(res, "overhead")
    if u:
        s.para("Measured apart from the other parts, by %s." % run_text(u))
    # The share sets this part's figures against the round trips' own.
    u = u and u != apart(res, "roundtrip")
    shares = d.get("round_trip_share") or []
    if shares and main is not None:
        s.para("**Share of a real round trip.** The library's steps on both sides of one call (client: "
               "`RpcClient.call` + `on_response`; server: `RpcServer.on_request`), timed with doubles as above, "
               "set against the wall time per call of the kelvor_lib round trip recorded here (%s "
               "payload; logger None from the round-trip part, logger up from the journaling part), both on "
               "Python %s. *Difference* is library minus plain Python: what choosing the library over the same "
               "steps in Python adds to (or, negative, takes from) a round trip; given only where both entry "
               "points differ significantly.%s" % (
                   fmt_size(shares[0]["payload_bytes"]), main["interpreter"]["version"],
                   " The per-call figures were measured apart from the round trips (above), at another time "
                   "and load, so each share sets figures of two moments side by side." if u else ""))
        s.table(["round trip", "wall time us/call", "library steps ns/call", "plain-Python steps ns/call",
                 "library share", "plain-Python share", "difference, share of the round trip"],
                [[r["round_trip"], us(r["round_trip_s"]), ns(r["library_s"]), ns(r["python_s"]),
                  pct(r["library_share"]), pct(r["python_share"]),
                  pct(r["difference_share"]) if r.get("difference_significant") else "within noise"]
                 for r in shares])
    else:
        s.para("The round-trip part did not run, so the library's cost is not set against a round trip here.")
    if interps:
        names = [r["name"] for r in interps[0]["rows"]]
        heads = ["Python %s" % i["interpreter"]["version"] for i in interps]
        by = [{r["name"]: r for r in i["rows"]} for i in interps]
        s.para("**Library / plain-Python steps, per interpreter.** The median of the ratios of values taken side "
               "by side (the same process, one right after the other); in parentheses the middle half of those "
               "ratios. A figure is given only where pyperf's own test finds the library and the plain-Python "
               "values different (the two-sample t-test at 95%% that `pyperf compare_to` applies, over %s); "
               "elsewhere the difference is within this machine's noise: *not significant*. Below 1.00x the "
               "library is the faster." % values_text(interps))
        s.table(["entry point"] + heads,
                [[n] + [sig_ratio(b[n]) if n in b else "n/a" for b in by] for n in names])
        s.para("**Per call, ns: library / plain Python / floor** (pyperf's medians over all values). The floor "
               "makes only the calls into the doubles that the library makes; *(noise)* marks a floor that did not "
               "come out significantly below the library (same test): the two are equal within this machine's "
               "noise there; *(above)* one that came out significantly above it, where the floor's own Python "
               "code (the try/except around a double that raises, say) costs more than the library's C++ "
               "doing the same, so that it is no floor for that entry point.")
        s.table(["entry point"] + heads,
                [[n] + ["%s / %s / %s" % (ns(b[n]["library_s"]), ns(b[n]["python_s"]), floor_cell(b[n]))
                        if n in b else "n/a" for b in by] for n in names])
        s.table(["load average (1 min) while measuring"] + heads,
                [[""] + ["%.1f .. %.1f" % (i["load_average"]["start"][0], i["load_average"]["end"][0])
                         if i.get("load_average") else "n/a" for i in interps]])
        for i in interps:
            if i.get("pyperf_compare_to"):
                s.lines += ["<details><summary>pyperf compare_to, plain-Python steps to library, Python %s"
                            "</summary>" % i["interpreter"]["version"], "", i["pyperf_compare_to"], "", "</details>",
                            ""]
    for f in d.get("failed", ()):
        s.para("Not measured on %s: %s" % (f["interpreter"], f["error"].strip().splitlines()[-1][:300]))
    return s


def values_text(interps):
    counts = sorted({(r["processes"], r["values"]) for i in interps for r in i["rows"]})
    return "; ".join("%d values per side from %d worker processes" % (v, p) for p, v in counts)


def scale(res, d):
    s = Section(
        "Scale-out on one queue",
        "%s kelvor_lib serving processes on one queue, each request sleeping %g ms in the service (a service "
        "waiting on something else), with one kelvor_lib calling process more than there are servers, so that "
        "a request is waiting whenever a server comes free; %s payload, %g s per run, configurations in turns, "
        "medians over %s. The ceiling is what the servers could do if nothing but the service took time." % (
            ", ".join(str(c["servers"]) for c in d["configurations"][:-1]) + " and %d" % (
                d["configurations"][-1]["servers"]),
            d["service_seconds"] * 1e3, fmt_size(d["payload_bytes"]), d["seconds_per_run"],
            rounds_text(d["rounds"])))
    s.table(["servers", "callers", "calls/s", "ceiling calls/s", "scaling vs 1 server", "calls made",
             "wrong replies"],
            [[c["servers"], c["callers"], rate(c["calls_per_s"]), rate(c["servers"] / d["service_seconds"]),
              ratio(c["vs_one_server"]), c["calls"], c["wrong"]] for c in d["configurations"]])
    return s


def cluster(res, d):
    s = Section(
        "Two-node RabbitMQ cluster",
        "Two nodes on this machine joined into one cluster (own ports, same Erlang cookie, shared epmd). "
        "Serving processes connect to node A, calling processes to node B, so every request and every reply "
        "crosses between the nodes. Beside each cluster figure: the same run on the single node, in turns. "
        "Round trip: 1 serving and 1 calling process, %d calls per batch; scale-out: %d serving processes "
        "(%g ms of service time) and %d calling processes, %g s per run; %s payload, medians over %s." % (
            d["calls_per_batch"], d["scale_servers"], d["service_seconds"] * 1e3, d["scale_callers"],
            d["seconds_per_run"], fmt_size(d["payload_bytes"]), rounds_text(d["rounds"])))
    if "not_formed" in d:
        s.para("The cluster could not be formed: %s" % d["not_formed"])
        return s
    rows = []
    for b in d["brokers"]:
        f = b["round_trip"]
        rows.append([b["broker"], rate(f["calls_per_s"]), us(f["p50_s"]), us(f["p99_s"]),
                     rate(b["scale_out_calls_per_s"]), "%d / %d" % (b["wrong"], b["calls"])])
    r = d["cluster_vs_single_node"]
    rows.append(["cluster / single node", ratio(r["round_trip"]["calls_per_s"]), ratio(r["round_trip"]["p50_s"]),
                 ratio(r["round_trip"]["p99_s"]), ratio(r["scale_out_calls_per_s"]), ""])
    s.table(["broker", "round trip calls/s", "p50 us", "p99 us", "scale-out calls/s",
             "wrong replies / calls made"], rows)
    wrong = sum(b["wrong"] for b in d["brokers"])
    calls = sum(b["calls"] for b in d["brokers"])
    if wrong == 0:
        s.para("All %d calls were answered, each with its own payload (a call without an answer stops the run "
               "with a timeout)." % calls)
    else:
        s.para("%d of %d calls were answered with a payload other than their own." % (wrong, calls))
    return s


def memory(res, d):
    s = Section(
        "Memory over time",
        "RSS (VmRSS) of one kelvor_lib serving process and one calling process over %d calls of %s, logger "
        "None, sampled every %d calls. Growth is counted from the first sample after the warm-up (allocator "
        "pools, caches), at %d calls, to the end." % (
            d["calls"], fmt_size(d["payload_bytes"]), d["sample_every"], d["warm_up_calls"]))
    target = d["target_growth_bytes"]

    def mib(x):
        return "%.1f" % (x / MiB)

    s.table(["process", "RSS at start MiB", "after warm-up MiB", "at end MiB", "max MiB", "growth after warm-up",
             "target < %s" % fmt_size(target)],
            [[p["process"], mib(p["start_bytes"]), mib(p["after_warm_up_bytes"]), mib(p["end_bytes"]),
              mib(p["max_bytes"]), "%+d KiB" % (p["growth_after_warm_up_bytes"] // KiB),
              "met" if p["growth_after_warm_up_bytes"] < target else "MISSED"] for p in d["processes"]])
    return s


def peers(res, d):
    s = Section(
        "Peers: nameko and celery",
        "The same %s echo round trip, one calling and one serving process: nameko's ClusterRpcProxy against "
        "a nameko service (max_workers 1), and celery's send_task().get() with the rpc:// result backend "
        "against a solo-pool worker (prefetch multiplier 1); both with their default serializer (JSON through "
        "kombu, which carries the bytes payload as bytes). %d calls per batch, in turns with kelvor_lib; "
        "ratios are peer / kelvor_lib, medians over %s.%s" % (
            fmt_size(d["payload_bytes"]), d["calls_per_batch"], rounds_text(d["rounds"]),
            "".join(" %s %s." % (k, v) for k, v in sorted(d["versions"].items()) if v)))
    if d["frameworks"]:
        rows = []
        for fw in d["frameworks"]:
            f, r = fw["figures"], fw["vs_kelvor_lib"]
            rows.append([fw["name"], rate(f["calls_per_s"]), us(f["p50_s"]), us(f["p99_s"]), us(f["client_cpu_s"]),
                         us(f["server_cpu_s"]), ratio(r["calls_per_s"]), ratio(r["client_cpu_s"]),
                         ratio(r["server_cpu_s"]), f["wrong"]])
        s.table(["framework", "calls/s", "p50 us", "p99 us", "client CPU us/call", "server CPU us/call",
                 "calls/s vs kelvor_lib", "client CPU vs kelvor_lib", "server CPU vs kelvor_lib",
                 "wrong replies"], rows)
    for sk in d["skipped"]:
        s.para("Skipped: " + sk["why"])
    return s


# --- faults (benchmarks/faults.py) -------------------------------------------------


def ms(x):
    return "n/a" if x is None else ("%.1f" % (x * 1e3) if x < 0.1 else "%.0f" % (x * 1e3))


def secs(x):
    return "n/a" if x is None else "%.2f" % x if x < 10 else "%.1f" % x


def call_text(c):
    """A call's recorded outcome in words."""
    if c["outcome"] == "reply":
        return "answered in %s ms" % ms(c["seconds"])
    if c["outcome"] == "raised":
        return "raised after %s ms: %s" % (ms(c["seconds"]), c["error"])
    if c["outcome"] == "no reply":
        return "no reply within %s s" % secs(c["seconds"])
    return c["outcome"]


def logger_latency(res, d):
    s = Section(
        "Faults: a healthy logger under a fleet's load",
        "%d posting processes at once, %d records each, every record one `requests.post` on a new connection "
        "(as the library posts), timeout 10 s; latency per record. The library gives each record %g s to "
        "connect and %g s for each read of the answer." % (
            d["posters"], d["records_per_poster"], d["journal_timeout_s"], d["journal_timeout_s"]))
    s.table(["logger", "records", "failed", "delivered/s", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "over 1 s",
             "over %g s" % d["journal_timeout_s"]],
            [[g["logger"], g["records"], g["failed"], rate(g["records_per_s"]), ms(g["p50_s"]), ms(g["p99_s"]),
              ms(g["p999_s"]), ms(g["max_s"]), g["over_1_s"], g["over_the_limit"]] for g in d["loggers"]])
    s.para("Latencies are of the records delivered. %s" % (
        " ".join("%s: %s." % (g["logger"], "; ".join(g["failures"])) for g in d["loggers"] if g["failed"])
        or "Every record was delivered."))
    return s


def hung_logger(res, d):
    s = Section(
        "Faults: what a journal record costs when the logger hangs",
        "One `journal_post.call` per record against a logger that accepts and never answers, one whose accept "
        "queue is full (the connection attempt stalls), and a closed port; each call posts %d records, so a "
        "call costs that many times a record." % d["records_per_call"])
    s.table(["logger", "records", "s per record (median)", "lowest..highest", "per call (x%d)" % d["records_per_call"],
             "printed"],
            [[c["logger"], c["records"], "%.4f" % c["median_s"], "%.4f..%.4f" % (c["min_s"], c["max_s"]),
              "%.3f s" % (c["median_s"] * d["records_per_call"]),
              " / ".join("`%s`" % p.strip() for p in c["printed"])] for c in d["cases"]])
    return s


def lookup_latency(res, d):
    f = d["fleet"]
    s = Section(
        "Faults: a workflow service under a fleet's lookups, and a hung one",
        "%d looking-up processes at once, %d lookups each, against examples/workflow_service.py, every lookup "
        "one `requests.get` on a new connection (as `route_lookup.call` asks), timeout 60 s; latency per "
        "lookup. `route_lookup.call` waits at most %g s to connect and %g s for each read." % (
            d["processes"], d["lookups_per_process"], d["lookup_timeout_s"], d["lookup_timeout_s"]))
    s.table(["lookups", "failed", "answered/s", "p50 ms", "p99 ms", "p99.9 ms", "max ms", "over 1 s"],
            [[f["lookups"], f["failed"], rate(f["lookups_per_s"]), ms(f["p50_s"]), ms(f["p99_s"]), ms(f["p999_s"]),
              ms(f["max_s"]), f["over_1_s"]]])
    if f["failed"]:
        s.para("Failed lookups: %s." % "; ".join(f["failures"]))
    s.table(["`route_lookup.call` against a workflow service that", "returned after", "then"],
            [[h["workflow_service"], "%.2f s" % h["seconds"], h["then"]] for h in d["hung"]])
    return s


def heartbeat(res, d):
    s = Section(
        "Faults: a service that outlasts the broker heartbeat",
        "One request to a service that sleeps %g s, its server restarted at once whenever the constructor "
        "raises, on a broker of its own per heartbeat setting (`heartbeat` in rabbitmq.conf); the two run side "
        "by side." % d["service_seconds"])
    rows = []
    for c in d["cases"]:
        runs = c["service_runs_at_s"]
        rows.append(["%d s" % c["heartbeat_s"], "%.0f s%s" % (c["watched_s"], " (until answered)"
                                                             if c["until_answered"] else ""),
                     "%d (at %s s)" % (len(runs), ", ".join("%.1f" % t for t in runs)), c["constructor_raised"],
                     "; ".join(c["raised"]) or "-", c["replies"]])
    s.table(["heartbeat", "watched", "service runs", "constructor raised", "what it raised", "replies"], rows)
    return s


def idle_client(res, d):
    s = Section(
        "Faults: a client left idle past the heartbeat",
        "Broker heartbeat %d s; one `RpcClient` per row, all made at once, each left idle, then one call, "
        "waited for at most %g s. Requests left in the queue at the end: %s." % (
            d["heartbeat_s"], d["limit_s"], d["left_in_queue"]))
    s.table(["idle", "heartbeats", "the call", "reached the server"],
            [["%.2f s" % r["idle_s"], "%.3gx" % r["heartbeats"], call_text(r), "yes" if r["reached_server"] else "no"]
             for r in d["rows"]])
    return s


def broker_restart(res, d):
    s = Section(
        "Faults: requests across a broker restart",
        "One serving process and one client; the broker stopped and started again; calls waited for at most "
        "%g s each." % d["limit_s"])
    s.table(["moment", "what happened"], [
        ["before the restart, a call", call_text(d["call_before"])],
        ["broker stopped: the server's constructor", d["server_when_stopped"]],
        ["broker started again, no server yet: the queue", d["queue_after_restart"]],
        ["the client made before the restart calls", call_text(d["old_client_call"])],
        ["a new client calls (\"early call\")", call_text(d["early_call"])],
        ["the queue after the early call", d["queue_after_early_call"]],
        ["once a server has declared the queue again, a new call", call_text(d["call_after_server_back"])],
        ["2 s later, the early call", "still waiting" if d["early_call_later"]["outcome"] == "no reply"
         else call_text(d["early_call_later"])],
        ["the early request reached a server", "yes" if d["early_request_reached_a_server"] else "no"]])
    return s


def poison(res, d):
    s = Section(
        "Faults: a request whose service always raises",
        "Two supervised serving processes on one queue, N poison requests (the service raises) and then a valid "
        "one. The library declares classic queues with default arguments; the policies are set before the "
        "servers declare their queues, as an operator would set them ahead of time.")

    def answered(x):
        return "answered after %.2f s" % x if x is not None else "never answered"

    rows = [["N=%d, %s" % (r["poisons"], r["restarted"]), "%g s" % r["seconds"], "%.1f" % r["crashes_per_s"],
             answered(r["valid_answered_after_s"])] for r in d["restart_runs"]]
    dl = d["delivery_limit_policy"]
    rows.append(["N=%d, policy `{\"delivery-limit\": %d}`" % (dl["poisons"], dl["delivery_limit"]),
                 "%g s" % dl["seconds"], "%.1f" % dl["crashes_per_s"], answered(dl["valid_answered_after_s"])])
    c = d["catching_service"]
    rows.append(["N=%d, a service that catches its own errors and replies with an error" % c["poisons"],
                 "%g s" % c["seconds"], "%.1f" % c["crashes_per_s"], "replies: " + ", ".join(c["replies"])])
    s.table(["run", "watched", "crashes/s", "the valid request"], rows)
    t = d["ttl_policy"]
    s.para("Policy `{\"message-ttl\": %d, \"dead-letter-exchange\": ...}`, N=%d, watched %g s: the last crash "
           "at %s; dead-lettered: %s; the valid request %s." % (
               t["message_ttl_s"] * 1000, t["poisons"], t["seconds"],
               "%.1f s" % t["last_crash_at_s"] if t["last_crash_at_s"] is not None else "-",
               ", ".join(t["dead_lettered"]) or "nothing", answered(t["valid_answered_after_s"])))
    s.para("A quorum queue (which would honour delivery-limit) declared ahead of the servers: the server's "
           "constructor %s." % d["quorum_queue_declared_ahead"])
    return s


def measured_by(d):
    """For a part, or a broker's entry, measured apart from the rest of the record."""
    m = d.get("measured_by")
    return " Measured by %s." % run_text(m) if m else ""


def outcome_text(c):
    if c["outcome"] == "no reply":
        return "no reply by its deadline (%s s)" % secs(c["seconds"])
    return call_text(c)


def queue_kinds(res, d):
    s = Section(
        "Faults: the queue kinds an operator declares beforehand",
        "Each queue declared before any server, as shown; servers serve it as it is. Poison: two serving "
        "processes, each constructing its server again at once whenever the constructor raises, two poison requests (the service raises) and then "
        "a valid one, each from its own caller with a deadline of %g s (the deadline recipe); crashes counted over "
        "that window. Restart: no server up, a caller's request waits in the queue beside a persistent request "
        "(delivery mode 2) from a plain pika publisher; the broker is stopped and started again; a new caller "
        "calls (deadline %g s); then one server starts." % (d["window_s"], d["limit_s"]))
    for b in d["by_broker"]:
        s.para("**RabbitMQ %s.**%s" % (b["rabbitmq"], measured_by(b)))
        rows = []
        for r in b["poison"]:
            if "failed" in r:
                rows.append([r["queue"], "`%s`" % r["declared"], "failed: " + r["failed"]] + [""] * 5)
                continue
            rows.append([r["queue"], "`%s`" % r["declared"], "%d in %.0f s" % (r["crashes"], r["watched_s"]),
                         "%.1f s" % r["last_crash_at_s"] if r["last_crash_at_s"] is not None else "-",
                         ", ".join(r["left_in_queue"]) or "nothing",
                         ", ".join(r["dead_lettered"]) if r["dead_lettered"] else "-",
                         "; ".join(sorted(set(r["poison_calls"]))), outcome_text(r["valid_call"])])
        s.table(["poison, queue", "declared", "crashes", "the last at", "left in the queue at the end",
                 "dead-lettered", "the poison callers", "the valid call"], rows)
        rows = []
        for r in b["restart"]:
            if "failed" in r:
                rows.append([r["queue"], "failed: " + r["failed"]] + [""] * 5)
                continue
            ran = r["ran_after_restart"]
            rows.append([r["queue"], "%s (%s requests)" % (r["queue_after_restart"], r["requests_in_it"])
                         if r["requests_in_it"] is not None else r["queue_after_restart"],
                         call_text(r["caller_waiting_at_restart"]),
                         "yes" if ran["before"] else "no", "yes" if ran["persistent"] else "no",
                         outcome_text(r["caller_after_restart"]), "yes" if ran["after"] else "no"])
        s.table(["restart, queue", "after the restart", "the caller waiting at the restart",
                 "its request ran later", "the persistent request ran", "a new caller, before a server is back",
                 "its request ran"], rows)
    return s


def cluster_failover(res, d):
    if "not_formed" in d:
        return Section("Faults: a three-node cluster loses the node holding the queue",
                       "The cluster did not form: `%s`" % d["not_formed"])
    s = Section(
        "Faults: a three-node cluster loses the node holding the queue",
        "Three RabbitMQ %s nodes on this host, %s: %d serving processes (each restarting its server in-process "
        "whenever the constructor ends), %d calling processes calling back to back for %g s with a deadline of "
        "%g s per call (the deadline recipe) and a new client after any error; the node holding the queue is "
        "killed (`kill -9`) %g s in and started again %g s after that while the calls go on (as a supervisor "
        "of the node would). A call's body is unique, so a body the service saw twice is a request run twice.%s" % (
            d["rabbitmq"], d["layout"], d["servers"], d["callers"], d["seconds"], d["deadline_s"],
            d["kill_after_s"], d["node_down_s"], measured_by(d)))
    rows = []
    for c in d["cases"]:
        if "failed" in c:
            rows.append([c["queue"], "failed: " + c["failed"]] + [""] * 9)
            continue
        raised = "%d%s" % (c["raised"], (" (%d of them ran; %s)" % (c.get("raised_but_ran", 0), "; ".join(
            "%s x%d" % kv for kv in c["raised_with"].items()))) if c["raised"] else "")
        after = "; ".join(sorted(set(text for _t, text in c["servers_after_kill"]))) or "nothing"
        if c.get("caller_connect_failures"):
            raised += "; then %d failed connects (%s)" % (c["caller_connect_failures"], "; ".join(
                "%s x%d" % kv for kv in c["caller_connects_failed_with"].items()))
        rows.append(["%s (`%s`), callers %s" % (c["queue"], c["declared"], c.get("callers", "on another node")),
                     c["calls"], c["answered"], raised,
                     "%d (%d of them ran)" % (c["never_answered"], c["never_answered_but_ran"]),
                     c["ran_twice"],
                     c["wrong_replies"],
                     "%.2f s" % c["calls_flow_again_after_s"] if c["calls_flow_again_after_s"] is not None
                     else "not within the run", "%.2f s" % c["longest_gap_without_replies_s"],
                     "%.1f s" % c["node_ready_after_s"] if c["node_ready_after_s"] is not None
                     else "not: " + str(c["node_restart_error"]), after])
    s.table(["queue", "calls", "answered", "raised", "never answered", "run twice", "wrong replies",
             "calls flow again after the kill", "longest time without a reply", "the killed node ready again after",
             "the servers, after the kill"], rows)
    return s


RENDERERS = {"roundtrip": roundtrip, "nocopy": nocopy, "journal": journal, "overhead": overhead, "scale": scale,
             "cluster": cluster, "memory": memory, "peers": peers, "logger-latency": logger_latency,
             "hung-logger": hung_logger, "lookup-latency": lookup_latency, "heartbeat": heartbeat, "idle-client": idle_client,
             "broker-restart": broker_restart, "poison": poison, "queue-kinds": queue_kinds,
             "cluster-failover": cluster_failover}


# --- the whole ------------------------------------------------------------------


def failed_parts(results):
    return [part for part, d in results["experiments"].items() if "not_measured" in d]


def render_part(results, part):
    d = results["experiments"][part]
    if "not_measured" in d:
        s = Section("%s: not measured" % part,
                    "The part failed: `%s`" % d["not_measured"].strip().splitlines()[-1][:400])
        return s.text()
    return RENDERERS[part](results, d).text()


def source_text(src):
    if src.get("commit") is None:
        return "not a git checkout"
    source = src["commit"]
    if src.get("dirty"):
        source += " **with uncommitted changes** (%s)" % ", ".join(
            "`%s`" % c for c in src["changed"][:8]) + (" ..." if len(src["changed"]) > 8 else "")
    elif src.get("dirty") is False:
        source += " (clean working tree)"
    return source


def _machine(res):
    m = res["machine"]
    source = source_text(res["source"])
    i = res["interpreter"]
    rows = [["kelvor_lib source", source],
            ["CPU", "%s, %s" % (m.get("cpu_model_name", "unknown"), m.get("cpu_freq", "frequency unknown"))],
            ["cores", "%s logical (%d usable by this run)" % (m.get("cpu_count", "?"), m["usable_cores"])],
            ["memory", "%.1f GiB" % (m["memory_bytes"] / 1024.0 ** 3) if m.get("memory_bytes") else "unknown"],
            ["platform", m.get("platform", "unknown")],
            ["Python running the benchmarks", "%s %s (pika %s, requests %s, pyperf %s; %s)" % (
                i["implementation"], i["version"], i.get("pika"), i.get("requests"), i.get("pyperf"),
                i.get("venv"))]]
    others = [o["interpreter"] for o in res["experiments"].get("overhead", {}).get("interpreters", ())
              if not o["runs_round_trips"]]
    if others:
        rows.append(["other interpreters (per-call cost only)", "; ".join(
            "%s %s (pika %s, requests %s, pyperf %s; %s)" % (
                o["implementation"], o["version"], o.get("pika"), o.get("requests"), o.get("pyperf"), o.get("venv"))
            for o in others)])
    if m.get("rabbitmq"):
        rows.append(["RabbitMQ", m["rabbitmq"]])
    if m.get("erlang"):
        rows.append(["Erlang (erlang-base)", m["erlang"]])
    la = res["load_average"]
    rows.append(["load average (1/5/15 min)", "%s at the start, %s at the end" % tuple(
        " / ".join("%.2f" % x for x in la[k]) if la.get(k) else "n/a" for k in ("start", "end"))])
    rows.append(["size", res["size"]])
    rows.append(["parts", ", ".join(res["parts"])])
    rows.append(["started", "%s, took %.0f s" % (res["started"], res["elapsed_s"])])
    runs = []  # [(run, parts)] in the order of their parts
    for part in res["parts"]:
        d = res["experiments"].get(part) or {}
        for m in [d.get("measured_by")] + [b.get("measured_by") for b in d.get("by_broker", ())]:
            if not m:
                continue
            known = next((r for r in runs if r[0] == m), None)
            if known is None:
                runs.append((m, [part]))
            elif part not in known[1]:
                known[1].append(part)
    for m, parts in runs:
        rows.append(["measured apart: %s" % ", ".join(parts), "by " + run_text(m)])
    s = Section("Machine and source")
    s.table(["", ""], rows)
    return s.text()


def _summary(res):
    """The figures a user asks about first, each only if its part ran."""
    ex = res["experiments"]
    items = []
    rt = ex.get("roundtrip")
    if rt and "not_measured" not in rt:
        p = min(rt["payloads"], key=lambda p: p["bytes"])
        f, r = p["figures"]["kelvor_lib"], p["ratios"]["kelvor_lib / plain pika"]
        items.append("Round trip, %s, logger None: kelvor_lib %s calls/s, %s us per call; against the same "
                     "request/reply in plain pika: calls/s %s, client CPU/call %s, server CPU/call %s." % (
                         fmt_size(p["bytes"]), rate(f["calls_per_s"]), us(f["wall_s"]), ratio(r["calls_per_s"]),
                         ratio(r["client_cpu_s"]), ratio(r["server_cpu_s"])))
    ov = ex.get("overhead")
    if ov and "not_measured" not in ov:
        by = apart(res, "overhead")
        apart_text = " (the two measured at different times: see \"The library's own cost\")" if by and by != apart(
            res, "roundtrip") else ""
        for sh in ov.get("round_trip_share") or ():
            items.append("The library's own steps, client and server, take %s ns of a %s us round trip (%s, "
                         "%s): %s of it; the same steps in plain Python %s%s." % (
                             ns(sh["library_s"]), us(sh["round_trip_s"]), fmt_size(sh["payload_bytes"]),
                             sh["round_trip"], pct(sh["library_share"]), pct(sh["python_share"]), apart_text))
        both = ("RpcClient.call + on_response", "RpcServer.on_request")
        interps = sorted(ov["interpreters"], key=version_key)
        cells = []
        for i in interps:
            by = {r["name"]: r for r in i["rows"]}
            if all(n in by for n in both):
                cells.append("%s %s" % (i["interpreter"]["version"], " / ".join(
                    "%.2fx" % by[n]["library_vs_python"]["median"] if by[n]["significant"] else "within noise"
                    for n in both)))
        if cells:
            items.append("Library / plain-Python steps (client call / server request, doubles for the I/O), by "
                         "interpreter, as a figure only where pyperf's test finds a difference: %s." % "; ".join(cells))
        rows = [(i["interpreter"]["version"], r) for i in interps for r in i["rows"]]
        if rows:
            faster = sum(1 for _, r in rows if r["significant"] and r["library_vs_python"]["median"] < 1)
            slower = ["%s on %s (%.2fx)" % (r["name"], v, r["library_vs_python"]["median"])
                      for v, r in rows if r["significant"] and r["library_vs_python"]["median"] > 1]
            items.append("Of %d entry point and interpreter pairs, the library is significantly faster than the "
                         "same steps in plain Python in %d, within noise of them in %d, and significantly slower "
                         "in %d%s." % (len(rows), faster, len(rows) - faster - len(slower), len(slower),
                                       ": " + "; ".join(slower) if slower else ""))
    if not items:
        return None
    s = Section("Summary")
    s.lines += ["- " + i for i in items] + [""]
    return s.text()


def render(results):
    if results.get("format") != 2:
        raise ValueError("results.json format %r is not one this renderer knows" % results.get("format"))
    out = ["# kelvor_lib benchmark results", "",
           "Measured by `%s`. Rendered from `results.json` beside this file, which holds every round's "
           "figures; `python3 benchmarks/run.py --render-only` renders it again." % results["command"], ""]
    if results["size"] != "full":
        out += ["> **Size: %s.** Few calls and few rounds: these figures show that every part runs, and are "
                "not fit for comparisons. `bash benchmarks/run.sh` measures at full size." % results["size"], ""]
    summary = _summary(results)
    if summary:
        out.append(summary)
    out.append(_machine(results))
    for part in ORDER:
        if part in results["experiments"]:
            out.append(render_part(results, part))
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python benchmarks/report.py RESULTS_JSON", file=sys.stderr)
        return 2
    with open(argv[0]) as f:
        sys.stdout.write(render(json.load(f)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
