// Posting a journal record to the logger service. Best-effort: a record that
// cannot be delivered costs one printed line, never the caller's work.
#pragma once

#include "kelvor/module.hpp"

namespace kelvor {
namespace {

// How long one journal posting may wait: to connect, and then for each read
// of the logger's answer (requests applies one figure to both), so a record
// costs at most twice this, and a logger that accepts and never answers
// slows the work instead of stopping it. A healthy logger answers a fleet in
// milliseconds; when its accept queue overflows for a moment, the kernel
// tries the connection again after 1 s and then after 3 s, and this limit
// lets both retries through rather than drop the record.
inline constexpr double kJournalTimeoutSeconds = 3.5;

namespace detail {

// An except clause refuses to match against anything but exception classes.
inline void check_catchable(PyObject* cls) {
  auto catchable = [](PyObject* c) { return PyExceptionClass_Check(c) != 0; };
  bool ok = catchable(cls);
  if (PyTuple_Check(cls)) {
    ok = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i) ok = ok && catchable(PyTuple_GET_ITEM(cls, i));
  }
  if (!ok) {
    // the interpreter's own wording, taken from it at exec
    PyObject* message = interpreter_parts.cannot_catch_message;
    if (message == nullptr) [[unlikely]] not_built("an except clause");
    PyErr_SetObject(PyExc_TypeError, message);
    raise_current();
  }
}

}  // namespace detail

// requests.post(url(), json=record, timeout=...), dropping the response. `url` yields the
// logger URL (or throws); it runs after
// `requests.post` has been looked up, so callers that read the URL from an
// attribute read it at that moment.
//
// The module's `requests` is looked up anew at every posting, and so is
// `requests.exceptions.RequestException` when a posting fails: whatever is
// bound in the module at that moment decides what counts as a delivery
// failure. Delivery failures print "Logger service is not available";
// anything else propagates.
//
// Every step throws on failure as everywhere else, but the posting itself:
// a logger that is down is an everyday event, and its failure comes back as
// a null result. Measured on the logger-down path (benchmarks/overhead.py,
// "journal_post.call, logger down", CPython 3.13, medians of 25 repeats):
// 490-515 ns a posting this way, 1680-2050 ns when the failed posting is
// thrown and caught as well, against 570-670 ns for the same steps in plain
// Python. Small next to what a refused connection itself costs (about 1 ms),
// but it would triple the library's own cost on this path, so this one call
// keeps the null result.
template <class UrlFn>
void post_journal(const Globals& g, UrlFn&& url, PyObject* record) {
  Ref response;
  try {  // `try:` around requests.post(...) in Python: a failing lookup is judged too
    Ref post = getattr(g.get("requests"_n), "post"_n);
    Ref target = url();
    Ref timeout = check(PyFloat_FromDouble(kJournalTimeoutSeconds));
    response = try_call(post, {target}, kw<"json", "timeout">{record, timeout});
  } catch (const PyErrorSet&) {
  }
  if (response) return;

  Error failure = Error::fetch();
  Ref request_exception;
  try {
    request_exception = getattr(getattr(g.get("requests"_n), "exceptions"_n), "RequestException"_n);
    detail::check_catchable(request_exception.get());
  } catch (const PyErrorSet&) {
    failure.become_context_of_current();
    throw;
  }
  if (!PyErr_GivenExceptionMatches(failure.value(), request_exception.get())) {
    failure.restore();
    raise_current();
  }
  try {
    g.print({"Logger service is not available"_n});
  } catch (const PyErrorSet&) {
    failure.become_context_of_current();
    throw;
  }
}

// A journal record: a new dict with its four keys in this order, the order
// in which the logger service receives them.
//
// pika hands over a correlation id that is not valid UTF-8 as bytes, which
// JSON cannot carry; the record gets it as text that shows every byte, so
// any publisher's request is journaled instead of failing before its work.
inline Ref journal_record(Arg correlation_id, Arg queue_name, Arg service_name, const Name& phase) {
  Ref id = Ref::borrow(correlation_id.p);
  if (PyBytes_Check(id.get())) {
    id = check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(id.get()), PyBytes_GET_SIZE(id.get()), "backslashreplace"));
  }
  return ordered_dict({{"correlation_id"_n, id},
                       {"queue_name"_n, queue_name},
                       {"service_name"_n, service_name},
                       {"task_type"_n, phase}});
}

// Servers and clients journal to the URL in their `logger` attribute, read
// at each use; None switches journaling off (an empty text does not).
inline bool journaling(PyObject* owner) { return !getattr(owner, "logger"_n).is_none(); }

inline void post_to_own_logger(const Globals& g, PyObject* owner, const Ref& record) {
  post_journal(g, [&] { return getattr(owner, "logger"_n); }, record.get());
}

}  // namespace
}  // namespace kelvor
