"""How the other Python RPC-over-AMQP frameworks serve and call the echo
round trip in a benchmark process (benchmarks/worker.py) for the peers part:
nameko's ClusterRpcProxy and celery with the rpc:// result backend. Both keep their default serializer (JSON through kombu, which carries
bytes as bytes) and serve one request at a time in one process.
"""


def amqp_url(broker):
    return "amqp://%s:%s@%s:%d//" % (broker["username"], broker["password"], broker["host"], broker["port"])


def consumer_queue(kind, queue):
    """The broker queue a serving process of this kind consumes from."""
    return "rpc-" + queue if kind == "nameko" else queue


# --- nameko ----------------------------------------------------------------
# The nameko service is named after the benchmark's queue; nameko derives its
# own queue, "rpc-<service>", from that name.


def _nameko_config(broker):
    return {"AMQP_URI": amqp_url(broker), "max_workers": 1}


def nameko_serve(broker, queue):
    import eventlet

    eventlet.monkey_patch()
    from nameko.rpc import rpc
    from nameko.runners import ServiceRunner

    class Echo:
        name = queue

        @rpc
        def echo(self, payload):
            return payload

    runner = ServiceRunner(_nameko_config(broker))
    runner.add_service(Echo)
    runner.start()
    runner.wait()


def nameko_caller(broker, queue):
    from nameko.standalone.rpc import ClusterRpcProxy

    proxy = ClusterRpcProxy(_nameko_config(broker), timeout=60).start()
    method = getattr(proxy, queue).echo
    return lambda payload: method(payload)


# --- celery ----------------------------------------------------------------


def _celery_app(broker, queue):
    from celery import Celery

    app = Celery("kelvor_bench", broker=amqp_url(broker), backend="rpc://")
    app.conf.update(
        worker_prefetch_multiplier=1, task_default_queue=queue,
        worker_hijack_root_logger=False, broker_connection_retry_on_startup=False)

    @app.task(name="kelvor_bench.echo")
    def echo(payload):
        return payload

    return app


def celery_serve(broker, queue):
    app = _celery_app(broker, queue)
    app.worker_main(["worker", "--pool=solo", "--concurrency=1", "-Q", queue, "--loglevel=WARNING",
                     "--without-gossip", "--without-mingle", "--without-heartbeat"])


def celery_caller(broker, queue):
    app = _celery_app(broker, queue)
    send = app.send_task

    def call(payload):
        return send("kelvor_bench.echo", args=(payload,), queue=queue).get(timeout=60)

    return call
