/*
 * Gives the test file helpers straight POSIX calls and turns their results into true or false.
 * Paths and text go to the system as they are, so LiteralPath and HostText hand back their
 * argument. WriteSparseFile relies on SetModificationTime as its last step, and HeldOpen opens
 * nothing here.
 */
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
    // mkdtemp fills in the XXXXXX within the string's own buffer, which must be writable. On
    // failure it gives null, and the current folder serves instead.
    char* made = ::mkdtemp(&pattern[0]);
    return std::string(made ? made : ".") + "/";
  }();
  return dir;
}

bool SetModificationTime(const std::string& path, std::int64_t mtime, std::int32_t nanos) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = nanos;
  // utimensat takes both times, so the access time gets the same value.
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool WriteSparseFile(const std::string& path, std::uint64_t hole, const std::string& tail, std::int64_t mtime,
                     std::string* whyNot) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *whyNot = "cannot create " + path;
    return false;
  }
  // A write past the end leaves a hole before it.
  const bool written =
      ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(hole)) == static_cast<ssize_t>(tail.size());
  struct stat st;
  // st_blocks counts units of 512 bytes: a 1 MiB hole before a tail in one 4 KiB block shows 8,
  // and 4096 < 1048576 passes. A hole of 0 never passes.
  const bool sparse = written && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < hole;
  ::close(fd);
  // The time is set after the write, which would otherwise move it.
  if (sparse && SetModificationTime(path, mtime)) return true;
  ::unlink(path.c_str());
  *whyNot = written ? "the file system of " + path + " keeps no sparse files" : "cannot write " + path;
  return false;
}

bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }
bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }
std::string LiteralPath(const std::string& path) { return path; }
std::FILE* OpenStream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::vector<std::string> DevicePaths() { return {"/dev/null", "/dev/zero"}; }
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }
bool RenameOver(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

HeldOpen::HeldOpen(const std::string&, bool) {}
HeldOpen::~HeldOpen() {}
bool HeldOpen::supported() { return false; }

std::string HostText(const std::string& utf8) { return utf8; }

}  // namespace qeltest
