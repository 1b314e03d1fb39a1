"""The statistics every benchmark shares: medians, contenders taking turns,
and ratios taken round by round.

A comparison is never made between figures from different moments: the
contenders run one after the other within a round (A B C, then C B A, ...),
and a ratio is the median of the per-round ratios, with the lowest and the
highest round kept beside it, so that a noisy machine moves both sides
alike and shows how much it moved them.
"""

import statistics


def median(xs):
    xs = list(xs)
    return statistics.median(xs) if xs else None


def alternate(order, i):
    """A B C in even rounds, C B A in odd ones: a drift in the machine's
    load over a round then favours no contender."""
    order = list(order)
    return order if i % 2 == 0 else order[::-1]


def interleave(names, rounds, measure):
    """Calls measure(name) for every name in turn, `rounds` times, in
    alternating order. {name: [one result per round]}."""
    out = {name: [] for name in names}
    for i in range(rounds):
        for name in alternate(names, i):
            out[name].append(measure(name))
    return out


def spread(values):
    """{median, lo, hi, rounds} of per-round values (None when there are none)."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": median(values), "lo": min(values), "hi": max(values), "rounds": values}


def ratio_spread(a_rounds, b_rounds, key):
    """The per-round ratios a/b of one figure, as a spread. Rounds pair up
    by position: round i of a ran next to round i of b."""
    return spread([ra[key] / rb[key] for ra, rb in zip(a_rounds, b_rounds) if rb[key] > 0])


def medians(rounds, keys):
    """{key: median over the rounds} for each key."""
    return {k: median(r[k] for r in rounds) for k in keys}
