"""The whole picture in one run: a caller and a server talking over RabbitMQ.

    python examples/demo.py                      # (tools/demo.sh sets it all up)
    python examples/demo.py "some text" "more"   # your own payloads
    python examples/demo.py --workdir /tmp/demo  # keep logs and the journal

It starts, each on 127.0.0.1 and free ports:
  - a private RabbitMQ node (kelvor_testing.broker: its own data dir, cookie,
    epmd; pip install ./testing),
  - the logger service example, collecting the journal,
  - the workflow service example, mapping task type "reverse" to a queue,
  - the serving example, answering on that queue,
then runs the calling example, shows what it printed, and lays out the
journal as one timeline per request. Everything it started is stopped
again on the way out, also after a failure or Ctrl-C.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import warnings
from typing import Any, Dict, List, Optional

from kelvor_testing.broker import Broker, BrokerError

HERE = os.path.dirname(os.path.abspath(__file__))

TASK = "reverse"
QUEUE = "text.reverse"
CALLER = "calling-example"
SERVER = "text-service"
START_TIMEOUT = 30.0  # for each example service to come up
CALL_TIMEOUT = 60.0  # for the calling example to finish all its calls
STOP_TIMEOUT = 10.0  # for each process to go once asked to


class DemoError(Exception):
    pass


def example_argv(script: str, args: List[str]) -> List[str]:
    argv = [sys.executable, os.path.join(HERE, script)] + args
    # Should the demo itself die without cleaning up (SIGKILL), the kernel
    # sends the example SIGTERM rather than leaving it running.
    if shutil.which("setpriv"):
        argv = ["setpriv", "--pdeathsig", "TERM", "--"] + argv
    return argv


class Child:
    """An example script running in the background, output to a log file."""

    def __init__(self, name: str, script: str, args: List[str], env: Dict[str, str], workdir: str) -> None:
        self.name = name
        self.log_path = os.path.join(workdir, script.replace(".py", ".log"))
        with open(self.log_path, "wb") as log:
            # A session of its own: Ctrl-C in the terminal reaches only the
            # demo, which then stops the examples in order.
            self.proc = subprocess.Popen(example_argv(script, args), env=env, cwd=workdir,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def output(self) -> str:
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_output(self, pattern: str, timeout: float) -> "re.Match[str]":
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.output())
            if found:
                return found
            if self.proc.poll() is not None:
                raise DemoError("the %s exited with status %s:\n%s" % (
                    self.name, self.proc.returncode, indent(self.output())))
            if time.monotonic() > deadline:
                raise DemoError("the %s did not start within %gs:\n%s" % (
                    self.name, timeout, indent(self.output())))
            time.sleep(0.05)

    def wait(self, timeout: float) -> Optional[int]:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self) -> int:
        """Ask politely (SIGTERM), then insist (SIGKILL); bounded either way."""
        if self.proc.poll() is None:
            self._signal(signal.SIGTERM)
            if self.wait(STOP_TIMEOUT) is None:
                self._signal(signal.SIGKILL)
                self.wait(STOP_TIMEOUT)
        return self.proc.returncode

    def _signal(self, sig: int) -> None:
        try:
            os.killpg(self.proc.pid, sig)
        except ProcessLookupError:
            pass


def indent(text: str, prefix: str = "    ") -> str:
    return "\n".join(prefix + line for line in text.rstrip("\n").splitlines())


def step(text: str) -> None:
    print("\n== %s" % text, flush=True)


def fetch_records(logger_base_url: str) -> List[Dict[str, Any]]:
    with urllib.request.urlopen(logger_base_url + "records", timeout=5) as answer:
        records: List[Dict[str, Any]] = json.loads(answer.read().decode("utf-8"))
        return records


JOURNAL_KEYS = ("correlation_id", "queue_name", "service_name", "task_type")


def timeline(entries: List[Dict[str, Any]], calls: Dict[str, str]) -> str:
    """The journal grouped by correlation id. Times are in ms after the
    request's first record, as the logger service received them; `calls`
    maps correlation ids to what the calling example sent and got back."""
    if not entries:
        return "    (the journal is empty)"
    roles = {CALLER: "client", SERVER: "server"}
    first_at = entries[0]["received_at"]
    groups: Dict[str, List[Dict[str, Any]]] = {}
    for entry in entries:
        # Anyone can post anything to the logger; keep what is not an object.
        if not isinstance(entry["record"], dict):
            entry = dict(entry, record={"posted": entry["record"]})
        groups.setdefault(str(entry["record"].get("correlation_id")), []).append(entry)

    lines = [
        "    client = %s, server = %s" % (CALLER, SERVER),
        "    (the server posts its end record after sending the reply, so 'client end' may come first)",
    ]
    others = []
    number = 0
    for cid, group in groups.items():
        if not any(e["record"].get("task_type") in ("start", "end") for e in group):
            others.extend(group)
            continue
        group.sort(key=lambda e: e["received_at"])
        start = group[0]["received_at"]
        number += 1
        lines.append("")
        lines.append("    request %d at %+.1f ms: %s" % (number, (start - first_at) * 1000, calls.get(cid, "")))
        lines.append("      correlation id %s, queue %s" % (cid, group[0]["record"].get("queue_name")))
        for entry in group:
            record = entry["record"]
            name = record.get("service_name")
            lines.append("      %+8.1f ms  %s %s" % (
                (entry["received_at"] - start) * 1000, roles.get(name, name), record.get("task_type")))
    if others:
        lines.append("")
        lines.append("    other records (times after the first record):")
        for entry in others:
            record = entry["record"]
            name = record.get("service_name")
            extra = {k: v for k, v in record.items() if k not in JOURNAL_KEYS}
            lines.append("      %+8.1f ms  %s %s  %s" % (
                (entry["received_at"] - first_at) * 1000, roles.get(name, name), record.get("task_type"),
                json.dumps(extra)))
    return "\n".join(lines)


def calls_in(output: str) -> Dict[str, str]:
    """correlation id -> "'payload' -> 'reply'", from the calling example's output."""
    found = re.findall(r"^\s+(.*?\S) +-> +(.*?\S) +[\d.]+ ms +correlation id (\S+)$", output, re.M)
    return {cid: "%s -> %s" % (sent, got) for sent, got, cid in found}


def run(texts: List[str], workdir: str) -> int:
    started = time.monotonic()
    children: List[Child] = []
    broker = Broker(workdir=os.path.join(workdir, "rabbitmq"))
    try:
        step("starting a private RabbitMQ on 127.0.0.1")
        broker.start()
        print("    ready on port %d after %.1f s" % (broker.port, time.monotonic() - started))

        env = dict(os.environ)
        env.update({
            "PYTHONUNBUFFERED": "1",  # logs show up as they happen
            "PYTHONIOENCODING": "utf-8",
            "KELVOR_AMQP_HOST": broker.host,
            "KELVOR_AMQP_PORT": str(broker.port),
            "KELVOR_AMQP_USER": broker.username,
            "KELVOR_AMQP_PASSWORD": broker.password,
        })

        step("starting the logger and workflow service examples")
        logger = Child("logger service", "logger_service.py", ["--port", "0", "--file", "journal.jsonl"],
                       env, workdir)
        children.append(logger)
        workflow = Child("workflow service", "workflow_service.py", ["--port", "0", "--route", TASK + "=" + QUEUE],
                         env, workdir)
        children.append(workflow)
        logger_base = logger.wait_for_output(r"listening on (http://\S+/)", START_TIMEOUT).group(1)
        workflow_url = workflow.wait_for_output(r"listening on (http://\S+/)", START_TIMEOUT).group(1)
        logger_url = logger_base + "journal"
        print("    logger:   %s  (records at %srecords)" % (logger_url, logger_base))
        print("    workflow: %s  (%s -> %s)" % (workflow_url, TASK, QUEUE))

        step("starting the serving example")
        serving = Child("serving example", "serving.py",
                        ["--task", TASK, "--queue", QUEUE, "--service-name", SERVER, "--logger-url", logger_url],
                        env, workdir)
        children.append(serving)
        serving.wait_for_output(r"Awaiting requests from", START_TIMEOUT)
        print("    %s consumes queue %s" % (SERVER, QUEUE))

        step("running the calling example")
        argv = example_argv("calling.py", ["--task", TASK, "--workflow-url", workflow_url, "--service-name", CALLER,
                                           "--logger-url", logger_url, "--summary"] + texts)
        try:
            done = subprocess.run(argv, env=env, cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=CALL_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            raise DemoError("the calling example did not finish within %gs:\n%s" % (
                CALL_TIMEOUT, indent((e.output or b"").decode("utf-8", "replace"))))
        output = done.stdout.decode("utf-8", "replace")
        print(indent(output))
        if done.returncode != 0:
            raise DemoError("the calling example exited with status %d" % done.returncode)

        step("what the serving example printed meanwhile")
        print(indent(serving.output()))

        step("the journal as a timeline (times as the logger service received each record)")
        try:
            entries = fetch_records(logger_base)
        except OSError as e:
            raise DemoError("could not read the journal from the logger service: %s" % e)
        print(timeline(entries, calls_in(output)))

        step("stopping")
        # Deleting the queue makes the broker cancel the consumer, and
        # RpcServer returns: the server's own, orderly way out.
        broker.delete_queue(QUEUE)
        status = serving.wait(STOP_TIMEOUT)
        print("    serving example: queue deleted, %s" % (
            "exited with status %d" % status if status is not None else "still running, will be killed"))
        return 0
    except DemoError as e:
        print("\ndemo failed: %s" % e, file=sys.stderr)
        return 1
    except BrokerError as e:
        print("\ndemo failed: RabbitMQ did not start:\n%s" % indent(str(e)), file=sys.stderr)
        return 1
    finally:
        # Cleanup must not be cut short by another Ctrl-C; every wait in it
        # is bounded.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for child in reversed(children):
            child.stop()
        broker.stop()
        print("    examples and RabbitMQ stopped; %.1f s in all" % (time.monotonic() - started))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Run the kelvor_lib examples together against a private RabbitMQ.")
    parser.add_argument("texts", nargs="*", help="payloads for the calling example (default: its own)")
    parser.add_argument("--workdir", help="keep logs, the journal (journal.jsonl) and broker data here")
    args = parser.parse_args(argv)
    # pika 1.5's note on BlockingConnection is for library users, not for the
    # demo's own broker housekeeping; a debug build of CPython, whose default
    # filters hide nothing, would otherwise print it on every run.
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)

    # Ctrl-C stops the demo however it was started: a shell that runs it as
    # a background job (a script's `&`, a CI step) starts it with SIGINT
    # ignored, and Python keeps an ignored SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # SIGTERM gets the same orderly shutdown as Ctrl-C.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(143))
    print("kelvor_lib demo: a caller and a server exchanging requests through RabbitMQ")
    workdir = args.workdir or tempfile.mkdtemp(prefix="kelvor-demo-")
    os.makedirs(workdir, exist_ok=True)
    try:
        status = run(args.texts, workdir)
    except KeyboardInterrupt:
        print("\ninterrupted; everything the demo started has been stopped", file=sys.stderr)
        status = 130
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    if args.workdir:
        print("    logs and journal.jsonl kept in %s" % workdir)
    return status


if __name__ == "__main__":
    sys.exit(main())
