// The few things the module needs from the operating system, one file per
// platform (platform_posix.cc, platform_win32.cc). Nothing here allocates.
#ifndef QEL_FILE_PLATFORM_H_
#define QEL_FILE_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "host/qel_host.h"

namespace qel {
namespace platform {

// What the module keeps of a file's status.
struct FileStatus {
  // Last modification, in whole seconds since 1970-01-01 UTC.
  std::int64_t mtime;
};

// Fills *status for `path` with one status call. Returns false, leaving
// *status untouched, when the path cannot be queried.
bool GetFileStatus(const char* path, FileStatus* status);

// An open file; kNoFile when closed.
using File = std::intptr_t;
constexpr File kNoFile = -1;

// Opens `path` for reading, letting other processes go on reading, writing,
// renaming and deleting it. Returns kNoFile on failure. The caller closes
// the result with CloseFile.
File OpenForReading(const char* path);

// Reads up to `size` bytes into `buffer`. Returns the count read, 0 at the
// end of the file, or -1 on an error.
std::ptrdiff_t ReadBytes(File file, char* buffer, std::size_t size);

void CloseFile(File file);

// Signals a channel's event handle.
void SignalEvent(EventHandle event);

}  // namespace platform
}  // namespace qel

#endif  // QEL_FILE_PLATFORM_H_
