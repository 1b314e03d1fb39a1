"""How long a hang guard should wait on this machine.

The bounds the tests put on waits are there to stop a wedged broker, client
or child process, never to measure speed; they were chosen on an idle
machine with a few cores to spare. On two cores, or with every core busy,
the same work honestly takes several times as long, so each such bound is
multiplied by `slack()`:

    max(1, 4 / usable cores) * max(1, load average / cores)

usable cores being those this process may run on (taskset, cgroups), the
load average the 1-minute one over all the machine's cores, read at each
call, so that a bound set when a test starts sees the load of that moment.
KELVOR_SLACK=N fixes the factor instead (at least 1).
"""

import os


def _usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def slack():
    fixed = os.environ.get("KELVOR_SLACK")
    if fixed:
        return max(1.0, float(fixed))
    try:
        load = os.getloadavg()[0]
    except (AttributeError, OSError):
        load = 0.0
    return max(1.0, 4.0 / _usable_cores()) * max(1.0, load / (os.cpu_count() or 1))


def bound(seconds):
    """`seconds` (a hang guard chosen on an idle 4-core machine) for this one."""
    return seconds * slack()
