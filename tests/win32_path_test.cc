// The Win32 platform layer's classification of paths that name devices:
// every reserved name and device namespace form, and the file paths that
// look like them; and the creation time in its statuses. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qel_file/platform.h"
#include "qel_file/platform_win32.h"
#include "tests/unit_files.h"

namespace qeltest {
namespace {

TEST(Win32PathTest, DevicesAndReservedNames) {
  struct Case {
    const char* path;
    bool device;
  };
  const Case cases[] = {
      // Reserved names in every case, with extensions, dots and spaces.
      {"NUL", true},
      {"nul", true},
      {"Nul.txt", true},
      {"nul.tar.gz", true},
      {"NUL.", true},
      {"NUL...", true},
      {"NUL  ", true},
      {"NUL .txt", true},
      {"C:\\x\\nul. ", true},
      {"CON", true},
      {"PRN", true},
      {"AUX", true},
      {"COM1", true},
      {"com9.txt", true},
      {"COM1 ", true},
      {"COM1.", true},
      {"LPT1", true},
      {"lpt9", true},
      {"c:\\x\\lpt1 .x", true},
      // In a folder, after a drive, drive-relative, on a share.
      {"C:\\dir\\con", true},
      {"dir/prn.log", true},
      {"C:\\dir\\Aux .log", true},
      {"C:nul", true},
      {"C:aux.txt", true},
      {"c:COM3.log", true},
      {"\\\\server\\share\\nul", true},
      // Names that only look like them.
      {"COM0", false},
      {"LPT0", false},
      {"COM10", false},
      {"COM", false},
      {"NULL", false},
      {"NUL1", false},
      {"CONX.txt", false},
      {" NUL", false},
      {"XNUL", false},
      {"x.nul", false},
      {"nul\\x.txt", false},
      {"C:\\dir.nul\\x.txt", false},
      {"C:\\nul.d\\t.txt", false},
      {"dir\\con\\", false},
      {"C:", false},
      {"C:\\data\\t.txt", false},
      {"", false},
      // Device namespace paths.
      {"\\\\.\\COM1", true},
      {"\\\\.\\pipe\\x", true},
      {"//./nul", true},
      {"\\\\.\\C:", true},
      {"\\\\?\\C:", true},
      {"\\\\?\\GLOBALROOT\\Device\\Null", true},
      // Literal file paths: reserved names are files there.
      {"\\\\?\\C:\\dir\\nul", false},
      {"\\\\?\\c:\\CON.txt", false},
      {"//?/c:/dir/nul", false},
      {"\\\\?\\UNC\\server\\share\\con", false},
      {"\\\\?\\unc\\server\\share\\x", false},
      {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\aux", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qel::platform::IsDeviceName(c.path), c.device);
    if (!c.device) continue;
    // A device is neither asked for its status nor opened.
    qel::platform::FileStatus status;
    status.regular = true;
    std::uint32_t statusError = 0;
    ASSERT_TRUE(qel::platform::GetFileStatus(c.path, &status, &statusError));
    EXPECT_FALSE(status.regular);
    qel::platform::FileStatus opened;
    std::uint32_t error = 1;
    EXPECT_EQ(qel::platform::OpenForReading(c.path, &opened, nullptr, &error), qel::platform::kNoFile);
    EXPECT_EQ(error, qel::platform::kNotRegularFile);
  }
}

TEST(Win32StatusTest, EveryStatusOfAFileCarriesItsCreationTime) {
  // The status of the path, that of the file as it is opened, and that of
  // the open file all give the creation time that the system keeps, so
  // that a file renamed over the path with the same write time and size
  // shows as a change in whichever status a poll compares.
  const std::string path = UnitPath("data");
  ASSERT_TRUE(WriteFileAt(path, "1.5\n", 1700000000));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
  const std::uint64_t created =
      (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
  ASSERT_NE(created, 0u);
  std::uint32_t error = 0;
  qel::platform::FileStatus ofPath{};
  ASSERT_TRUE(qel::platform::GetFileStatus(path.c_str(), &ofPath, &error)) << error;
  EXPECT_EQ(ofPath.created, created);
  qel::platform::FileStatus opened{};
  const qel::platform::File file = qel::platform::OpenForReading(path.c_str(), &opened, nullptr, &error);
  ASSERT_NE(file, qel::platform::kNoFile) << error;
  EXPECT_EQ(opened.created, created);
  qel::platform::FileStatus ofOpen{};
  EXPECT_TRUE(qel::platform::GetOpenFileStatus(file, &ofOpen, &error)) << error;
  EXPECT_EQ(ofOpen.created, created);
  qel::platform::CloseFile(file);
}

}  // namespace
}  // namespace qeltest
