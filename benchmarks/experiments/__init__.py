"""One module per experiment. Each has run(ctx) -> a JSON-ready dict of
what it measured (the parameters it used, every round's figures, and the
medians and ratios derived from them); benchmarks/report.py turns that into
text. The modules are named after the parts `run.py --only` takes; the fault
experiments, which start brokers and processes of their own, are
benchmarks/faults.py's, one part each (experiments/faults.py).

ctx (see run.py) carries the broker, the Lab that owns the processes, the
sizes of this run, the results of the parts that ran before, the support
code (Broker, free_port, ...) and the interpreters to compare.
"""

import functools
import importlib

# In the order they run: overhead comes after roundtrip and journal, whose
# round trips it sets the library's own cost against.
MEASURED = ("roundtrip", "nocopy", "journal", "overhead", "scale", "cluster", "memory", "peers")
FAULTS = ("logger-latency", "hung-logger", "lookup-latency", "heartbeat", "idle-client", "broker-restart", "poison",
          "queue-kinds", "cluster-failover")
PARTS = MEASURED + FAULTS
# Run only when named (`run.sh --sid --only ... --update`: they are recorded on
# the sid root's RabbitMQ 4); a run that leaves them out keeps their record.
SEPARATE = ("queue-kinds", "cluster-failover")
NO_SHARED_BROKER = ("nocopy", "overhead") + FAULTS  # need none, or start their own


def runner(part):
    """The part's run(ctx)."""
    if part in FAULTS:
        return functools.partial(importlib.import_module("experiments.faults").run, part)
    return importlib.import_module("experiments." + part).run
