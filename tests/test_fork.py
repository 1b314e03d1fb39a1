"""A client is its process's: workers forked from a process that holds one
(as a pre-forking web server makes them) get a clear RuntimeError at their
first use of it, at once, having sent and read nothing on the parent's
connection; a client a worker makes for itself works; a worker that ends --
finalizing, by os._exit, or as a multiprocessing worker -- leaves the
parent's connection working, and the parent's calls get their own replies
throughout. Against the real broker, with an echoing server."""

import json
import os
import subprocess
import sys
import threading

import pytest

from kelvor_testing.procs import forking
from kelvor_testing.serving import ServerThread
from kelvor_testing.timing import bound

INHERITED = "this RpcClient was made in another process"


class Echo:
    def __init__(self):
        self.bodies = []
        self.lock = threading.Lock()
        echo = self

        class Service:
            def call(self, body):
                with echo.lock:
                    echo.bodies.append(body)
                return body, "echo"

        self.service = Service


@pytest.mark.parametrize("holding", [True, False], ids=["holding-a-client", "import-only"])
def test_forked_workers(rabbitmq, queue, tmp_path, holding):
    echo = Echo()
    report = str(tmp_path / "report.json")
    with ServerThread(rabbitmq, queue, echo.service):
        subprocess.run([sys.executable, "-m", "kelvor_testing.procs.forking", "--port", str(rabbitmq.port),
                        "--queue", queue, "--name", "forking", "--report", report]
                       + (["--holding"] if holding else []),
                       check=True, timeout=bound(60), env=dict(os.environ, KELVOR_BROKER_PASSWORD=rabbitmq.password))
    with open(report) as f:
        seen = json.load(f)

    assert seen["exit_codes"] == [0] * len(forking.EXITS)
    assert seen["parent"] == (["right"] * (2 + 2 * 3 + 3) if holding else [])
    for worker in seen["workers"]:
        assert "error" not in worker, worker
        assert worker["own"] == ["right"] * 3, worker
        if holding and worker["exit"] != "finalize-untouched":
            assert worker["inherited"].startswith(INHERITED), worker
            assert worker["corr_id_untouched"], worker
        else:
            assert "inherited" not in worker
    # Nothing a worker tried on the inherited client reached the broker.
    assert not [b for b in echo.bodies if b.startswith(b"inherited")]
