"""Tracing calls with OpenTelemetry: one trace from the caller's publish to
the server's consume, across processes, with nothing added to the library.

kelvor_lib makes its AMQP calls through pika, so OpenTelemetry's pika
instrumentation sees them as it sees any pika program's: a channel's
`basic_publish` gets a producer span and writes the span's context into the
message's headers (`traceparent`), and a consumer callback runs inside a
consumer span whose parent is read back from those headers. The request
carries the caller's trace to the server, and the reply, published inside
the server's span, carries it back. Bodies are untouched; only the
properties gain headers.

Instrument before the first RpcServer or RpcClient is made: the
instrumentation wraps the channels pika hands out from then on.

    pip install opentelemetry-sdk opentelemetry-instrumentation-pika   # versions: docs/guide.md, Recipes
    python examples/tracing.py serve --queue text.traced &
    python examples/tracing.py call --queue text.traced hello

Each process prints its spans, one line each (name, kind, trace id, span id,
parent span id); the caller's and the server's lines show one trace id. A
real deployment hands the spans to its exporter (OTLP, say) in place of
PrintSpans. Connection settings as in calling.py (KELVOR_AMQP_HOST, ...).
"""

import argparse
import os
import signal
import sys
import warnings
from typing import List, Optional, Sequence, Tuple

from opentelemetry.instrumentation.pika import PikaInstrumentor
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

from kelvor_lib.events.rpc_client import RpcClient
from kelvor_lib.events.rpc_server import RpcServer


def trace_pika(exporter: SpanExporter) -> TracerProvider:
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    PikaInstrumentor().instrument(tracer_provider=provider)
    return provider


class PrintSpans(SpanExporter):
    """One line per finished span: name, kind, trace id, span id, parent."""

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        for span in spans:
            print(describe(span), flush=True)
        return SpanExportResult.SUCCESS


def describe(span: ReadableSpan) -> str:
    context, parent = span.get_span_context(), span.parent
    return "span %s kind=%s trace=%032x span=%016x parent=%s" % (
        span.name, span.kind.name, context.trace_id if context else 0, context.span_id if context else 0,
        "%016x" % parent.span_id if parent else "-")


class Reverse:
    def call(self, body: bytes) -> Tuple[bytes, str]:
        return body[::-1], "reverse"


def main(argv: Optional[List[str]] = None) -> int:
    env = os.environ.get
    parser = argparse.ArgumentParser(description="Serve or call a queue with OpenTelemetry's pika spans printed.")
    parser.add_argument("role", choices=["serve", "call"])
    parser.add_argument("texts", nargs="*", help="texts to send, one call each (call)")
    parser.add_argument("--queue", default="text.traced", help="queue to serve or call (text.traced)")
    parser.add_argument("--host", default=env("KELVOR_AMQP_HOST", "127.0.0.1"))
    parser.add_argument("--port", type=int, default=int(env("KELVOR_AMQP_PORT", "5672")))
    parser.add_argument("--user", default=env("KELVOR_AMQP_USER", "guest"))
    args = parser.parse_intermixed_args(argv)
    warnings.filterwarnings("ignore", "BlockingConnection is deprecated", DeprecationWarning)
    provider = trace_pika(PrintSpans())
    password = env("KELVOR_AMQP_PASSWORD", "guest")
    try:
        if args.role == "serve":
            # SIGTERM ends the server through normal exit, so the provider
            # is shut down and nothing it holds is lost.
            signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
            try:
                RpcServer(args.user, password, args.host, args.port, args.queue, Reverse, "traced-server", None)
            except KeyboardInterrupt:
                pass
            return 0
        client = RpcClient(args.user, password, args.host, args.port, "traced-caller", None)
        try:
            for text in args.texts:
                print("%r -> %r" % (text, client.call(args.queue, text.encode())), flush=True)
        finally:
            client.connection.close()
        return 0
    finally:
        provider.shutdown()


if __name__ == "__main__":
    sys.exit(main())
