// Argument binding and entry points: what a callable is called, which
// parameters it takes, how the C function behind it binds its arguments
// exactly as a plain `def` with those parameters would, and the method
// table entry that makes it a Python callable.
#pragma once

#include "kelvor/module.hpp"

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvor {
namespace {

namespace detail {

// What binding a callable needs, built once at exec by method_def() and kept
// for the life of the process.
template <std::size_t N>
struct Binder {
  std::array<PyObject*, N> names{};  // the parameter names, interned
  PyObject* stub = nullptr;          // the plain def that binds what the fast path does not
  PyObject* code = nullptr;          // the traceback entry "<module>.<qualname>"
  const char* doc = nullptr;         // the text signature; the interpreter keeps pointing at it
  PyMethodDef def{};
};

// Nothing here is destroyed at exit (see Module).
static_assert(std::is_trivially_destructible_v<Binder<1>>);

}  // namespace detail

// What a callable is called and which parameters it takes: every one is
// positional-or-keyword and required.
template <std::size_t N>
struct Signature {
  Module& module;
  const char* name;      // __name__
  const char* qualname;  // "RpcServer.on_request"; used in messages and tracebacks
  std::array<const char*, N> params;
  bool is_method;        // takes `self` first, which binding errors count among the positionals
  mutable detail::Binder<N> built{};
};

static_assert(std::is_trivially_destructible_v<Signature<1>>);

namespace detail {

// The common case, bound without the interpreter: positionals, then keywords
// that are the very interned parameter names (as a call site's keyword
// constants are). Anything else -- a keyword equal to a name without being
// it, one given twice, one missing, too many -- is left to the stub, which
// binds or refuses exactly as the running interpreter does.
inline bool bind_fast(PyObject* const* names, std::size_t n, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, PyObject** slots) noexcept {
  if (nargs > static_cast<Py_ssize_t>(n)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t j = 0;
    while (j < n && key != names[j]) ++j;
    if (j == n || slots[j] != nullptr) return false;
    slots[j] = args[nargs + k];
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (slots[j] == nullptr) return false;
  }
  return true;
}

// A plain def with the callable's parameters and qualified name that returns
// them as a tuple. Calling it with arguments that do not bind raises exactly
// what the running interpreter raises for a Python function -- whose wording
// differs from one version to the next -- so no message is copied here; with
// arguments that bind (a str subclass equal to a parameter name, say) it
// hands back the values in parameter order.
template <std::size_t N>
Ref binding_stub(const Signature<N>& s) {
  std::string params = s.is_method ? "self" : "";
  std::string values;
  for (const char* p : s.params) {
    params += (params.empty() ? "" : ", ") + std::string(p);
    values += std::string(p) + ", ";
  }
  std::string source = std::string("def ") + s.name + "(" + params + "):\n    return (" + values + ")\n";
  Ref code = check(Py_CompileString(source.c_str(), s.qualname, Py_file_input));
  Ref ns = check(PyDict_New());
  Ref builtins = check(PyImport_ImportModule("builtins"));
  check_status(PyDict_SetItem(ns.get(), "__builtins__"_n.get(), builtins.get()));
  check(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  Ref stub = check(PyMapping_GetItemString(ns.get(), s.name));
  check_status(PyObject_SetAttr(stub.get(), "__qualname__"_n.get(), new_text(s.qualname).get()));
  return stub;
}

// Binds through the stub: the values in parameter order, or throws. The
// interpreter's own refusal (a TypeError raised by the binding itself, with
// no traceback of its own) is the callable's failure and gets its entry;
// anything else -- raised by the caller's own objects while binding, such as
// a keyword whose __eq__ fails -- leaves as the interpreter would let it
// leave a def, with its traceback and no entry for the callable, and
// `foreign` says so.
inline Ref bind_through_stub(PyObject* stub, std::size_t n, PyObject* self, bool is_method, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames, bool& foreign) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> argv;
  argv.reserve(static_cast<std::size_t>(nargs + nkw) + 1);
  if (is_method) argv.push_back(self);
  argv.insert(argv.end(), args, args + nargs + nkw);
  Ref bound = Ref::steal(vectorcall(stub, argv.data(), argv.size() - static_cast<std::size_t>(nkw), kwnames));
  if (bound) {
    if (PyTuple_CheckExact(bound.get()) && PyTuple_GET_SIZE(bound.get()) == static_cast<Py_ssize_t>(n)) return bound;
    PyErr_SetString(PyExc_SystemError, "kelvor: the binding stub returned something else than its parameters");
    raise_current();
  }
  Error error = Error::fetch();
  Ref traceback = error.value() ? Ref::steal(PyException_GetTraceback(error.value())) : Ref();
  foreign = !(error.value() && PyErr_GivenExceptionMatches(error.value(), PyExc_TypeError) &&
              (!traceback || traceback.is_none()));
  error.restore();
  raise_current();
}

template <auto Body, std::size_t... I>
PyObject* invoke(PyObject* self, PyObject* const* a, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<decltype(Body(self, a[I]...))>) {
    Body(self, a[I]...);
    Py_RETURN_NONE;
  } else {
    return Body(self, a[I]...).release();
  }
}

}  // namespace detail

// The C entry point of a function or method: binds arguments, runs Body, and
// on failure adds the traceback entry "<module>.<qualname>". It only reads
// what method_def() built at exec, so a first call from many threads at once
// builds nothing.
template <auto& S, auto Body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr std::size_t N = std::tuple_size_v<decltype(S.params)>;
  const auto& built = S.built;
  bool foreign = false;
  touch_thread_state();
  try {
    PyObject* slots[N == 0 ? 1 : N] = {};
    if (detail::bind_fast(built.names.data(), N, args, nargs, kwnames, slots)) {
      return detail::invoke<Body>(self, slots, std::make_index_sequence<N>{});
    }
    Ref bound = detail::bind_through_stub(built.stub, N, self, S.is_method, args, nargs, kwnames, foreign);
    for (std::size_t i = 0; i < N; ++i) slots[i] = PyTuple_GET_ITEM(bound.get(), static_cast<Py_ssize_t>(i));
    return detail::invoke<Body>(self, slots, std::make_index_sequence<N>{});
  } catch (...) {
    detail::settle_cpp_exception();
  }
  if (!foreign) S.module.add_traceback(built.code);
  return nullptr;
}

// The method table entry for Body, with everything its entry point needs,
// built at exec (the first one; a module executed again reuses it). Its doc
// is only a text signature, so __doc__ is None while inspect.signature shows
// the parameter names.
template <auto& S, auto Body>
PyMethodDef* method_def() {
  auto& built = S.built;
  if (built.def.ml_name != nullptr) return &built.def;
  for (std::size_t i = 0; i < built.names.size(); ++i) {
    if (built.names[i] == nullptr) built.names[i] = check(PyUnicode_InternFromString(S.params[i])).release();
  }
  if (built.stub == nullptr) built.stub = detail::binding_stub(S).release();
  if (built.code == nullptr) built.code = S.module.traceback_code(std::string(S.module.dotted_name()) + "." + S.qualname);
  if (built.doc == nullptr) {
    std::string doc = std::string(S.name) + (S.is_method ? "($self" : "($module");
    for (const char* p : S.params) doc += std::string(", ") + p;
    doc += ")\n--\n\n";
    // Kept for the life of the process. (Plain operator new: the macOS
    // 10.9 symbol list has it, not the array form.)
    char* kept = static_cast<char*>(::operator new(doc.size() + 1));
    std::memcpy(kept, doc.c_str(), doc.size() + 1);
    built.doc = kept;
  }
  built.def = {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<S, Body>)),
               METH_FASTCALL | METH_KEYWORDS, built.doc};
  return &built.def;
}

}  // namespace
}  // namespace kelvor
