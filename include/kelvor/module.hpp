// Module plumbing shared by every kelvor_lib extension module: the module's
// namespace (looked up at each use), imports, print, traceback entries,
// argument binding, entry points, classes built through `type`, and the
// multi-phase module definition.
#pragma once

#include "kelvor/ops.hpp"

#include <frameobject.h>

#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

// PyMODINIT_FUNC of older interpreters leaves the symbol's visibility to the
// compiler, and the modules are built with hidden visibility.
#if defined(_WIN32)
#define KELVOR_MODINIT PyMODINIT_FUNC
#else
#define KELVOR_MODINIT extern "C" __attribute__((visibility("default"))) PyObject*
#endif

namespace kelvor {

class Module {
 public:
  // dotted: "kelvor_lib.events.rpc_server"; file: "kelvor_lib/events/rpc_server"
  Module(const char* dotted, const char* file) noexcept : dotted_(dotted), file_(file) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const char* dotted_name() const noexcept { return dotted_; }

  // Class methods receive the instance, not the module, so the module object
  // executed last is kept here for their lookups. It is never released: a
  // module lives until the process ends, and its classes may outlive its
  // entry in sys.modules.
  //
  // That state is process-wide, so the module refuses a second interpreter
  // (3.12+ also says so through its slot; older interpreters need the check).
  void attach(PyObject* module) {
    PyInterpreterState* interp = current_interpreter();
    if (interp_ != nullptr && interp_ != interp) {
      PyErr_Format(PyExc_ImportError, "%s can only be imported in one interpreter per process", dotted_);
      raise_current();
    }
    interp_ = interp;
    Py_INCREF(module);
    module_ = module;
  }

  PyObject* object() const noexcept { return module_; }

  // A global name as compiled code resolves it: the module's namespace, then
  // the builtins, else NameError. Null (with the error set) on failure.
  Ref try_global(const Name& name) const {
    PyObject* ns = namespace_dict();
    if (ns == nullptr) return Ref();
    PyObject* found = PyDict_GetItemWithError(ns, name.get());
    if (found == nullptr && !PyErr_Occurred()) {
      found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.get());
    }
    if (found == nullptr && !PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return Ref::borrow(found);
  }

  Ref global(const Name& name) const { return check(try_global(name)); }

  void bind(const Name& name, Arg value) const { setattr(module_, name, value); }

  // `import NAME` at module level: through builtins.__import__, so an
  // import hook or a replaced __import__ sees the request as usual.
  Ref import(const char* module_name) const {
    PyObject* import_fn = PyDict_GetItemWithError(PyEval_GetBuiltins(), Name("__import__").get());
    if (import_fn == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
      raise_current();
    }
    PyObject* ns = namespace_dict();
    if (ns == nullptr) raise_current();
    return call(import_fn, {text(module_name), ns, ns, Py_None, integer(0)});
  }

  // Output goes through print so that callers who capture or replace
  // sys.stdout see it.
  void print(std::initializer_list<Arg> args) const { call(global("print"), args); }

  // Adds an entry named `function` with this module's source path to the
  // traceback of the exception being raised. `code` caches the entry's code
  // object for the life of the process, so repeated failures of one entry
  // point share it.
  void add_traceback(const char* function, PyObject*& code) const noexcept {
    Error pending = Error::fetch();
    if (code == nullptr) code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_, function, 0));
    Ref globals = module_ ? Ref::borrow(PyModule_GetDict(module_)) : Ref::steal(PyDict_New());
    Ref frame;
    if (code && globals) {
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    }
    PyErr_Clear();  // failing to decorate the traceback must not replace the real error
    pending.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  }

 private:
  PyObject* namespace_dict() const {
    if (module_ == nullptr) {
      PyErr_Format(PyExc_SystemError, "module %s is not initialised", dotted_);
      return nullptr;
    }
    return PyModule_GetDict(module_);
  }

  static PyInterpreterState* current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return _PyInterpreterState_Get();
#endif
  }

  const char* dotted_;
  const char* file_;
  PyObject* module_ = nullptr;
  PyInterpreterState* interp_ = nullptr;
};

// What a callable is called and which parameters it takes: every one is
// positional-or-keyword and required.
template <std::size_t N>
struct Signature {
  Module& module;
  const char* name;      // __name__
  const char* qualname;  // "RpcServer.on_request"; used in messages and tracebacks
  std::array<const char*, N> params;
  bool is_method;        // messages count `self` among the positionals, as Python does
};

namespace detail {

inline std::string quoted_list(const std::vector<const char*>& names) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c' -- the interpreter's wording
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) out += " and ";
      else if (i + 1 == names.size()) out += ", and ";
      else out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Binds vectorcall arguments to parameter slots (borrowed references), with
// the interpreter's TypeErrors for anything that does not bind.
inline void bind_arguments(const char* qualname, const char* const* params, std::size_t n, bool is_method,
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const Py_ssize_t shown = is_method ? 1 : 0;
  const Py_ssize_t bound = nargs < static_cast<Py_ssize_t>(n) ? nargs : static_cast<Py_ssize_t>(n);
  for (Py_ssize_t i = 0; i < bound; ++i) slots[i] = args[i];

  // Keyword problems are reported before a surplus of positionals, in the
  // interpreter's order.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", qualname);
      raise_current();
    }
    std::size_t j = 0;
    for (; j < n; ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j]) == 0) break;
    }
    if (j == n) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname, key);
      raise_current();
    }
    if (slots[j] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname, params[j]);
      raise_current();
    }
    slots[j] = args[nargs + k];
  }

  if (nargs > static_cast<Py_ssize_t>(n)) {
    Py_ssize_t takes = static_cast<Py_ssize_t>(n) + shown;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", qualname, takes,
                 takes == 1 ? "" : "s", nargs + shown, nargs + shown == 1 ? "was" : "were");
    raise_current();
  }

  std::vector<const char*> missing;
  for (std::size_t j = 0; j < n; ++j) {
    if (slots[j] == nullptr) missing.push_back(params[j]);
  }
  if (!missing.empty()) {
    std::string list = quoted_list(missing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s", qualname,
                 static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.c_str());
    raise_current();
  }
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

// Turns whatever escaped a step into the Python exception to raise.
inline void settle_cpp_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

}  // namespace detail

// The C entry point of a function or method: binds arguments, runs Body, and
// on failure adds the traceback entry "<module>.<qualname>".
template <auto& S, auto Body>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  constexpr std::size_t N = std::tuple_size_v<decltype(S.params)>;
  try {
    PyObject* slots[N == 0 ? 1 : N] = {};
    detail::bind_arguments(S.qualname, S.params.data(), N, S.is_method, args, nargs, kwnames, slots);
    return detail::invoke<Body>(self, slots, std::make_index_sequence<N>{});
  } catch (...) {
    detail::settle_cpp_exception();
  }
  static PyObject* code = nullptr;
  try {
    std::string where = std::string(S.module.dotted_name()) + "." + S.qualname;
    S.module.add_traceback(where.c_str(), code);
  } catch (...) {
  }
  return nullptr;
}

// The method table entry for Body. Its doc is only a text signature, so
// __doc__ is None while inspect.signature shows the parameter names.
template <auto& S, auto Body>
PyMethodDef* method_def() {
  static const std::string doc = [] {
    std::string d = std::string(S.name) + (S.is_method ? "($self" : "($module");
    for (const char* p : S.params) d += std::string(", ") + p;
    return d + ")\n--\n\n";
  }();
  static PyMethodDef def = {S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&entry<S, Body>)),
                            METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  return &def;
}

// A plain Python class, made the way a class statement makes one: base
// object, an instance __dict__, subclassable; its methods are C functions
// bound like Python methods.
inline Ref make_class(const Module& m, const char* name, std::initializer_list<PyMethodDef*> methods) {
  Ref ns = check(PyDict_New());
  check_status(PyDict_SetItem(ns.get(), Name("__module__").get(), text(m.dotted_name()).get()));
  check_status(PyDict_SetItem(ns.get(), Name("__qualname__").get(), text(name).get()));
  // Placeholders keep the class dict in definition order; the descriptors,
  // which need the finished class, replace them below.
  for (PyMethodDef* def : methods) check_status(PyDict_SetItem(ns.get(), Name(def->ml_name).get(), Py_None));
  Ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {text(name), bases, ns});
  for (PyMethodDef* def : methods) {
    Ref descr = check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.get()), def));
    setattr(cls, Name(def->ml_name), descr);
  }
  return cls;
}

// A module-level function whose __module__ is the module's dotted name.
inline Ref make_function(const Module& m, PyMethodDef* def) {
  return check(PyCFunction_NewEx(def, m.object(), text(m.dotted_name()).get()));
}

namespace detail {

inline PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
  try {
    Ref name = getattr(spec, "name");
    return PyModule_NewObject(name.get());
  } catch (...) {
    settle_cpp_exception();
    return nullptr;
  }
}

template <Module& M, void (*Exec)()>
int exec_module(PyObject* module) noexcept {
  try {
    M.attach(module);
    Exec();
    return 0;
  } catch (...) {
    settle_cpp_exception();
  }
  static PyObject* code = nullptr;
  try {
    std::string where = std::string("init ") + M.dotted_name();
    M.add_traceback(where.c_str(), code);
  } catch (...) {
  }
  return -1;
}

}  // namespace detail

// PyInit_* body: a multi-phase definition whose exec step runs Exec, the
// module's top-level statements.
template <Module& M, void (*Exec)()>
PyObject* module_init() noexcept {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create, reinterpret_cast<void*>(&detail::create_module)},
      {Py_mod_exec, reinterpret_cast<void*>(&detail::exec_module<M, Exec>)},
#if PY_VERSION_HEX >= 0x030C0000
      // One interpreter per process: class methods find their module through
      // process-wide state.
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
      {0, nullptr},
  };
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, M.dotted_name(), nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
  return PyModuleDef_Init(&def);
}

}  // namespace kelvor
