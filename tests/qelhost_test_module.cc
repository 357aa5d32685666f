// Channel modules that a host must turn away, for the qelhost program's
// tests: built without _AddChannel (QEL_TEST_NO_ADD_CHANNEL), without
// _Version (QEL_TEST_NO_VERSION), or with the module's version but the next
// major version (QEL_TEST_NEXT_MAJOR). The factory declines every
// configuration.
#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/exports.h"

#if defined(_WIN32)
#define QEL_TEST_EXPORT __declspec(dllexport)
#else
#define QEL_TEST_EXPORT __attribute__((visibility("default")))
#endif

// The major version sits in the top byte of the version word.
#ifdef QEL_TEST_NEXT_MAJOR
constexpr std::uint32_t kTestVersion = qel::kModuleVersion + (std::uint32_t{1} << 24);
#else
constexpr std::uint32_t kTestVersion = qel::kModuleVersion;
#endif

extern "C" {

#ifndef QEL_TEST_NO_ADD_CHANNEL
QEL_TEST_EXPORT qel::Channel* QEL_CALL _AddChannel(qel::ConfigHandle) { return nullptr; }
#endif

#ifndef QEL_TEST_NO_VERSION
QEL_TEST_EXPORT extern const std::uint32_t _Version = kTestVersion;
#endif

}  // extern "C"
