// Windows path forms: backslashes and the literal "\\?\" prefix; and paths
// that name devices and pipes rather than files, where a poll must return
// at once and deliver nothing. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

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

// A named pipe with two instances waiting for clients: one for the test's
// own look at it, one for the poll's.
class PipeServer {
 public:
  explicit PipeServer(const std::string& name) {
    for (HANDLE& pipe : pipes_) {
      pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 2, 4096, 4096, 0,
                                nullptr);
    }
  }
  ~PipeServer() {
    for (HANDLE pipe : pipes_) {
      if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    }
  }
  bool ok() const { return pipes_[0] != INVALID_HANDLE_VALUE && pipes_[1] != INVALID_HANDLE_VALUE; }

 private:
  HANDLE pipes_[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
};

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

TEST_F(Win32FaultTest, DevicesAndPipesAreNotRead) {
  // Wine gives these paths no status, and Windows only some, so that a poll
  // would stop at the status. Through the fault-injection build their
  // status succeeds (size 0, as Windows gives for NUL): the poll goes on to
  // the open, which finds no disk file and closes it unread.
  const std::string pipe = "\\\\.\\pipe\\qel_test_" + std::to_string(::GetCurrentProcessId());
  PipeServer server(pipe);
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string path;
    bool opens;  // whether it opens here: CON does only with a console
  };
  const Case cases[] = {{"NUL", true}, {"\\\\.\\NUL", true}, {pipe, true}, {"CON", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.opens) {
      ASSERT_TRUE(OpensAsNonDiskHandle(c.path)) << "the open of the poll must find a handle that is no disk file";
    }
    qel::Channel* ch = Watch(c.path);
    ASSERT_NE(ch, nullptr);
    reset_();
    fail_(qel::kFaultSizeZero, 1);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_TRUE(AsFile(ch)->seen) << "the change counts as seen";
    EXPECT_EQ(count_(qel::kFaultOpen), 1);
    EXPECT_EQ(count_(qel::kFaultRead), 0) << "read";
    EXPECT_EQ(count_(qel::kFaultClose), 0) << "left open for the module to close";
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
