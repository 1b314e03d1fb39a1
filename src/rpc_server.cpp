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
  const kelvor::Globals g = M.globals(self);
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

// Why a broker refused the server's queue declaration, as far as the server
// can serve all the same.
enum class Refusal {
  kOther,
  // RabbitMQ with transient non-exclusive queues switched off (deprecated in
  // 4.x, `deprecated_features.permit.transient_nonexcl_queues = false`)
  // closes the connection with 541 "Feature transient_nonexcl_queues is
  // deprecated".
  kTransientQueues,
  // The queue exists with other properties -- declared beforehand durable,
  // as a quorum queue, with a length limit or a TTL -- and the broker closes
  // the channel with 406 "PRECONDITION_FAILED - inequivalent arg ...".
  kOtherProperties,
  // The login may not configure the queue -- a least-privilege application
  // user on a managed broker, whose operator declares the queues -- and the
  // broker closes the channel with 403 "ACCESS_REFUSED - configure access to
  // queue ...". Asking whether the queue exists needs no such permission.
  kAccessRefused,
};

// `isinstance(error, pika.exceptions.<kind>) and error.reply_code == code
// and text in error.reply_text`, with pika looked up now. A pika without
// that exception class (a stand-in) cannot have raised it.
bool refused_with(const kelvor::Globals& g, PyObject* error, const Name& kind, long code, const Name& text) {
  auto lookup = [](PyObject* owner, const Name& name) {
    Ref found = Ref::steal(PyObject_GetAttr(owner, name.get()));
    if (!found) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) kelvor::raise_current();
      PyErr_Clear();
    }
    return found;
  };
  Ref exceptions = lookup(g.get("pika"_n).get(), "exceptions"_n);
  Ref cls = exceptions ? lookup(exceptions.get(), kind) : Ref();
  if (!cls) return false;
  int is = PyObject_IsInstance(error, cls.get());
  kelvor::check_status(is);
  if (!is) return false;
  Ref equal = kelvor::check(
      PyObject_RichCompare(getattr(error, "reply_code"_n).get(), kelvor::integer(code).get(), Py_EQ));
  int same_code = PyObject_IsTrue(equal.get());
  kelvor::check_status(same_code);
  if (!same_code) return false;
  int says = PySequence_Contains(getattr(error, "reply_text"_n).get(), text.get());
  kelvor::check_status(says);
  return says != 0;
}

Refusal refusal_of(const kelvor::Globals& g, PyObject* error) {
  if (refused_with(g, error, "ConnectionClosedByBroker"_n, 541, "transient_nonexcl_queues"_n)) {
    return Refusal::kTransientQueues;
  }
  if (refused_with(g, error, "ChannelClosedByBroker"_n, 406, "inequivalent arg"_n)) return Refusal::kOtherProperties;
  if (refused_with(g, error, "ChannelClosedByBroker"_n, 403, "ACCESS_REFUSED"_n)) return Refusal::kAccessRefused;
  return Refusal::kOther;
}

// The connection and channel the server serves on.
struct Serving {
  Ref connection;
  Ref channel;
};

// Declares the queue to serve as servers always have (non-durable, not
// exclusive: the broker's defaults) and, where a broker refuses that, serves
// all the same:
// - transient non-exclusive queues not permitted: a fresh connection (the
//   broker has closed this one) declares the queue durable, the kind that
//   replaces them;
// - the queue exists with other properties (the operator's choice): a fresh
//   connection declares it passively, and the queue is served as it is.
//   The broker has closed only the channel, but pika reports that closure
//   again from the connection's next wait -- the consume loop -- so the
//   connection is closed and another one serves.
// - the login may not configure the queue: as for other properties, a
//   passive declaration on a fresh connection, and the queue the operator
//   declared is served as it is. Where that fails too, the refusal is still
//   the error raised -- callers have always seen it, and the operator has a
//   permission or a queue to add -- but it carries the passive attempt's
//   failure as its context: that failure says which (a missing queue, or a
//   login that may not read it either, which RabbitMQ words as the same
//   refused configure access). An interrupt does not give way: it goes on.
// Every other refusal is raised as it came. An error on the way to serving
// carries the refusal that led there as its context, as from inside an
// except clause.
void declare_queue(const kelvor::Globals& g, PyObject* parameters, PyObject* queue_name, Serving& s) {
  enum class Attempt { kAsAlways, kDurable, kPassive };
  kelvor::Error previous;  // the refusal that led to this attempt, if any
  bool access_refused = false;  // whether `previous` is a refused configure permission
  // After a refused configure permission, every ordinary failure on the way
  // to the passive declaration gives way to that refusal, and becomes its
  // context: a traceback shows both. What led to the refusal (its own
  // context) goes on behind the failure, unless that has a context of its own.
  auto give_way_to = [](kelvor::Error& refusal) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return;
    kelvor::Error failure = kelvor::Error::fetch();
    Ref earlier = Ref::steal(PyException_GetContext(refusal.value()));
    Ref own = Ref::steal(PyException_GetContext(failure.value()));
    if (earlier && !own) PyException_SetContext(failure.value(), earlier.release());
    refusal.restore();
    failure.become_context_of_current();
    kelvor::raise_current();
  };
  for (Attempt attempt = Attempt::kAsAlways;;) {
    try {
      switch (attempt) {
        case Attempt::kAsAlways:
          call_method(s.channel, "queue_declare"_n, {}, kelvor::kw<"queue">{queue_name});
          return;
        case Attempt::kDurable:
          call_method(s.channel, "queue_declare"_n, {}, kelvor::kw<"queue", "durable">{queue_name, Py_True});
          return;
        case Attempt::kPassive:
          call_method(s.channel, "queue_declare"_n, {}, kelvor::kw<"queue", "passive">{queue_name, Py_True});
          return;
      }
    } catch (const kelvor::PyErrorSet&) {
    }
    if (access_refused) give_way_to(previous);
    previous.become_context_of_current();
    kelvor::Error refused = kelvor::Error::fetch();
    if (refused.value() == nullptr) kelvor::raise_current();  // no exception to judge: a SystemError at the boundary
    Attempt next = attempt;
    bool refused_access = false;
    try {
      switch (refusal_of(g, refused.value())) {
        case Refusal::kTransientQueues:
          if (attempt == Attempt::kAsAlways) next = Attempt::kDurable;
          break;
        case Refusal::kOtherProperties:
          if (attempt != Attempt::kPassive) next = Attempt::kPassive;
          break;
        case Refusal::kAccessRefused:
          refused_access = true;
          if (attempt != Attempt::kPassive) next = Attempt::kPassive;
          break;
        case Refusal::kOther:
          break;
      }
      if (next != attempt) {
        // The old connection is closed here or by the broker already, so
        // nothing is left to close on failure until the new one is there.
        Ref old = std::move(s.connection);
        s.channel = Ref();
        if (next == Attempt::kPassive) call_method(old, "close"_n);
        s.connection = call_method(g.get("pika"_n), "BlockingConnection"_n, {parameters});
        s.channel = call_method(s.connection, "channel"_n);
      }
    } catch (const kelvor::PyErrorSet&) {
      if (refused_access && next != attempt) give_way_to(refused);
      refused.become_context_of_current();
      throw;
    }
    if (next == attempt) {
      refused.restore();
      kelvor::raise_current();
    }
    attempt = next;
    previous = std::move(refused);
    access_refused = refused_access;
  }
}

void init(PyObject* self, PyObject* username, PyObject* password, PyObject* host, PyObject* port,
          PyObject* queue_name, PyObject* service, PyObject* service_name, PyObject* logger) {
  // A service that cannot be called would pass every step below and fail
  // only on the first request, which would go back to the queue and stop
  // the next server that takes it: refused before anything is done.
  if (!PyCallable_Check(service)) {
    PyErr_Format(PyExc_TypeError,
                 "service must be callable (it makes the service instance of each request), not '%.200s'",
                 Py_TYPE(service)->tp_name);
    kelvor::raise_current();
  }
  const kelvor::Globals g = M.globals(self);
  setattr(self, "service_worker"_n, service);
  setattr(self, "service_name"_n, service_name);
  setattr(self, "queue_name"_n, queue_name);
  setattr(self, "logger"_n, logger);

  Ref credentials = call_method(g.get("pika"_n), "PlainCredentials"_n, {username, password});
  Ref blocking_connection = getattr(g.get("pika"_n), "BlockingConnection"_n);
  Ref parameters = call_method(g.get("pika"_n), "ConnectionParameters"_n, {},
                               kelvor::kw<"host", "port", "credentials">{host, port, credentials});
  Serving serving;
  serving.connection = call(blocking_connection, {parameters});
  // Whatever ends construction from here on -- a refused declaration, a
  // service raising inside the consume loop -- closes the connection on its
  // way out, so the request in hand goes back to the queue at once.
  kelvor::close_on_failure(serving.connection, [&] {
    serving.channel = call_method(serving.connection, "channel"_n);
    declare_queue(g, parameters.get(), queue_name, serving);
    const Ref& channel = serving.channel;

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
  });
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
