#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/test_files.h"

namespace qeltest {

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel_test_XXXXXX";
    char* made = ::mkdtemp(&pattern[0]);
    return std::string(made ? made : ".") + "/";
  }();
  return dir;
}

bool SetModificationTime(const std::string& path, std::int64_t mtime, std::int32_t nanos) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

std::vector<std::string> DevicePaths() { return {"/dev/null", "/dev/zero"}; }
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool RenameOver(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

HeldOpen::HeldOpen(const std::string&, bool) {}
HeldOpen::~HeldOpen() {}
bool HeldOpen::supported() { return false; }

}  // namespace qeltest
