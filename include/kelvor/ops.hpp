// Object protocol operations that throw on failure and return owned results.
#pragma once

#include "kelvor/ref.hpp"

#include <array>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace kelvor {
namespace {

// `obj.name`, as Python code reads it.
template <class O>
Ref getattr(const O& obj, const Name& name) {
  return check(PyObject_GetAttr(borrowed(obj), name.get()));
}

// `obj.name = value`.
template <class O, class V>
void setattr(const O& obj, const Name& name, const V& value) {
  check_status(PyObject_SetAttr(borrowed(obj), name.get(), borrowed(value)));
}

inline Ref integer(long v) { return check(PyLong_FromLong(v)); }

// The interpreter's `a + b`, with its TypeError for operands that don't add.
template <class A, class B>
Ref add(const A& a, const B& b) {
  return check(PyNumber_Add(borrowed(a), borrowed(b)));
}

// Every call site in the library passes a handful of arguments.
constexpr std::size_t kMaxArgs = 8;

namespace detail {

// The keyword names of one call site, as compiled Python keeps them among a
// function's constants: one tuple per distinct list of names, registered
// while the shared object loads and built when the module is executed
// (after the names it holds).
struct KeywordsSlot {
  KeywordsSlot(const NameSlot* const* n, std::size_t c) noexcept : names(n), count(c), next(keyword_slots) {
    keyword_slots = this;
  }
  const NameSlot* const* names;
  std::size_t count;
  PyObject* tuple = nullptr;  // kept for the life of the process
  KeywordsSlot* next;
  static inline KeywordsSlot* keyword_slots = nullptr;
};

template <Literal... Ls>
inline constexpr const NameSlot* keyword_name_slots[] = {&name_slot<Ls>...};

template <Literal... Ls>
inline KeywordsSlot keywords_slot{keyword_name_slots<Ls...>, sizeof...(Ls)};

// What the library takes from the interpreter instead of copying it: the
// interpreter's own unpacking (`a, b = value`), and its message for an
// except clause naming something that is not an exception class. Both are
// worded differently from one version to the next.
struct InterpreterParts {
  PyObject* unpack2 = nullptr;               // def unpack2(value): first, second = value; return ...
  PyObject* cannot_catch_message = nullptr;  // what `except 0:` raises, as text
};

inline InterpreterParts interpreter_parts;  // built at exec, kept for the life of the process

// What lives as long as the process holds its Python objects by plain
// pointers, never released: C++ destroys statics after the interpreter has
// gone.
static_assert(std::is_trivially_destructible_v<NameSlot>);
static_assert(std::is_trivially_destructible_v<KeywordsSlot>);
static_assert(std::is_trivially_destructible_v<InterpreterParts>);

// A namespace with the real builtins, in which the parts are compiled.
inline Ref parts_namespace() {
  Ref ns = check(PyDict_New());
  Ref builtins = check(PyImport_ImportModule("builtins"));
  check_status(PyDict_SetItemString(ns.get(), "__builtins__", builtins.get()));
  return ns;
}

inline void build_interpreter_parts() {
  InterpreterParts& parts = interpreter_parts;
  if (parts.unpack2 == nullptr) {
    Ref ns = parts_namespace();
    Ref code = check(Py_CompileString("def unpack2(value):\n"
                                      "    first, second = value\n"
                                      "    return first, second\n",
                                      "<kelvor>", Py_file_input));
    check(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    parts.unpack2 = check(PyMapping_GetItemString(ns.get(), "unpack2")).release();
  }
  if (parts.cannot_catch_message == nullptr) {
    Ref ns = parts_namespace();
    Ref code = check(Py_CompileString("try:\n"
                                      "    try:\n"
                                      "        raise Exception\n"
                                      "    except 0:\n"
                                      "        pass\n"
                                      "except TypeError as error:\n"
                                      "    message = str(error)\n",
                                      "<kelvor>", Py_file_input));
    check(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    Ref message = check(PyMapping_GetItemString(ns.get(), "message"));
    if (!PyUnicode_CheckExact(message.get())) {
      PyErr_SetString(PyExc_SystemError, "kelvor: an except clause with 0 raised no TypeError");
      raise_current();
    }
    parts.cannot_catch_message = message.release();
  }
}

// Interns every Name and builds every keyword tuple of this shared object,
// and the parts taken from the interpreter; once per process, at the first
// exec.
inline bool constants_built_flag = false;  // only ever touched under the import lock

inline void build_constants() {
  bool& built = constants_built_flag;
  if (built) return;
  for (NameSlot* n = NameSlot::name_slots; n != nullptr; n = n->next) {
    if (n->str != nullptr) continue;
    n->str = PyUnicode_InternFromString(n->text);
    if (n->str == nullptr) raise_current();
  }
  for (KeywordsSlot* k = KeywordsSlot::keyword_slots; k != nullptr; k = k->next) {
    if (k->tuple != nullptr) continue;
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(k->count)));
    for (std::size_t i = 0; i < k->count; ++i) {
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Ref::borrow(k->names[i]->str).release());
    }
    k->tuple = tuple.release();
  }
  build_interpreter_parts();
  built = true;
}

inline bool too_many(std::size_t n) {
  if (n <= kMaxArgs) return false;
  PyErr_SetString(PyExc_SystemError, "kelvor: too many arguments for one call");
  return true;
}

// A call with positionals then keyword values in one array, the keyword
// names in a tuple: the interpreter's vectorcall from 3.9; 3.8 has no public
// one, so there it is an args tuple and a keywords dict filled in the
// call site's order (a dict keeps it, so **kwargs receivers see the same).
inline PyObject* vectorcall(PyObject* fn, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(fn, args, nargsf, kwnames);
#else
  const Py_ssize_t nargs = static_cast<Py_ssize_t>(nargsf);
  Ref positional = Ref::steal(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Ref::borrow(args[i]).release());
  Ref keywords;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw > 0) {
    keywords = Ref::steal(PyDict_New());
    if (!keywords) return nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return nullptr;
    }
  }
  return PyObject_Call(fn, positional.get(), keywords.get());
#endif
}

}  // namespace detail

// The keyword arguments of one call site, names written as literals and
// values in the same order: kw<"host", "port">{host, port}. The values are
// evaluated left to right (a braced list), and reach the callee in exactly
// that order: recording doubles and **kwargs receivers see it. A value is
// borrowed, so it must outlive the kw: a temporary Ref does not compile.
template <Literal... Ls>
struct kw {
  static_assert(sizeof...(Ls) > 0 && sizeof...(Ls) < kMaxArgs);
  template <class... V>
  kw(V&&... v) noexcept : values{Arg(std::forward<V>(v)).p...} {
    static_assert(sizeof...(V) == sizeof...(Ls), "one value per keyword");
  }
  static PyObject* names() {
    PyObject* tuple = detail::keywords_slot<Ls...>.tuple;
    if (tuple == nullptr) [[unlikely]] detail::not_built("a keyword tuple");
    return tuple;
  }
  static constexpr std::size_t size() noexcept { return sizeof...(Ls); }
  std::array<PyObject*, sizeof...(Ls)> values;
};

// Calls that report failure by a null result with the Python error set, for
// the one call whose failure is an everyday event (see post_journal); every
// other step throws.
template <class F>
Ref try_call(const F& fn, std::initializer_list<Arg> args = {}) {
  if (detail::too_many(args.size())) return Ref();
  std::array<PyObject*, kMaxArgs> argv{};
  std::size_t n = 0;
  for (const Arg& a : args) argv[n++] = a.p;
  return Ref::steal(detail::vectorcall(borrowed(fn), argv.data(), n, nullptr));
}

template <class F, Literal... Ls>
Ref try_call(const F& fn, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
  if (detail::too_many(args.size() + kwargs.size())) return Ref();
  std::array<PyObject*, kMaxArgs> argv{};
  std::size_t n = 0;
  for (const Arg& a : args) argv[n++] = a.p;
  for (PyObject* v : kwargs.values) argv[n++] = v;
  return Ref::steal(detail::vectorcall(borrowed(fn), argv.data(), args.size(), kwargs.names()));
}

template <class F>
Ref call(const F& fn, std::initializer_list<Arg> args = {}) {
  return check(try_call(fn, args));
}

template <class F, Literal... Ls>
Ref call(const F& fn, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
  return check(try_call(fn, args, kwargs));
}

// `obj.name(args...)` with the method looked up and called in one step, as
// compiled Python does. Only for call sites where nothing is evaluated
// between the lookup and the call: the arguments here are values already in
// hand.
template <class O>
Ref call_method(const O& obj, const Name& name, std::initializer_list<Arg> args = {}) {
#if PY_VERSION_HEX >= 0x03090000
  if (detail::too_many(1 + args.size())) raise_current();
  // argv[0] is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  std::array<PyObject*, kMaxArgs + 1> argv{};
  std::size_t n = 1;
  argv[n++] = borrowed(obj);
  for (const Arg& a : args) argv[n++] = a.p;
  return check(PyObject_VectorcallMethod(name.get(), argv.data() + 1,
                                         (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
  return call(getattr(obj, name), args);
#endif
}

template <class O, Literal... Ls>
Ref call_method(const O& obj, const Name& name, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
#if PY_VERSION_HEX >= 0x03090000
  if (detail::too_many(1 + args.size() + kwargs.size())) raise_current();
  std::array<PyObject*, kMaxArgs + 1> argv{};
  std::size_t n = 1;
  argv[n++] = borrowed(obj);
  for (const Arg& a : args) argv[n++] = a.p;
  for (PyObject* v : kwargs.values) argv[n++] = v;
  return check(PyObject_VectorcallMethod(name.get(), argv.data() + 1,
                                         (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwargs.names()));
#else
  return call(getattr(obj, name), args, kwargs);
#endif
}

// One key and value of ordered_dict; the value is borrowed, so a temporary
// Ref does not compile.
struct Item {
  Item(const Name& k, Arg v) noexcept : key(k.get()), value(v.p) {}
  PyObject* key;
  PyObject* value;
};

// A new dict filled in the given order (dicts keep insertion order, and so
// does the JSON encoder that later receives it).
inline Ref ordered_dict(std::initializer_list<Item> items) {
  Ref d = check(PyDict_New());
  for (const Item& item : items) check_status(PyDict_SetItem(d.get(), item.key, item.value));
  return d;
}

// `a, b = value`. A tuple of two is taken apart here (a tuple cannot change
// under us); anything else is unpacked by the interpreter itself, so every
// error -- wrong count, not iterable, an iterator's own failure -- is the
// one the running interpreter raises, worded as it words it, and a list
// another thread is changing is read as the interpreter reads it. The
// helper's own frame is left out of the traceback: the failure belongs to
// the caller, as a failing `a, b = value` in a def does.
inline std::pair<Ref, Ref> unpack2(Arg value) {
  PyObject* v = value.p;
  if (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 2) {
    return {Ref::borrow(PyTuple_GET_ITEM(v, 0)), Ref::borrow(PyTuple_GET_ITEM(v, 1))};
  }
  PyObject* helper = detail::interpreter_parts.unpack2;
  if (helper == nullptr) [[unlikely]] detail::not_built("unpacking");
  Ref pair = Ref::steal(detail::vectorcall(helper, &v, 1, nullptr));
  if (!pair) {
    Error failure = Error::fetch();
    if (failure.value() != nullptr) {
      Ref traceback = Ref::steal(PyException_GetTraceback(failure.value()));
      Ref inner = traceback ? Ref::steal(PyObject_GetAttrString(traceback.get(), "tb_next")) : Ref();
      if (inner) PyException_SetTraceback(failure.value(), inner.get());
      PyErr_Clear();
    }
    failure.restore();
    raise_current();
  }
  if (!PyTuple_CheckExact(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_SetString(PyExc_SystemError, "kelvor: unpacking returned something else than two values");
    raise_current();
  }
  return {Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

// Runs `body`; when it fails with a Python exception, calls `close()` on
// `resource` -- as the variable holds it then, so a connection replaced on
// the way is the one closed -- and lets the failure go on, so a broker
// connection opened there (and the deliveries it holds unacknowledged) goes
// back at once instead of whenever the garbage collector finds it. The
// exception on its way out stays the one raised: an error from closing is
// dropped. An interrupt while closing (KeyboardInterrupt, SystemExit) goes
// on instead, with the failure as its context, as it would out of Python's
// `except BaseException: close(); raise`.
//
// Closing runs Python code, which may give up the interpreter and so may
// end the thread (see settle_cpp_exception): it runs in a handler, which
// that unwinding leaves as any other, never in a destructor, where it would
// meet a destructor already running for the failure and abort the process.
template <class F>
decltype(auto) close_on_failure(const Ref& resource, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const PyErrorSet&) {
    if (resource && PyErr_Occurred() != nullptr) {
      Error failure = Error::fetch();
      try {
        call_method(resource, "close"_n);
      } catch (const PyErrorSet&) {
      }
      if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
        failure.become_context_of_current();
      } else {
        PyErr_Clear();
        failure.restore();
      }
    }
    throw;
  }
}

}  // namespace
}  // namespace kelvor
