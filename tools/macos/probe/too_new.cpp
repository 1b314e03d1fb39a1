// One use of a library feature newer than macOS 10.9 per TOO_NEW_* macro
// (the macOS version that brought it in the comment); with none defined,
// only what 10.9 has. See CMakeLists.txt.
#include <any>
#include <atomic>
#include <exception>
#include <filesystem>
#include <locale>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <time.h>

int use(std::string &text) {
    text += "10.9 has this";
#if defined(TOO_NEW_UNCAUGHT_EXCEPTIONS)  // 10.12
    return std::uncaught_exceptions();
#elif defined(TOO_NEW_SHARED_MUTEX)  // 10.12
    static std::shared_timed_mutex m;
    std::shared_lock<std::shared_timed_mutex> lock(m);
    return 1;
#elif defined(TOO_NEW_BAD_OPTIONAL_ACCESS)  // 10.13
    std::optional<int> o;
    return o.value();
#elif defined(TOO_NEW_BAD_ANY_CAST)  // 10.13
    std::any a;
    return std::any_cast<int>(a);
#elif defined(TOO_NEW_ALIGNED_NEW)  // 10.14
    struct alignas(64) Line { char c[64]; };
    delete new Line;
    return 1;
#elif defined(TOO_NEW_FILESYSTEM)  // 10.15
    return static_cast<int>(std::filesystem::current_path().native().size());
#elif defined(TOO_NEW_ATOMIC_WAIT)  // 11.0
    std::atomic<int> flag{0};
    flag.wait(1);
    return 1;
#elif defined(TOO_NEW_CLOCK_GETTIME)  // 10.12, a C function of libSystem
    timespec ts;
    return clock_gettime(CLOCK_MONOTONIC, &ts);
#elif defined(TOO_NEW_CODECVT_CHAR8)  // C++20's char8_t facet, unmarked: it compiles
    const auto &facet = std::use_facet<std::codecvt<char16_t, char8_t, std::mbstate_t>>(std::locale());
    return facet.max_length();
#else
    return static_cast<int>(text.size());
#endif
}
