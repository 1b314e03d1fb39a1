"""RESULTS.md and its plots (SVG, beside it), from results.json alone."""

import json
import os

HOW = """## How to run

```
bash benchmarks/run.sh                               # every part but queue-kinds and cluster-failover: this record
bash benchmarks/run.sh --only overhead,poison --update   # those parts again, into this record, the rest kept
bash benchmarks/run.sh --only library --update       # every part that measures the library's code, again
bash benchmarks/run.sh --sid --only queue-kinds,cluster-failover --update   # in the sid root (RabbitMQ 4)
bash benchmarks/run.sh --quick --out /tmp/b          # smoke size, into a scratch directory
python3 benchmarks/run.py --check                    # parts measured on library code other than the tree's
python3 benchmarks/run.py --render-only              # this file and its plots again, from results.json
```

Ratios are medians of per-round ratios of contenders run in turns (A B C, then C B A), with the lowest and the
highest round in parentheses; `n` counts the rounds or values a figure rests on. Figures taken on a shared, loaded
machine are noisy: read the ratios, and the load each part notes.
"""

def fmt(v):
    if isinstance(v, bool) or v is None:
        return {True: "yes", False: "no", None: "-"}[v]
    if isinstance(v, float):
        return "%.3g" % v if abs(v) < 1000 else "%.0f" % v
    if isinstance(v, dict) and "median" in v:
        return "%.2fx (%.2f..%.2f, n=%d)" % (v["median"], v["lo"], v["hi"], v["n"])
    if isinstance(v, (dict, list)):
        return json.dumps(v).replace("|", "/")[:300]
    return str(v).replace("|", "/").replace("\n", " ")[:300]

def us(s):
    return "-" if s is None else "%.0f" % (s * 1e6)

def table(head, rows):
    return ["", "| " + " | ".join(head) + " |", "|" + "---|" * len(head)] + [
        "| " + " | ".join(fmt(c) if not isinstance(c, str) else c for c in r) + " |" for r in rows] + [""]

def generic(rec):
    """Scalars as one table, every list of records as a table of its own, nested records in turn."""
    scalars = [(k, v) for k, v in rec.items() if not isinstance(v, (dict, list)) or (
        isinstance(v, list) and not any(isinstance(x, dict) for x in v)) or (isinstance(v, dict) and "median" in v)]
    out = table(["", ""], scalars) if scalars else []
    for k, v in rec.items():
        if isinstance(v, list) and v and all(isinstance(x, dict) for x in v):
            cols = list(dict.fromkeys(c for x in v for c in x if c != "measured_by"))
            out += ["**%s**" % k.replace("_", " ")] + table(cols, [[x.get(c) for c in cols] for x in v])
        elif isinstance(v, dict) and "median" not in v and k != "measured_by":
            out += ["**%s**" % k.replace("_", " ")] + generic(v)
    return out

def roundtrip(rec, out_dir):
    rows, ratios = [], []
    for p in rec["payloads"]:
        for name, f in p["figures"].items():
            rows.append(["%d B" % p["bytes"], name, fmt(f["calls_per_s"]), us(f["p50_s"]), us(f["p99_s"]),
                         us(f["client_cpu_s"]), us(f["server_cpu_s"]), "%.0f / %.0f" % (f["client_faults"],
                                                                                      f["server_faults"]), f["wrong"]])
        for name, r in p["ratios"].items():
            ratios.append(["%d B" % p["bytes"], name] + [r[k] for k in ("calls_per_s", "p50_s", "p99_s",
                                                                         "client_cpu_s", "server_cpu_s")])
    first = rec["payloads"][0]
    svg(os.path.join(out_dir, "roundtrip-latency.svg"), "Round-trip latency, %d B payload (median over %d rounds)"
        % (first["bytes"], rec["rounds"]), "percentile", "latency (us)", rec["latency_levels"],
        [(k, [x * 1e6 for x in f["latency_quantiles_s"]]) for k, f in first["figures"].items()])
    return ["One calling and one serving process, echo service, logger None; *plain pika* is the same request/reply "
            "in Python over pika (testing/kelvor_testing/reference.py), *blocking wait* its client sleeping in the "
            "socket instead of polling. Calls per batch: %s; %d rounds. Targets for kelvor_lib / plain pika: %s." % (
                ", ".join("%d at %d B" % (p["calls_per_batch"], p["bytes"]) for p in rec["payloads"]), rec["rounds"],
                ", ".join("%s %s %.2fx" % (k, *v) for k, v in rec["targets"].items()))] + table(
        ["payload", "contender", "calls/s", "p50 us", "p99 us", "client CPU us/call", "server CPU us/call",
         "page faults/call (client / server)", "wrong replies"], rows) + table(
        ["payload", "ratio", "calls/s", "p50", "p99", "client CPU/call", "server CPU/call"], ratios) + [
        "![round-trip latency](roundtrip-latency.svg)", ""]

def overhead(rec, out_dir):
    interps = rec["interpreters"]
    names = list(dict.fromkeys(n for i in interps for n in i["entry_points"]))

    def cell(i, n, ratio):
        e = i["entry_points"].get(n)
        if e is None:
            return "-"
        if ratio:
            return "%.2fx" % e["library_vs_python"] if e["significant"] else "within noise"
        return "%.0f / %.0f / %.0f%s" % (e["library_s"] * 1e9, e["python_s"] * 1e9, e["floor_s"] * 1e9,
                                         "" if e["floor"] == "below" else " (floor: %s)" % e["floor"])
    head = ["entry point"] + ["Python " + i["python"].split(" ")[-1] for i in interps]
    return ["Each entry point in-process with doubles for pika, requests and uuid (benchmarks/percall.py, a pyperf "
            "Runner: `%s`), against the same steps in plain Python and the floor (just the calls into the doubles). "
            "A ratio library / plain Python is given where pyperf's own test (that of `pyperf compare_to`) finds a "
            "difference; below 1.00x the library is the faster." % " ".join(rec["pyperf_options"])] + table(
        head, [[n] + [cell(i, n, True) for i in interps] for n in names]) + [
        "**Per call, ns: library / plain Python / floor** (pyperf's medians)"] + table(
        head, [[n] + [cell(i, n, False) for i in interps] for n in names]) + [
        "**Share of this run's round trip** (16 B; the library's steps on both sides of one call)"] + table(
        ["round trip", "wall us/call", "library ns", "plain Python ns", "library share", "plain-Python share"],
        [[s["round_trip"], us(s["round_trip_s"]), "%.0f" % (s["library_s"] * 1e9), "%.0f" % (s["python_s"] * 1e9),
          "%.2f%%" % (100 * s["library_s"] / s["round_trip_s"]), "%.2f%%" % (100 * s["python_s"] / s["round_trip_s"])]
         for s in rec["round_trip_share"]]) + (generic({"failed": rec["failed"]}) if rec["failed"] else [])

def scale(rec, out_dir):
    cs = rec["configurations"]
    svg(os.path.join(out_dir, "scale-out.svg"), "Scale-out: calls/s against serving processes (%g ms service)"
        % (rec["service_seconds"] * 1e3), "serving processes", "calls/s", [c["servers"] for c in cs],
        [("kelvor_lib (median)", [c["calls_per_s"]["median"] for c in cs]),
         ("linear from 1 server", [c["servers"] * cs[0]["calls_per_s"]["median"] for c in cs]),
         ("ceiling (service time only)", [c["servers"] / rec["service_seconds"] for c in cs])],
        bars=[(c["calls_per_s"]["lo"], c["calls_per_s"]["hi"]) for c in cs])
    return ["Serving processes on one queue, each request sleeping %g ms in the service, one calling process more "
            "than servers; %g s per run, %d rounds." % (rec["service_seconds"] * 1e3, rec["seconds_per_run"],
                                                       rec["rounds"])] + table(
        ["servers", "callers", "calls/s (lo..hi)", "vs 1 server", "calls", "wrong"],
        [[c["servers"], c["callers"], "%.0f (%.0f..%.0f)" % tuple(c["calls_per_s"][k] for k in ("median", "lo", "hi")),
          c["vs_one_server"], c["calls"], c["wrong"]] for c in cs]) + ["![scale-out](scale-out.svg)", ""]

def svg(path, title, xlabel, ylabel, xs, series, bars=None, w=640, h=360):
    """A line chart: x positions evenly spaced and labelled with xs, one line per (name, ys)."""
    colours = ("#1f77b4", "#d62728", "#2ca02c", "#9467bd")
    ys = [y for _, s in series for y in s] + [b for lh in bars or () for b in lh]
    top = max(ys) * 1.1 or 1
    left, right, up, down = 70, w - 20, 40, h - 50
    px = lambda i: left + (right - left) * i / max(1, len(xs) - 1)  # noqa: E731
    py = lambda y: down - (down - up) * y / top  # noqa: E731
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (w, h), '<rect width="100%%" height="100%%" fill="white"/><text x="%d" y="20" font-size="13">%s</text>'
           % (left, title), '<path d="M%d %d V%d H%d" stroke="black" fill="none"/>' % (left, up, down, right)]
    out += ['<text x="%d" y="%.0f" text-anchor="end">%.0f</text><path d="M%d %.0f H%d" stroke="#ddd"/>' % (
        left - 5, py(y) + 4, y, left, py(y), right) for y in (top * k / 4 for k in range(5))]
    out += ['<text x="%.0f" y="%d" text-anchor="middle">%s</text>' % (px(i), down + 15, x) for i, x in enumerate(xs)]
    out.append('<text x="%d" y="%d" text-anchor="middle">%s</text><text x="15" y="%d" transform="rotate(-90 15 %d)" '
               'text-anchor="middle">%s</text>' % ((left + right) // 2, h - 10, xlabel, (up + down) // 2,
                                                   (up + down) // 2, ylabel))
    for n, (name, s) in enumerate(series):
        c = colours[n % len(colours)]
        out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>' % (
            c, " ".join("%.1f,%.1f" % (px(i), py(y)) for i, y in enumerate(s))))
        out.append('<text x="%d" y="%d" fill="%s">%s</text>' % (left + 10, up + 14 * n + 5, c, name))
    out += ['<path d="M%.1f %.1f V%.1f" stroke="%s" stroke-width="6" opacity="0.4"/>' % (px(i), py(lo), py(hi),
                                                                                         colours[0])
            for i, (lo, hi) in enumerate(bars or ())]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n</svg>\n")

def provenance(by):
    return ("Measured by `%s` (%s size) at %s%s, library code %s, %s, pika %s, run started %s, this part %.0f s; "
            "load average %s at the run's start, %s at the part's end (%d cores)." % (
                by.get("command"), by.get("size"), (by.get("commit") or "?")[:12],
                " (library sources changed from it)" if by.get("dirty") else "", by.get("library_sha256", "?")[:12],
                by.get("python"), by.get("pika"), by.get("started"), by.get("elapsed_s", 0),
                " / ".join("%.1f" % x for x in by.get("load_average_start", ())),
                " / ".join("%.1f" % x for x in by.get("load_average_end", ())), by.get("machine", {}).get("cores", 0)))

def render(record, out_dir):
    lines = ["# kelvor_lib benchmark results", "", "Rendered by benchmarks/render.py from results.json beside this "
             "file, which holds summaries only. Each part names the commit and the hash of the library's code "
             "(src/, include/, CMakeLists.txt, comments left out) it measured; `python3 benchmarks/run.py --check` "
             "says which parts the code has changed under since.", "", HOW]
    machines = {json.dumps(r["measured_by"].get("machine"), sort_keys=True) for r in record["parts"].values()
                if "measured_by" in r}
    lines += ["Machine%s: %s" % ("s" if len(machines) > 1 else "", "; ".join(
        "%(cpu)s, %(cores)s cores, %(memory_bytes)s bytes of memory, %(platform)s" % json.loads(m) for m in sorted(machines))),
              ""]
    for part, rec in record["parts"].items():
        lines += ["## %s" % rec.get("title", part), "", "`%s`. " % part + provenance(rec.get("measured_by", {})), ""]
        body = {k: v for k, v in rec.items() if k not in ("measured_by", "title")}
        if "not_measured" in rec:
            lines += ["Not measured: the run failed.", "", "```", rec["not_measured"][-1500:], "```", ""]
        elif part in ("roundtrip", "overhead", "scale"):
            lines += globals()[part](body, out_dir)
        else:
            for b in body.pop("by_broker", []):
                by = provenance(b.get("measured_by", rec.get("measured_by", {})))
                lines += ["**RabbitMQ %s.** %s" % (b["rabbitmq"], by)] + generic(b)
            lines += generic(body)
    return "\n".join(lines).rstrip() + "\n"

def write(record, out_dir):
    text = render(record, out_dir)  # the plots first: RESULTS.md names them
    with open(os.path.join(out_dir, "RESULTS.md"), "w") as f:
        f.write(text)
