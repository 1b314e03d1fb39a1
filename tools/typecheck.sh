#!/usr/bin/env bash
# Type checks for kelvor_lib's stubs, run against an installed build:
#   1. stubtest: the stubs against the compiled modules;
#   2. the module attributes the stubs re-export (pika, requests, uuid)
#      against those the modules really have, which stubtest leaves out;
#   3. a set of uses that must type-check and of misuses that must not;
#   4. mypy over examples/*.py, when there are any.
#
#   tools/typecheck.sh .venv/py3.13/bin/python
#   PYTHON=.venv/py3.8/bin/python tools/typecheck.sh
#
# The interpreter's environment must have kelvor_lib installed from this tree;
# mypy and types-requests are installed into it when missing.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODULES=(kelvor_lib.events.rpc_server kelvor_lib.events.rpc_client
         kelvor_lib.workflow.route_lookup kelvor_lib.logger.journal_post)
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

say() { printf '\n==> %s\n' "$*"; }
die() { printf 'tools/typecheck.sh: %s\n' "$*" >&2; exit 1; }

PY="${1:-${PYTHON:-}}"
[ -n "$PY" ] || die "usage: tools/typecheck.sh PYTHON (or set \$PYTHON): an interpreter with kelvor_lib installed"
# Made absolute, since everything below runs from elsewhere.
case "$PY" in
    */*) [ -x "$PY" ] && PY="$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY")" ;;
    *) PY="$(command -v "$PY")" ;;
esac
[ -n "$PY" ] && [ -x "$PY" ] || die "no interpreter at ${1:-${PYTHON:-}}"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelvor-typecheck.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# Everything runs from here: in the repo root the source kelvor_lib/, which
# has no compiled modules, would stand in for the installed package.
cd "$WORK" || exit 1

"$PY" -c "import kelvor_lib.events.rpc_server" 2>/dev/null \
    || die "kelvor_lib is not installed for $PY (pip install $ROOT)"
if ! "$PY" -c "import mypy.stubtest" 2>/dev/null || ! "$PY" -m pip show -q types-requests >/dev/null 2>&1; then
    say "installing mypy and types-requests"
    "$PY" -m pip install -q mypy types-requests || die "installing mypy and types-requests failed"
fi

cat >"$WORK/mypy.ini" <<'EOF'
[mypy]

# pika ships inline types from 1.5 on; older releases have none.
[mypy-pika.*]
ignore_missing_imports = True
EOF

failed=0
fail() { printf 'FAILED: %s\n' "$*"; failed=1; }

say "installed stubs are this tree's"
# Otherwise everything below would vouch for whatever was installed last.
"$PY" - "$ROOT" <<'EOF' || fail "installed stubs differ from the tree; reinstall kelvor_lib"
import filecmp, os, sys
import kelvor_lib
src = os.path.join(sys.argv[1], "kelvor_lib")
dst = os.path.dirname(kelvor_lib.__file__)
stale = []
for dirpath, _, files in os.walk(src):
    for name in files:
        if name.endswith(".pyi") or name == "py.typed":
            rel = os.path.relpath(os.path.join(dirpath, name), src)
            there = os.path.join(dst, rel)
            if not (os.path.isfile(there) and filecmp.cmp(os.path.join(src, rel), there, shallow=False)):
                stale.append(rel)
for rel in stale:
    print("  %s: missing or different in %s" % (rel, dst))
sys.exit(1 if stale else 0)
EOF

say "stubtest"
"$PY" -m mypy.stubtest --mypy-config-file "$WORK/mypy.ini" \
    --allowlist "$ROOT/tools/stubtest-allowlist.txt" "${MODULES[@]}" || fail "stubtest"

say "re-exported modules"
"$PY" - "${MODULES[@]}" <<'EOF' || fail "re-exported modules"
import ast, importlib, os, sys, types
bad = 0
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    stub = os.path.join(os.path.dirname(module.__file__), name.rsplit(".", 1)[1] + ".pyi")
    with open(stub) as f:
        tree = ast.parse(f.read())
    # `import x as x` is how a stub says the module has an attribute x.
    declared = {alias.name for node in tree.body if isinstance(node, ast.Import)
                for alias in node.names if alias.asname == alias.name}
    present = {k for k, v in vars(module).items() if isinstance(v, types.ModuleType)}
    if declared != present:
        print("  %s: the stub re-exports %s, the module has %s" % (name, sorted(declared), sorted(present)))
        bad = 1
sys.exit(bad)
EOF

say "uses and misuses"
# Lines marked `# type: ignore[code]` must fail with exactly that code:
# --strict turns on warn_unused_ignores, so a misuse the stubs let through
# fails as an unused ignore.
cat >"$WORK/uses.py" <<'EOF'
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import pika
from pika.adapters.blocking_connection import BlockingChannel

from kelvor_lib.events import rpc_client, rpc_server
from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer
from kelvor_lib.logger import journal_post
from kelvor_lib.workflow import route_lookup

if TYPE_CHECKING:
    from kelvor_lib.events.rpc_server import Service, ServiceFactory


class Echo:
    def call(self, body: bytes) -> Tuple[bytes, str]:
        return body, "echo"


class Untyped:
    def call(self, body):  # type: ignore[no-untyped-def]
        return body, "untyped"


class ListReply:
    def call(self, request: bytes) -> List[Any]:
        return [request, "list"]


class BareReply:
    def call(self, body: bytes) -> bytes:
        return body


class TextBody:
    def call(self, body: str) -> Tuple[str, str]:
        return body, "text"


def make_echo() -> Echo:
    return Echo()


def serve(url: str) -> None:
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", None)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Untyped, "svc", url)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", make_echo, "svc", None)
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", lambda: Echo(), "svc", None)
    RpcServer(username="u", password="p", host="h", port=1, queue_name="q",
              service=Echo, service_name="s", logger=url)
    registry: Dict[str, type] = {"echo": Echo}
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", registry["echo"], "svc", None)
    factory: "ServiceFactory" = Echo
    service: "Service" = factory()
    reply, task_type = service.call(b"x")

    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", BareReply, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", ListReply, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", TextBody, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo(), "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", "5672", "q", Echo, "svc", None)  # type: ignore[arg-type]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc")  # type: ignore[call-arg]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", None, None)  # type: ignore[call-arg]
    RpcServer("guest", "guest", "127.0.0.1", 5672, "q", Echo, "svc", logger_url=None)  # type: ignore[call-arg]


def serving_attributes(server: RpcServer, channel: BlockingChannel) -> None:
    worker: "ServiceFactory" = server.service_worker
    names: List[str] = [server.service_name, server.queue_name]
    server.logger = None
    server.logger = "http://127.0.0.1/journal"
    # pika's own consumer signature: on_request is what basic_consume expects.
    channel.basic_consume(queue=server.queue_name, on_message_callback=server.on_request)
    server.on_request(ch=channel, method=pika.spec.Basic.Deliver(), props=pika.BasicProperties(), body=b"")
    server.on_request(channel, pika.spec.Basic.Deliver(), pika.BasicProperties(), "text")  # type: ignore[arg-type]


class LoudServer(RpcServer):
    def on_request(self, ch: BlockingChannel, method: pika.spec.Basic.Deliver,
                   props: pika.BasicProperties, body: bytes) -> None:
        super().on_request(ch, method, props, body.upper())


def ask(client: RpcClient, channel: BlockingChannel) -> None:
    RpcClient("guest", "guest", "127.0.0.1", 5672, "caller", None)
    RpcClient(username="u", password="p", host="h", port=1, service_name="s", logger="http://x/")
    reply: bytes = client.call("q", b"payload")
    client.call("q", "text payloads are sent UTF-8 encoded")
    client.call(queue_name="q", payload=b"")
    pending: Optional[bytes] = client.response
    corr_id: str = client.corr_id
    reply_queue: str = client.callback_queue
    credentials: pika.PlainCredentials = client.credentials
    connection: pika.BlockingConnection = client.connection
    channel = client.channel
    channel.basic_consume(queue=reply_queue, on_message_callback=client.on_response)
    client.connection.process_data_events()

    client.call("q", 1)  # type: ignore[arg-type]
    client.call("q")  # type: ignore[call-arg]
    text: str = client.call("q", b"x")  # type: ignore[assignment]
    RpcClient("guest", "guest", "127.0.0.1", 5672, "caller")  # type: ignore[call-arg]
    RpcClient("guest", "guest", "127.0.0.1", "5672", "caller", None)  # type: ignore[arg-type]


def lookups_and_journal(url: str) -> None:
    queue: str = route_lookup.call("resize", url, "_sync")
    route_lookup.call(task_type="resize", url=url, mode="_async")
    route_lookup.call("resize", url, "sync")  # type: ignore[arg-type]
    route_lookup.call("resize", url)  # type: ignore[call-arg]

    journal_post.call(url, {"correlation_id": "c", "task_type": "start"})
    journal_post.call(None, [1, 2, 3])
    journal_post.call(logger=url.encode(), params=None)
    journal_post.call(url)  # type: ignore[call-arg]
    posted = journal_post.call(url, {})  # type: ignore[func-returns-value]


def module_attributes() -> None:
    # What tests rebind to doubles.
    rpc_client.pika.BasicProperties(correlation_id="c")
    rpc_client.uuid.uuid4()
    rpc_client.requests.post("http://127.0.0.1/")
    rpc_server.pika.BasicProperties()
    route_lookup.requests.get("http://127.0.0.1/")
    journal_post.requests.exceptions.RequestException
    rpc_server.uuid  # type: ignore[attr-defined]
    route_lookup.pika  # type: ignore[attr-defined]
EOF
"$PY" -m mypy --config-file "$WORK/mypy.ini" --strict "$WORK/uses.py" || fail "uses and misuses"

say "examples"
shopt -s nullglob
examples=("$ROOT"/examples/*.py)
if [ "${#examples[@]}" -eq 0 ]; then
    echo "  (no examples/*.py)"
else
    # The examples' helpers from tests/ (the private broker) are not part of
    # the typed surface, and on the search path their module names would
    # clash with the examples' own; they are checked as Any.
    cat >>"$WORK/mypy.ini" <<'EOF'

[mypy-broker,services]
ignore_missing_imports = True
EOF
    "$PY" -m mypy --config-file "$WORK/mypy.ini" --check-untyped-defs "${examples[@]}" || fail "examples"
fi

[ "$failed" = 0 ] && say "all type checks passed" || say "type checks FAILED"
exit "$failed"
