"""Reliability with a real RabbitMQ: load, faults and secrets.

Servers and callers run as separate processes (kelvor_testing.procs.serve and .call)
so that they compete for a queue the way deployments do and so that one can
be killed outright. Each calling process checks every reply it gets against
the payload it sent and reports; each serving process prints what the library
prints, which the tests read back.

Sizes. The defaults keep this file well inside CI's budget; raise them to
look harder:

  KELVOR_LOAD_REQUESTS   requests in the load test, over all callers
                         (default 1000; e.g. 100000)
  KELVOR_LOAD_SERVERS    serving processes in the load test (default 3)
  KELVOR_LOAD_CALLERS    calling processes in the load test (default 4)
  KELVOR_FAULT_CALLS     calls per calling process in the logger-fault,
                         broker-restart and password tests (default 20)
  KELVOR_FAULT_ROUNDS    rounds of kill / raise / broker stop-and-restart
                         (default 1)

Per-test time limits grow with the sizes.
"""

import collections
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time
import traceback
import uuid

import pika
import pytest

from helpers import RECORD_KEYS
from kelvor_testing.broker import Broker
from kelvor_testing.rpc_services import Reverse
from kelvor_testing.serving import ServerThread, consumer_count, wait_until
from kelvor_testing.services import LoggerService
from kelvor_testing.timing import bound

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer


def _size(name, default):
    return int(os.environ.get(name, default))


LOAD_REQUESTS = _size("KELVOR_LOAD_REQUESTS", 1000)
LOAD_SERVERS = _size("KELVOR_LOAD_SERVERS", 3)
LOAD_CALLERS = _size("KELVOR_LOAD_CALLERS", 4)
FAULT_CALLS = _size("KELVOR_FAULT_CALLS", 20)
FAULT_ROUNDS = _size("KELVOR_FAULT_ROUNDS", 1)

# Generous bounds on waits for processes: a process still running after its
# bound is taken to hang. They scale with the sizes so that big on-demand runs
# are not cut short, and with the machine (kelvor_testing.timing: Proc.wait
# and wait_until apply it).
LOAD_BOUND = 90 + LOAD_REQUESTS / 100.0
FAULT_BOUND = 60 + FAULT_CALLS * FAULT_ROUNDS * 0.5
PROCESS_BOUND = 30.0  # for one process to notice a fault and end

NOT_AVAILABLE = "Logger service is not available"


# --- processes ----------------------------------------------------------------------


class Proc:
    def __init__(self, kind, name, argv, env, workdir):
        self.kind = kind
        self.name = name
        base = os.path.join(workdir, "%s-%s" % (kind, name))
        self.out_path = base + ".out"
        self.err_path = base + ".err"
        self.report_path = base + ".json"
        if shutil.which("setpriv"):
            # A test run that dies must not leave serving processes behind.
            argv = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.popen = subprocess.Popen(argv + ["--report", self.report_path], env=env, cwd=workdir,
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def __repr__(self):
        return "<%s %s pid %d>" % (self.kind, self.name, self.popen.pid)

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        timeout = bound(timeout)
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%r still running after %gs; stderr:\n%s" % (self, timeout, self.stderr()[-3000:]))

    def kill(self):
        if self.running():
            self.popen.send_signal(signal.SIGKILL)
        self.popen.wait(timeout=30)

    def _read(self, path):
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        return self._read(self.out_path)

    def stderr(self):
        return self._read(self.err_path)

    def lines(self):
        return self.stdout().splitlines()

    def report(self):
        assert os.path.exists(self.report_path), "%r wrote no report; stderr:\n%s" % (self, self.stderr()[-3000:])
        with open(self.report_path) as f:
            return json.load(f)


class Procs:
    """Starts serving and calling processes against one broker; kills any
    still running when the test ends."""

    def __init__(self, workdir):
        self.workdir = str(workdir)
        self.started = []

    def _env(self, password):
        env = dict(os.environ)
        env["KELVOR_BROKER_PASSWORD"] = password
        env["PYTHONWARNINGS"] = "ignore::DeprecationWarning"
        return env

    def _common(self, broker, user, queue, name, logger):
        args = ["--host", broker.host, "--port", str(broker.port), "--user", user,
                "--queue", queue, "--name", name]
        if logger is not None:
            args += ["--logger", logger]
        return args

    def server(self, broker, queue, name, logger=None, mode="echo", login=None):
        user, password = login or (broker.username, broker.password)
        argv = [sys.executable, "-u", "-m", "kelvor_testing.procs.serve"]
        argv += self._common(broker, user, queue, name, logger)
        argv += ["--mode", mode, "--markers", self.workdir]
        proc = Proc("server", name, argv, self._env(password), self.workdir)
        self.started.append(proc)
        return proc

    def caller(self, broker, queue, name, calls, logger=None, login=None):
        user, password = login or (broker.username, broker.password)
        argv = [sys.executable, "-u", "-m", "kelvor_testing.procs.call"]
        argv += self._common(broker, user, queue, name, logger) + ["--calls", str(calls)]
        proc = Proc("caller", name, argv, self._env(password), self.workdir)
        self.started.append(proc)
        return proc

    def wait_while_serving(self, callers, servers, limit, stall=PROCESS_BOUND):
        """Until every caller has ended, for as long as the servers keep
        answering: a run is taken to hang when no server has answered a
        request for `stall` seconds, or when it passes `limit` in all (both
        hang guards, grown on a small or busy machine). How long a healthy
        run takes depends on the machine; that it keeps going does not."""
        def answered():
            return sum(os.path.getsize(s.out_path) for s in servers)  # a line per request

        started = time.monotonic()
        deadline = started + bound(limit)
        last, moved = answered(), started
        while any(c.running() for c in callers):
            now = time.monotonic()
            seen = answered()
            if seen != last:
                last, moved = seen, now
            if now - moved > bound(stall) or now > deadline:
                for caller in callers:
                    caller.kill()
                raise AssertionError("calls still outstanding after %.0f s, the last answer %.0f s ago; "
                                     "stderr:\n%s" % (now - started, now - moved,
                                                      "\n".join(c.stderr()[-1500:] for c in callers)))
            time.sleep(0.1)
        for caller in callers:
            assert caller.wait(PROCESS_BOUND) == 0, caller.stderr()[-3000:]

    def marker(self, kind, name):
        return os.path.join(self.workdir, "%s-%s" % (kind, name))

    def release(self, name):
        open(self.marker("release", name), "w").close()

    def wait_inside(self, server, timeout=PROCESS_BOUND):
        """Until `server` (mode block) is inside a request."""
        inside = self.marker("inside", server.name)
        wait_until(lambda: os.path.exists(inside) or not server.running(), timeout,
                   "%r to take a request" % server)
        assert os.path.exists(inside), "%r ended:\n%s" % (server, server.stderr()[-3000:])

    def wait_consumers(self, broker, queue, servers, timeout=PROCESS_BOUND):
        def ready():
            dead = [p for p in servers if not p.running()]
            assert not dead, "%r ended early:\n%s" % (dead[0], dead[0].stderr()[-3000:])
            return consumer_count(broker, queue) >= len(servers)

        wait_until(ready, timeout, "%d consumers on %s" % (len(servers), queue))

    def stop_servers(self, broker, queue, servers, timeout=PROCESS_BOUND):
        """Deleting the queue cancels every consumer: the constructors return."""
        broker.delete_queue(queue)
        for server in servers:
            assert server.wait(timeout) == 0, server.stderr()[-3000:]
            assert server.report() == {"outcome": "returned"}

    def close(self):
        for proc in self.started:
            proc.kill()


@pytest.fixture
def procs(tmp_path):
    p = Procs(tmp_path)
    yield p
    p.close()


@pytest.fixture
def new_queue():
    """new_queue(broker) -> a queue name of its own, deleted after the test."""
    made = []

    def make(broker):
        name = "kelvor-rel-" + uuid.uuid4().hex[:12]
        made.append((broker, name))
        return name

    yield make
    for broker, name in made:
        if broker.running:
            broker.delete_queue(name)


def answered(report):
    assert report["outcome"] == "returned", report.get("formatted")
    assert report["wrong"] == 0, report["examples"]
    assert report["completed"] == report["calls"]
    return report["servers"]


def assert_served(queue, servers, callers, unavailable=False):
    """Every call got its own reply, and each process printed what the
    library prints: a caller nothing, a server its start line and one line
    per request it answered -- with the logger `unavailable`, each record
    adds its line. {server name: requests answered}."""
    answers = collections.Counter()
    for caller in callers:
        report = caller.report()
        answers.update(answered(report))
        assert caller.lines() == [NOT_AVAILABLE] * (2 * report["calls"] if unavailable else 0)
    for server in servers:
        per_request = [NOT_AVAILABLE] * (2 if unavailable else 0) + ["Processed request: %s" % server.name]
        assert server.lines() == ["Awaiting requests from [x] %s [x]" % queue] + per_request * answers[server.name]
    return answers


# --- the journal ----------------------------------------------------------------------


@pytest.fixture
def recorder():
    """A logger service for heavy load: an accept queue for a few hundred
    posting processes at once, and only the bodies kept."""
    with LoggerService(keep="bodies", backlog=256) as service:
        yield service


def assert_journaled(logger, queue, callers, failed=lambda caller: ()):
    """The logger holds the records of every call the calling processes made,
    four per call, and nothing else; it is cleared for the next round.

    Each record is a JSON object with exactly the four keys in order. Each
    call's records: the caller's start, then the start of every server that
    took the request (`failed(caller)` ones first, which never got further),
    then the answering server's end and the caller's end in either order --
    the server acknowledges and journals after its reply is on its way."""
    by_id = collections.defaultdict(list)
    for body in logger.bodies():
        pairs = json.loads(body.decode("utf-8"), object_pairs_hook=list)
        assert [k for k, _ in pairs] == RECORD_KEYS, body
        record = dict(pairs)
        by_id[record["correlation_id"]].append((record["service_name"], record["task_type"], record["queue_name"]))
    for caller in callers:
        report = caller.report()
        for cid, server in zip(report["corr_ids"], report["answered_by"]):
            starts = [(s, "start", queue) for s in [caller.name, *failed(caller), server]]
            ends = sorted([(server, "end", queue), (caller.name, "end", queue)])
            records = by_id.pop(cid, [])
            assert records[:len(starts)] == starts and sorted(records[len(starts):]) == ends, (cid, records)
    assert not by_id, "records of no call: %r" % dict(by_id)
    logger.clear()


# --- load -------------------------------------------------------------------------------


@pytest.mark.timeout(LOAD_BOUND + 60)
def test_load_every_call_gets_exactly_its_own_reply(rabbitmq, new_queue, procs, recorder):
    queue = new_queue(rabbitmq)
    servers = [procs.server(rabbitmq, queue, "srv%d" % k, recorder.url) for k in range(LOAD_SERVERS)]
    procs.wait_consumers(rabbitmq, queue, servers)

    share, extra = divmod(LOAD_REQUESTS, LOAD_CALLERS)
    calls = [share + (k < extra) for k in range(LOAD_CALLERS)]
    callers = [procs.caller(rabbitmq, queue, "caller%d" % k, n, recorder.url) for k, n in enumerate(calls)]
    procs.wait_while_serving(callers, servers, LOAD_BOUND)
    procs.stop_servers(rabbitmq, queue, servers)

    corr_ids = [cid for caller in callers for cid in caller.report()["corr_ids"]]
    assert len(set(corr_ids)) == len(corr_ids) == LOAD_REQUESTS
    # Each server handled exactly the requests whose replies reached callers:
    # nothing processed twice, nothing processed without its reply arriving.
    # And the queue's consumers really competed.
    answers = assert_served(queue, servers, callers)
    assert all(answers[server.name] > 0 for server in servers)
    assert sum(answers.values()) == LOAD_REQUESTS

    # Four records per call, none missing, none left over.
    assert_journaled(recorder, queue, callers)


# --- faults -------------------------------------------------------------------------------


@pytest.mark.timeout(FAULT_ROUNDS * 60 + 60)
def test_request_of_a_killed_server_is_answered_by_another(rabbitmq, new_queue, procs, logger_service):
    for round_ in range(FAULT_ROUNDS):
        queue = new_queue(rabbitmq)
        doomed = procs.server(rabbitmq, queue, "doomed%d" % round_, logger_service.url, mode="block")
        procs.wait_consumers(rabbitmq, queue, [doomed])
        # prefetch 1: the doomed server holds the first request, unacknowledged,
        # while the other two wait in the queue.
        callers = [procs.caller(rabbitmq, queue, "r%dcaller%d" % (round_, k), 1, logger_service.url)
                   for k in range(3)]
        procs.wait_inside(doomed)
        wait_until(lambda: rabbitmq.message_count(queue) == 2, PROCESS_BOUND, "two requests ready in the queue")
        with open(procs.marker("inside", doomed.name), "rb") as f:
            held = f.read()
        heir = procs.server(rabbitmq, queue, "heir%d" % round_, logger_service.url)
        procs.wait_consumers(rabbitmq, queue, [doomed, heir])

        doomed.kill()
        assert doomed.popen.returncode == -signal.SIGKILL
        for caller in callers:
            assert caller.wait(PROCESS_BOUND) == 0, caller.stderr()[-3000:]
        procs.stop_servers(rabbitmq, queue, [heir])

        assert doomed.lines() == ["Awaiting requests from [x] %s [x]" % queue]
        assert heir.lines()[1:] == ["Processed request: %s" % heir.name] * 3
        reports = [c.report() for c in callers]
        assert all(answered(r) == {heir.name: 1} for r in reports)
        [held_by] = [c for c in callers if held.startswith(c.name.encode() + b":")]
        assert_journaled(logger_service, queue, callers, lambda caller: [doomed.name] * (caller is held_by))


def fault_calls(fault):
    # Every call costs four postings; at 0.3 s each a slow logger gets few.
    return max(2, FAULT_CALLS // 10) if fault == "slow" else FAULT_CALLS


@pytest.mark.timeout(FAULT_BOUND + 60)
@pytest.mark.parametrize("fault", ["down", "answers-500", "slow"])
def test_calls_complete_whatever_the_logger_does(fault, rabbitmq, new_queue, procs, logger_service, dead_url):
    url = logger_service.url
    if fault == "down":
        url = dead_url
    elif fault == "answers-500":
        logger_service.status = 500
    else:
        logger_service.delay = 0.3
    calls = fault_calls(fault)
    queue = new_queue(rabbitmq)
    servers = [procs.server(rabbitmq, queue, "srv%d" % k, url) for k in range(2)]
    procs.wait_consumers(rabbitmq, queue, servers)
    callers = [procs.caller(rabbitmq, queue, "caller%d" % k, calls, url) for k in range(2)]
    for caller in callers:
        assert caller.wait(FAULT_BOUND) == 0, caller.stderr()[-3000:]
    procs.stop_servers(rabbitmq, queue, servers)

    down = fault == "down"
    assert_served(queue, servers, callers, unavailable=down)

    if down:
        assert logger_service.requests() == []
    else:
        assert_journaled(logger_service, queue, callers)


@pytest.mark.timeout(FAULT_ROUNDS * 60 + 60)
def test_failing_service_stops_its_server_and_the_request_waits(rabbitmq, new_queue, procs, logger_service):
    for round_ in range(FAULT_ROUNDS):
        queue = new_queue(rabbitmq)
        failing = procs.server(rabbitmq, queue, "failing%d" % round_, logger_service.url, mode="raise")
        procs.wait_consumers(rabbitmq, queue, [failing])
        caller = procs.caller(rabbitmq, queue, "caller%d" % round_, 1, logger_service.url)

        assert failing.wait(PROCESS_BOUND) == 1
        report = failing.report()
        assert report["outcome"] == "raised" and report["type"] == "kelvor_testing.rpc_services.ServiceFailure"
        assert 'File "kelvor_lib/events/rpc_server"' in report["formatted"]
        assert failing.lines() == ["Awaiting requests from [x] %s [x]" % queue]
        # Its connection went with the process: the request is back, ready.
        wait_until(lambda: rabbitmq.message_count(queue) == 1, PROCESS_BOUND, "the request back in %s" % queue)
        assert caller.running()

        fixed = procs.server(rabbitmq, queue, "fixed%d" % round_, logger_service.url)
        assert caller.wait(PROCESS_BOUND) == 0, caller.stderr()[-3000:]
        procs.stop_servers(rabbitmq, queue, [fixed])
        assert answered(caller.report()) == {fixed.name: 1}
        assert fixed.lines()[1:] == ["Processed request: %s" % fixed.name]

        assert_journaled(logger_service, queue, [caller], lambda caller: [failing.name])


# --- a broker of our own: stopped and restarted, and a user with a password --------


@pytest.fixture(scope="module")
def broker_with_user():
    """A broker separate from the session's, so that stopping it disturbs no
    other test, with a user whose password is random and distinctive: only
    letters, digits and '-', so that no quoting or escaping could disguise it
    in output."""
    with Broker() as broker:
        broker.login = ("kelvor-probe", "kelvor-pw-" + secrets.token_hex(12))
        broker.ctl("add_user", *broker.login)
        broker.ctl("set_permissions", "-p", "/", broker.login[0], ".*", ".*", ".*")
        yield broker


@pytest.fixture
def own_broker(broker_with_user):
    broker_with_user.start()  # a failed test may have left it stopped
    return broker_with_user


def assert_no_secret(secret, *texts):
    for text in texts:
        assert secret not in text


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(FAULT_ROUNDS * (FAULT_BOUND + 90) + 60)
@pytest.mark.parametrize("kill", [False, True], ids=["stopped", "crashed"])
def test_broker_going_away_ends_servers_and_calls_with_a_connection_error(kill, own_broker, new_queue, procs):
    login = own_broker.login
    for round_ in range(FAULT_ROUNDS):
        idle_queue, busy_queue = new_queue(own_broker), new_queue(own_broker)
        idle = procs.server(own_broker, idle_queue, "idle%d" % round_, login=login)
        busy = procs.server(own_broker, busy_queue, "busy%d" % round_, mode="block", login=login)
        procs.wait_consumers(own_broker, idle_queue, [idle])
        procs.wait_consumers(own_broker, busy_queue, [busy])
        waiting = procs.caller(own_broker, busy_queue, "waiting%d" % round_, 1, login=login)
        procs.wait_inside(busy)

        own_broker.stop(kill=kill)
        # The busy server finds the connection gone once its service returns.
        procs.release(busy.name)
        for proc in (idle, busy, waiting):
            assert proc.wait(PROCESS_BOUND) == 1, proc.stderr()[-3000:]
            report = proc.report()
            assert report["outcome"] == "raised" and report["connection_error"], report
            assert_no_secret(login[1], proc.stdout(), proc.stderr(), report["formatted"])
        assert waiting.report()["completed"] == 0
        assert idle.lines() == ["Awaiting requests from [x] %s [x]" % idle_queue]
        assert busy.lines() == ["Awaiting requests from [x] %s [x]" % busy_queue]

        own_broker.start()
        queue = new_queue(own_broker)
        server = procs.server(own_broker, queue, "after%d" % round_, login=login)
        procs.wait_consumers(own_broker, queue, [server])
        caller = procs.caller(own_broker, queue, "after%d" % round_, FAULT_CALLS, login=login)
        assert caller.wait(FAULT_BOUND) == 0, caller.stderr()[-3000:]
        procs.stop_servers(own_broker, queue, [server])
        assert answered(caller.report()) == {server.name: FAULT_CALLS}


class AsUser:
    """The broker as seen by a server logging in as another user; queue
    administration still goes through the broker's own account."""

    def __init__(self, broker, username, password):
        self._broker = broker
        self.username = username
        self.password = password

    def __getattr__(self, name):
        return getattr(self._broker, name)


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(FAULT_BOUND + 90)
def test_the_broker_password_never_comes_out(own_broker, new_queue, logger_service, dead_url, capsys, caplog):
    user, secret = own_broker.login
    wrong = "kelvor-wrong-" + secrets.token_hex(12)
    host, port = own_broker.host, own_broker.port
    errors = []

    def expect_error(exc_type, fn, *args, **kwargs):
        with pytest.raises(exc_type) as info:
            fn(*args, **kwargs)
        errors.append(info.value)

    expect_error(pika.exceptions.ProbableAuthenticationError, RpcClient, user, wrong, host, port, "caller", None)
    expect_error(pika.exceptions.ProbableAuthenticationError, RpcServer, user, wrong, host, port, "q", Reverse,
                 "svc", None)
    expect_error(TypeError, RpcClient, user, secret, host, port, "caller")
    expect_error(TypeError, RpcClient, user, secret, host, port, "caller", None, "extra")
    expect_error(TypeError, RpcServer, username=user, password=secret, host=host, port=port, queue_name="q",
                 service=Reverse, service_name="svc", logger=None, timeout=5)

    queue = new_queue(own_broker)
    server = ServerThread(AsUser(own_broker, user, secret), queue, Reverse, "svc", logger_service.url).start()
    client = RpcClient(user, secret, host, port, "caller", logger_service.url)
    for i in range(FAULT_CALLS):
        assert client.call(queue, b"call %d" % i) == (b"call %d" % i)[::-1]
    client.logger = dead_url
    assert client.call(queue, b"unjournaled") == b"unjournaled"[::-1]
    # The reply reaches the caller before the server acknowledges and
    # journals the request: its last record says it has done both, and
    # only then does the broker go.
    assert logger_service.wait_for(4 * FAULT_CALLS + 2, timeout=PROCESS_BOUND), logger_service.records()

    own_broker.stop()
    server.join(PROCESS_BOUND)
    assert isinstance(server.error, pika.exceptions.AMQPConnectionError)
    errors.append(server.error)
    client.logger = None
    expect_error(pika.exceptions.AMQPConnectionError, client.call, queue, b"too late")
    own_broker.start()

    out, err = capsys.readouterr()
    # The server's last line and the caller's two race; only the count matters.
    assert sorted(out.splitlines()) == sorted(["Awaiting requests from [x] %s [x]" % queue]
                                              + ["Processed request: reverse"] * (FAULT_CALLS + 1)
                                              + [NOT_AVAILABLE] * 2)
    records = logger_service.records()
    assert len(records) == 4 * FAULT_CALLS + 2
    assert all([k for k, _ in r] == RECORD_KEYS for r in records)
    bodies = [b.decode("utf-8") for b in logger_service.bodies()]
    formatted = ["".join(traceback.format_exception(type(e), e, e.__traceback__)) for e in errors]
    for password in (secret, wrong):
        assert_no_secret(password, out, err, caplog.text, *bodies)
        assert_no_secret(password, *formatted)
        assert_no_secret(password, *[repr(e) for e in errors] + [str(e) for e in errors])


@pytest.mark.xdist_group("own-broker")
def test_dead_lettered_requests_survive_a_broker_restart_in_the_documented_quorum_dead_letter_queue(own_broker):
    """declare_quorum as docs/operations.md's "Operators choose the queue kind" writes
    it: a request dead-lettered there (non-persistent, as RpcClient
    publishes it) is still there after a restart; in a durable classic
    queue beside it, the same request is not."""
    from test_resilience import documented_declarations

    queue, classic = "kelvor-dead-" + uuid.uuid4().hex[:12], "kelvor-classic-" + uuid.uuid4().hex[:12]
    request = pika.BasicProperties(reply_to="nowhere", correlation_id="c")  # no delivery_mode: non-persistent
    with own_broker.connection() as conn:
        ch = conn.channel()
        documented_declarations()["declare_quorum"](ch, queue)
        ch.queue_declare(classic, durable=True)
        ch.basic_publish("", classic, b"in a classic queue", request)
        ch.basic_publish("", queue, b"doomed", request)
        # a server that gives up on it: rejected without requeueing, it is dead-lettered
        method = None
        deadline = time.monotonic() + bound(30)
        while method is None and time.monotonic() < deadline:
            method, _props, _body = ch.basic_get(queue)
        assert method is not None
        ch.basic_nack(method.delivery_tag, requeue=False)
    wait_until(lambda: own_broker.message_count(queue + ".dead") == 1, 30, "the request dead-lettered")
    assert own_broker.message_count(classic) == 1
    own_broker.stop()
    own_broker.start()
    try:
        # the quorum queue takes a moment to be led again after the start
        wait_until(lambda: own_broker.message_count(queue + ".dead") == 1, 30, "the dead-lettered request back")
        assert [body for _props, body in own_broker.get_messages(queue + ".dead")] == [b"doomed"]
        assert own_broker.message_count(classic) == 0  # the durable classic queue is back, empty
    finally:
        for name in (queue, queue + ".dead", classic):
            own_broker.delete_queue(name)
