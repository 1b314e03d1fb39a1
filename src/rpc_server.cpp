// kelvor_lib.events.rpc_server: RpcServer serves one queue. Each request gets
// a fresh service instance; its reply goes to the request's reply_to under
// the request's correlation id, and the request is acknowledged only after
// the reply has been published.
#include "kelvor/binder.hpp"
#include "kelvor/journal.hpp"

namespace {

using namespace kelvor::literals;
using kelvor::call;
using kelvor::call_method;
using kelvor::getattr;
using kelvor::Name;
using kelvor::Ref;
using kelvor::setattr;

kelvor::Module M{"kelvor_lib.events.rpc_server", "kelvor_lib/events/rpc_server"};

// The values are read when the record is built, so replacements on the
// instance or the properties take effect with the next record.
void post_record(const kelvor::Globals& g, PyObject* self, PyObject* props, const Name& phase) {
  Ref correlation_id = getattr(props, "correlation_id"_n);
  Ref queue_name = getattr(self, "queue_name"_n);
  Ref service_name = getattr(self, "service_name"_n);
  kelvor::post_to_own_logger(g, self, kelvor::journal_record(correlation_id, queue_name, service_name, phase));
}

void on_request(PyObject* self, PyObject* ch, PyObject* method, PyObject* props, PyObject* body) {
  const kelvor::Globals g = M.globals();
  Ref service = call_method(self, "service_worker"_n);

  if (kelvor::journaling(self)) post_record(g, self, props, "start"_n);

  Ref result = call_method(service, "call"_n, {body});
  auto [response, task_type] = kelvor::unpack2(result);

  Ref basic_publish = getattr(ch, "basic_publish"_n);
  Ref reply_to = getattr(props, "reply_to"_n);
  // A request without reply_to (a fire-and-forget publisher's) has nowhere
  // to be answered; it is still served and acknowledged, so it cannot come
  // back and stop every server that takes it.
  if (!reply_to.is_none()) {
    Ref basic_properties = getattr(g.get("pika"_n), "BasicProperties"_n);
    Ref correlation_id = getattr(props, "correlation_id"_n);
    Ref properties = call(basic_properties, {}, kelvor::kw<"correlation_id">{correlation_id});
    call(basic_publish, {},
         kelvor::kw<"exchange", "routing_key", "properties", "body">{""_n, reply_to, properties, response});
  }

  Ref basic_ack = getattr(ch, "basic_ack"_n);
  Ref delivery_tag = getattr(method, "delivery_tag"_n);
  call(basic_ack, {}, kelvor::kw<"delivery_tag">{delivery_tag});

  if (kelvor::journaling(self)) post_record(g, self, props, "end"_n);

  g.print({"Processed request:"_n, task_type});
}

void init(PyObject* self, PyObject* username, PyObject* password, PyObject* host, PyObject* port,
          PyObject* queue_name, PyObject* service, PyObject* service_name, PyObject* logger) {
  const kelvor::Globals g = M.globals();
  setattr(self, "service_worker"_n, service);
  setattr(self, "service_name"_n, service_name);
  setattr(self, "queue_name"_n, queue_name);
  setattr(self, "logger"_n, logger);

  Ref credentials = call_method(g.get("pika"_n), "PlainCredentials"_n, {username, password});
  Ref blocking_connection = getattr(g.get("pika"_n), "BlockingConnection"_n);
  Ref parameters = call_method(g.get("pika"_n), "ConnectionParameters"_n, {},
                               kelvor::kw<"host", "port", "credentials">{host, port, credentials});
  Ref connection = call(blocking_connection, {parameters});
  // Whatever ends construction from here on -- a refused declaration, a
  // service raising inside the consume loop -- closes the connection on its
  // way out, so the request in hand goes back to the queue at once.
  kelvor::CloseOnFailure close_on_failure(connection);
  Ref channel = call_method(connection, "channel"_n);

  call_method(channel, "queue_declare"_n, {}, kelvor::kw<"queue">{queue_name});
  Ref prefetch_count = kelvor::integer(1);
  call_method(channel, "basic_qos"_n, {}, kelvor::kw<"prefetch_count">{prefetch_count});
  // Whatever on_request the instance resolves to now -- a subclass's
  // override included -- is the consumer.
  Ref basic_consume = getattr(channel, "basic_consume"_n);
  Ref handler = getattr(self, "on_request"_n);
  call(basic_consume, {}, kelvor::kw<"queue", "on_message_callback">{queue_name, handler});

  Ref banner = kelvor::add(kelvor::add("Awaiting requests from [x] "_n, queue_name), " [x]"_n);
  g.print({banner});

  // Serves until consuming stops (e.g. the broker cancels the consumer);
  // after that normal end the connection is left open for pika to own.
  call_method(channel, "start_consuming"_n);
}

const kelvor::Signature<8> init_signature{
    M, "__init__", "RpcServer.__init__",
    {"username", "password", "host", "port", "queue_name", "service", "service_name", "logger"}, true};
const kelvor::Signature<4> on_request_signature{
    M, "on_request", "RpcServer.on_request", {"ch", "method", "props", "body"}, true};

void exec_module() {
  M.bind("pika"_n, M.import("pika"));
  M.bind("requests"_n, M.import("requests"));
  M.bind("RpcServer"_n, kelvor::make_class(M, "RpcServer",
                                           {kelvor::method_def<init_signature, init>(),
                                            kelvor::method_def<on_request_signature, on_request>()}));
}

}  // namespace

KELVOR_MODINIT PyInit_rpc_server(void) { return kelvor::module_init<M, exec_module>(); }
