"""What journaling costs a round trip: a logger service up, a logger
service down, against no logger."""

import uuid

import lab
import stats

VARIANTS = ("logger None", "logger up", "logger down")


def run(ctx):
    up = ctx.lab.logger_service()
    down = "http://%s:%d/journal" % (ctx.support.HOST, ctx.support.free_port())
    urls = dict(zip(VARIANTS, (None, up, down)))
    callers, pids = {}, {}
    for name in VARIANTS:
        q = "bench-journal-" + uuid.uuid4().hex[:8]
        [s] = ctx.lab.server("kelvor", ctx.broker, q, logger=urls[name])
        callers[name] = ctx.lab.caller("kelvor", ctx.broker, q, logger=urls[name])
        pids[name] = s.pid
    n, rounds = ctx.size["journal_calls"], ctx.size["journal_rounds"]
    ctx.log("journaling: %d calls x %d rounds" % (n, rounds))
    res = lab.interleaved_batches(callers, 16, n, rounds, pids)
    return {"payload_bytes": 16, "calls_per_batch": n, "rounds": rounds, "variants": list(VARIANTS),
            "per_round": res,
            "figures": {name: lab.summary(res[name]) for name in VARIANTS},
            "calls_per_s_vs_logger_none": {name: stats.ratio_spread(res[name], res["logger None"], "calls_per_s")
                                           for name in VARIANTS[1:]}}


def per_call_seconds(section, variant):
    """Wall time per call of one variant (median over the rounds), or None."""
    if not section or variant not in section.get("figures", {}):
        return None
    return section["figures"][variant]["wall_s"]
