"""The fault experiments of benchmarks/faults.py as parts of the run: each
measured at this run's size, its record kept with the rest."""

import faults


def run(part, ctx):
    ctx.log("%s (benchmarks/faults.py %s)" % (part, part))
    return dict(faults.measure(part, ctx.mode), parameters=faults.SIZES[ctx.mode][part])
