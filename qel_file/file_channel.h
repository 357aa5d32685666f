// FileChannel: a virtual device whose value is one number scanned from the
// first or last line of a text file, delivered whenever the file's
// modification time changes.
#ifndef QEL_FILE_FILE_CHANNEL_H_
#define QEL_FILE_FILE_CHANNEL_H_

#include <cstdint>

#include "host/qel_host.h"
#include "qel_file/changed_read.h"
#include "qel_file/channel_params.h"
#include "qel_file/delivered_reading.h"
#include "qel_file/file_pattern.h"
#include "qel_file/platform.h"
#include "qel_file/poll_report.h"

namespace qel {

// Module name handed to the Channel constructor.
constexpr const char kModuleName[] = "qel_file";
constexpr const char kDescribeText[] = "Virtual device [data from file]";
// Bits that construction ORs into the base's flags.
constexpr std::uint32_t kConstructionFlags = kFlagHost04 | kFlagHost08 | kFlagHost10;

// What a channel whose `path` is a pattern keeps, in one block from the
// module's heap that the channel owns.
struct PatternWatch {
  // The last component of `path`, which holds the wildcards.
  const char* pattern;
  // The rest of `path`, NUL-terminated: empty, or ending in a separator.
  char* folder;
  // Room for `folder` followed by a picked name: the path that is opened.
  char* openPath;
  // Where in openPath the picked name goes.
  char* openName;
  // The name picked at the last detected change.
  char picked[platform::kMaxNameLength + 1];
  // The folder's watch and the last listing's pick, made at the first poll
  // and released with the channel.
  PatternState state;
};

struct FileChannel : Channel {
  ChannelId id;
  // Borrowed from the host's configuration, or one of the constant defaults.
  const char* path;
  const char* scanFormat;
  // The status (modification time and size) seen at the last detected
  // change; meaningful only once `seen` is true.
  platform::FileStatus lastStat;
  // False after creation: nothing has been seen yet.
  bool seen;
  // The radix character of the numbers in the file: '.' or ','.
  char decimalSeparator;
  // False when a parameter was rejected; such a channel delivers no values.
  bool accepted;
  // Set when `path` is a pattern; null otherwise.
  PatternWatch* watch;
  // Where the last read of a file larger than one block stopped; null until
  // the channel first reads such a file.
  ResumePoint* resume;
  // After a poll that delivered a value, the bytes that decided it, read
  // once more by the first poll that finds the status unchanged (`lookDue`
  // until then): a write whose new time and size show before its data has
  // then had one poll interval to land.
  LineReader::Checked decided;
  bool lookDue;
  // Whether a poll since the last value said that a line held no number.
  bool noNumberLogged;
  // CompleteLines: only lines that the writer finished are read, and each
  // reading is delivered once: `reading` is the last one delivered.
  bool completeLines;
  Reading reading;
  // StaleAfter in milliseconds, or 0 when not set; platform::MonotonicMillis
  // at the last poll (or creation); how long no value has come, summed
  // from poll to poll so that the clock's wrap does no harm; whether the
  // line that says no value came has been written since; and why the polls
  // since the last value delivered none.
  std::uint32_t staleAfterMs;
  std::uint32_t lastPollAt;
  std::uint64_t quietMs;
  bool staleLogged;
  NoValue quiet;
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

// A poll, as EVT_POLL makes one, of a channel that CreateFileChannel
// built; when `report` is not null, each step of it is told there.
void PollFileChannel(Channel* self, PollReport* report);

// Slot 2: runs the base destructor and frees the channel's storage.
void QEL_CALL FileChannelDestroy(Channel* self, int flags);

}  // namespace qel

#endif  // QEL_FILE_FILE_CHANNEL_H_
