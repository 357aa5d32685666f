// Windows path forms: backslashes and the literal "\\?\" prefix; and paths
// that name devices and pipes rather than files, where a poll must return
// at once and deliver nothing. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/channel_test_base.h"
#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using Win32Test = ChannelTest;

TEST_F(Win32Test, BackslashesAndTheLiteralPrefix) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "\\T_1.csv", "1.5\n", kT0);
  Write(dir + "\\T_2.csv", "2.5\n", kT0 + 1);
  const std::string literal = "\\\\?\\" + dir;
  struct Case {
    std::string path;
    double value;
  };
  const Case cases[] = {
      {dir + "\\T_*.csv", 2.5},
      {literal + "\\T_1.csv", 1.5},
      {literal + "\\T_?.csv", 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qelhost::ClearCalls();
    qel::Channel* ch = Watch(c.path);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(CallsOf(qelhost::Op::kWriteLog).size(), 1u) << "nothing rejected";
    EXPECT_EQ(Poll(ch), Values{c.value});
    Destroy(ch);
  }
}

// A named pipe with one instance waiting for a client and a line written
// into it once one connects.
class PipeServer {
 public:
  explicit PipeServer(const std::string& name) {
    pipe_ = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096,
                               0, nullptr);
  }
  ~PipeServer() {
    if (ok()) ::CloseHandle(pipe_);
  }
  bool ok() const { return pipe_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

TEST_F(Win32Test, DevicesAndPipesAreNotRead) {
  const std::string pipe = "\\\\.\\pipe\\qel_test_" + std::to_string(::GetCurrentProcessId());
  PipeServer server(pipe);
  ASSERT_TRUE(server.ok());
  for (const std::string& path : {std::string("NUL"), std::string("CON"), std::string("\\\\.\\NUL"), pipe}) {
    SCOPED_TRACE(path);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    // Device names have a status that shows no regular file, so the poll
    // opens nothing (FaultTest.WhatIsNoRegularFileIsNeverOpened counts it).
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

// The creation time that the system's status call gives `path`, in 100 ns
// ticks since 1601; 0 when it has none.
std::uint64_t CreationTicks(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
}

TEST_F(Win32Test, AFileRenamedOverWithTheSameWriteTimeAndSizeIsAChange) {
  // A writer that renames a new version over the file, with the same size
  // and the same write time, long after the looks that follow a value: the
  // status's creation time is what tells the two files apart.
  const std::string path = PathFor("data");
  const std::string next = PathFor("next");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  EXPECT_EQ(Poll(ch), Values{}) << "the look after a value";
  EXPECT_EQ(Poll(ch), Values{}) << "settled: the status call alone";
  const std::uint64_t before = CreationTicks(path);
  Write(next, "2.5\n", kT0);
  ASSERT_TRUE(RenameOver(next, path));
  if (CreationTicks(path) == before) {
    GTEST_SKIP() << "this system gives the file renamed over the path the creation time of the one before "
                    "(Wine gives the write time as the creation time): no status tells them apart";
  }
  EXPECT_EQ(Poll(ch), Values{2.5});
  Destroy(ch);
}

// Whether `path` opens, as the module opens files, as something other than
// a disk file.
bool OpensAsNonDiskHandle(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  return type != FILE_TYPE_DISK;
}

using Win32FaultTest = FaultTest;

TEST_F(Win32FaultTest, PathThatOpensAsADeviceIsClosedUnread) {
  // What the status shows to be a regular file but opens as a device (a
  // path swapped for one since the status call) is closed unread. No call
  // made here can swap a file for a device, so the fault-injection build
  // makes the status of a device say "regular file" instead. The paths are
  // the Unix devices as Wine shows them, which are no device names to
  // Windows; /dev/zero would never end if it were read.
  for (const std::string& path : {std::string("Z:\\dev\\zero"), std::string("Z:\\dev\\null")}) {
    SCOPED_TRACE(path);
    if (!OpensAsNonDiskHandle(path)) GTEST_SKIP() << path << " opens as no device here: not under Wine";
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    reset_();
    fail_(qel::kFaultSizeZero, 1);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(count_(qel::kFaultOpen), 1);
    EXPECT_EQ(count_(qel::kFaultRead), 0);
    EXPECT_EQ(count_(qel::kFaultClose), 0) << "closed within the open";
    Destroy(ch);
  }
}

// Between the look's status call and its open, puts a FIFO (under Wine)
// where the file was, held open by the test with a line waiting in it, so
// that a read of it would return at once rather than wait for a writer.
struct SwapForAFifo {
  std::string path;
  HANDLE held = INVALID_HANDLE_VALUE;
  static void Run(void* self) {
    SwapForAFifo* swap = static_cast<SwapForAFifo*>(self);
    if (!RemoveFile(swap->path) || !MakeFifo(swap->path)) return;
    swap->held = ::CreateFileA(swap->path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(swap->held, "1.5\n", 4, &written, nullptr) && written == 4);
  }
  ~SwapForAFifo() {
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
  }
};

TEST_F(Win32FaultTest, AFifoInPlaceOfTheFileAtTheLookIsClosedUnread) {
  // The look after a value opens the path again and reads the value's
  // bytes, without the status of what it opened. A FIFO that took the
  // file's place since the status call (one that Wine reaches) is no disk
  // file: the open closes it, and nothing is read from it.
  const std::string path = PathFor("data");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  SwapForAFifo swap{path};
  reset_();
  before_(qel::kFaultOpen, 1, &SwapForAFifo::Run, &swap);
  EXPECT_EQ(Poll(ch), Values{});
  if (swap.held == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no FIFO can be made here: not under Wine";
  EXPECT_GE(count_(qel::kFaultOpen), 1) << "the look opened the path";
  EXPECT_EQ(count_(qel::kFaultRead), 0) << "a FIFO was read";
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(count_(qel::kFaultRead), 0);
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
