#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qel_file/platform.h"

namespace qel {
namespace platform {

bool GetFileStatus(const char* path, FileStatus* status) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  status->mtime = static_cast<std::int64_t>(st.st_mtime);
  return true;
}

File OpenForReading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoFile : static_cast<File>(fd);
}

std::ptrdiff_t ReadBytes(File file, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(file), buffer, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<std::ptrdiff_t>(n);
}

void CloseFile(File file) { ::close(static_cast<int>(file)); }

void SignalEvent(EventHandle event) { ::SetEvent(event); }

}  // namespace platform
}  // namespace qel
