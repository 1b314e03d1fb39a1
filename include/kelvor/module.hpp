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
    // Module code finds its builtins through the __builtins__ of its own
    // namespace, which executing Python source puts there; the namespace of
    // an extension module needs it put there by hand.
    Ref builtins = check(PyImport_ImportModule("builtins"));
    check_status(PyDict_SetDefault(PyModule_GetDict(module), "__builtins__"_n.get(),
                                   PyModule_GetDict(builtins.get())) == nullptr ? -1 : 0);
    Py_INCREF(module);
    module_ = module;
  }

  PyObject* object() const noexcept { return module_; }

  // A global name as compiled code resolves it: the module's namespace, then
  // the module's builtins, else NameError. Null (with the error set) on
  // failure.
  Ref try_global(const Name& name) const {
    PyObject* ns = namespace_dict();
    if (ns == nullptr) return Ref();
    PyObject* found = PyDict_GetItemWithError(ns, name.get());
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) return Ref();
    Ref builtins = builtins_of(ns);
    if (!builtins) return Ref();
    Ref from_builtins = lookup_builtin(builtins, name);
    if (!from_builtins && (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_KeyError))) {
      PyErr_Clear();
      set_name_error(name);
    }
    return from_builtins;
  }

  Ref global(const Name& name) const { return check(try_global(name)); }

  void bind(const Name& name, Arg value) const { setattr(module_, name, value); }

  // `import NAME` at module level: through the module's __import__, so an
  // import hook or a replaced __import__ sees the request as usual.
  Ref import(const char* module_name) const {
    PyObject* ns = namespace_dict();
    if (ns == nullptr) raise_current();
    Ref import_fn = check(lookup_builtin(check(builtins_of(ns)), "__import__"_n));
    return call(import_fn, {new_text(module_name), ns, ns, Py_None, integer(0)});
  }

  // Output goes through print so that callers who capture or replace
  // sys.stdout see it.
  void print(std::initializer_list<Arg> args) const { call(global("print"_n), args); }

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

  // The builtins of module code: the namespace's __builtins__ (a module
  // stands for its dict), else the interpreter's own.
  static Ref builtins_of(PyObject* ns) {
    PyObject* found = PyDict_GetItemWithError(ns, "__builtins__"_n.get());
    if (found == nullptr) {
      if (PyErr_Occurred()) return Ref();
      Ref module = Ref::steal(PyImport_ImportModule("builtins"));
      return module ? Ref::borrow(PyModule_GetDict(module.get())) : Ref();
    }
    if (PyModule_Check(found)) return Ref::borrow(PyModule_GetDict(found));
    return Ref::borrow(found);
  }

  // Null with KeyError (or nothing) set when the name is not there.
  static Ref lookup_builtin(const Ref& builtins, const Name& name) {
    if (PyDict_CheckExact(builtins.get())) {
      PyObject* found = PyDict_GetItemWithError(builtins.get(), name.get());
      return Ref::borrow(found);
    }
    return Ref::steal(PyObject_GetItem(builtins.get(), name.get()));
  }

  // The interpreter's NameError for a global, with its `name` where the
  // interpreter sets one (3.10 on; "Did you mean" hints read it).
  static void set_name_error(const Name& name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name.get()));
    Ref error = message ? Ref::steal(PyObject_CallFunctionObjArgs(PyExc_NameError, message.get(), nullptr)) : Ref();
    if (!error) return;
#if PY_VERSION_HEX >= 0x030A0000
    if (PyObject_SetAttr(error.get(), "name"_n.get(), name.get()) < 0) return;
#endif
    PyErr_SetObject(PyExc_NameError, error.get());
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
  bool is_method;        // takes `self` first, which binding errors count among the positionals
};

namespace detail {

// Binds vectorcall arguments to parameter slots (borrowed references).
// False if they do not bind; the error is then the interpreter's own (below).
// Keywords are matched as the interpreter matches them: by identity with the
// interned parameter names first, then with ==, so a str subclass binds
// exactly where it would for a Python function.
inline bool bind_arguments(PyObject* const* names, std::size_t n, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, PyObject** slots) {
  if (nargs > static_cast<Py_ssize_t>(n)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) return false;
    std::size_t j = 0;
    while (j < n && key != names[j]) ++j;
    for (std::size_t m = 0; j == n && m < n; ++m) {
      int equal = PyObject_RichCompareBool(key, names[m], Py_EQ);
      if (equal < 0) raise_current();
      if (equal > 0) j = m;
    }
    if (j == n || slots[j] != nullptr) return false;
    slots[j] = args[nargs + k];
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (slots[j] == nullptr) return false;
  }
  return true;
}

// The parameter names as interned text, made once per signature.
template <std::size_t N>
std::array<PyObject*, N> interned_names(const std::array<const char*, N>& params) {
  std::array<PyObject*, N> names{};
  for (std::size_t i = 0; i < N; ++i) {
    names[i] = PyUnicode_InternFromString(params[i]);  // kept for the life of the process
    if (names[i] == nullptr) raise_current();
  }
  return names;
}

// A plain def with the callable's parameters and qualified name. Calling it
// with arguments that do not bind raises exactly the TypeError that the
// running interpreter raises for a Python function -- whose wording differs
// from one version to the next -- so no message is copied here.
template <std::size_t N>
Ref binding_stub(const Signature<N>& s) {
  std::string params = s.is_method ? "self" : "";
  for (const char* p : s.params) params += (params.empty() ? "" : ", ") + std::string(p);
  std::string source = std::string("def ") + s.name + "(" + params + "):\n    pass\n";
  Ref code = check(Py_CompileString(source.c_str(), s.qualname, Py_file_input));
  Ref ns = check(PyDict_New());
  Ref builtins = check(PyImport_ImportModule("builtins"));
  check_status(PyDict_SetItem(ns.get(), "__builtins__"_n.get(), builtins.get()));
  check(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
  Ref stub = check(PyMapping_GetItemString(ns.get(), s.name));
  check_status(PyObject_SetAttr(stub.get(), "__qualname__"_n.get(), new_text(s.qualname).get()));
  return stub;
}

// Raises the interpreter's TypeError for these arguments, as if the stub
// had been called in place of the C function. The stub's own frame is no
// place the caller called, so it leaves the traceback.
[[noreturn]] inline void raise_binding_error(PyObject* stub, PyObject* self, bool is_method, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> argv;
  if (is_method) argv.push_back(self);
  argv.insert(argv.end(), args, args + nargs + nkw);
  Ref bound = Ref::steal(KELVOR_VECTORCALL(stub, argv.data(), argv.size() - nkw, kwnames));
  if (bound) {
    // Only reached if the two binders ever disagree.
    PyErr_SetString(PyExc_TypeError, "arguments do not bind");
    raise_current();
  }
  Error error = Error::fetch();
  if (error.value() != nullptr) PyException_SetTraceback(error.value(), Py_None);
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
    static const std::array<PyObject*, N> names = detail::interned_names(S.params);
    PyObject* slots[N == 0 ? 1 : N] = {};
    if (!detail::bind_arguments(names.data(), N, args, nargs, kwnames, slots)) {
      static PyObject* stub = detail::binding_stub(S).release();  // kept for the life of the process
      detail::raise_binding_error(stub, self, S.is_method, args, nargs, kwnames);
    }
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
  check_status(PyDict_SetItem(ns.get(), "__module__"_n.get(), new_text(m.dotted_name()).get()));
  check_status(PyDict_SetItem(ns.get(), "__qualname__"_n.get(), new_text(name).get()));
  // Placeholders keep the class dict in definition order; the descriptors,
  // which need the finished class, replace them below.
  for (PyMethodDef* def : methods) check_status(PyDict_SetItemString(ns.get(), def->ml_name, Py_None));
  Ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {new_text(name), bases, ns});
  for (PyMethodDef* def : methods) {
    Ref descr = check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.get()), def));
    check_status(PyObject_SetAttrString(cls.get(), def->ml_name, descr.get()));
  }
  return cls;
}

// A module-level function whose __module__ is the module's dotted name.
inline Ref make_function(const Module& m, PyMethodDef* def) {
  return check(PyCFunction_NewEx(def, m.object(), new_text(m.dotted_name()).get()));
}

namespace detail {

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
// module's top-level statements. The module object itself is the
// interpreter's default one, named after its ModuleSpec.
template <Module& M, void (*Exec)()>
PyObject* module_init() noexcept {
  static PyModuleDef_Slot slots[] = {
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
