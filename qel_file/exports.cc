// The module's boundary: the channel factory and the version word.
#include "qel_file/exports.h"

#include "qel_file/file_channel.h"

extern "C" {

QEL_EXPORT qel::Channel* QEL_CALL _AddChannel(qel::ConfigHandle cfg) {
  return qel::CreateFileChannel(cfg);
}

QEL_EXPORT extern const std::uint32_t _Version = qel::kModuleVersion;

}  // extern "C"
