// The unwinding with which glibc ends a thread (pthread_exit, and so CPython
// up to 3.13 ending a daemon thread that wakes while the interpreter
// finalizes) is no error: it goes on through every frame until the thread is
// gone, and stopped anywhere -- caught and not rethrown, or met by a noexcept
// function -- it aborts the process. Every catch-all handler on a path that
// can run Python code lets it through, in the way of the C++ runtime the
// module is built with:
//
//   try { ... }
//   KELVOR_PASS_THREAD_EXIT
//   catch (...) { KELVOR_RETHROW_THREAD_EXIT(); ... }
//
// - libstdc++ gives it a type, abi::__forced_unwind, caught and rethrown
//   by the handler KELVOR_PASS_THREAD_EXIT names;
// - libc++abi on Linux (the wheels carry LLVM's runtime) has no such type: the
//   catch-all handler gets it as the one exception no C++ type describes,
//   and rethrows it (tools/linux/rethrow.c makes that rethrow continue the
//   unwinding rather than end the process).
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define KELVOR_PASS_THREAD_EXIT \
  catch (abi::__forced_unwind&) { throw; }
#define KELVOR_RETHROW_THREAD_EXIT() ((void)0)
#elif defined(__linux__)
#include <cxxabi.h>
#define KELVOR_PASS_THREAD_EXIT
#define KELVOR_RETHROW_THREAD_EXIT()                             \
  do {                                                           \
    if (abi::__cxa_current_exception_type() == nullptr) throw;   \
  } while (false)
#else
// Elsewhere (macOS) ending a thread unwinds no C++ frame.
#define KELVOR_PASS_THREAD_EXIT
#define KELVOR_RETHROW_THREAD_EXIT() ((void)0)
#endif
