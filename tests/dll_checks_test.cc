// The built qel_file.dll as Windows sees it: image kind, exports, imports
// and version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/qel_host.h"
#include "qel_file/version.h"
#include "qel_file_build.h"
#include "qelhost/stand_in.h"
#include "tests/pe_image.h"

namespace qeltest {
namespace {

// Values fixed by the PE format. A 64-bit image would have the optional header magic 0x020B
// instead.
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kFileDll = 0x2000;
constexpr std::uint16_t kPe32Magic = 0x010B;

// A version as the DLL carries it, encoded here by rule rather than by the
// module's code.
struct EncodedVersion {
  // The _Version word: major in bits 24-31, minor in 16-23, build in 0-15.
  std::uint32_t word;
  // The fixed file version major.minor.0.build, as two 32-bit halves.
  std::uint32_t fileMs;
  std::uint32_t fileLs;
  // The FileVersion string: major.minor, the build in four digits, "E".
  std::string text;
};

// Nothing is masked, so major and minor must each fit in 8 bits and build in 16, or they would run
// into each other in the word. For 1, 12, 345 the word is 0x010C0159, the file halves are
// 0x0001000C and 0x00000159, and the text is "1.12.0345E".
EncodedVersion Encode(unsigned major, unsigned minor, unsigned build) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%04uE", major, minor, build);
  return {major << 24 | minor << 16 | build, major << 16 | minor, build, text};
}

// The version of qel_file/version.h, encoded.
EncodedVersion Expected() {
  return Encode(QEL_FILE_VERSION_MAJOR, QEL_FILE_VERSION_MINOR, QEL_FILE_VERSION_BUILD);
}

// The lambda takes unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char may hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The tests of this suite share one parsed image, made before the first of them and deleted after
// the last. The check in SetUp is fatal, so a test body never runs on an image that failed to
// load.
class DllTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { image_ = new PeImage(qelhost::DefaultModulePath()); }
  static void TearDownTestSuite() { delete image_; }
  void SetUp() override { ASSERT_TRUE(image_->ok()) << image_->error(); }
  static PeImage* image_;
};
PeImage* DllTest::image_ = nullptr;

TEST_F(DllTest, IsPe32I386DllWithoutTimestamp) {
  EXPECT_EQ(image_->machine(), kMachineI386);
  EXPECT_EQ(image_->optionalMagic(), kPe32Magic);
  // The characteristics are a set of flags, so only the DLL bit is tested.
  EXPECT_NE(image_->characteristics() & kFileDll, 0);
  EXPECT_EQ(image_->timeDateStamp(), 0u);
}

TEST_F(DllTest, ExportsExactlyTheFactoryAndTheVersionWord) {
  // The set drops duplicates, so the count of the export list is checked separately at the end to
  // catch a name exported twice.
  std::set<std::string> names;
  for (const PeImage::Export& e : image_->exports()) {
    names.insert(e.name);
    if (e.name == "_AddChannel") {
      EXPECT_TRUE(image_->IsCode(e.rva)) << "_AddChannel is a function";
    }
    if (e.name == "_Version") {
      EXPECT_FALSE(image_->IsCode(e.rva)) << "_Version is data";
      std::uint32_t word = 0;
      // For a data export the address is that of the word itself, so its value can be read from
      // the image without loading the DLL.
      ASSERT_TRUE(image_->ReadWord(e.rva, &word));
      EXPECT_EQ(word, Expected().word);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"_AddChannel", "_Version"}));
  EXPECT_EQ(image_->exports().size(), 2u);
}

TEST_F(DllTest, ImportsTheHostByOrdinalOnlyAndLittleElse) {
  const std::set<std::uint32_t> hostOrdinals = {
      qel::kOrdNewMessage,  qel::kOrdDeliverMessage, qel::kOrdChannelConstruct, qel::kOrdChannelDestruct,
      qel::kOrdSetInfoText, qel::kOrdSlot1,          qel::kOrdSlot4,            qel::kOrdRequestEvents,
      qel::kOrdSlot0,       qel::kOrdParseChannelId, qel::kOrdGetParam,         qel::kOrdWriteLog,
  };
  const std::set<std::string> allowed = {"qel.exe", "kernel32.dll", "msvcrt.dll"};
  // KERNEL32 calls that Windows XP has, and no other. Added with the text
  // conversion of files with a byte-order mark: GetACP (MultiByteToWideChar
  // and WideCharToMultiByte, which it uses too, were there for paths); with
  // the racy readings' clock: GetSystemTimeAsFileTime and
  // GetSystemTimeAdjustment.
  const std::set<std::string> kernel32 = {
      "AreFileApisANSI", "CancelIo", "CloseHandle", "CreateEventA", "CreateFileW", "DeleteCriticalSection",
      "EnterCriticalSection", "FindClose", "FindFirstFileW", "FindNextFileW", "FreeLibrary", "GetACP",
      "GetFileAttributesExW", "GetFileInformationByHandle", "GetFileSizeEx", "GetFileTime", "GetFileType",
      "GetLastError", "GetModuleHandleA", "GetModuleHandleW", "GetOverlappedResult", "GetProcAddress",
      "GetSystemTimeAdjustment", "GetSystemTimeAsFileTime", "GetTickCount", "InitializeCriticalSection",
      "LeaveCriticalSection", "LoadLibraryA", "MultiByteToWideChar", "ReadDirectoryChangesW", "ReadFile",
      "ResetEvent", "SetEvent", "SetFilePointerEx", "Sleep", "TlsGetValue", "VirtualProtect", "VirtualQuery",
      "WaitForSingleObject", "WideCharToMultiByte",
  };
  std::set<std::uint32_t> fromHost;
  std::set<std::string> fromKernel;
  for (const PeImage::Import& imp : image_->imports()) {
    SCOPED_TRACE(imp.dll + " " + (imp.byOrdinal ? std::to_string(imp.ordinal) : imp.name));
    EXPECT_EQ(allowed.count(Lower(imp.dll)), 1u);
    if (Lower(imp.dll) == "kernel32.dll") {
      EXPECT_FALSE(imp.byOrdinal);
      EXPECT_EQ(kernel32.count(imp.name), 1u) << "a KERNEL32 import not in the list";
    }
    if (Lower(imp.dll) == "qel.exe") {
      EXPECT_EQ(imp.dll, "QEL.EXE");
      EXPECT_TRUE(imp.byOrdinal);
      fromHost.insert(imp.ordinal);
    }
    if (Lower(imp.dll) == "kernel32.dll" && !imp.byOrdinal) fromKernel.insert(imp.name);
  }
  EXPECT_EQ(fromHost, hostOrdinals);
  // The host program's report sink is looked up at run time, through these
  // two (both in Windows XP's KERNEL32), not imported from QEL.EXE.
  EXPECT_EQ(fromKernel.count("GetModuleHandleW"), 1u);
  EXPECT_EQ(fromKernel.count("GetProcAddress"), 1u);
  // Text with a byte-order mark is converted by the system.
  EXPECT_EQ(fromKernel.count("MultiByteToWideChar"), 1u);
  EXPECT_EQ(fromKernel.count("WideCharToMultiByte"), 1u);
  EXPECT_EQ(fromKernel.count("GetACP"), 1u);
}

TEST_F(DllTest, LoadedModuleExportsTheVersionWord) {
  qelhost::Module module(qelhost::DefaultModulePath());
  ASSERT_TRUE(module.ok()) << module.error();
  EXPECT_EQ(module.Version(), Expected().word);
  // The exported name has a leading underscore, so a lookup without it must find nothing.
  EXPECT_EQ(module.Symbol("AddChannel"), nullptr);
}

// The one golden check of the encoding: a known version encodes to these
// bytes, and version.h's text agrees with its numbers.
TEST(VersionEncodingTest, GoldenEncodingAndAConsistentVersionHeader) {
  // The other version tests take their expected values from Encode, so a mistake in it could only
  // show against literals like these.
  const EncodedVersion golden = Encode(2, 3, 29);
  EXPECT_EQ(golden.word, 0x0203001Du);
  EXPECT_EQ(golden.fileMs, 0x00020003u);
  EXPECT_EQ(golden.fileLs, 0x0000001Du);
  EXPECT_EQ(golden.text, "2.3.0029E");
  // The text macro is written apart from the number macros, so changing one without the other
  // fails here.
  EXPECT_EQ(Expected().text, QEL_FILE_VERSION_TEXT);
}

// The version block, read through version.dll as Windows programs read it.
class VersionBlockTest : public ::testing::Test {
 protected:
  // The size call comes first because the buffer must hold the whole block before it is read.
  // Fatal checks keep the tests from querying an empty buffer.
  void SetUp() override {
    const std::string path = qelhost::DefaultModulePath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block";
    data_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoA(path.c_str(), 0, size, data_.data()));
  }
  // On success *value points into data_, so it is valid only while the fixture lives and must not
  // be freed.
  bool Query(const char* key, void** value, UINT* size) {
    return ::VerQueryValueA(data_.data(), key, value, size) != 0;
  }
  std::vector<char> data_;
};

TEST_F(VersionBlockTest, FixedVersions) {
  void* value = nullptr;
  UINT size = 0;
  // The escaped string is a single backslash, the key of the root block, which holds the fixed
  // version structure.
  ASSERT_TRUE(Query("\\", &value, &size));
  ASSERT_GE(size, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, Expected().fileMs);
  EXPECT_EQ(fixed->dwFileVersionLS, Expected().fileLs);
  // The macro expands to a comma-separated list, which the array takes as its elements. The
  // assertion below stops a list of another length at compile time.
  const unsigned product[] = {QEL_FILE_PRODUCT_VERSION};
  static_assert(sizeof product / sizeof product[0] == 4, "a product version has four parts");
  EXPECT_EQ(fixed->dwProductVersionMS, product[0] << 16 | product[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, product[2] << 16 | product[3]);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionBlockTest, LanguageAndCodePage) {
  void* value = nullptr;
  UINT size = 0;
  ASSERT_TRUE(Query("\\VarFileInfo\\Translation", &value, &size));
  // Four bytes are exactly one pair of 16-bit words, language first and then code page, so a
  // second translation would fail here.
  ASSERT_EQ(size, 4u);
  const auto* pair = static_cast<const WORD*>(value);
  EXPECT_EQ(pair[0], 0x0419);
  EXPECT_EQ(pair[1], 1251);
}

TEST_F(VersionBlockTest, StringEntries) {
  const std::pair<const char*, const char*> entries[] = {
      {"FileDescription", "QEL module with additional channels"},
      {"FileVersion", QEL_FILE_VERSION_TEXT},
      {"InternalName", "qel_file"},
      {"Implemented Chnls", "FILE"},
      {"CompanyName", QEL_FILE_COMPANY_NAME},
      {"LegalCopyright", QEL_FILE_LEGAL_COPYRIGHT},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.first);
    void* value = nullptr;
    UINT size = 0;
    // The table name is the language and code page from the translation entry in hexadecimal:
    // 0x0419, then 1251 as 04E3. If that pair changes, this key must change with it.
    const std::string key = std::string("\\StringFileInfo\\041904E3\\") + entry.first;
    ASSERT_TRUE(Query(key.c_str(), &value, &size));
    EXPECT_STREQ(static_cast<const char*>(value), entry.second);
  }
}

}  // namespace
}  // namespace qeltest
