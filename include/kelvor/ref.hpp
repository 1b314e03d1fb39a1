// Owned references, Python errors as C++ control flow, interned names.
//
// Module code never releases a PyObject* by hand: every new reference goes
// straight into a Ref. A failing C API call throws PyErrorSet (the Python
// exception stays set in the thread state); entry points catch it at the
// boundary, so C++ exceptions never reach the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The build passes what kind of interpreter it builds for; the headers
// found must be that interpreter's.
#if defined(KELVOR_EXPECT_PY_DEBUG)
#if KELVOR_EXPECT_PY_DEBUG != defined(Py_DEBUG)
#error "the interpreter is a debug build and these headers are not, or the other way round"
#endif
#endif
#if defined(KELVOR_EXPECT_PY_GIL_DISABLED)
#if KELVOR_EXPECT_PY_GIL_DISABLED != defined(Py_GIL_DISABLED)
#error "the interpreter is a free-threaded build and these headers are not, or the other way round"
#endif
#endif

#include <cstddef>
#include <utility>

// The whole shared layer has internal linkage: each module's translation unit
// gets its own copy of every function, template instance and static below
// (interned names, keyword tuples, binders, module state). With external
// linkage, the inline variables and template statics would be vague-linkage
// symbols (STB_GNU_UNIQUE or weak) that the dynamic linker merges across the
// four modules unless the link hides them, and then the first module loaded
// would own the state of all four. Here no link flag can merge them.
namespace kelvor {
namespace {

// Thrown when a Python exception has been set and the current step must stop.
struct PyErrorSet {};

[[noreturn]] inline void raise_current() { throw PyErrorSet{}; }

// Whether this thread runs Python code now: holds the GIL, or on a
// free-threaded build is attached to the interpreter. The one time library
// code runs without it is when CPython (up to 3.13) ends a daemon thread
// that woke while the interpreter finalizes: the thread unwinds through
// every frame (settle_cpp_exception), and what those frames own must be
// left alone -- the interpreter may be freeing it on the main thread.
//
// PyGILState_Check is no answer on its own: once any subinterpreter has
// existed, it says yes on every thread for the rest of the process. What
// stays true:
// - 3.12: the current thread state is the thread's own (a thread-local),
//   and a thread being ended has none: CPython takes the GIL back before it
//   makes the thread's state current again, and ends the thread in between.
//   The one public way to ask for it without a fatal error is
//   PyThreadState_GetDict, null exactly when there is none. It makes the
//   thread's dict the first time it is asked, an allocation; every entry
//   point asks once first (touch_thread_state), so that by the time a frame
//   unwinds asking allocates nothing.
// - before 3.12 the current thread state is one for the whole process, but
//   a thread is only ever ended once finalization has begun, and CPython
//   marks the runtime as no longer initialized at the moment it starts
//   ending threads; from then on the one thread that may run Python code is
//   the one finalizing, and what library code releases on it from then on
//   (nothing, unless a finalizer calls into the library) is left to the exit
//   as well.
inline bool holds_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
  return PyThreadState_GetDict() != nullptr;
#else
  return PyGILState_Check() != 0 && Py_IsInitialized() != 0;
#endif
}

// Called where library code is entered from the interpreter, before any
// reference is owned: see holds_interpreter.
inline void touch_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
  (void)PyThreadState_GetDict();  // a failure to make it is cleared there, and only costs a leak
#endif
}

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref other) {
    std::swap(p_, other.p_);
    return *this;
  }
  // Releasing may run a finalizer, which is Python code and may end the
  // thread (settle_cpp_exception): not noexcept. From 3.14 on, CPython
  // parks such threads instead of unwinding them.
  ~Ref() noexcept(false) {
    if (p_ == nullptr) return;
#if PY_VERSION_HEX < 0x030E0000
    if (!holds_interpreter()) [[unlikely]] return;
#endif
    Py_DECREF(p_);
  }

  // Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* p) noexcept {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of our own to a borrowed one.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return steal(p);
  }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is_none() const noexcept { return p_ == Py_None; }

 private:
  PyObject* p_ = nullptr;
};

// A new reference from the C API, or throw if it signalled an error.
inline Ref check(PyObject* p) {
  if (p == nullptr) raise_current();
  return Ref::steal(p);
}

// The same for a result already owned (from try_call).
inline Ref check(Ref r) {
  if (!r) raise_current();
  return r;
}

inline void check_status(int rc) {
  if (rc < 0) raise_current();
}

// d[key] as a strong reference of our own, or null: not there (no error set)
// or the lookup failed (error set). Another thread may replace or delete the
// entry at any moment on a free-threaded build, so the value is never held
// borrowed; before 3.13 the GIL keeps it alive until the reference is added.
inline Ref dict_lookup(PyObject* d, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* found = nullptr;
  PyDict_GetItemRef(d, key, &found);
  return Ref::steal(found);
#else
  return Ref::borrow(PyDict_GetItemWithError(d, key));
#endif
}

// A borrowed argument held in a call's argument list (positional values,
// kw<> values, ordered_dict items). Made only from a reference that outlives
// it -- a Ref held in a variable, an object pointer -- never from a temporary
// Ref, which would be released at the end of the statement that made the Arg
// and leave it dangling: that does not compile.
struct Arg {
  Arg(const Ref& r) noexcept : p(r.get()) {}
  Arg(PyObject* o) noexcept : p(o) {}
  Arg(Ref&&) = delete;
  Arg(const Ref&&) = delete;
  PyObject* p;
};

// The object behind a parameter of a single call (the shared layer's
// functions take `const O&`, so a temporary Ref lives until the call returns).
inline PyObject* borrowed(PyObject* p) noexcept { return p; }
inline PyObject* borrowed(const Ref& r) noexcept { return r.get(); }
inline PyObject* borrowed(const Arg& a) noexcept { return a.p; }

// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&s)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

namespace detail {

// Constants the library needs for the life of the process are registered
// while the shared object loads (plain C++, no Python) and built when the
// module is executed, under the import lock, before any of its callables
// exists. Nothing is built on first use: a first use from several threads
// at once would otherwise build under a C++ guard that another thread waits
// on while holding the GIL.
struct NameSlot {
  explicit NameSlot(const char* t) noexcept : text(t), next(name_slots) { name_slots = this; }
  const char* text;
  PyObject* str = nullptr;  // interned at exec, kept for the life of the process
  NameSlot* next;
  static inline NameSlot* name_slots = nullptr;
};

template <Literal L>
inline NameSlot name_slot{L.text};

[[noreturn]] inline void not_built(const char* what) {
  PyErr_Format(PyExc_SystemError, "kelvor: %s used before its module was executed", what);
  throw PyErrorSet{};
}

}  // namespace detail

// Interned text for attribute names, keywords and constant strings, so that
// lookups hash and compare by pointer as compiled Python does for its
// identifiers. A Name is only ever made from a string literal, written
// "logger"_n: each distinct literal is interned once, when the module is
// executed, into a slot of its own that lives as long as the process. Text
// made at run time cannot become a Name; it goes through new_text().
class Name {
 public:
  PyObject* get() const noexcept { return p_; }
  operator Arg() const noexcept { return Arg(p_); }

  template <Literal L>
  static Name of() {
    detail::NameSlot& slot = detail::name_slot<L>;
    if (slot.str == nullptr) [[unlikely]] detail::not_built(L.text);
    return Name(slot);
  }

 private:
  explicit Name(detail::NameSlot& slot) noexcept : p_(slot.str) {}

  PyObject* p_;
};

// A Name's text is owned by its slot, so a temporary Name is as good as any.
inline PyObject* borrowed(const Name& n) noexcept { return n.get(); }

inline namespace literals {

template <Literal L>
Name operator""_n() {
  return Name::of<L>();
}

}  // namespace literals

// Text known only at run time (a module's dotted name, a method's name from
// its table), as a new str.
inline Ref new_text(const char* s) { return check(PyUnicode_FromString(s)); }

// The exception being raised, taken out of the thread state so that other
// Python code can run before it is raised again or dropped.
class Error {
 public:
  static Error fetch() {
    Error e;
#if PY_VERSION_HEX >= 0x030C0000
    e.value_ = Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref owned_type = Ref::steal(type);
    Ref owned_tb = Ref::steal(tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    e.value_ = Ref::steal(value);
#endif
    return e;
  }

  PyObject* value() const noexcept { return value_.get(); }

  // Puts the exception back as the one being raised.
  void restore() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyObject* value = value_.release();
    if (value == nullptr) return;
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    PyErr_Restore(type.release(), value, PyException_GetTraceback(value));
#endif
  }

  // Makes this exception the __context__ of the one now being raised, as the
  // interpreter does for an exception raised inside an except clause.
  void become_context_of_current() {
    if (!value_) return;
    Error current = fetch();
    if (current.value_ && current.value_.get() != value_.get()) {
      PyException_SetContext(current.value_.get(), value_.release());
    }
    current.restore();
  }

 private:
  Ref value_;
};

}  // namespace
}  // namespace kelvor
