"""A large body is never copied on its way through the library: followed
in-process with recording doubles for pika."""

import entry_points

MiB = 1024 * 1024


def run(ctx):
    size = MiB
    checks, peaks = entry_points.no_copy_check(size)
    return {"body_bytes": size, "checks": [{"what": what, "holds": holds} for what, holds in checks],
            "peak_allocation_bytes": dict(sorted(peaks.items()))}
