"""The fault experiments of benchmarks/faults.py and benchmarks/queue_kinds.py
as parts of the run: each measured at this run's size, its record kept with
the rest."""

import faults
import queue_kinds


def run(part, ctx):
    module = queue_kinds if part in queue_kinds.EXPERIMENTS else faults
    ctx.log("%s (benchmarks/%s.py %s)" % (part, module.__name__, part))
    return dict(module.measure(part, ctx.mode), parameters=module.SIZES[ctx.mode][part])
