// Paths that name Windows devices and pipes rather than files: a poll must
// return at once and deliver nothing. Win32 only.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using Win32Test = ChannelTest;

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
