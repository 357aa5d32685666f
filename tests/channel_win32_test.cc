// Windows path forms: backslashes and the literal "\\?\" prefix; and paths
// that name devices and pipes rather than files, where a poll must return
// at once and deliver nothing. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/channel_test_base.h"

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
    // Wine gives these no status, so the poll stops there; Windows gives
    // one for some, and the open then finds no disk file.
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
