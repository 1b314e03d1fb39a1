// kelvor_lib.events.rpc_server: RpcServer serves one queue. Each request gets
// a fresh service instance; its reply goes to the request's reply_to under
// the request's correlation id, and the request is acknowledged only after
// the reply has been published.
#include "kelvor/journal.hpp"

namespace {

using kelvor::call;
using kelvor::getattr;
using kelvor::Ref;
using kelvor::setattr;
using kelvor::text;

kelvor::Module M{"kelvor_lib.events.rpc_server", "kelvor_lib/events/rpc_server"};

// The values are read when the record is built, so replacements on the
// instance or the properties take effect with the next record.
void post_record(PyObject* self, PyObject* props, const char* phase) {
  Ref correlation_id = getattr(props, "correlation_id");
  Ref queue_name = getattr(self, "queue_name");
  Ref service_name = getattr(self, "service_name");
  kelvor::post_to_own_logger(M, self, kelvor::journal_record(correlation_id, queue_name, service_name, phase));
}

void on_request(PyObject* self, PyObject* ch, PyObject* method, PyObject* props, PyObject* body) {
  Ref service = call(getattr(self, "service_worker"));

  if (kelvor::journaling(self)) post_record(self, props, "start");

  Ref result = call(getattr(service, "call"), {body});
  auto [response, task_type] = kelvor::unpack2(result);

  Ref basic_publish = getattr(ch, "basic_publish");
  Ref reply_to = getattr(props, "reply_to");
  // A request without reply_to (a fire-and-forget publisher's) has nowhere
  // to be answered; it is still served and acknowledged, so it cannot come
  // back and stop every server that takes it.
  if (!reply_to.is_none()) {
    Ref basic_properties = getattr(M.global("pika"), "BasicProperties");
    Ref properties = call(basic_properties, {}, {{"correlation_id", getattr(props, "correlation_id")}});
    call(basic_publish, {},
         {{"exchange", text("")}, {"routing_key", reply_to}, {"properties", properties}, {"body", response}});
  }

  Ref basic_ack = getattr(ch, "basic_ack");
  call(basic_ack, {}, {{"delivery_tag", getattr(method, "delivery_tag")}});

  if (kelvor::journaling(self)) post_record(self, props, "end");

  M.print({text("Processed request:"), task_type});
}

void init(PyObject* self, PyObject* username, PyObject* password, PyObject* host, PyObject* port,
          PyObject* queue_name, PyObject* service, PyObject* service_name, PyObject* logger) {
  setattr(self, "service_worker", service);
  setattr(self, "service_name", service_name);
  setattr(self, "queue_name", queue_name);
  setattr(self, "logger", logger);

  Ref credentials = call(getattr(M.global("pika"), "PlainCredentials"), {username, password});
  Ref blocking_connection = getattr(M.global("pika"), "BlockingConnection");
  Ref parameters = call(getattr(M.global("pika"), "ConnectionParameters"), {},
                        {{"host", host}, {"port", port}, {"credentials", credentials}});
  Ref connection = call(blocking_connection, {parameters});
  // Whatever ends construction from here on -- a refused declaration, a
  // service raising inside the consume loop -- closes the connection on its
  // way out, so the request in hand goes back to the queue at once.
  kelvor::CloseOnFailure close_on_failure(connection);
  Ref channel = call(getattr(connection, "channel"));

  call(getattr(channel, "queue_declare"), {}, {{"queue", queue_name}});
  call(getattr(channel, "basic_qos"), {}, {{"prefetch_count", kelvor::integer(1)}});
  // Whatever on_request the instance resolves to now -- a subclass's
  // override included -- is the consumer.
  Ref basic_consume = getattr(channel, "basic_consume");
  Ref handler = getattr(self, "on_request");
  call(basic_consume, {}, {{"queue", queue_name}, {"on_message_callback", handler}});

  Ref banner = kelvor::add(kelvor::add(text("Awaiting requests from [x] "), queue_name), text(" [x]"));
  M.print({banner});

  // Serves until consuming stops (e.g. the broker cancels the consumer);
  // after that normal end the connection is left open for pika to own.
  call(getattr(channel, "start_consuming"));
}

const kelvor::Signature<8> init_signature{
    M, "__init__", "RpcServer.__init__",
    {"username", "password", "host", "port", "queue_name", "service", "service_name", "logger"}, true};
const kelvor::Signature<4> on_request_signature{
    M, "on_request", "RpcServer.on_request", {"ch", "method", "props", "body"}, true};

void exec_module() {
  M.bind("pika", M.import("pika"));
  M.bind("requests", M.import("requests"));
  M.bind("RpcServer", kelvor::make_class(M, "RpcServer",
                                         {kelvor::method_def<init_signature, init>(),
                                          kelvor::method_def<on_request_signature, on_request>()}));
}

}  // namespace

KELVOR_MODINIT PyInit_rpc_server(void) { return kelvor::module_init<M, exec_module>(); }
