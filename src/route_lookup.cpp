// kelvor_lib.workflow.route_lookup: asks the workflow service which queue
// serves a task type in a given mode.
#include "kelvor/module.hpp"

namespace {

using kelvor::call;
using kelvor::check;
using kelvor::getattr;
using kelvor::Ref;
using kelvor::text;

kelvor::Module M{"kelvor_lib.workflow.route_lookup", "kelvor_lib/workflow/route_lookup"};

Ref lookup(PyObject* /*module*/, PyObject* task_type, PyObject* url, PyObject* mode) {
  // A fresh set each call: the membership test and the error message both
  // use this very object, so the message shows the set as the interpreter
  // renders it.
  Ref modes = check(PySet_New(nullptr));
  kelvor::check_status(PySet_Add(modes.get(), text("_sync").get()));
  kelvor::check_status(PySet_Add(modes.get(), text("_async").get()));
  int known = PySequence_Contains(modes.get(), mode);
  kelvor::check_status(known);
  if (!known) {
    Ref message = check(PyUnicode_Format(text("call: status must be one of %r.").get(), modes.get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    kelvor::raise_current();
  }

  Ref get = getattr(M.global("requests"), "get");
  Ref address = kelvor::add(kelvor::add(url, task_type), mode);
  Ref response = call(get, {address});
  Ref reply = call(getattr(response, "json"));
  return check(PyObject_GetItem(reply.get(), text("queue_name").get()));
}

const kelvor::Signature<3> call_signature{M, "call", "call", {"task_type", "url", "mode"}, false};

void exec_module() {
  M.bind("requests", M.import("requests"));
  M.bind("call", kelvor::make_function(M, kelvor::method_def<call_signature, lookup>()));
}

}  // namespace

KELVOR_MODINIT PyInit_route_lookup(void) { return kelvor::module_init<M, exec_module>(); }
