// What the module exports, under exactly these names.
#ifndef QEL_FILE_EXPORTS_H_
#define QEL_FILE_EXPORTS_H_

#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/version.h"

#if defined(_WIN32)
// Exports are listed in qel_file.def.
#define QEL_EXPORT
#else
#define QEL_EXPORT __attribute__((visibility("default")))
#endif

namespace qel {
// Major version in bits 24-31, minor in 16-23, build number in 0-15.
constexpr std::uint32_t kModuleVersion = (std::uint32_t{QEL_FILE_VERSION_MAJOR} << 24) |
                                         (std::uint32_t{QEL_FILE_VERSION_MINOR} << 16) |
                                         std::uint32_t{QEL_FILE_VERSION_BUILD};
}  // namespace qel

extern "C" {
// Returns a new channel for `cfg`, owned by the caller, or null when the
// configuration is not a FILE channel or memory runs out.
QEL_EXPORT qel::Channel* QEL_CALL _AddChannel(qel::ConfigHandle cfg);
QEL_EXPORT extern const std::uint32_t _Version;
}

#endif  // QEL_FILE_EXPORTS_H_
