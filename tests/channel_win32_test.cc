// Windows path forms: backslashes, the literal "\\?\" prefix, and devices.
#include <gtest/gtest.h>

#include <string>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using Win32PathTest = ChannelTest;

TEST_F(Win32PathTest, BackslashesAndTheLiteralPrefix) {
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

TEST_F(Win32PathTest, DevicesAreNotRead) {
  for (const char* path : {"NUL", "CON", "\\\\.\\NUL"}) {
    SCOPED_TRACE(path);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

}  // namespace
}  // namespace qeltest
