// kelvor_lib.logger.journal_post: lets any program post a journal record of
// its own, with the same best-effort delivery as the server and the client.
#include "kelvor/binder.hpp"
#include "kelvor/journal.hpp"

namespace {

using namespace kelvor::literals;

kelvor::Module M{"kelvor_lib.logger.journal_post", "kelvor_lib/logger/journal_post"};

void post(PyObject* module, PyObject* logger, PyObject* params) {
  // No off switch here: a None URL goes to requests like any other value.
  kelvor::post_journal(M.globals_of(module), [&] { return kelvor::Ref::borrow(logger); }, params);
}

const kelvor::Signature<2> call_signature{M, "call", "call", {"logger", "params"}, false};

void exec_module() {
  M.bind("requests"_n, M.import("requests"));
  M.bind("call"_n, kelvor::make_function(M, kelvor::method_def<call_signature, post>()));
}

}  // namespace

KELVOR_MODINIT PyInit_journal_post(void) { return kelvor::module_init<M, exec_module>(); }
