"""A private RabbitMQ node for tests, demos and benchmarks.

The node runs as a plain child process bound to 127.0.0.1, with its own
ports, data directory, cookie and epmd, so it never touches a system-wide
broker and several can run side by side. Needs a RabbitMQ installation
(Debian's or another distribution's package, Homebrew's on a Mac; see
find_rabbitmq_server); pika is only imported when a connection is actually
made.

    with Broker() as broker:
        conn = broker.connection()
        ...

stop() followed by start() brings the same node back on the same ports with
its data intact, which is what reliability tests need. `config` goes into the
node's rabbitmq.conf (e.g. {"heartbeat": 4}), and `ctl()` runs rabbitmqctl
against the node (users, policies, clustering). `port` fixes the AMQP port
(a free one otherwise).

`rabbitmq="sid"` (or KELVOR_RABBITMQ=sid in the environment) starts the
node from the Debian sid root a checkout's tools/sid.sh keeps (RabbitMQ 4,
where the host has an older series or none), each of its programs in that
root's private namespaces; the node still listens on the host's 127.0.0.1,
and its workdir must be under /tmp or the checkout, which the root shares.
Inside that root, as in the test command's sessions there, the setting is
not needed: the root's own RabbitMQ is the one found.

KELVOR_BROKER_CONFIG, when set, holds rabbitmq.conf settings every node
starts with unless `config` names the same key: `key = value` entries
separated by newlines or semicolons. The test command's RabbitMQ 4 sessions
use it to run as if a deprecated feature were already removed
("deprecated_features.permit.transient_nonexcl_queues = false"); a node of
an older series refuses keys it does not know, so nothing is set by default.

To try kelvor_lib out without installing a broker as a service, run one in
a terminal of its own until Ctrl-C (it still needs the rabbitmq-server
package's programs, not its service):

    python -m kelvor_testing.broker --port 5672

Many test runs can share one node: `--describe FILE` writes what a client
needs to reach it (ports, node name, data directory) once it is ready, and
`Broker.attach(FILE)` (or `shared_broker()`, which reads the file named by
KELVOR_TEST_BROKER) gives a Broker over it that does not own the process.
Starting a node costs seconds of CPU; a test command with many sessions
starts one instead of one per session.
"""

import itertools
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from kelvor_testing.timing import bound

# Without this the distribution listeners bind 0.0.0.0.
_DIST_ON_LOOPBACK = "-kernel inet_dist_use_interface {127,0,0,1}"
HOST = "127.0.0.1"
# The packages' own script first: Debian's and the RPMs' /usr/sbin/rabbitmq-
# server is a wrapper that switches to the rabbitmq user, which a private
# node must not do. Then Homebrew's prefixes (Intel, Apple silicon), whose
# sbin is often not on PATH, then PATH.
RABBITMQ_PLACES = ("/usr/lib/rabbitmq/bin", "/usr/local/sbin", "/opt/homebrew/sbin")

_node_counter = itertools.count()
# Names a file written by `python -m kelvor_testing.broker --describe FILE`:
# the node the tests share. Empty or unset: they start their own.
SHARED_ENV = "KELVOR_TEST_BROKER"


def _places():
    yield from RABBITMQ_PLACES
    brew = shutil.which("brew")  # asked only when the usual places have none
    if brew:
        try:
            prefix = subprocess.run([brew, "--prefix"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    universal_newlines=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            prefix = ""
        if prefix:
            yield os.path.join(prefix, "sbin")


def find_rabbitmq_server():
    """The rabbitmq-server script a private node is started with, or None;
    rabbitmqctl is its neighbour."""
    for place in _places():
        path = os.path.join(place, "rabbitmq-server")
        if os.access(path, os.X_OK):
            return path
    return shutil.which("rabbitmq-server")


# Ports below the range the kernel hands out to outgoing connections, from
# this one up: a port chosen there cannot be taken by some process's next
# connection before whoever chose it listens on it, or while a stopped node
# is down before its restart (seen: "dist_port_already_used ... not_erlang"
# on a busy machine).
LOWEST_PORT = 20000
_ports = random.SystemRandom()


def _ephemeral_ports():
    """The range the kernel takes outgoing connections' ports from: Linux's
    setting, or IANA's dynamic range (macOS, the BSDs)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        return low, high
    except (OSError, ValueError):
        return 49152, 65535


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((HOST, port))
        except OSError:
            return False
        return True


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now, chosen at
    random below the ephemeral range where that leaves room (see above);
    else one the kernel picks."""
    low, _ = _ephemeral_ports()
    if low - LOWEST_PORT >= 1000:
        for _ in range(200):
            port = _ports.randrange(LOWEST_PORT, low)
            if _bindable(port):
                return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _port_open(port, timeout=0.5):
    try:
        with socket.create_connection((HOST, port), timeout=timeout):
            return True
    except OSError:
        return False


def _spawn(argv, env, log_path, cwd):
    # Every process gets its own session so that stop() can signal exactly
    # our group, and a parent-death signal so a crashed or os._exit()-ed test
    # run (segfault in an extension, pytest-timeout's thread method) does not
    # leave a broker behind.
    if shutil.which("setpriv"):
        argv = ["setpriv", "--pdeathsig", "TERM", "--"] + list(argv)
    with open(log_path, "ab") as log:
        return subprocess.Popen(
            argv,
            env=env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )


def _stop_group(proc, timeout, sig=signal.SIGTERM):
    """Signal proc's process group, wait until the whole group is gone."""
    if proc is None:
        return
    pgid = proc.pid  # start_new_session makes the leader's pid the pgid
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        proc.poll()
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    else:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


def _tail(path, lines):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return "(no %s)" % path
    return "\n".join(data.decode("utf-8", "replace").splitlines()[-lines:])


class BrokerError(RuntimeError):
    pass


CONFIG_ENV = "KELVOR_BROKER_CONFIG"
RABBITMQ_ENV = "KELVOR_RABBITMQ"
# Where tools/sid.sh is, when this package runs from a checkout.
_CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_SID_SCRIPT = os.path.join(_CHECKOUT, "tools", "sid.sh")
# Bounds tools/sid.sh ensure, which makes the root on first use.
SID_ENSURE_TIMEOUT = 3600
_sid_root = []


def _inside_sid_root():
    return os.path.exists("/.kelvor-recipe")


def _sid_root_path():
    """The sid root's path (made by tools/sid.sh if need be), once per process."""
    if not _sid_root:
        if not os.path.isfile(_SID_SCRIPT):
            raise BrokerError("rabbitmq='sid' needs a checkout's tools/sid.sh (looked for %s)" % _SID_SCRIPT)
        try:
            result = subprocess.run(["bash", _SID_SCRIPT, "ensure"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    universal_newlines=True, timeout=SID_ENSURE_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise BrokerError("tools/sid.sh ensure took over %ds" % SID_ENSURE_TIMEOUT)
        if result.returncode != 0:
            raise BrokerError("tools/sid.sh ensure failed (%d): %s" % (result.returncode, result.stderr.strip()))
        _sid_root.append(result.stdout.strip().splitlines()[-1])
    return _sid_root[0]


def config_from_env(environ=None):
    """The rabbitmq.conf settings KELVOR_BROKER_CONFIG names, as a dict."""
    text = (os.environ if environ is None else environ).get(CONFIG_ENV, "")
    config = {}
    for entry in text.replace(";", "\n").splitlines():
        if not entry.strip():
            continue
        key, sep, value = entry.partition("=")
        if not sep or not key.strip() or not value.strip():
            raise BrokerError("%s: %r is not `key = value`" % (CONFIG_ENV, entry.strip()))
        config[key.strip()] = value.strip()
    return config


def shared_broker(timeout=120.0):
    """The node KELVOR_TEST_BROKER describes, attached (Broker.attach), or
    None when the variable is empty or unset. Whoever started the node may
    not have seen it ready yet: its description is waited for, up to
    `timeout` seconds (times kelvor_testing.timing's slack)."""
    path = os.environ.get(SHARED_ENV)
    if not path:
        return None
    if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
        # Not this machine's (or this root's) file system: nothing to wait for.
        raise BrokerError("%s=%s: no such folder here; set it empty to start a broker of this run's own"
                          % (SHARED_ENV, path))
    deadline = time.monotonic() + bound(timeout)
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise BrokerError("the shared broker %s=%s did not come up within %.0f s (its log, when "
                              "tools/test.sh started it: broker.log next to that file)"
                              % (SHARED_ENV, path, bound(timeout)))
        time.sleep(0.1)
    return Broker.attach(path)


class Broker:
    host = HOST
    username = "guest"
    password = "guest"

    def __init__(self, workdir=None, start_timeout=60.0, stop_timeout=30.0, config=None, port=None,
                 rabbitmq=None):
        rabbitmq = os.environ.get(RABBITMQ_ENV, "") if rabbitmq is None else rabbitmq
        if rabbitmq not in ("", "sid"):
            raise BrokerError("unknown RabbitMQ %r (%s): '' for this system's, 'sid' for the sid root's"
                              % (rabbitmq, RABBITMQ_ENV))
        self.rabbitmq = rabbitmq
        self._own_workdir = workdir is None
        self.config = config_from_env()
        self.config.update(config or {})
        self.workdir = workdir or tempfile.mkdtemp(prefix="kelvor-rabbitmq-")
        if self._in_sid and not any(os.path.realpath(self.workdir).startswith(os.path.realpath(d) + os.sep)
                                    for d in ("/tmp", _CHECKOUT)):
            raise BrokerError("the sid root sees /tmp and %s only, not %s" % (_CHECKOUT, self.workdir))
        self.start_timeout = start_timeout
        self.stop_timeout = stop_timeout
        # Chosen once: a restarted node must come back where clients expect it.
        self.port = port or free_port()
        self.dist_port = free_port()
        self.epmd_port = free_port()
        self.nodename = "kelvor%d_%d@localhost" % (os.getpid(), next(_node_counter))
        self.log_path = os.path.join(self.workdir, "server.log")
        self.node_log_path = os.path.join(
            self.workdir, "log", self.nodename + ".log")
        self._server = None
        self._epmd = None

    # -- sharing ---------------------------------------------------------

    # config too: what a test may ask of the node depends on its settings.
    _DESCRIBED = ("host", "port", "dist_port", "epmd_port", "nodename", "workdir", "config", "rabbitmq")

    def describe(self, path):
        """Writes what attach() needs into `path` (replaced atomically, so
        that a reader never sees half of it)."""
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({k: getattr(self, k) for k in self._DESCRIBED}, f)
        os.replace(tmp, path)

    @classmethod
    def attach(cls, path):
        """A Broker over the running node `path` describes (see describe()).
        It does not own the node: close() leaves it running, and stop() and
        start() refuse, since others use it too. ctl() works (the cookie is
        in the node's data directory)."""
        with open(path) as f:
            d = json.load(f)
        broker = cls.__new__(cls)
        broker._own_workdir = False
        broker.start_timeout, broker.stop_timeout = 60.0, 30.0
        for k in cls._DESCRIBED:
            setattr(broker, k, d[k])
        broker.log_path = os.path.join(broker.workdir, "server.log")
        broker.node_log_path = os.path.join(broker.workdir, "log", broker.nodename + ".log")
        broker._server = broker._epmd = None
        broker._attached = path
        return broker

    _attached = None

    @property
    def _in_sid(self):
        """Whether the node's programs run in the sid root from outside it
        (inside the root, they run as they are)."""
        return self.rabbitmq == "sid" and not _inside_sid_root()

    # -- lifecycle -------------------------------------------------------

    @property
    def running(self):
        if self._attached:
            return _port_open(self.port)
        return self._server is not None and self._server.poll() is None

    def _refuse_if_shared(self, what):
        if self._attached:
            raise BrokerError("cannot %s the shared node (%s): a test that stops or restarts its broker "
                              "starts a Broker of its own" % (what, self._attached))

    def start(self):
        self._refuse_if_shared("start")
        if self.running:
            return self
        server = self._script("rabbitmq-server")
        try:
            self._write_config()
            self._start_epmd()
            self._server = _spawn(self._run_argv([server]), self._env(),
                                  self.log_path, self.workdir)
            self._wait_ready()
        except BaseException:
            self.stop(kill=True)
            raise
        return self

    def _run_argv(self, argv):
        """argv as run where the node's RabbitMQ is installed."""
        return ["bash", _SID_SCRIPT, "run"] + list(argv) if self._in_sid else list(argv)

    def _script(self, name):
        if self._in_sid:
            root = _sid_root_path()
            for place in RABBITMQ_PLACES:
                if os.access(root + os.path.join(place, "rabbitmq-server"), os.X_OK):
                    return os.path.join(place, name)
            raise BrokerError("no rabbitmq-server in the sid root %s" % root)
        server = find_rabbitmq_server()
        if server is None:
            raise BrokerError(
                "rabbitmq-server not found in %s, Homebrew's prefix or PATH; install "
                "RabbitMQ (apt-get install rabbitmq-server, brew install rabbitmq)"
                % ", ".join(RABBITMQ_PLACES))
        return os.path.join(os.path.dirname(server), name)

    def stop(self, kill=False):
        """Stop the node (and its epmd). kill=True simulates a crash."""
        self._refuse_if_shared("stop")
        sig = signal.SIGKILL if kill else signal.SIGTERM
        _stop_group(self._server, bound(self.stop_timeout), sig)
        self._server = None
        _stop_group(self._epmd, 5.0)
        self._epmd = None

    def close(self):
        if self._attached:
            return
        self.stop()
        if self._own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        if self._attached:
            return self
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()

    def _write_config(self):
        # Config files of our own (empty but for `config`) keep /etc/rabbitmq
        # out of the picture.
        os.makedirs(self.workdir, exist_ok=True)
        files = {
            "enabled_plugins": "[].\n",
            "rabbitmq.conf": "".join("%s = %s\n" % item for item in self.config.items()),
            "advanced.config": "[].\n",
            "rabbitmq-env.conf": "",
        }
        for name, text in files.items():
            path = os.path.join(self.workdir, name)
            if not os.path.exists(path):
                with open(path, "w") as f:
                    f.write(text)

    def _env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("RABBITMQ_", "ERL_"))}
        w = self.workdir
        env.update({
            "HOME": w,  # the Erlang cookie lands here
            "RABBITMQ_NODENAME": self.nodename,
            "RABBITMQ_NODE_IP_ADDRESS": HOST,
            "RABBITMQ_NODE_PORT": str(self.port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "RABBITMQ_MNESIA_BASE": os.path.join(w, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(w, "log"),
            "RABBITMQ_PID_FILE": os.path.join(w, "rabbitmq.pid"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(w, "enabled_plugins"),
            "RABBITMQ_CONFIG_FILE": os.path.join(w, "rabbitmq.conf"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(w, "advanced.config"),
            "RABBITMQ_CONF_ENV_FILE": os.path.join(w, "rabbitmq-env.conf"),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS": _DIST_ON_LOOPBACK,
            "RABBITMQ_CTL_ERL_ARGS": _DIST_ON_LOOPBACK,
            "ERL_EPMD_PORT": str(self.epmd_port),
            "ERL_EPMD_ADDRESS": HOST,
        })
        return env

    def _start_epmd(self):
        # Started by us rather than implicitly by erl (which daemonizes it out
        # of our reach), so we hold its pid and can stop it.
        self._epmd = _spawn(
            self._run_argv(["epmd", "-port", str(self.epmd_port), "-address", HOST]),
            {k: v for k, v in os.environ.items() if not k.startswith("ERL_")},
            os.path.join(self.workdir, "epmd.log"), self.workdir)
        deadline = time.monotonic() + 10
        while not _port_open(self.epmd_port):
            if self._epmd.poll() is not None or time.monotonic() > deadline:
                raise BrokerError("epmd did not start:\n" + _tail(
                    os.path.join(self.workdir, "epmd.log"), 20))
            time.sleep(0.05)

    def _wait_ready(self):
        import pika.exceptions

        # Hang guards, like every bound in the tests: they grow on a small or
        # busy machine (kelvor_testing.timing).
        start_timeout = bound(self.start_timeout)
        deadline = time.monotonic() + start_timeout
        last_error = None
        while time.monotonic() < deadline:
            if self._server.poll() is not None:
                raise BrokerError("rabbitmq-server exited with %s\n%s" % (
                    self._server.returncode, self.log_tail()))
            # Only try AMQP once the listener is up; keeps pika's connection
            # error logging out of the test output during boot.
            if _port_open(self.port):
                try:
                    self.connection(socket_timeout=2).close()
                    return
                except pika.exceptions.AMQPError as e:
                    last_error = e
            time.sleep(0.1)
        raise BrokerError("rabbitmq-server not ready after %gs (%r)\n%s" % (
            start_timeout, last_error, self.log_tail()))

    def ctl(self, *args, timeout=120):
        """Runs `rabbitmqctl ARGS` against this node; its output. Raises
        BrokerError naming only the command, on failure and on a hang
        (`timeout`, a hang guard that grows on a small or busy machine):
        the arguments may hold a password."""
        try:
            result = subprocess.run(
                self._run_argv([self._script("rabbitmqctl"), "-q", "-n", self.nodename] + list(args)),
                env=self._env(), cwd=self.workdir,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(timeout))
        except subprocess.TimeoutExpired as e:
            raise BrokerError("rabbitmqctl %s did not finish within %.0f s" % (args[0], e.timeout)) from None
        if result.returncode != 0:
            # rabbitmqctl's own messages may repeat its arguments (its usage
            # text, an argument it took for an option): each one but the
            # command's name is blanked out of them.
            said = "%s %s" % (result.stdout.decode(errors="replace").strip(),
                              result.stderr.decode(errors="replace").strip())
            for arg in sorted(map(str, args[1:]), key=len, reverse=True):
                if len(arg) >= 3:  # not a "/" vhost or a flag's value such as "1"
                    said = said.replace(arg, "***")
            raise BrokerError("rabbitmqctl %s failed (%d): %s" % (args[0], result.returncode, said))
        return result.stdout.decode(errors="replace")

    def log_tail(self, lines=40):
        return "--- %s ---\n%s\n--- %s ---\n%s" % (
            self.log_path, _tail(self.log_path, lines),
            self.node_log_path, _tail(self.node_log_path, lines))

    # -- client helpers ----------------------------------------------------

    def parameters(self, **kwargs):
        import pika

        kwargs.setdefault("connection_attempts", 1)
        kwargs.setdefault("socket_timeout", 5)
        kwargs.setdefault("blocked_connection_timeout", 30)
        return pika.ConnectionParameters(
            host=self.host, port=self.port,
            credentials=pika.PlainCredentials(self.username, self.password),
            **kwargs)

    def connection(self, **kwargs):
        """A new pika.BlockingConnection; the caller closes it."""
        import pika

        return pika.BlockingConnection(self.parameters(**kwargs))

    def declare_queue(self, name):
        """Declare a queue as RpcServer does: non-durable and non-exclusive
        where the broker permits that kind, durable where it refuses it
        (RabbitMQ 4 with deprecated_features.permit.transient_nonexcl_queues
        = false, as later versions will by default). Returns whether it was
        declared durable."""
        import pika.exceptions

        try:
            with self.connection() as conn:
                conn.channel().queue_declare(queue=name)
            return False
        except pika.exceptions.ConnectionClosedByBroker as e:
            # The refusal closes the whole connection: declare again on a new one.
            if e.reply_code != 541 or "transient_nonexcl_queues" not in e.reply_text:
                raise
        with self.connection() as conn:
            conn.channel().queue_declare(queue=name, durable=True)
        return True

    def delete_queue(self, name):
        """Delete a queue; a queue that does not exist is fine."""
        with self.connection() as conn:
            conn.channel().queue_delete(queue=name)

    def message_count(self, name):
        """Ready messages in a queue, or None if the queue does not exist."""
        import pika.exceptions

        with self.connection() as conn:
            try:
                ok = conn.channel().queue_declare(queue=name, passive=True)
            except pika.exceptions.ChannelClosedByBroker as e:
                if e.reply_code == 404:
                    return None
                raise
            return ok.method.message_count

    def get_messages(self, name, limit=1000):
        """Take up to `limit` ready messages off a queue: [(properties, body)]."""
        out = []
        with self.connection() as conn:
            ch = conn.channel()
            while len(out) < limit:
                method, props, body = ch.basic_get(queue=name, auto_ack=True)
                if method is None:
                    break
                out.append((props, body))
        return out

    def publish(self, queue, body, properties=None):
        """Publish straight to a queue through the default exchange."""
        with self.connection() as conn:
            conn.channel().basic_publish(
                exchange="", routing_key=queue, body=body,
                properties=properties)


class ClusterNode(Broker):
    """A node of a cluster on this machine: the cluster's one epmd (which the
    first node starts, `epmd_of` None, and no stop of a node stops) and the
    cluster's Erlang cookie, given before the node first starts."""

    def __init__(self, cookie, epmd_of=None):
        super().__init__()
        self._epmd_of = epmd_of
        if epmd_of is not None:
            self.epmd_port = epmd_of.epmd_port
        os.makedirs(self.workdir, exist_ok=True)
        path = os.path.join(self.workdir, ".erlang.cookie")
        with open(path, "w") as f:
            f.write(cookie)
        os.chmod(path, 0o400)

    def _start_epmd(self):
        if self._epmd_of is None and self._epmd is None:
            super()._start_epmd()


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(prog="python -m kelvor_testing.broker",
                                     description="A private RabbitMQ node on 127.0.0.1 until Ctrl-C or SIGTERM.")
    parser.add_argument("--port", type=int, default=5672, help="AMQP port (5672; 0 picks a free one)")
    parser.add_argument("--describe", metavar="FILE",
                        help="once ready, write the node's description there, for Broker.attach (and "
                             "KELVOR_TEST_BROKER); removed when the node stops")
    args = parser.parse_args(argv)
    import warnings

    # pika 1.5's note on BlockingConnection is for library users, not for this
    # node's readiness check.
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    # SIGTERM unwinds like Ctrl-C, so the node is stopped and its files
    # removed; Ctrl-C works even when started as a background job (which
    # starts with SIGINT ignored).
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    if args.port and _port_open(args.port):
        # Readiness is judged by a login on the port: someone else's broker
        # there would pass for ours.
        print("Something already listens on %s:%d (a broker of your own?)" % (HOST, args.port), flush=True)
        return 1
    try:
        with Broker(port=args.port or None) as broker:
            if args.describe:
                broker.describe(args.describe)
            print("RabbitMQ ready on %s:%d (user %s, password %s); Ctrl-C stops it"
                  % (broker.host, broker.port, broker.username, broker.password), flush=True)
            try:
                while broker.running:
                    time.sleep(0.5)
            finally:
                if args.describe:
                    try:
                        os.remove(args.describe)
                    except OSError:
                        pass
            print("rabbitmq-server exited:\n" + broker.log_tail(), flush=True)
            return 1
    except KeyboardInterrupt:
        return 0
    except BrokerError as e:
        print(e, flush=True)
        return 1


if __name__ == "__main__":
    raise SystemExit(main())
