"""Runs every Python block of one section of a Markdown file exactly as
written, the way the guide's First steps tell a newcomer to: a broker on
127.0.0.1:5672, the example logger and workflow services on their default
ports, the serving block in a process of its own, the other blocks in order
in one session.

    python tests/doc_blocks.py docs/guide.md Guide
    python tests/doc_blocks.py README.md "Quick start"

The ports are fixed, so this is meant to run where they are free:
test_guide.py starts it in a network namespace of its own. It prints one
JSON report as its last line and exits 0, or says what went wrong and exits 1.
"""

import ast
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from kelvor_testing.broker import Broker
from kelvor_testing.timing import bound

# Hang guards, grown on a small or busy machine.
START_BOUND = bound(30.0)  # seconds for a process to say it is ready
BLOCK_BOUND = bound(60.0)  # seconds for one block of the session
SERVER_MARK = "RpcServer("  # the block that serves until stopped


def section_blocks(text, heading):
    """The Python blocks between "## <heading>" and the next second-level heading."""
    start = text.index("\n## %s\n" % heading)
    end = text.find("\n## ", start + 1)
    section = text[start:] if end == -1 else text[start:end]
    return re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)


def promised_values(block):
    """name -> value for every `name = ...  # <literal>` line: what the
    section says a statement gives."""
    promised = {}
    for line in block.splitlines():
        found = re.match(r"^(\w+) = .*#\s*(.+?)\s*$", line)
        if found:
            try:
                promised[found.group(1)] = ast.literal_eval(found.group(2))
            except (ValueError, SyntaxError):
                pass
    return promised


class Process:
    def __init__(self, argv, cwd, name):
        self.name = name
        self.log_path = os.path.join(cwd, name + ".log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=dict(os.environ, PYTHONUNBUFFERED="1"))

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, text, bound=START_BOUND):
        deadline = time.monotonic() + bound
        while text not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("%s never printed %r:\n%s" % (self.name, text, self.output()))
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def run_session(blocks, where):
    """Runs the blocks in order in one namespace, each within BLOCK_BOUND;
    checks the values the section promises."""

    def out_of_time(signum, frame):
        raise TimeoutError("a block of %s ran past %g s" % (where, BLOCK_BOUND))

    signal.signal(signal.SIGALRM, out_of_time)
    namespace = {"__name__": "__main__"}
    checked = {}
    for block in blocks:
        signal.setitimer(signal.ITIMER_REAL, BLOCK_BOUND)
        try:
            exec(compile(block, "<%s block>" % where, "exec"), namespace)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        for name, value in promised_values(block).items():
            if namespace.get(name) != value:
                raise SystemExit("%s says %s is %r; it is %r" % (where, name, value, namespace.get(name)))
            checked[name] = repr(value)
    return checked


def complete_journal(url="http://127.0.0.1:8081/records"):
    """The logger example's records once every call in it has all four of
    its records: a server journals its end after the reply is on its way,
    so that record may still be in flight when the caller is done."""
    deadline = time.monotonic() + START_BOUND
    while True:
        with urllib.request.urlopen(url, timeout=10) as answer:
            journal = [entry["record"] for entry in json.load(answer)]
        per_call = {}
        for record in journal:
            if "correlation_id" in record:
                per_call[record["correlation_id"]] = per_call.get(record["correlation_id"], 0) + 1
        if all(n >= 4 for n in per_call.values()) or time.monotonic() > deadline:
            return journal
        time.sleep(0.05)


def main(path, heading):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    where = "%s, %s" % (os.path.relpath(path, root), heading)
    with open(path, encoding="utf-8") as f:
        blocks = section_blocks(f.read(), heading)
    servers = [b for b in blocks if SERVER_MARK in b]
    session = [b for b in blocks if SERVER_MARK not in b]
    scratch = tempfile.mkdtemp(prefix="kelvor-guide-")
    children = []
    with Broker(port=5672):
        try:
            for script in ("logger_service.py", "workflow_service.py"):
                child = Process([sys.executable, os.path.join(root, "examples", script)], scratch, script)
                children.append(child)
                child.wait_for("listening on")
            for number, block in enumerate(servers):
                child = Process([sys.executable, "-c", block], scratch, "serving-block-%d" % number)
                children.append(child)
                child.wait_for("Awaiting requests from [x] ")
            checked = run_session(session, where)
            for child in children[2:]:
                child.wait_for("Processed request: ")
            journal = complete_journal()
            report = {"blocks": len(blocks), "serving_blocks": len(servers), "checked": checked,
                      "journal": journal, "serving_output": [c.output() for c in children[2:]]}
        finally:
            for child in reversed(children):
                child.stop()
    print(json.dumps(report))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
