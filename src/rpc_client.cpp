// kelvor_lib.events.rpc_client: RpcClient publishes a request with a fresh
// correlation id and pumps its connection until the reply carrying that id
// arrives on its private, broker-named reply queue.
#include "kelvor/binder.hpp"
#include "kelvor/journal.hpp"
#include "kelvor/process.hpp"

#include <pthread.h>

#include <mutex>
#include <unordered_set>

namespace {

using namespace kelvor::literals;
using kelvor::call;
using kelvor::call_method;
using kelvor::getattr;
using kelvor::Name;
using kelvor::Ref;
using kelvor::setattr;

kelvor::Module M{"kelvor_lib.events.rpc_client", "kelvor_lib/events/rpc_client"};

void post_record(const kelvor::Globals& g, PyObject* self, PyObject* queue_name, const Name& phase) {
  Ref correlation_id = getattr(self, "corr_id"_n);
  Ref service_name = getattr(self, "service_name"_n);
  kelvor::post_to_own_logger(g, self, kelvor::journal_record(correlation_id, queue_name, service_name, phase));
}

void init(PyObject* self, PyObject* username, PyObject* password, PyObject* host, PyObject* port,
          PyObject* service_name, PyObject* logger) {
  const kelvor::Globals g = M.globals(self);
  kelvor::birthplaces->record(self);
  setattr(self, "service_name"_n, service_name);
  setattr(self, "logger"_n, logger);
  setattr(self, "credentials"_n, call_method(g.get("pika"_n), "PlainCredentials"_n, {username, password}));

  Ref blocking_connection = getattr(g.get("pika"_n), "BlockingConnection"_n);
  Ref connection_parameters = getattr(g.get("pika"_n), "ConnectionParameters"_n);
  Ref credentials = getattr(self, "credentials"_n);
  Ref parameters = call(connection_parameters, {}, kelvor::kw<"host", "port", "credentials">{host, port, credentials});
  Ref connection = call(blocking_connection, {parameters});
  // A client that fails to finish construction is never handed out, so it
  // must not keep its connection open either.
  kelvor::close_on_failure(connection, [&] {
    setattr(self, "connection"_n, connection);
    setattr(self, "channel"_n, call_method(getattr(self, "connection"_n), "channel"_n));

    // An exclusive queue named by the broker: it belongs to this connection
    // alone and goes away with it.
    Ref declared = call_method(getattr(self, "channel"_n), "queue_declare"_n, {},
                               kelvor::kw<"queue", "exclusive">{""_n, Py_True});
    setattr(self, "callback_queue"_n, getattr(getattr(declared, "method"_n), "queue"_n));

    // Whatever on_response the instance resolves to now -- a subclass's
    // override included -- receives the replies. auto_ack: a reply that is not
    // ours is simply dropped.
    Ref basic_consume = getattr(getattr(self, "channel"_n), "basic_consume"_n);
    Ref queue = getattr(self, "callback_queue"_n);
    Ref handler = getattr(self, "on_response"_n);
    call(basic_consume, {}, kelvor::kw<"queue", "on_message_callback", "auto_ack">{queue, handler, Py_True});
  });
}

void on_response(PyObject* self, PyObject* /*ch*/, PyObject* /*method*/, PyObject* props, PyObject* body) {
  Ref ours = getattr(self, "corr_id"_n);
  Ref theirs = getattr(props, "correlation_id"_n);
  // Plain ==, our id on the left, then its truth: no identity shortcut.
  Ref same = kelvor::check(PyObject_RichCompare(ours.get(), theirs.get(), Py_EQ));
  int matches = PyObject_IsTrue(same.get());
  kelvor::check_status(matches);
  if (matches) setattr(self, "response"_n, body);
}

// A client makes one call at a time. A second call on the same client while
// one is in progress -- from another thread, or from a signal handler or a
// callback run inside the first one's wait -- would reset the first call's
// response and correlation id and take its reply, so it is refused before it
// does anything. The clients with a call in progress are kept here rather
// than on the instance, whose attributes are its callers'; the lock makes
// the test-and-mark one step with or without the GIL, and is never held
// while Python code runs. An address stays in the set only while its call
// runs, so the client is alive and the address cannot be reused meanwhile.
// Made while the shared object loads and never destroyed: a thread still
// inside a call at process exit must not find it gone.
class CallsInProgress {
 public:
  bool enter(const PyObject* client) {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.insert(client).second;
  }
  void leave(const PyObject* client) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(client);
  }
  // Held across fork by the forking thread, so that a child never inherits
  // the mutex held by a thread it does not have.
  void before_fork() { mutex_.lock(); }
  void after_fork() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::unordered_set<const PyObject*> clients_;
};

CallsInProgress* const calls_in_progress = new CallsInProgress;
// (It fails only when memory runs out at load; calls work without it.)
[[maybe_unused]] const int calls_in_progress_held_across_fork =
    pthread_atfork([] { calls_in_progress->before_fork(); }, [] { calls_in_progress->after_fork(); },
                   [] { calls_in_progress->after_fork(); });

// Marks `client` busy for the scope, however the scope ends; refuses with
// RuntimeError if it already is.
class OneCallAtATime {
 public:
  explicit OneCallAtATime(PyObject* client) : client_(client) {
    if (!calls_in_progress->enter(client_)) {
      PyErr_SetString(PyExc_RuntimeError,
                      "another call is in progress on this RpcClient: a client makes one call at a time "
                      "(give each thread its own client)");
      kelvor::raise_current();
    }
  }
  OneCallAtATime(const OneCallAtATime&) = delete;
  OneCallAtATime& operator=(const OneCallAtATime&) = delete;
  ~OneCallAtATime() { calls_in_progress->leave(client_); }

 private:
  PyObject* client_;
};

// A client used in a process forked from the one that made it would share
// that process's connection: both would read replies off one socket, each
// dropping the other's. Refused before anything is sent or read, in the
// other process; the one that made the client keeps its connection.
void made_in_this_process(PyObject* client) {
  if (!kelvor::birthplaces->made_here(client)) {
    PyErr_SetString(PyExc_RuntimeError,
                    "this RpcClient was made in another process, which this one was forked from: its connection "
                    "belongs to that process (make a new client in this one, after the fork)");
    kelvor::raise_current();
  }
}

Ref call_remote(PyObject* self, PyObject* queue_name, PyObject* payload) {
  made_in_this_process(self);
  const OneCallAtATime one_call(self);
  const kelvor::Globals g = M.globals(self);
  setattr(self, "response"_n, Py_None);
  Ref id = call_method(g.get("uuid"_n), "uuid4"_n);
  setattr(self, "corr_id"_n, kelvor::check(PyObject_Str(id.get())));

  if (kelvor::journaling(self)) post_record(g, self, queue_name, "start"_n);

  Ref basic_publish = getattr(getattr(self, "channel"_n), "basic_publish"_n);
  Ref basic_properties = getattr(g.get("pika"_n), "BasicProperties"_n);
  Ref reply_to = getattr(self, "callback_queue"_n);
  Ref correlation_id = getattr(self, "corr_id"_n);
  Ref properties = call(basic_properties, {}, kelvor::kw<"reply_to", "correlation_id">{reply_to, correlation_id});
  call(basic_publish, {},
       kelvor::kw<"exchange", "routing_key", "properties", "body">{""_n, queue_name, properties, payload});

  // Replies reach on_response only from inside process_data_events. Pending
  // signals are honoured between rounds, as they would be in a Python loop.
  while (getattr(self, "response"_n).is_none()) {
    call_method(getattr(self, "connection"_n), "process_data_events"_n);
    kelvor::check_status(PyErr_CheckSignals());
  }

  if (kelvor::journaling(self)) post_record(g, self, queue_name, "end"_n);

  return getattr(self, "response"_n);
}

const kelvor::Signature<6> init_signature{
    M, "__init__", "RpcClient.__init__", {"username", "password", "host", "port", "service_name", "logger"}, true};
const kelvor::Signature<4> on_response_signature{
    M, "on_response", "RpcClient.on_response", {"ch", "method", "props", "body"}, true};
const kelvor::Signature<2> call_signature{M, "call", "RpcClient.call", {"queue_name", "payload"}, true};

void exec_module() {
  M.bind("pika"_n, M.import("pika"));
  M.bind("uuid"_n, M.import("uuid"));
  M.bind("requests"_n, M.import("requests"));
  M.bind("RpcClient"_n, kelvor::make_class(M, "RpcClient",
                                           {kelvor::method_def<init_signature, init>(),
                                            kelvor::method_def<on_response_signature, on_response>(),
                                            kelvor::method_def<call_signature, call_remote>()}));
}

}  // namespace

KELVOR_MODINIT PyInit_rpc_client(void) { return kelvor::module_init<M, exec_module>(); }
