// An in-test leak check where the build has LeakSanitizer (the native
// AddressSanitizer build), so that a leak is pinned on the test that made
// it rather than reported once at exit.
#ifndef QEL_TESTS_LEAK_CHECK_H_
#define QEL_TESTS_LEAK_CHECK_H_

#if defined(__SANITIZE_ADDRESS__)
#define QEL_TEST_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_TEST_HAS_LSAN 1
#endif
#endif

#ifdef QEL_TEST_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qeltest {

// Whether LeaksFound can see leaks in this build.
constexpr bool kCanFindLeaks =
#ifdef QEL_TEST_HAS_LSAN
    true;
#else
    false;
#endif

// Whether some heap block is no longer reachable from anywhere (LeakSanitizer
// prints each one). Always false where kCanFindLeaks is false.
inline bool LeaksFound() {
#ifdef QEL_TEST_HAS_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

}  // namespace qeltest

#endif  // QEL_TESTS_LEAK_CHECK_H_
