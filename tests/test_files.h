// File helpers for tests, one implementation per platform.
#ifndef QEL_TESTS_TEST_FILES_H_
#define QEL_TESTS_TEST_FILES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qeltest {

// A fresh empty folder for this process's test files, with a trailing
// separator. Created on first use, reused afterwards.
const std::string& ScratchDir();

// Replaces the contents of `path` with `bytes` and sets its modification
// time to `mtime` seconds and `nanos` nanoseconds since 1970 (Win32 keeps
// multiples of 100 ns). Returns false on failure.
bool WriteFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos = 0);
// Truncates `path` and writes `bytes` into it, leaving the time to the
// system. Returns false on failure.
bool RewriteFile(const std::string& path, const std::string& bytes);
// Writes `bytes` over the start of `path` without truncating it, leaving
// the time to the system. Returns false on failure.
bool OverwriteFile(const std::string& path, const std::string& bytes);
// Appends `bytes` to `path` and sets its modification time as WriteFileAt
// does. Returns false on failure.
bool AppendFileAt(const std::string& path, const std::string& bytes, std::int64_t mtime, std::int32_t nanos = 0);
// Sets only the modification time. Returns false on failure.
bool SetModificationTime(const std::string& path, std::int64_t mtime, std::int32_t nanos = 0);
// Makes `path` a sparse file: `hole` zero bytes that take no room on disk,
// then `tail`, with the modification time `mtime`. Returns false, with
// *whyNot set and no file left, when the file system cannot keep the hole
// sparse or the file cannot be made.
bool WriteSparseFile(const std::string& path, std::uint64_t hole, const std::string& tail, std::int64_t mtime,
                     std::string* whyNot);
bool MakeDir(const std::string& path);
// UTF-8 text in the encoding in which the host hands the module its
// parameters: natively UTF-8 itself; on Win32 the ANSI code page of the
// process (under Wine the prefix's), converted by the system as the module
// converts a file's text, a character that the code page cannot hold
// becoming '?'.
std::string HostText(const std::string& utf8);
// Makes a FIFO (a named pipe in a folder) at `path`: natively with mkfifo;
// on Win32 only under Wine, whose processes are Linux processes and may
// ask Linux for one. Returns false where it cannot be made.
bool MakeFifo(const std::string& path);
// The absolute `path` in the form that the system takes literally, with no
// length limit of its own: "\\?\" and backslashes on Win32, `path` itself
// natively. Every helper here takes such paths.
std::string LiteralPath(const std::string& path);
// Opens `path` as std::fopen does with `mode`, also for a literal path
// longer than MAX_PATH on Win32.
std::FILE* OpenStream(const std::string& path, const char* mode);
// Paths that name a device here, which the module must never open: natively
// /dev/null and /dev/zero; on Win32 reserved names (with an extension and
// in a folder too), device namespace paths and a pipe.
std::vector<std::string> DevicePaths();
bool RemoveFile(const std::string& path);
// Renames `from` to `to`, replacing a file `to` in one step. Returns false on
// failure.
bool RenameOver(const std::string& from, const std::string& to);

// Holds `path` open for writing, sharing it for reading (and writing) with
// other processes, or denying them all access, until destroyed. Only the
// Win32 build can deny sharing; elsewhere supported() is false.
class HeldOpen {
 public:
  HeldOpen(const std::string& path, bool shareRead);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  bool ok() const { return handle_ != kNone; }
  static bool supported();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

}  // namespace qeltest

#endif  // QEL_TESTS_TEST_FILES_H_
