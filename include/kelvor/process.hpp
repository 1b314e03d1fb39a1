// Which process made an object. A process started by fork holds copies of
// its parent's objects, and with them the parent's sockets: an object that
// owns a connection, used there, reads and writes the parent's connection
// (the replies meant for one process are taken by the other). Such an object
// records where it was made and refuses to be used anywhere else.
//
// "Where" is not a process id, which the system hands out again once a
// process is gone, but a count of the forks that lie between the process
// that loaded this module and the current one, raised in every child as it
// starts (pthread_atfork: os.fork, multiprocessing's fork start method, a
// library's own fork alike). A child's count is always above the one its
// objects were recorded with, however many processes have come and gone.
//
// The record lives here, keyed by the object's address, and not on the
// object, whose attributes are its callers'. A weak reference to the object
// drops its entry when the object goes, so no entry outlives its object and
// a new object at the same address starts with none.
#pragma once

#include "kelvor/module.hpp"

#include <pthread.h>

#include <mutex>
#include <unordered_map>

namespace kelvor {
namespace {

class Birthplaces {
 public:
  // `obj` is made in this process (made again, if it was made in another).
  void record(PyObject* obj) {
    Ref key = check(PyLong_FromVoidPtr(obj));
    Ref forget = check(PyCFunction_New(&forget_def, key.get()));
    Ref ref = check(PyWeakref_NewRef(obj, forget.get()));
    Ref replaced;  // released after the lock is left: releasing can run Python code
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Entry& entry = entries_[obj];
      replaced = std::move(entry.ref);
      entry.ref = std::move(ref);
      entry.forks = forks_;
    }
  }

  // Whether `obj` was made in this process. An object never recorded (one
  // made without its constructor) counts as made here.
  bool made_here(const PyObject* obj) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(obj);
    return found == entries_.end() || found->second.forks == forks_;
  }

  // The fork handlers: the mutex is held across fork by the forking thread,
  // so that the child never inherits it held by a thread it does not have.
  void before_fork() { mutex_.lock(); }
  void in_parent() { mutex_.unlock(); }
  void in_child() {
    ++forks_;
    mutex_.unlock();
  }

 private:
  struct Entry {
    Ref ref;  // the weak reference whose callback drops this entry
    unsigned long long forks = 0;
  };

  // The weak reference's callback: `key` is the address of the object that
  // went. Dropping the weak reference inside its own callback is what the
  // standard library's WeakValueDictionary does too.
  static PyObject* forget(PyObject* key, PyObject* weakref);

  static inline PyMethodDef forget_def{"forget", reinterpret_cast<PyCFunction>(&forget), METH_O, nullptr};

  std::mutex mutex_;
  std::unordered_map<const PyObject*, Entry> entries_;
  unsigned long long forks_ = 0;
};

// The module's one record. Made while the shared object loads and never
// destroyed: a thread still inside a call at exit must not find it gone, and
// the weak references it holds are the interpreter's to free.
Birthplaces* const birthplaces = new Birthplaces;

// Registered at load as well. (It fails only when memory runs out then; forks
// would then go unnoticed.)
[[maybe_unused]] const int birthplaces_watch_forks = pthread_atfork(
    [] { birthplaces->before_fork(); }, [] { birthplaces->in_parent(); }, [] { birthplaces->in_child(); });

inline PyObject* Birthplaces::forget(PyObject* key, PyObject* weakref) {
  try {
    const auto* obj = static_cast<const PyObject*>(PyLong_AsVoidPtr(key));
    Ref dropped;
    {
      std::lock_guard<std::mutex> lock(birthplaces->mutex_);
      auto found = birthplaces->entries_.find(obj);
      if (found != birthplaces->entries_.end() && found->second.ref.get() == weakref) {
        dropped = std::move(found->second.ref);
        birthplaces->entries_.erase(found);
      }
    }
    Py_RETURN_NONE;
  } catch (...) {
    detail::settle_cpp_exception();
  }
  return nullptr;
}

}  // namespace
}  // namespace kelvor
