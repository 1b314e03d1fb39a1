"""The request/reply steps written out in plain Python, as the yardstick.

PlainRpcServer and PlainRpcClient do exactly what kelvor_lib's RpcServer
and RpcClient do -- the same attribute lookups, the same calls on pika,
requests and uuid, in the same order, with the same keyword arguments --
only as interpreted Python. Bound to the real pika they are the plain-pika
baseline of the round-trip benchmark; bound to doubles they are the
"same steps in Python" of the per-call overhead benchmark. Like the
library, they look pika, requests, uuid and print up in this module's
namespace at each use, so the overhead benchmark can rebind them here.
"""

import pika
import requests
import uuid

JOURNAL_TIMEOUT = 3.5


def journal_post(logger, params):
    try:
        requests.post(logger, json=params, timeout=JOURNAL_TIMEOUT)
    except requests.exceptions.RequestException:
        print("Logger service is not available")


def route_lookup(task_type, url, mode):
    the_set = {"_sync", "_async"}
    if mode not in the_set:
        raise ValueError("call: status must be one of %r." % the_set)
    return requests.get(url + task_type + mode).json()["queue_name"]


class PlainRpcServer:
    def __init__(self, username, password, host, port, queue_name, service, service_name, logger):
        self.service_worker = service
        self.service_name = service_name
        self.queue_name = queue_name
        self.logger = logger
        credentials = pika.PlainCredentials(username, password)
        connection = pika.BlockingConnection(
            pika.ConnectionParameters(host=host, port=port, credentials=credentials))
        channel = connection.channel()
        channel.queue_declare(queue=queue_name)
        channel.basic_qos(prefetch_count=1)
        channel.basic_consume(queue=queue_name, on_message_callback=self.on_request)
        print("Awaiting requests from [x] " + queue_name + " [x]")
        channel.start_consuming()

    def on_request(self, ch, method, props, body):
        instance = self.service_worker()
        if self.logger is not None:
            record = {"correlation_id": props.correlation_id, "queue_name": self.queue_name,
                      "service_name": self.service_name, "task_type": "start"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        response, task_type = instance.call(body)
        basic_publish = ch.basic_publish
        reply_to = props.reply_to
        if reply_to is not None:
            basic_publish(exchange="", routing_key=reply_to,
                          properties=pika.BasicProperties(correlation_id=props.correlation_id), body=response)
        ch.basic_ack(delivery_tag=method.delivery_tag)
        if self.logger is not None:
            record = {"correlation_id": props.correlation_id, "queue_name": self.queue_name,
                      "service_name": self.service_name, "task_type": "end"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        print("Processed request:", task_type)


class PlainRpcClient:
    def __init__(self, username, password, host, port, service_name, logger):
        self.service_name = service_name
        self.logger = logger
        self.credentials = pika.PlainCredentials(username, password)
        self.connection = pika.BlockingConnection(
            pika.ConnectionParameters(host=host, port=port, credentials=self.credentials))
        self.channel = self.connection.channel()
        result = self.channel.queue_declare(queue="", exclusive=True)
        self.callback_queue = result.method.queue
        self.channel.basic_consume(queue=self.callback_queue, on_message_callback=self.on_response,
                                   auto_ack=True)

    def on_response(self, ch, method, props, body):
        if self.corr_id == props.correlation_id:
            self.response = body

    def call(self, queue_name, payload):
        self.response = None
        self.corr_id = str(uuid.uuid4())
        if self.logger is not None:
            record = {"correlation_id": self.corr_id, "queue_name": queue_name,
                      "service_name": self.service_name, "task_type": "start"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        self.channel.basic_publish(
            exchange="", routing_key=queue_name,
            properties=pika.BasicProperties(reply_to=self.callback_queue, correlation_id=self.corr_id),
            body=payload)
        while self.response is None:
            self.connection.process_data_events()
        if self.logger is not None:
            record = {"correlation_id": self.corr_id, "queue_name": queue_name,
                      "service_name": self.service_name, "task_type": "end"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        return self.response


class BlockingWaitRpcClient(PlainRpcClient):
    """The same client, sleeping in the broker socket until a frame arrives
    instead of polling: what the fixed polling loop costs in CPU."""

    def call(self, queue_name, payload):
        self.response = None
        self.corr_id = str(uuid.uuid4())
        if self.logger is not None:
            record = {"correlation_id": self.corr_id, "queue_name": queue_name,
                      "service_name": self.service_name, "task_type": "start"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        self.channel.basic_publish(
            exchange="", routing_key=queue_name,
            properties=pika.BasicProperties(reply_to=self.callback_queue, correlation_id=self.corr_id),
            body=payload)
        while self.response is None:
            self.connection.process_data_events(time_limit=None)
        if self.logger is not None:
            record = {"correlation_id": self.corr_id, "queue_name": queue_name,
                      "service_name": self.service_name, "task_type": "end"}
            try:
                requests.post(self.logger, json=record, timeout=JOURNAL_TIMEOUT)
            except requests.exceptions.RequestException:
                print("Logger service is not available")
        return self.response
