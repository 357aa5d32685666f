// FileChannel: a virtual device whose value is one number scanned from the
// first or last line of a text file, delivered whenever the file's
// modification time changes.
#ifndef QEL_FILE_FILE_CHANNEL_H_
#define QEL_FILE_FILE_CHANNEL_H_

#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/platform.h"

namespace qel {

// Module name handed to the Channel constructor.
constexpr const char kModuleName[] = "qel_file";
// Channel type that this module implements.
constexpr const char kChannelType[] = "FILE";

constexpr ChannelId kDefaultId = 0x00013030u;  // '0', '0', number 1
constexpr const char kDefaultPath[] = "f.dat";
constexpr const char kDefaultScanFormat[] = "%g";
constexpr const char kDescribeText[] = "Virtual device [data from file]";
// Bits that construction ORs into the base's flags.
constexpr std::uint32_t kConstructionFlags = kFlagHost04 | kFlagHost08 | kFlagHost10;

struct FileChannel : Channel {
  ChannelId id;
  // Borrowed from the host's configuration, or one of the constant defaults.
  const char* path;
  const char* scanFormat;
  // Modification time seen at the last detected change; 0 after creation.
  platform::FileStatus lastStat;
  // False when scanFormat was rejected; such a channel delivers no values.
  bool scanFormatAccepted;
  // This channel's virtual table; the base's vtbl points here.
  ChannelVtbl methods;
};

// Builds a FileChannel for `cfg` if its "Type" is exactly "FILE". Returns
// the channel, which the host owns and destroys through slot 2, or null for
// any other type and when memory runs out.
Channel* CreateFileChannel(ConfigHandle cfg);

// Slot 3: answers EVT_DESCRIBE (returns 1) and EVT_POLL (returns 0); any
// other code does nothing and returns 0.
int QEL_CALL FileChannelHandleEvent(Channel* self, std::uint32_t code);

// Slot 2: runs the base destructor and frees the channel's storage.
void QEL_CALL FileChannelDestroy(Channel* self, int flags);

}  // namespace qel

#endif  // QEL_FILE_FILE_CHANNEL_H_
