// Module plumbing shared by every kelvor_lib extension module: the module's
// namespace and builtins (looked up at each use), imports, print, traceback
// entries, and the multi-phase module definition. Argument binding and entry
// points are in binder.hpp.
#pragma once

#include "kelvor/ops.hpp"
#include "kelvor/thread_exit.hpp"

#include <frameobject.h>

#include <atomic>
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
namespace {

// Where the global names of a callable resolve, as for a function defined
// in the module: its namespace, then its builtins, else NameError. Made at
// the start of each call into the module (Module::globals), as the
// interpreter makes a frame.
class Globals {
 public:
  Globals(PyObject* ns, Ref builtins) noexcept : ns_(ns), builtins_(std::move(builtins)) {}

  Ref get(const Name& name) const {
    Ref found = dict_lookup(ns_, name.get());
    if (found) return found;
    if (PyErr_Occurred()) raise_current();
    Ref from_builtins = lookup_builtin(name);
    if (!from_builtins) {
      if (PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        set_name_error(name);
      }
      raise_current();
    }
    return from_builtins;
  }

  // Output goes through print so that callers who capture or replace
  // sys.stdout see it.
  void print(std::initializer_list<Arg> args) const { call(get("print"_n), args); }

  const Ref& builtins() const noexcept { return builtins_; }

 private:
  // Null with KeyError (or nothing) set when the name is not there.
  Ref lookup_builtin(const Name& name) const {
    if (PyDict_CheckExact(builtins_.get())) return dict_lookup(builtins_.get(), name.get());
    return Ref::steal(PyObject_GetItem(builtins_.get(), name.get()));
  }

  // The interpreter's own NameError for a global that is bound nowhere --
  // its wording, and its `name` where the interpreter sets one (3.10 on;
  // "Did you mean" hints read it) -- by looking the name up where nothing is
  // bound, not even builtins. The lookup's frame is not part of the failure.
  static void set_name_error(const Name& name) {
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text == nullptr) return;
    Ref code = Ref::steal(Py_CompileString(text, "<kelvor>", Py_eval_input));
    Ref ns = Ref::steal(PyDict_New());
    Ref nothing = Ref::steal(PyDict_New());
    if (!code || !ns || !nothing || PyDict_SetItemString(ns.get(), "__builtins__", nothing.get()) < 0) return;
    Ref found = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (found) {
      PyErr_Format(PyExc_SystemError, "kelvor: %U was found where nothing is bound", name.get());
      return;
    }
    Error error = Error::fetch();
    if (error.value() != nullptr) PyException_SetTraceback(error.value(), Py_None);
    PyErr_Clear();
    error.restore();
  }

  PyObject* ns_;  // borrowed: a module outlives every call into it
  Ref builtins_;
};

// One execution of the module: the module object made then, the builtins
// its callables resolve through, and the class it defined (if any). Each
// class and function keeps the namespace of the module object it was made
// in, as a Python class or function does, even after another import of the
// module has replaced that object in sys.modules. Kept for the life of the
// process and never released: a module's classes may outlive its entry in
// sys.modules, and C++ must have nothing of Python's to destroy at exit.
struct Execution {
  PyObject* module = nullptr;
  PyObject* builtins = nullptr;  // 3.10 on: those of the namespace when it was executed
  PyObject* cls = nullptr;
  const Execution* next = nullptr;  // the one executed before
};

class Module {
 public:
  // dotted: "kelvor_lib.events.rpc_server"; file: "kelvor_lib/events/rpc_server"
  constexpr Module(const char* dotted, const char* file) noexcept : dotted_(dotted), file_(file) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const char* dotted_name() const noexcept { return dotted_; }

  // Runs at exec, under the import lock, like everything else that builds
  // the module's lasting state: the record of this execution, published
  // once the exec has succeeded (publish()). Several executions (the module
  // imported anew after leaving sys.modules) each keep their own record;
  // readers on other threads walk an immutable list whose head is atomic.
  //
  // The names, keyword tuples and binders this shared object builds at its
  // first exec belong to the interpreter that ran it. Another interpreter
  // -- a subinterpreter, or a new one after Py_Finalize in an embedding
  // program -- gets an ImportError instead of objects of another runtime.
  // What tells them apart is kept in the interpreter's own state dict,
  // which goes with the interpreter. The interpreter is marked before
  // anything of its own is built, and the shared object is then its for
  // good, whether this exec succeeds or not: what a failed first exec built
  // (some of the names, say) belongs to that interpreter, and another one
  // must not pick it up after it has been finalized.
  void attach(PyObject* module) {
    refuse_another_interpreter();
    mark_interpreter();
    detail::build_constants();
    Ref builtins_module = check(PyImport_ImportModule("builtins"));
    // Module code finds its builtins through the __builtins__ of its own
    // namespace, which executing Python source puts there; the namespace of
    // an extension module needs it put there by hand.
    PyObject* ns = PyModule_GetDict(module);
    check_status(PyDict_SetDefault(ns, "__builtins__"_n.get(), PyModule_GetDict(builtins_module.get())) == nullptr
                     ? -1 : 0);
#if PY_VERSION_HEX < 0x030A0000
    if (minimal_builtins_ == nullptr) {
      Ref minimal = check(PyDict_New());
      check_status(PyDict_SetItemString(minimal.get(), "None", Py_None));
      minimal_builtins_ = minimal.release();  // kept for the life of the process
    }
#endif
    auto* record = new Execution;
    // 3.10 on, a function keeps the builtins of the namespace it was defined
    // in: replacing the module's __builtins__ later changes nothing for it.
    // Before, they are looked up anew at each call; the exec's own imports
    // use these either way.
    record->builtins = frame_builtins(ns).release();
    record->module = Ref::borrow(module).release();
    pending_ = record;
  }

  // The exec succeeded: its callables now resolve through its record.
  void publish() noexcept {
    if (pending_ == nullptr) return;
    pending_->next = executions_.load(std::memory_order_relaxed);
    executions_.store(pending_, std::memory_order_release);
    pending_ = nullptr;
  }

  // The module being executed (during exec only).
  PyObject* object() const noexcept { return pending_ ? pending_->module : nullptr; }

  // The globals of a method: those of the module whose class the instance
  // belongs to -- the module object that made that class.
  Globals globals(PyObject* self) const {
    for (const Execution* e = executions_.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      if (e->cls != nullptr && PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(e->cls))) {
        return globals_of(*e);
      }
    }
    PyErr_Format(PyExc_SystemError, "kelvor: %s: no class of this module made %R", dotted_, Py_TYPE(self));
    raise_current();
  }

  // The globals of a module-level function: the module it belongs to (the
  // `self` it receives), as a Python function's are those of the module
  // that defined it.
  Globals globals_of(PyObject* module) const {
    for (const Execution* e = executions_.load(std::memory_order_acquire); e != nullptr; e = e->next) {
      if (e->module == module) return globals_of(*e);
    }
    PyErr_Format(PyExc_SystemError, "kelvor: %s was not executed from this shared object", dotted_);
    raise_current();
  }

  // `name = value` at module level (during exec).
  template <class V>
  void bind(const Name& name, const V& value) const {
    setattr(object(), name, value);
  }

  // The class being defined at exec: its methods resolve through this
  // execution's module.
  void define_class(PyObject* cls) noexcept {
    if (pending_ != nullptr && pending_->cls == nullptr) pending_->cls = Ref::borrow(cls).release();
  }

  // `import NAME` at module level: through the module's __import__, so an
  // import hook or a replaced __import__ sees the request as usual.
  Ref import(const char* module_name) const {
    PyObject* ns = PyModule_GetDict(object());
    Ref import_fn = Globals(ns, Ref::borrow(pending_->builtins)).get("__import__"_n);
    Ref name = new_text(module_name);
    Ref level = integer(0);
    return call(import_fn, {name, ns, ns, Py_None, level});
  }

  // The code object of a traceback entry named `function` with this
  // module's source path; made at exec and kept for the life of the
  // process, so repeated failures share it.
  PyObject* traceback_code(const std::string& function) const {
    return check(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_, function.c_str(), 0))).release();
  }

  // Adds the entry of `code` to the traceback of the exception being raised,
  // on the namespace of the module executed last.
  void add_traceback(PyObject* code) const {
    const Execution* last = executions_.load(std::memory_order_acquire);
    add_entry(code, last ? last->module : object());
  }

  // The entry of a failed exec ("init <module>"), on the module being
  // executed now: the exec may have failed because another interpreter's
  // objects are not this one's to use, so nothing kept from an earlier
  // exec is.
  void add_init_traceback(PyObject* module) const {
    Ref code;
    {
      Error pending = Error::fetch();
      try {  // runs no Python code: only the name's memory can fail, and then the entry is left out
        std::string name = std::string("init ") + dotted_;
        code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_, name.c_str(), 0)));
      } catch (const std::exception&) {
      }
      PyErr_Clear();
      pending.restore();
    }
    add_entry(code.get(), module);
  }

 private:
  // A frame of `code` on `module`'s namespace (a fresh one without a
  // module), added to the traceback of the exception being raised.
  static void add_entry(PyObject* code, PyObject* module) {
    if (code == nullptr) return;
    Error pending = Error::fetch();
    Ref globals = module ? Ref::borrow(PyModule_GetDict(module)) : Ref::steal(PyDict_New());
    Ref frame;
    if (globals) {
      frame = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    }
    PyErr_Clear();  // failing to decorate the traceback must not replace the real error
    pending.restore();
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
  }

  static Globals globals_of(const Execution& e) {
    PyObject* ns = PyModule_GetDict(e.module);
#if PY_VERSION_HEX >= 0x030A0000
    return Globals(ns, Ref::borrow(e.builtins));
#else
    // Before 3.10 every call looks its builtins up in the namespace anew.
    return Globals(ns, frame_builtins(ns));
#endif
  }

  // The builtins a frame of module code gets: the namespace's __builtins__
  // (a module stands for its dict); without one, before 3.10, a dict with
  // only None in it, as the interpreter makes.
  static Ref frame_builtins(PyObject* ns) {
    Ref found = dict_lookup(ns, "__builtins__"_n.get());
    if (!found) {
      if (PyErr_Occurred()) raise_current();
      return Ref::borrow(minimal_builtins_);  // made at exec
    }
    if (PyModule_Check(found.get())) return Ref::borrow(PyModule_GetDict(found.get()));
    return found;
  }

  static PyObject* interpreter_dict() {
#if PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* interp = PyInterpreterState_Get();
#else
    PyInterpreterState* interp = PyThreadState_Get()->interp;
#endif
    PyObject* dict = PyInterpreterState_GetDict(interp);  // borrowed
    if (dict == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "kelvor: the interpreter keeps no state dict");
      raise_current();
    }
    return dict;
  }

  // The key is the module's dotted name: this shared object is the only one
  // that executes it.
  void refuse_another_interpreter() const {
    if (!claimed_) return;
    Ref key = new_text(dotted_);
    Ref seen = dict_lookup(interpreter_dict(), key.get());
    if (seen) return;
    if (PyErr_Occurred()) raise_current();
    PyErr_Format(PyExc_ImportError,
                 "%s can be imported in one interpreter per process, and another interpreter has imported it "
                 "(a subinterpreter, or an earlier one since finalized)",
                 dotted_);
    raise_current();
  }

  void mark_interpreter() {
    if (claimed_) return;
    Ref key = new_text(dotted_);
    check_status(PyDict_SetItem(interpreter_dict(), key.get(), Py_True));
    claimed_ = true;
  }

  const char* dotted_;
  const char* file_;
  std::atomic<const Execution*> executions_{nullptr};
  Execution* pending_ = nullptr;  // the exec in progress, under the import lock
  bool claimed_ = false;          // an interpreter has been marked as this shared object's
  static inline PyObject* minimal_builtins_ = nullptr;  // before 3.10: what a frame gets without __builtins__
};

// C++ destroys statics at exit, after the interpreter has gone: a static
// that released a Python object then would touch freed memory. What the
// modules keep for the life of the process is held by plain pointers and
// never released, and these types hold the compiler to it.
static_assert(std::is_trivially_destructible_v<Module>);
static_assert(std::is_trivially_destructible_v<Execution>);

// A plain Python class, made the way a class statement makes one: base
// object, an instance __dict__, subclassable; its methods are C functions
// bound like Python methods.
//
// __init__ is its method descriptor wrapped in an instancemethod. Reading
// the class's signature, inspect binds the class's own __init__ to the
// class through its __get__ (3.13 on); a method descriptor refuses anything
// but an instance, while an instancemethod binds whatever it is given, as a
// Python function does. Everything else is the descriptor's: looked up on
// the class, `RpcServer.__init__` is the descriptor itself (what inspect
// reads before 3.13), its name, qualified name, signature and lack of a
// docstring show through the wrapper, and called on an instance it checks
// the instance's type as before. The other methods stay plain descriptors.
inline Ref make_class(Module& m, const char* name, std::initializer_list<PyMethodDef*> methods) {
  Ref ns = check(PyDict_New());
  check_status(PyDict_SetItem(ns.get(), "__module__"_n.get(), new_text(m.dotted_name()).get()));
  check_status(PyDict_SetItem(ns.get(), "__qualname__"_n.get(), new_text(name).get()));
  // Placeholders keep the class dict in definition order; the descriptors,
  // which need the finished class, replace them below.
  for (PyMethodDef* def : methods) check_status(PyDict_SetItemString(ns.get(), def->ml_name, Py_None));
  Ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  Ref class_name = new_text(name);
  Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {class_name, bases, ns});
  for (PyMethodDef* def : methods) {
    Ref descr = check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.get()), def));
    if (std::strcmp(def->ml_name, "__init__") == 0) descr = check(PyInstanceMethod_New(descr.get()));
    check_status(PyObject_SetAttrString(cls.get(), def->ml_name, descr.get()));
  }
  m.define_class(cls.get());
  return cls;
}

// A module-level function whose __module__ is the module's dotted name.
inline Ref make_function(const Module& m, PyMethodDef* def) {
  return check(PyCFunction_NewEx(def, m.object(), new_text(m.dotted_name()).get()));
}

namespace detail {

// Turns whatever escaped a step into the Python exception to raise; called
// from a catch-all handler.
//
// Except the unwinding with which glibc ends a thread
// (kelvor/thread_exit.hpp), which goes on through every frame, here and
// above. Nothing on a path that can run Python code is noexcept for that
// reason.
inline void settle_cpp_exception() {
  try {
    throw;
  }
  KELVOR_PASS_THREAD_EXIT
  catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  } catch (...) {
    KELVOR_RETHROW_THREAD_EXIT();
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

// The exec step. Everything the module keeps for the life of the process is
// built here, under the import lock, before any of its callables exists:
// interned names and keyword tuples (at the first exec), then the record of
// this execution, then, as Exec makes them, each callable's binder and
// traceback entry.
template <Module& M, void (*Exec)()>
int exec_module(PyObject* module) {
  touch_thread_state();
  try {
    M.attach(module);
    Exec();
    M.publish();
    return 0;
  } catch (...) {
    settle_cpp_exception();
  }
  M.add_init_traceback(module);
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
      // this shared object's state, which lives as long as the process.
      {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
      // Free-threaded builds (3.13 on) keep the GIL off with these modules
      // loaded, because nothing here needs it:
      // - what the module keeps (interned names, keyword tuples, binders,
      //   the parts taken from the interpreter) is built at exec, under the
      //   import lock, before any callable exists, and only read after;
      //   what a later exec replaces (the module and builtins class methods
      //   read) is an atomic pointer to objects never released;
      // - values read from shared dicts (module namespaces, builtins) are
      //   taken as strong references (PyDict_GetItemRef), never borrowed;
      // - instances keep their state in their own __dict__, read and written
      //   through PyObject_GetAttr/SetAttr only, and lists are unpacked by
      //   the interpreter; there is no cache and no other mutable state.
      {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
      {0, nullptr},
  };
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, M.dotted_name(), nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
  return PyModuleDef_Init(&def);
}

}  // namespace
}  // namespace kelvor
