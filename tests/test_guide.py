"""README's Guide runs exactly as written: every Python block, taken from
README.md itself, against a real broker on 5672 and the example services on
the ports the Guide names (tests/readme_guide.py does the running).

Those ports are fixed, and another test run, a developer's own broker or a
system service may hold them. So the Guide runs in a network namespace of
its own, with a loopback nothing else can reach: its blocks stay verbatim,
and nothing outside sees or disturbs them."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from kelvor_testing.timing import bound
from readme_guide import SERVER_MARK, guide_blocks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "docs", "guide.md")
RUNNER = os.path.join(ROOT, "tests", "readme_guide.py")
BOUND = 240


def in_own_network(argv):
    """argv run in a new network namespace with its loopback up; as root
    directly, otherwise in a user namespace of its own."""
    mapping = [] if os.geteuid() == 0 else ["--map-root-user"]
    return ["unshare", "--net"] + mapping + ["sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + argv


@pytest.fixture(scope="module")
def own_network():
    if not (shutil.which("unshare") and shutil.which("ip")):
        pytest.skip("needs unshare (util-linux) and ip (iproute2) for a network namespace")
    probe = subprocess.run(in_own_network(["true"]), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if probe.returncode != 0:
        pytest.skip("no network namespace allowed here: %s" % probe.stdout.decode(errors="replace").strip())


def test_the_guide_is_taken_from_the_readme():
    with open(README, encoding="utf-8") as f:
        blocks = guide_blocks(f.read())
    assert len(blocks) >= 4
    assert sum(SERVER_MARK in block for block in blocks) == 1
    assert all("127.0.0.1" in block for block in blocks if "RpcClient(" in block or SERVER_MARK in block)


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(BOUND + 30)
def test_every_guide_block_runs_as_written(own_network):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(in_own_network([sys.executable, RUNNER, README]), cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(BOUND))
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    assert done.returncode == 0, out[-3000:] + err[-3000:]
    report = json.loads(out.splitlines()[-1])
    assert report["serving_blocks"] == 1
    assert report["checked"] == {"reply": repr(b"olleh"), "queue": repr("text.reverse")}
    [serving] = report["serving_output"]
    assert serving.splitlines()[-2:] == ["Awaiting requests from [x] text.reverse [x]", "Processed request: reverse"]
    # the call's four records (the two ends race each other, and the server's
    # may come after the caller has posted by hand), and the one posted by hand
    call = [r for r in report["journal"] if "correlation_id" in r]
    assert [r for r in report["journal"] if "correlation_id" not in r] == [{"event": "nightly-run", "ok": True}]
    seen = [(r["service_name"], r["task_type"]) for r in call]
    assert seen[:2] == [("caller", "start"), ("reverser", "start")]
    assert sorted(seen[2:]) == [("caller", "end"), ("reverser", "end")]
    assert len({r["correlation_id"] for r in call}) == 1
