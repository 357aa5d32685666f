// The report of a pattern's poll on Win32: a match that the module passes
// over for its name (one that the ANSI code page cannot hold, a device
// name) is named, so that a folder that holds only such a match is not
// told as holding none. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "qel_file/file_pattern.h"
#include "qelhost/poll_reports.h"
#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using ReportedWin32PollTest = ChannelTest;

// Makes the file `folder`\`name` (UTF-16) with the line T=9.5.
bool WriteWideName(const std::string& folder, const std::wstring& name) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, nullptr, 0);
  std::wstring path(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, &path[0], n);
  path.pop_back();
  HANDLE h = ::CreateFileW((path + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, "T=9.5\n", 6, &written, nullptr);
  ::CloseHandle(h);
  return ok && written == 6;
}

TEST_F(ReportedWin32PollTest, AMatchPassedOverForItsNameIsNamed) {
  const struct {
    const char* folder;
    std::wstring name;
    const char* shown;
    qel::platform::PassOver why;
  } cases[] = {
      {"codepage", L"T_\u0416.csv", "T_?.csv", qel::platform::PassOver::kNotInCodePage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string dir = PathFor(c.folder);
    ASSERT_TRUE(MakeDir(dir));
    ASSERT_TRUE(WriteWideName(dir, c.name));
    qelhost::Config config;
    config.Set("Type", "FILE").Set("File", dir + "\\T_*.csv").Set("ScanFormat", "T=%g");
    qel::Channel* ch = Add(config);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{});
    qelhost::ReceivedReport steps;
    ASSERT_TRUE(qelhost::TakePollReport(ch, &steps));
    EXPECT_FALSE(steps.fields.statusOk);
    EXPECT_EQ(steps.passedOver, c.shown);
    EXPECT_EQ(steps.passedOverWhy, qel::PassedOverText(c.why));
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
