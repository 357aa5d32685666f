// Paths as Windows takes them: "\\?\" paths longer than MAX_PATH, the
// "//?/" prefix, whose '?' is no wildcard, and names outside the ANSI code
// page in a pattern's folder. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using Win32PathsTest = ChannelTest;

// A length of -1 makes the API count the terminating null too, so "ab" gives n = 3. The string is
// sized for that null, which pop_back then drops.
std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
  out.pop_back();
  return out;
}

// The absolute form of `path`.
std::string FullPath(const std::string& path) {
  // On success n excludes the terminating null. When the result does not fit, n is the size
  // needed, which is at least sizeof full, so `path` comes back unchanged.
  char full[MAX_PATH];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n > 0 && n < sizeof full ? std::string(full, n) : path;
}

// Goes through the wide call because the long-path test hands it names past MAX_PATH. The handle
// shares nothing, so it must be closed before a channel can open the file.
bool WriteWide(const std::string& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(h);
  return ok && written == bytes.size();
}

TEST_F(Win32PathsTest, LiteralPathLongerThanMaxPath) {
  ASSERT_TRUE(MakeDir(PathFor("long")));
  std::string dir = "\\\\?\\" + FullPath(PathFor("long"));
  while (dir.size() < 300) {
    dir += "\\" + std::string(60, 'd');
    ASSERT_TRUE(::CreateDirectoryW(Wide(dir).c_str(), nullptr)) << dir;
  }
  ASSERT_TRUE(::CreateDirectoryW(Wide(dir).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  const std::string path = dir + "\\T_20261222.csv";
  ASSERT_GT(path.size(), 300u);
  ASSERT_TRUE(WriteWide(path, "1.5\n21.5\n"));
  for (const std::string& file : {path, dir + "\\T_*.csv"}) {
    SCOPED_TRACE(file == path ? "the file" : "a pattern in its folder");
    qel::Channel* ch = Watch(file);
    ASSERT_NE(ch, nullptr);
    // Just written: a racy reading, which waits for the look of the poll
    // after when it comes within the clock's tick.
    EXPECT_EQ(PollTwice(ch), Values{21.5});
    Destroy(ch);
  }
}

TEST_F(Win32PathsTest, PatternPassesOverNamesItCannotOpen) {
  // Newer than T_1.csv: a name that the ANSI code page cannot hold, which
  // an ANSI listing shows as "T_??.csv", a name that opens nothing.
  const std::string dir = FullPath(PathFor("dir"));
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "\\T_1.csv", "1.5\n", kT0);
  // The folder is widened so that the file name can be given in UTF-16, which the ANSI calls could
  // not express.
  const std::wstring wideDir = Wide(dir);
  HANDLE h = ::CreateFileW((wideDir + L"\\T_\u0416\u4E2D.csv").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "9.5\n", 4, &written, nullptr));
  ::CloseHandle(h);
  // The file just created carries the current time, later than kT0. A channel that took it by time
  // would deliver 9.5 or nothing, not 1.5.
  for (const char* pattern : {"\\T_*.csv", "\\*.csv"}) {
    SCOPED_TRACE(pattern);
    qel::Channel* ch = Watch(dir + pattern);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{1.5});
    Destroy(ch);
  }
}

TEST_F(Win32PathsTest, ForwardSlashLiteralPrefixIsNoPattern) {
  const std::string path = FullPath(PathFor("data"));
  Write(path, "7.5\n", kT0);
  std::string slashed = "//?/" + path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  qel::Channel* ch = Watch(slashed);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{7.5});
}

}  // namespace
}  // namespace qeltest
