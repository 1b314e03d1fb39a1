// Object protocol operations that throw on failure and return owned results.
#pragma once

#include "kelvor/ref.hpp"

#include <array>
#include <initializer_list>
#include <vector>

#if PY_VERSION_HEX < 0x03090000
#define KELVOR_VECTORCALL _PyObject_Vectorcall
#else
#define KELVOR_VECTORCALL PyObject_Vectorcall
#endif

namespace kelvor {

namespace detail {

// Whether instances of `type` keep attribute `name` in their own dict and
// nowhere else: no attribute of that name on the type or its bases (so no
// descriptor either). The answer is remembered per name for one type while
// the type's version tag stays what it was, as the interpreter's own
// method cache does, so a class changed later is looked at again.
inline bool plain_instance_attribute(PyTypeObject* type, const Name& name) noexcept {
  NameSlot* slot = name.slot();
  if (type == slot->plain_type && type->tp_version_tag == slot->plain_tag
#if PY_VERSION_HEX < 0x030C0000
      // a changed type keeps its tag until looked up again, but not the flag
      && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)
#endif
  ) {
    return true;
  }
  if (_PyType_Lookup(type, name.get()) != nullptr) return false;
  if (PyErr_Occurred()) {  // not from a lookup that never reports one; leave it to the generic path
    return false;
  }
  // The lookup gave the type a version tag if it can have one (0: none;
  // before 3.12 a flag says whether it is valid).
  bool tagged = type->tp_version_tag != 0;
#if PY_VERSION_HEX < 0x030C0000
  tagged = tagged && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
  if (tagged) {
    slot->plain_type = type;
    slot->plain_tag = type->tp_version_tag;
  }
  return true;
}

// The instance dict, when attribute access on `obj` is the generic one and
// `name` lives only there; else null, and the generic path decides.
inline PyObject* plain_dict(PyObject* obj, const Name& name, bool setting) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  if (setting ? type->tp_setattro != PyObject_GenericSetAttr : type->tp_getattro != PyObject_GenericGetAttr) {
    return nullptr;
  }
  if (!plain_instance_attribute(type, name)) return nullptr;
  PyObject** dictptr = _PyObject_GetDictPtr(obj);
  return dictptr != nullptr ? *dictptr : nullptr;
}

}  // namespace detail

// `obj.name`. Instance attributes of ordinary objects are read straight from
// the instance dict, as the interpreter's specialised bytecode reads them;
// everything else (descriptors, class attributes, __getattr__, a missing
// attribute's error) takes the generic path, so what is found is the same.
inline Ref getattr(Arg obj, const Name& name) {
  if (PyObject* dict = detail::plain_dict(obj.p, name, false)) {
    PyObject* found = PyDict_GetItemWithError(dict, name.get());
    if (found != nullptr) return Ref::borrow(found);
    if (PyErr_Occurred()) raise_current();
  }
  return check(PyObject_GetAttr(obj.p, name.get()));
}

// `obj.name = value`, the same way.
inline void setattr(Arg obj, const Name& name, Arg value) {
  if (PyObject* dict = detail::plain_dict(obj.p, name, true)) {
    check_status(PyDict_SetItem(dict, name.get(), value.p));
    return;
  }
  check_status(PyObject_SetAttr(obj.p, name.get(), value.p));
}

inline Ref integer(long v) { return check(PyLong_FromLong(v)); }

// The interpreter's `a + b`, with its TypeError for operands that don't add.
inline Ref add(Arg a, Arg b) { return check(PyNumber_Add(a.p, b.p)); }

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

// Interns every Name and builds every keyword tuple of this shared object;
// once per process, at the first exec.
inline void build_constants() {
  static bool built = false;  // only ever touched under the import lock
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
  built = true;
}

inline bool too_many(std::size_t n) {
  if (n <= kMaxArgs) return false;
  PyErr_SetString(PyExc_SystemError, "kelvor: too many arguments for one call");
  return true;
}

}  // namespace detail

// The keyword arguments of one call site, names written as literals and
// values in the same order: kw<"host", "port">{host, port}. The values are
// evaluated left to right (a braced list), and reach the callee in exactly
// that order: recording doubles and **kwargs receivers see it.
template <Literal... Ls>
struct kw {
  static_assert(sizeof...(Ls) > 0 && sizeof...(Ls) < kMaxArgs);
  template <class... V>
  kw(const V&... v) noexcept : values{Arg(v).p...} {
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
inline Ref try_call(Arg fn, std::initializer_list<Arg> args = {}) {
  if (detail::too_many(args.size())) return Ref();
  std::array<PyObject*, kMaxArgs> argv{};
  std::size_t n = 0;
  for (const Arg& a : args) argv[n++] = a.p;
  return Ref::steal(KELVOR_VECTORCALL(fn.p, argv.data(), n, nullptr));
}

template <Literal... Ls>
inline Ref try_call(Arg fn, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
  if (detail::too_many(args.size() + kwargs.size())) return Ref();
  std::array<PyObject*, kMaxArgs> argv{};
  std::size_t n = 0;
  for (const Arg& a : args) argv[n++] = a.p;
  for (PyObject* v : kwargs.values) argv[n++] = v;
  return Ref::steal(KELVOR_VECTORCALL(fn.p, argv.data(), args.size(), kwargs.names()));
}

inline Ref call(Arg fn, std::initializer_list<Arg> args = {}) { return check(try_call(fn, args)); }

template <Literal... Ls>
inline Ref call(Arg fn, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
  return check(try_call(fn, args, kwargs));
}

// `obj.name(args...)` with the method looked up and called in one step, as
// compiled Python does. Only for call sites where nothing is evaluated
// between the lookup and the call: the arguments here are values already in
// hand.
inline Ref call_method(Arg obj, const Name& name, std::initializer_list<Arg> args = {}) {
#if PY_VERSION_HEX >= 0x03090000
  if (detail::too_many(1 + args.size())) raise_current();
  // argv[0] is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  std::array<PyObject*, kMaxArgs + 1> argv{};
  std::size_t n = 1;
  argv[n++] = obj.p;
  for (const Arg& a : args) argv[n++] = a.p;
  return check(PyObject_VectorcallMethod(name.get(), argv.data() + 1,
                                         (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
  return call(getattr(obj, name), args);
#endif
}

template <Literal... Ls>
inline Ref call_method(Arg obj, const Name& name, std::initializer_list<Arg> args, const kw<Ls...>& kwargs) {
#if PY_VERSION_HEX >= 0x03090000
  if (detail::too_many(1 + args.size() + kwargs.size())) raise_current();
  std::array<PyObject*, kMaxArgs + 1> argv{};
  std::size_t n = 1;
  argv[n++] = obj.p;
  for (const Arg& a : args) argv[n++] = a.p;
  for (PyObject* v : kwargs.values) argv[n++] = v;
  return check(PyObject_VectorcallMethod(name.get(), argv.data() + 1,
                                         (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwargs.names()));
#else
  return call(getattr(obj, name), args, kwargs);
#endif
}

// A new dict filled in the given order (dicts keep insertion order, and so
// does the JSON encoder that later receives it).
inline Ref ordered_dict(std::initializer_list<std::pair<Name, Arg>> items) {
  Ref d = check(PyDict_New());
  for (const auto& item : items) {
    check_status(PyDict_SetItem(d.get(), item.first.get(), item.second.p));
  }
  return d;
}

// `a, b = value`, with the interpreter's messages for the wrong count.
inline std::pair<Ref, Ref> unpack2(Arg value) {
  PyObject* v = value.p;
  if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    if (n == 2) {
      PyObject** items = PySequence_Fast_ITEMS(v);
      return {Ref::borrow(items[0]), Ref::borrow(items[1])};
    }
    if (n > 2) {
      PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    } else {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    }
    raise_current();
  }
  Ref it = Ref::steal(PyObject_GetIter(v));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
    }
    raise_current();
  }
  std::array<Ref, 2> items;
  for (Py_ssize_t got = 0; got < 2; ++got) {
    items[got] = Ref::steal(PyIter_Next(it.get()));
    if (!items[got]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", got);
      }
      raise_current();
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    raise_current();
  }
  if (PyErr_Occurred()) raise_current();
  return {std::move(items[0]), std::move(items[1])};
}

// Calls `close()` on an object when its scope ends with a Python exception
// on its way out, so a broker connection opened there (and the deliveries it
// holds unacknowledged) goes back at once instead of whenever the garbage
// collector finds it. Every failure in this library is a set Python
// exception, and no step ends normally with one set, so that is the test
// (std::uncaught_exceptions is not on every macOS the modules target). The
// exception on its way out stays the one raised: an error from closing is
// dropped. An interrupt while closing (KeyboardInterrupt, SystemExit) goes
// on instead, with the failure as its context, as it would out of Python's
// `except BaseException: close(); raise`.
class CloseOnFailure {
 public:
  explicit CloseOnFailure(Ref resource) noexcept : resource_(std::move(resource)) {}
  CloseOnFailure(const CloseOnFailure&) = delete;
  CloseOnFailure& operator=(const CloseOnFailure&) = delete;
  ~CloseOnFailure() {
    if (PyErr_Occurred() != nullptr) close_keeping_error();
  }

 private:
  void close_keeping_error() noexcept {
    Error failure = Error::fetch();
    try {
      call_method(resource_, "close"_n);
    } catch (...) {
    }
    if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
      failure.become_context_of_current();
      return;
    }
    PyErr_Clear();
    failure.restore();
  }

  Ref resource_;
};

}  // namespace kelvor
