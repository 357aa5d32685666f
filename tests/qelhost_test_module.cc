// Channel modules that a host must turn away, for the qelhost program's
// tests: built without _AddChannel (QEL_TEST_NO_ADD_CHANNEL), without
// _Version (QEL_TEST_NO_VERSION), or with the version QEL_TEST_VERSION.
// The factory declines every configuration.
#include <cstdint>

#include "host/qel_host.h"

#if defined(_WIN32)
#define QEL_TEST_EXPORT __declspec(dllexport)
#else
#define QEL_TEST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

#ifndef QEL_TEST_NO_ADD_CHANNEL
QEL_TEST_EXPORT qel::Channel* QEL_CALL _AddChannel(qel::ConfigHandle) { return nullptr; }
#endif

#ifndef QEL_TEST_NO_VERSION
QEL_TEST_EXPORT extern const std::uint32_t _Version = QEL_TEST_VERSION;
#endif

}  // extern "C"
