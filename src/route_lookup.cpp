// kelvor_lib.workflow.route_lookup: asks the workflow service which queue
// serves a task type in a given mode.
#include "kelvor/binder.hpp"

namespace {

using namespace kelvor::literals;
using kelvor::call;
using kelvor::call_method;
using kelvor::check;
using kelvor::getattr;
using kelvor::Ref;

kelvor::Module M{"kelvor_lib.workflow.route_lookup", "kelvor_lib/workflow/route_lookup"};

// How long the lookup may wait: to connect, and then for each read of the
// answer (requests applies one figure to both), so a workflow service that
// accepts and never answers costs at most twice this and raises requests'
// Timeout instead of holding the caller for good. A healthy service answers
// a fleet's lookups in milliseconds; this leaves room for the kernel's
// connection retries (after 1 s, 3 s and 7 s) when its accept queue
// overflows for a moment, and for a service that is slow but alive.
constexpr double kLookupTimeoutSeconds = 10.0;

Ref lookup(PyObject* module, PyObject* task_type, PyObject* url, PyObject* mode) {
  // A fresh set each call: the membership test and the error message both
  // use this very object, so the message shows the set as the interpreter
  // renders it.
  Ref modes = check(PySet_New(nullptr));
  kelvor::check_status(PySet_Add(modes.get(), "_sync"_n.get()));
  kelvor::check_status(PySet_Add(modes.get(), "_async"_n.get()));
  int known = PySequence_Contains(modes.get(), mode);
  kelvor::check_status(known);
  if (!known) {
    Ref message = check(PyUnicode_Format("call: status must be one of %r."_n.get(), modes.get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    kelvor::raise_current();
  }

  Ref get = getattr(M.globals_of(module).get("requests"_n), "get"_n);
  Ref address = kelvor::add(kelvor::add(url, task_type), mode);
  Ref timeout = check(PyFloat_FromDouble(kLookupTimeoutSeconds));
  Ref response = call(get, {address}, kelvor::kw<"timeout">{timeout});
  Ref reply = call_method(response, "json"_n);
  return check(PyObject_GetItem(reply.get(), "queue_name"_n.get()));
}

const kelvor::Signature<3> call_signature{M, "call", "call", {"task_type", "url", "mode"}, false};

void exec_module() {
  M.bind("requests"_n, M.import("requests"));
  M.bind("call"_n, kelvor::make_function(M, kelvor::method_def<call_signature, lookup>()));
}

}  // namespace

KELVOR_MODINIT PyInit_route_lookup(void) { return kelvor::module_init<M, exec_module>(); }
