"""A client per thread, and why processes scale where threads do not.

An RpcClient makes one call at a time and belongs to one thread: two threads
sharing one client get errors from deep inside pika and a dead connection.
Give each thread a client of its own. That is correct, but not faster: a
waiting call polls its connection back to back in Python code, holding the
interpreter lock, so threads take turns. Processes each have their own
interpreter and do scale, up to the cores and the servers there are.

    python examples/serving.py --task reverse &     # a few of these
    python examples/client_per_thread.py --calls 2000 --workers 1 2 4

prints the calls per second for each number of threads and of processes, and
how many cores the callers kept busy: never much more than one for threads.
Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import sys
import threading
import time
import warnings
from typing import Dict, List, Optional, Tuple

from kelvor_lib.events.rpc_client import RpcClient


def settings() -> Dict[str, str]:
    env = os.environ.get
    return {"host": env("KELVOR_AMQP_HOST", "127.0.0.1"), "port": env("KELVOR_AMQP_PORT", "5672"),
            "user": env("KELVOR_AMQP_USER", "guest"), "password": env("KELVOR_AMQP_PASSWORD", "guest")}


def make_calls(login: Dict[str, str], queue: str, calls: int) -> Tuple[int, float]:
    """One worker: a client of its own, `calls` calls to a reversing service;
    how many replies were the right ones, and the CPU time the worker used."""
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    client = RpcClient(login["user"], login["password"], login["host"], int(login["port"]), "per-thread", None)
    right = 0
    cpu = time.thread_time()
    try:
        for i in range(calls):
            body = b"%d:%d:%d" % (os.getpid(), threading.get_ident(), i)
            right += client.call(queue, body) == body[::-1]
    finally:
        # Closing a connection that was lost raises, and would replace the
        # error that says why the worker stopped.
        if client.connection.is_open:
            client.connection.close()
    return right, time.thread_time() - cpu


def calls_per_second(kind: str, workers: int, queue: str, calls: int) -> Tuple[float, float]:
    """Runs `workers` threads or processes of `calls` calls each: calls per
    second, and how many cores the callers kept busy on average."""
    if kind == "threads":
        pool: concurrent.futures.Executor = concurrent.futures.ThreadPoolExecutor(workers)
    else:
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
    with pool:
        list(pool.map(make_calls, [settings()] * workers, [queue] * workers, [1] * workers))  # warm up
        started = time.perf_counter()
        done = list(pool.map(make_calls, [settings()] * workers, [queue] * workers, [calls] * workers))
        elapsed = time.perf_counter() - started
    right = sum(r for r, _ in done)
    if right != workers * calls:
        raise RuntimeError("%d of %d replies were not the caller's own" % (workers * calls - right, workers * calls))
    return workers * calls / elapsed, sum(cpu for _, cpu in done) / elapsed


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Calls per second from threads and from processes.")
    parser.add_argument("--queue", default="text.reverse", help="a queue served by serving.py --task reverse")
    parser.add_argument("--calls", type=int, default=2000, help="calls per worker (2000)")
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4], help="worker counts (1 2 4)")
    args = parser.parse_args(argv)
    for kind in ("threads", "processes"):
        figures = [(n, calls_per_second(kind, n, args.queue, args.calls)) for n in args.workers]
        print("%-9s calls/s  %s;  cores busy calling  %s" % (
            kind, "  ".join("%d: %.0f" % (n, rate) for n, (rate, _) in figures),
            "  ".join("%d: %.2f" % (n, cores) for n, (_, cores) in figures)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
