// FileChannel: a virtual device whose value is one number scanned from the
// first or last line of a text file (or the newest match of a pattern),
// read at each poll that finds the file's status or pick changed since the
// last change it detected.
#ifndef QEL_FILE_FILE_CHANNEL_H_
#define QEL_FILE_FILE_CHANNEL_H_

#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/channel_column.h"
#include "qel_file/channel_params.h"
#include "qel_file/known_file.h"
#include "qel_file/poll_report.h"

namespace qel {

// Module name handed to the Channel constructor.
constexpr const char kModuleName[] = "qel_file";
constexpr const char kDescribeText[] = "Virtual device [data from file]";
// Bits that construction ORs into the base's flags.
constexpr std::uint32_t kConstructionFlags = kFlagHost04 | kFlagHost08 | kFlagHost10;

struct FileChannel : Channel {
  ChannelId id;
  // Borrowed from the host's configuration, or one of the constant defaults.
  const char* path;
  const char* scanFormat;
  // The radix character of the numbers in the file: '.' or ','.
  char decimalSeparator;
  // False when a parameter was rejected; such a channel delivers no values.
  bool accepted;
  // CompleteLines: only lines that the writer finished are read, and each
  // reading is delivered once.
  bool completeLines;
  // Column and Separator: the field of the record that is scanned, and the
  // header of the file.
  ChannelColumn column;
  // Encoding: by the byte-order mark, or the encoding named (its text as
  // given, and whether a file that starts with another mark was logged
  // since a read found none).
  bool encodingByMark;
  TextEncoding encodingNamed;
  const char* encodingText;
  bool otherMarkLogged;
  // What the channel knows of its file between polls.
  KnownFile known;
  // This channel's virtual table; the base's vtbl points here.
  ChannelVtbl methods;
};

// Builds a FileChannel for `cfg` if its "Type" is exactly "FILE". Returns
// the channel, which the host owns and destroys through slot 2, or null for
// any other type and when memory runs out. The first call looks up whether
// the host program takes reports of the polls (host/poll_report.h).
Channel* CreateFileChannel(ConfigHandle cfg);

// Slot 3: answers EVT_DESCRIBE (returns 1) and EVT_POLL (returns 0); any
// other code does nothing and returns 0.
int QEL_CALL FileChannelHandleEvent(Channel* self, std::uint32_t code);

// Slot 2: runs the base destructor and frees the channel's storage.
void QEL_CALL FileChannelDestroy(Channel* self, int flags);

}  // namespace qel

#endif  // QEL_FILE_FILE_CHANNEL_H_
