"""The examples, run the way a newcomer runs them: as separate processes.

Each example is started with the interpreter running the tests (so it
imports the installed kelvor_lib) from a scratch directory, with its output
in a log file, and every wait on it is bounded.
"""

import contextlib
import json
import os
import shutil
import re
import signal
import subprocess
import sys
import time
import uuid

import pika
import pytest
import requests

from helpers import RECORD_KEYS
from kelvor_testing.broker import free_port
from kelvor_testing.services import HungPeer
from kelvor_testing.timing import bound

from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
# Hang guards, grown on a small or busy machine where they are used (bound()).
START_TIMEOUT = 30
RUN_TIMEOUT = 60
DEMO_TIMEOUT = 90
REPLY_LINE = re.compile(r"^\s+('.*?') +-> +('.*?') +[\d.]+ ms +correlation id (\S+)$", re.M)


class Example:
    """One example script running in the background."""

    def __init__(self, script, args, cwd, env=None):
        self.log_path = os.path.join(str(cwd), "%s-%s.log" % (script, uuid.uuid4().hex[:8]))
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([sys.executable, os.path.join(EXAMPLES, script)] + list(args),
                                         cwd=str(cwd), env=env or example_env(), stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8")

    def wait_for(self, pattern, timeout=START_TIMEOUT):
        timeout = bound(timeout)
        deadline = time.monotonic() + timeout
        while True:
            found = re.search(pattern, self.output())
            if found:
                return found
            assert self.proc.poll() is None, "exited with %s:\n%s" % (self.proc.returncode, self.output())
            assert time.monotonic() < deadline, "no %r within %gs:\n%s" % (pattern, timeout, self.output())
            time.sleep(0.02)

    def stop(self, timeout=10):
        timeout = bound(timeout)
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout)
        return self.proc.returncode


def example_env(**overrides):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
    env.update(PYTHONUNBUFFERED="1", PYTHONIOENCODING="utf-8")
    env.update(overrides)
    return env


def broker_env(broker, **overrides):
    settings = dict(KELVOR_AMQP_HOST=broker.host, KELVOR_AMQP_PORT=str(broker.port),
                    KELVOR_AMQP_USER=broker.username, KELVOR_AMQP_PASSWORD=broker.password)
    settings.update(overrides)
    return example_env(**settings)


def run_example(script, args, cwd, env, timeout=RUN_TIMEOUT):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, script)] + list(args), cwd=str(cwd), env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=bound(timeout))
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


@pytest.fixture
def logger_example(tmp_path):
    example = Example("logger_service.py", ["--port", "0", "--file", "journal.jsonl"], tmp_path)
    example.base_url = example.wait_for(r"listening on (http://127\.0\.0\.1:\d+/)").group(1)
    example.url = example.base_url + "journal"
    example.entries = lambda: requests.get(example.base_url + "records", timeout=5).json()
    example.file = tmp_path / "journal.jsonl"
    yield example
    example.stop()


@pytest.fixture
def workflow_example(tmp_path, queue):
    """Sends both text task types to this test's own queue."""
    example = Example("workflow_service.py", ["--port", "0", "--route", "reverse=" + queue,
                                              "--route", "upper=" + queue], tmp_path)
    example.url = example.wait_for(r"listening on (http://127\.0\.0\.1:\d+/queue/)").group(1)
    yield example
    example.stop()


# --- the two HTTP services on their own --------------------------------------------


def test_logger_example_keeps_records_in_order_in_memory_and_on_disk(logger_example):
    sent = [
        ("/journal", {"correlation_id": "c1", "queue_name": "q", "service_name": "a", "task_type": "start"}),
        ("/elsewhere/deep", {"z": 1, "a": [1, {"y": None}], "text": "Grüße"}),
        ("/", ["not", "an", "object"]),
    ]
    for path, record in sent:
        r = requests.post(logger_example.base_url.rstrip("/") + path, json=record, timeout=5)
        assert r.status_code == 200
    bad = requests.post(logger_example.url, data=b"{not json", timeout=5)
    assert bad.status_code == 400 and "error" in bad.json()
    # what the library itself sends, through its own helper
    assert journal_post.call(logger_example.url, {"correlation_id": "c2", "task_type": "end"}) is None

    entries = logger_example.entries()
    posted_by_library = ("/journal", {"correlation_id": "c2", "task_type": "end"})
    assert [(e["path"], e["record"]) for e in entries] == sent + [posted_by_library]
    assert [list(e["record"]) for e in entries[:2]] == [list(r) for _, r in sent[:2]]  # key order kept
    times = [e["received_at"] for e in entries]
    assert times == sorted(times) and abs(times[0] - time.time()) < 600
    with open(str(logger_example.file), encoding="utf-8") as f:
        assert [json.loads(line) for line in f] == entries

    assert requests.get(logger_example.base_url + "records/?x=1", timeout=5).json() == entries
    missing = requests.get(logger_example.base_url + "nothing", timeout=5)
    assert missing.status_code == 404 and "error" in missing.json()
    assert logger_example.stop() == 0  # SIGTERM is an orderly exit


@pytest.fixture(scope="module")
def workflow_table(tmp_path_factory):
    example = Example("workflow_service.py", ["--port", "0", "--route", "resize=images.resize"],
                      tmp_path_factory.mktemp("workflow"))
    yield example.wait_for(r"listening on (http://127\.0\.0\.1:\d+)/queue/").group(1)
    example.stop()


@pytest.mark.parametrize("path, status, queue_name", [
    ("/queue/reverse_sync", 200, "text.reverse"),
    ("/queue/reverse_async", 200, "text.reverse"),
    ("/queue/upper_sync", 200, "text.upper"),
    ("/queue/resize_async", 200, "images.resize"),  # added with --route
    ("/queue/reverse_sync?trace=1", 200, "text.reverse"),
    ("/queue/re%76erse_sync", 200, "text.reverse"),
    ("/queue/reverse", 404, None),
    ("/queue/reverse_syncx", 404, None),
    ("/queue/_sync", 404, None),
    ("/queue/unknown_sync", 404, None),
    ("/other/reverse_sync", 404, None),
    ("/reverse_sync", 404, None),
])
def test_workflow_example_table(workflow_table, path, status, queue_name):
    r = requests.get(workflow_table + path, timeout=5)
    assert r.status_code == status
    assert r.headers["Content-Type"] == "application/json"
    body = r.json()
    if status == 200:
        assert body == {"queue_name": queue_name}
    else:
        assert list(body) == ["error"] and body["error"]


def test_route_lookup_through_the_workflow_example(workflow_table):
    url = workflow_table + "/queue/"
    assert [route_lookup.call("upper", url, mode) for mode in ("_sync", "_async")] == ["text.upper"] * 2
    # a 404 answer carries no queue name
    with pytest.raises(KeyError):
        route_lookup.call("unknown", url, "_sync")


FLEET_LOOKUP = """
import sys
from kelvor_lib.workflow import route_lookup
url, count = sys.argv[1], int(sys.argv[2])
failed = 0
for i in range(count):
    try:
        assert route_lookup.call("reverse", url, ("_sync", "_async")[i % 2]) == "text.reverse"
    except Exception as exc:
        failed += 1
        print(repr(exc))
print("failed", failed)
"""


def test_a_fleet_of_lookups_against_the_workflow_example_never_runs_out_of_time(workflow_table):
    """Many processes at once against the example: every lookup is answered
    well inside the lookup's time limit (the figures: benchmarks/experiments/faults.py
    lookup-latency)."""
    processes, lookups = 12, 150
    fleet = [subprocess.Popen([sys.executable, "-c", FLEET_LOOKUP, workflow_table + "/queue/", str(lookups)],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT) for _ in range(processes)]
    outputs = []
    try:
        for proc in fleet:
            outputs.append(proc.communicate(timeout=bound(RUN_TIMEOUT))[0].decode())
    finally:
        for proc in fleet:
            proc.kill()
            proc.wait()
    assert outputs == ["failed 0\n"] * processes


# --- serving and calling against a real broker -------------------------------------


@pytest.mark.parametrize("task, texts, replies", [
    ("reverse", ["stressed", "Grüße", "a b c", ""], ["desserts", "eßürG", "c b a", ""]),
    ("upper", ["make me loud", "straße"], ["MAKE ME LOUD", "STRASSE"]),
])
def test_calling_example_gets_replies_from_serving_example(rabbitmq, tmp_path, logger_example, workflow_example,
                                                           queue, task, texts, replies):
    env = broker_env(rabbitmq)
    serving = Example("serving.py", ["--task", task, "--queue", queue, "--service-name", "worker",
                                     "--logger-url", logger_example.url], tmp_path, env)
    try:
        serving.wait_for(re.escape("Awaiting requests from [x] %s [x]" % queue))
        status, out, err = run_example("calling.py", ["--task", task, "--workflow-url", workflow_example.url,
                                                      "--service-name", "caller", "--logger-url",
                                                      logger_example.url, "--summary"] + texts, tmp_path, env)
        assert (status, err) == (0, ""), out
        calls = REPLY_LINE.findall(out)
        assert [(sent, got) for sent, got, _ in calls] == [(repr(t), repr(r)) for t, r in zip(texts, replies)]
        assert "served on queue %s" % queue in out

        # the serving example leaves when its queue goes
        rabbitmq.delete_queue(queue)
        assert serving.proc.wait(30) == 0
    finally:
        serving.stop()
    assert serving.output().count("Processed request: %s" % task) == len(texts)

    entries = logger_example.entries()
    by_cid = {}
    for e in entries:
        by_cid.setdefault(e["record"]["correlation_id"], []).append(e["record"])
    assert [cid for _, _, cid in calls] == list(by_cid)[:len(texts)]
    for _, _, cid in calls:
        records = by_cid[cid]
        assert len(records) == 4
        assert all(list(r) == RECORD_KEYS for r in records)
        assert {r["queue_name"] for r in records} == {queue}
        phases = [(r["service_name"], r["task_type"]) for r in records]
        assert phases[:2] == [("caller", "start"), ("worker", "start")]
        assert sorted(phases[2:]) == [("caller", "end"), ("worker", "end")]
    [summary] = [r for rs in by_cid.values() for r in rs if r["task_type"] == "summary"]
    assert summary == {"correlation_id": summary["correlation_id"], "queue_name": queue, "service_name": "caller",
                       "task_type": "summary", "calls": len(texts)}
    assert len(entries) == 4 * len(texts) + 1


@pytest.mark.parametrize("script", ["serving.py", "calling.py"])
def test_the_password_is_never_printed(rabbitmq, tmp_path, workflow_example, queue, script):
    secret = "pw-" + uuid.uuid4().hex
    env = broker_env(rabbitmq, KELVOR_AMQP_PASSWORD=secret, KELVOR_WORKFLOW_URL=workflow_example.url,
                     KELVOR_QUEUE=queue)
    status, out, err = run_example(script, ["--help"], tmp_path, env)
    assert status == 0 and "KELVOR_AMQP_PASSWORD" in out and secret not in out + err

    status, out, err = run_example(script, [], tmp_path, env)
    assert status == 1
    assert "Could not connect to RabbitMQ at 127.0.0.1:%d as guest" % rabbitmq.port in err
    assert "ACCESS_REFUSED" in err and secret not in out + err
    assert "Traceback" not in err


def in_own_network(argv):
    """argv in a new network namespace with only its loopback: a host name
    is looked up there without a query leaving the machine."""
    mapping = [] if os.geteuid() == 0 else ["--map-root-user"]
    return ["unshare", "--net"] + mapping + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + argv


UNREACHABLE = [
    ("nothing listens", "Could not connect to RabbitMQ at 127.0.0.1:{port} as guest: AMQPConnectionError"),
    # pika's stack time limit (15 s) for a port that accepts and never speaks AMQP
    ("never speaks AMQP", "Could not connect to RabbitMQ at 127.0.0.1:{port}: no AMQP answer there"),
    ("unknown host", "Could not connect to RabbitMQ at kelvor-no-such-host.invalid:{port}: "
                     "the host name does not resolve"),
]


# calling.py asks the workflow service first, which a namespace of its own cannot reach
@pytest.mark.parametrize("script, problem, message", [
    (script, problem, message) for script in ("serving.py", "calling.py") for problem, message in UNREACHABLE
    if (script, problem) != ("calling.py", "unknown host")])
def test_the_examples_explain_a_broker_they_cannot_reach(rabbitmq, tmp_path, workflow_example, queue, script,
                                                          problem, message):
    env = broker_env(rabbitmq, KELVOR_QUEUE=queue)
    args = ["--workflow-url", workflow_example.url] if script == "calling.py" else []
    if problem == "unknown host":
        if not (shutil.which("unshare") and shutil.which("ip")):
            pytest.skip("needs unshare (util-linux) and ip (iproute2) for a network namespace")
        env["KELVOR_AMQP_HOST"] = "kelvor-no-such-host.invalid"
        done = subprocess.run(in_own_network([sys.executable, os.path.join(EXAMPLES, script)]), cwd=str(tmp_path),
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=bound(RUN_TIMEOUT))
        status, err = done.returncode, done.stderr.decode()
        if "unshare" in err and status != 1:
            pytest.skip("no network namespace allowed here: " + err.strip())
        port = rabbitmq.port
    else:
        with contextlib.ExitStack() as stack:
            if problem == "nothing listens":
                port = free_port()
            else:
                port = stack.enter_context(HungPeer()).port
            env["KELVOR_AMQP_PORT"] = str(port)
            status, out, err = run_example(script, args, tmp_path, env)
    assert status == 1 and message.format(port=port) in err, err
    assert "Traceback" not in err


def test_calling_example_explains_why_it_cannot_call(rabbitmq, tmp_path, workflow_example, queue):
    env = broker_env(rabbitmq)
    dead = "http://127.0.0.1:%d/queue/" % free_port()
    cases = [
        (["--workflow-url", dead], "The workflow service at %s is not reachable" % dead),
        (["--workflow-url", workflow_example.url, "--task", "nope"], "knows no queue for task type 'nope'"),
        # nobody serves the queue yet, so it does not exist: a call would wait forever
        (["--workflow-url", workflow_example.url], "Queue %s does not exist yet" % queue),
    ]
    for args, message in cases:
        status, out, err = run_example("calling.py", args, tmp_path, env)
        assert status == 1 and message in err, (out, err)
        assert "Traceback" not in err


def test_serving_example_answers_any_bytes_and_stops_on_sigterm(rabbitmq, tmp_path, queue):
    serving = Example("serving.py", ["--queue", queue], tmp_path, broker_env(rabbitmq))
    try:
        serving.wait_for(re.escape("Awaiting requests from [x] %s [x]" % queue))
        with rabbitmq.connection() as conn:
            ch = conn.channel()
            reply_queue = ch.queue_declare(queue="", exclusive=True).method.queue
            replies = []
            # Not UTF-8: an exception here would end the server and bounce
            # the request from server to server, so it gets an answer.
            for body in (b"\xff\xfeab", b"fine"):
                ch.basic_publish(exchange="", routing_key=queue, body=body,
                                 properties=pika.BasicProperties(reply_to=reply_queue, correlation_id="c"))
            deadline = time.monotonic() + bound(20)
            while len(replies) < 2 and time.monotonic() < deadline:
                method, _, reply = ch.basic_get(queue=reply_queue, auto_ack=True)
                if method is None:
                    conn.process_data_events(time_limit=0.05)
                else:
                    replies.append(reply)
        assert replies == ["ba\ufffd\ufffd".encode("utf-8"), b"enif"]
        assert serving.stop() == 0
    finally:
        serving.stop()
    # no consumer any more: a request waits in the queue for the next server
    rabbitmq.publish(queue, b"later")
    assert rabbitmq.message_count(queue) == 1


# --- the demo ------------------------------------------------------------------------


def leftovers(workdir):
    """Processes running in, or naming, the demo's work directory."""
    if not os.path.isdir("/proc/self"):
        pytest.skip("looking for leftover processes reads Linux's /proc")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:  # gone meanwhile, or not ours to look at
            continue
        if cwd.startswith(workdir) or workdir in cmdline:
            found.append("%s %s" % (pid, cmdline))
    return found


def no_leftovers(workdir, timeout=10.0):
    """leftovers(), once the processes that are already on their way out
    (an exiting child whose parent has yet to reap it shows an empty
    command line) have gone: waited for, up to `timeout` seconds (a hang
    guard, scaled like the others)."""
    deadline = time.monotonic() + bound(timeout)
    found = leftovers(workdir)
    while found and time.monotonic() < deadline:
        time.sleep(0.1)
        found = leftovers(workdir)
    return found


def test_demo_runs_end_to_end_and_leaves_nothing_running(tmp_path):
    workdir = str(tmp_path / "demo")
    status, out, err = run_example("demo.py", ["--workdir", workdir, "stressed", "Grüße"], tmp_path, example_env(),
                                   timeout=DEMO_TIMEOUT)
    assert (status, err) == (0, ""), out
    assert [(sent, got) for sent, got, _ in REPLY_LINE.findall(out)] == [("'stressed'", "'desserts'"),
                                                                         ("'Grüße'", "'eßürG'")]
    timeline = out.split("the journal as a timeline")[1]
    requests_shown = re.findall(r"request \d+ at \+[\d.]+ ms: (.*)\n.*correlation id (\S+), queue text.reverse\n"
                                r"((?: +\+[\d.]+ ms  \w+ \w+\n){4})", timeline)
    assert [shown for shown, _, _ in requests_shown] == ["'stressed' -> 'desserts'", "'Grüße' -> 'eßürG'"]
    for _, _, events in requests_shown:
        events = re.findall(r"ms  (\w+ \w+)", events)
        assert events[:2] == ["client start", "server start"]
        assert sorted(events[2:]) == ["client end", "server end"]
    assert re.search(r'client summary  \{"calls": 2\}', timeline)
    assert "serving example: queue deleted, exited with status 0" in out
    with open(os.path.join(workdir, "journal.jsonl"), encoding="utf-8") as f:
        assert len(f.readlines()) == 9
    assert no_leftovers(workdir) == []


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupted_demo_stops_everything_it_started(tmp_path, sig, status):
    workdir = str(tmp_path / "demo")
    demo = Example("demo.py", ["--workdir", workdir], tmp_path)
    try:
        # The broker and both HTTP services are up; the server is starting.
        demo.wait_for("starting the serving example", timeout=DEMO_TIMEOUT)
        assert len(leftovers(workdir)) >= 4  # epmd, beam, logger, workflow
        demo.proc.send_signal(sig)
        assert demo.proc.wait(bound(DEMO_TIMEOUT)) == status, demo.output()
    finally:
        demo.stop()
    assert no_leftovers(workdir) == []
    assert "Traceback" not in demo.output()
