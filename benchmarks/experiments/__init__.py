"""The broker's behaviour around the library, apart from the library's own
benchmarks: what a cluster, a fault or a queue kind does to the calls. Each
module's PARTS maps a part of the run (`run.py --only`) to its function;
docs/operations-findings.md says what they found."""
