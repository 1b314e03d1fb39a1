// What the Linux symbol check must refuse, one use per TOO_NEW_* macro; with
// none defined, what glibc 2.17 and the kit's own C++ runtime have.
// tools/linux.sh builds it before any wheel and stops unless:
// - the baseline, built with the kit, passes tools/linux/check.py;
// - TOO_NEW_GLIBC (reallocarray, glibc 2.26) does not compile with the kit,
//   and, built with this machine's compiler, is refused by the check;
// - TOO_NEW_GLIBCXX (std::string as a runtime_error's message, the C++11
//   string of GLIBCXX_3.4.21), built with this machine's compiler against its
//   libstdc++, is refused by the check.
#include <stdlib.h>

#include <stdexcept>
#include <string>

extern "C" __attribute__((visibility("default"))) int probe(int n) {
#if defined(TOO_NEW_GLIBC)
  void* p = reallocarray(nullptr, static_cast<size_t>(n), 8);
  free(p);
  return p != nullptr;
#elif defined(TOO_NEW_GLIBCXX)
  std::string message(static_cast<size_t>(n), 'x');
  try {
    throw std::runtime_error(message);
  } catch (const std::exception& e) {
    return static_cast<int>(std::string(e.what()).size());
  }
#else
  try {
    if (n > 0) throw std::length_error("glibc 2.17 has this");
  } catch (const std::exception& e) {
    return static_cast<int>(std::char_traits<char>::length(e.what()));
  }
  return 0;
#endif
}
