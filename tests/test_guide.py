"""The guide and the README's quick start run exactly as written: every
Python block, taken from docs/guide.md and README.md themselves, against a
real broker on 5672 and the example services on the ports the guide names
(tests/doc_blocks.py does the running).

Those ports are fixed, and another test run, a developer's own broker or a
system service may hold them. So the blocks run in a network namespace of
their own, with a loopback nothing else can reach: they stay verbatim, and
nothing outside sees or disturbs them."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from kelvor_testing.timing import bound
from doc_blocks import SERVER_MARK, section_blocks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "guide.md")
README = os.path.join(ROOT, "README.md")
RUNNER = os.path.join(ROOT, "tests", "doc_blocks.py")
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


def blocks_of(path, heading):
    with open(path, encoding="utf-8") as f:
        return section_blocks(f.read(), heading)


def run_as_written(path, heading):
    """The runner's report on the section's blocks, run in a network of their own."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(in_own_network([sys.executable, RUNNER, path, heading]), cwd=ROOT, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=bound(BOUND))
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    assert done.returncode == 0, out[-3000:] + err[-3000:]
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("path, heading", [("docs/guide.md", "Guide"), ("README.md", "Quick start")])
def test_the_blocks_are_taken_from_the_docs(path, heading):
    blocks = blocks_of(os.path.join(ROOT, path), heading)
    assert len(blocks) >= 2
    assert sum(SERVER_MARK in block for block in blocks) == 1
    assert all("127.0.0.1" in block for block in blocks if "RpcClient(" in block or SERVER_MARK in block)


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(BOUND + 30)
def test_the_readme_quick_start_runs_as_written(own_network):
    report = run_as_written(README, "Quick start")
    assert report["serving_blocks"] == 1
    assert report["checked"] == {"reply": repr(b"olleh")}
    [serving] = report["serving_output"]
    assert serving.splitlines()[-2:] == ["Awaiting requests from [x] text.reverse [x]", "Processed request: reverse"]
    assert report["journal"] == []  # a logger of None journals nothing


@pytest.mark.xdist_group("own-broker")
@pytest.mark.timeout(BOUND + 30)
def test_every_guide_block_runs_as_written(own_network):
    assert len(blocks_of(GUIDE, "Guide")) >= 4
    report = run_as_written(GUIDE, "Guide")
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
