// kelvor_lib.events.rpc_client: RpcClient publishes a request with a fresh
// correlation id and pumps its connection until the reply carrying that id
// arrives on its private, broker-named reply queue.
#include "kelvor/journal.hpp"

namespace {

using kelvor::call;
using kelvor::getattr;
using kelvor::Ref;
using kelvor::setattr;
using kelvor::text;

kelvor::Module M{"kelvor_lib.events.rpc_client", "kelvor_lib/events/rpc_client"};

void post_record(PyObject* self, PyObject* queue_name, const char* phase) {
  Ref correlation_id = getattr(self, "corr_id");
  Ref service_name = getattr(self, "service_name");
  kelvor::post_to_own_logger(M, self, kelvor::journal_record(correlation_id, queue_name, service_name, phase));
}

void init(PyObject* self, PyObject* username, PyObject* password, PyObject* host, PyObject* port,
          PyObject* service_name, PyObject* logger) {
  setattr(self, "service_name", service_name);
  setattr(self, "logger", logger);
  setattr(self, "credentials", call(getattr(M.global("pika"), "PlainCredentials"), {username, password}));

  Ref blocking_connection = getattr(M.global("pika"), "BlockingConnection");
  Ref connection_parameters = getattr(M.global("pika"), "ConnectionParameters");
  Ref parameters = call(connection_parameters, {},
                        {{"host", host}, {"port", port}, {"credentials", getattr(self, "credentials")}});
  Ref connection = call(blocking_connection, {parameters});
  // A client that fails to finish construction is never handed out, so it
  // must not keep its connection open either.
  kelvor::CloseOnFailure close_on_failure(connection);
  setattr(self, "connection", connection);
  setattr(self, "channel", call(getattr(getattr(self, "connection"), "channel")));

  // An exclusive queue named by the broker: it belongs to this connection
  // alone and goes away with it.
  Ref declared = call(getattr(getattr(self, "channel"), "queue_declare"), {},
                      {{"queue", text("")}, {"exclusive", Py_True}});
  setattr(self, "callback_queue", getattr(getattr(declared, "method"), "queue"));

  // Whatever on_response the instance resolves to now -- a subclass's
  // override included -- receives the replies. auto_ack: a reply that is not
  // ours is simply dropped.
  Ref basic_consume = getattr(getattr(self, "channel"), "basic_consume");
  Ref queue = getattr(self, "callback_queue");
  Ref handler = getattr(self, "on_response");
  call(basic_consume, {}, {{"queue", queue}, {"on_message_callback", handler}, {"auto_ack", Py_True}});
}

void on_response(PyObject* self, PyObject* /*ch*/, PyObject* /*method*/, PyObject* props, PyObject* body) {
  Ref ours = getattr(self, "corr_id");
  Ref theirs = getattr(props, "correlation_id");
  // Plain ==, our id on the left, then its truth: no identity shortcut.
  Ref same = kelvor::check(PyObject_RichCompare(ours.get(), theirs.get(), Py_EQ));
  int matches = PyObject_IsTrue(same.get());
  kelvor::check_status(matches);
  if (matches) setattr(self, "response", body);
}

Ref call_remote(PyObject* self, PyObject* queue_name, PyObject* payload) {
  setattr(self, "response", Py_None);
  Ref id = call(getattr(M.global("uuid"), "uuid4"));
  setattr(self, "corr_id", kelvor::check(PyObject_Str(id.get())));

  if (kelvor::journaling(self)) post_record(self, queue_name, "start");

  Ref basic_publish = getattr(getattr(self, "channel"), "basic_publish");
  Ref basic_properties = getattr(M.global("pika"), "BasicProperties");
  Ref properties = call(basic_properties, {},
                        {{"reply_to", getattr(self, "callback_queue")}, {"correlation_id", getattr(self, "corr_id")}});
  call(basic_publish, {},
       {{"exchange", text("")}, {"routing_key", queue_name}, {"properties", properties}, {"body", payload}});

  // Replies reach on_response only from inside process_data_events. Pending
  // signals are honoured between rounds, as they would be in a Python loop.
  while (getattr(self, "response").is_none()) {
    call(getattr(getattr(self, "connection"), "process_data_events"));
    kelvor::check_status(PyErr_CheckSignals());
  }

  if (kelvor::journaling(self)) post_record(self, queue_name, "end");

  return getattr(self, "response");
}

const kelvor::Signature<6> init_signature{
    M, "__init__", "RpcClient.__init__", {"username", "password", "host", "port", "service_name", "logger"}, true};
const kelvor::Signature<4> on_response_signature{
    M, "on_response", "RpcClient.on_response", {"ch", "method", "props", "body"}, true};
const kelvor::Signature<2> call_signature{M, "call", "RpcClient.call", {"queue_name", "payload"}, true};

void exec_module() {
  M.bind("pika", M.import("pika"));
  M.bind("uuid", M.import("uuid"));
  M.bind("requests", M.import("requests"));
  M.bind("RpcClient", kelvor::make_class(M, "RpcClient",
                                         {kelvor::method_def<init_signature, init>(),
                                          kelvor::method_def<on_response_signature, on_response>(),
                                          kelvor::method_def<call_signature, call_remote>()}));
}

}  // namespace

KELVOR_MODINIT PyInit_rpc_client(void) { return kelvor::module_init<M, exec_module>(); }
