"""The broker's behaviour around the library, apart from its own benchmarks: what a cluster, a fault or a queue
kind does to the calls. Each module's PARTS maps parts of the run to functions; docs/operations.md ("What the broker experiments found") has
what they found."""
