"""Memory over time: RSS of a serving and a calling process over many calls."""

import uuid

import lab

MiB = 1024 * 1024
TARGET_GROWTH_BYTES = MiB  # growth after warm-up


def run(ctx):
    n = ctx.size["memory_calls"]
    q = "bench-memory-" + uuid.uuid4().hex[:8]
    [s] = ctx.lab.server("kelvor", ctx.broker, q)
    c = ctx.lab.caller("kelvor", ctx.broker, q)
    every = max(1, n // 20)
    ctx.log("memory: %d calls" % n)
    samples = c.ask({"op": "memory", "size": 16, "n": n, "every": every, "server_pid": s.pid},
                    lab.batch_timeout(n, 16))["samples"]
    # Warm-up (allocator pools, caches): the first 5% of the calls.
    warm = n // 20
    base = next(x for x in samples if x[0] >= warm)
    end = samples[-1]
    processes = []
    for label, i in (("calling process", 1), ("serving process", 2)):
        processes.append({"process": label, "start_bytes": samples[0][i], "after_warm_up_bytes": base[i],
                          "end_bytes": end[i], "max_bytes": max(x[i] for x in samples),
                          "growth_after_warm_up_bytes": end[i] - base[i]})
    return {"calls": n, "payload_bytes": 16, "sample_every": every, "warm_up_calls": base[0],
            "target_growth_bytes": TARGET_GROWTH_BYTES, "processes": processes,
            "samples": [{"calls": x[0], "client_rss_bytes": x[1], "server_rss_bytes": x[2]} for x in samples]}
