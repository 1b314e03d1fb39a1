"""docs/web.md as written: its application files, taken from the page, run
under the real frameworks against the real broker -- gunicorn with four
preloaded workers (started as the page's systemd unit starts it), uvicorn
with FastAPI serving concurrent requests -- and each stops cleanly on
SIGTERM, as a supervisor stops it."""

import concurrent.futures
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import urllib.request

import pytest

from kelvor_testing.broker import free_port
from kelvor_testing.rpc_services import Reverse
from kelvor_testing.serving import ServerThread, wait_until
from kelvor_testing.timing import bound

pytest.importorskip("gunicorn")
pytest.importorskip("uvicorn")
pytest.importorskip("fastapi")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, "docs", "web.md")
BOUND = 30.0
REQUESTS = 40


def page():
    with open(PAGE, encoding="utf-8") as f:
        return f.read()


def files_of_the_page():
    """{file name: source} for every Python block that names its file on its first line."""
    files = {}
    for block in re.findall(r"^```python\n(.*?)^```$", page(), re.M | re.S):
        name = re.match(r"# ([\w.]+\.py)\n", block)
        assert name, block
        files[name.group(1)] = block
    return files


def unit_of_the_page():
    """{key: value} of the page's systemd unit."""
    (unit,) = re.findall(r"^```ini\n(.*?)^```$", page(), re.M | re.S)
    return dict(line.split("=", 1) for line in unit.splitlines() if "=" in line)


@pytest.fixture
def app_dir(tmp_path, rabbitmq, queue):
    for name, source in files_of_the_page().items():
        (tmp_path / name).write_text(source)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELVOR_")}
    env.update(PYTHONUNBUFFERED="1", KELVOR_AMQP_HOST=rabbitmq.host, KELVOR_AMQP_PORT=str(rabbitmq.port),
               KELVOR_AMQP_USER=rabbitmq.username, KELVOR_AMQP_PASSWORD=rabbitmq.password, KELVOR_QUEUE=queue,
               PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "examples")] + [p for p in sys.path if p]))
    return tmp_path, env


class Running:
    """A framework's server process, its output in a file."""

    def __init__(self, argv, cwd, env, ready):
        self.log = cwd / "server.log"
        with open(str(self.log), "wb") as out:
            self.proc = subprocess.Popen(argv, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        wait_until(lambda: ready(self.output()) or self.proc.poll() is not None, BOUND, "the server ready")
        assert ready(self.output()), self.output()

    def output(self):
        return self.log.read_text()

    def stop(self):
        """SIGTERM, as a supervisor stops it: its exit status."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(bound(BOUND))
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


def get_all(urls):
    """Every URL fetched, eight at a time: the bodies, in order."""

    def get(url):
        with urllib.request.urlopen(url, timeout=bound(BOUND)) as answer:
            return answer.status, answer.read()

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        return list(pool.map(get, urls))


def test_gunicorn_with_four_preloaded_workers(app_dir, rabbitmq, queue):
    cwd, env = app_dir
    unit = unit_of_the_page()
    command = shlex.split(unit["ExecStart"])
    assert os.path.basename(command[0]) == "gunicorn"
    graceful = float(command[command.index("--graceful-timeout") + 1])
    assert graceful < float(unit["TimeoutStopSec"])
    port = free_port()
    argv = [sys.executable, "-m", "gunicorn"] + [a.replace("127.0.0.1:8000", "127.0.0.1:%d" % port)
                                                 for a in command[1:]]
    with ServerThread(rabbitmq, queue, Reverse):
        server = Running(argv, cwd, env, lambda out: len(re.findall(r"Booting worker with pid", out)) == 4)
        try:
            texts = ["w%d" % i for i in range(REQUESTS)]
            replies = get_all(["http://127.0.0.1:%d/%s" % (port, t) for t in texts])
        finally:
            status = server.stop()
    assert replies == [(200, t[::-1].encode()) for t in texts]
    out = server.output()
    assert status == 0, out
    assert "Using worker: sync" in out and "RuntimeError" not in out and "Traceback" not in out, out


def test_uvicorn_with_fastapi_serving_concurrent_requests(app_dir, rabbitmq, queue):
    cwd, env = app_dir
    port = free_port()
    argv = [sys.executable, "-m", "uvicorn", "asgi_app:app", "--host", "127.0.0.1", "--port", str(port)]
    servers = [ServerThread(rabbitmq, queue, Reverse) for _ in range(4)]
    for n, server in enumerate(servers):
        server.start(consumers=n + 1)
    try:
        app = Running(argv, cwd, env, lambda out: "Application startup complete" in out)
        try:
            texts = ["u%d" % i for i in range(REQUESTS)]
            replies = get_all(["http://127.0.0.1:%d/reverse/%s" % (port, t) for t in texts])
        finally:
            status = app.stop()
    finally:
        servers[0].stop()
        for server in servers[1:]:
            server.join()
    assert [(s, json.loads(body)) for s, body in replies] == [(200, {"reply": t[::-1]}) for t in texts]
    out = app.output()
    # uvicorn 0.29 on ends, once shut down, by the signal it was sent
    assert status in (0, -signal.SIGTERM), out
    assert "Application shutdown complete" in out and "Finished server process" in out, out
    assert "Traceback" not in out, out
