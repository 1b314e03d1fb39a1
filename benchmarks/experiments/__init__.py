"""One module per experiment. Each has run(ctx) -> a JSON-ready dict of
what it measured (the parameters it used, every round's figures, and the
medians and ratios derived from them); benchmarks/report.py turns that into
text. The modules are named after the parts `run.py --only` takes.

ctx (see run.py) carries the broker, the Lab that owns the processes, the
sizes of this run, the results of the parts that ran before, the support
code (Broker, free_port, ...) and the interpreters to compare.
"""

# In the order they run: overhead comes after roundtrip and journal, whose
# round trips it sets the library's own cost against.
PARTS = ("roundtrip", "nocopy", "journal", "overhead", "scale", "cluster", "memory", "peers")
IN_PROCESS = ("nocopy", "overhead")  # need no broker
