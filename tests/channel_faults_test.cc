// Faults that cannot be made from outside, through the fault-injection
// build of the module: a file that changes between two reads of one poll,
// and calls of the platform layer that fail.
#include <gtest/gtest.h>

#include <string>

#include "qel_file/fault_injection.h"
#include "qel_file/line_reader.h"
#include "qelhost/host_platform.h"
#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

class FaultTest : public ChannelTest {
 protected:
  static const qelhost::Module& faults() {
    static const qelhost::Module* loaded =
        new qelhost::Module(qelhost::platform::ExecutableDir() + "qel_file_faults.so");
    return *loaded;
  }
  const qelhost::Module& target() const override { return faults(); }

  void SetUp() override {
    ChannelTest::SetUp();
    reset_ = reinterpret_cast<qel::FaultResetFn>(faults().Symbol(qel::kFaultResetSymbol));
    fail_ = reinterpret_cast<qel::FaultFailFn>(faults().Symbol(qel::kFaultFailSymbol));
    before_ = reinterpret_cast<qel::FaultBeforeFn>(faults().Symbol(qel::kFaultBeforeSymbol));
    count_ = reinterpret_cast<qel::FaultCountFn>(faults().Symbol(qel::kFaultCountSymbol));
    ASSERT_TRUE(reset_ && fail_ && before_ && count_);
    reset_();
  }
  void TearDown() override {
    if (reset_ != nullptr) reset_();
    ChannelTest::TearDown();
  }

  // A file of `line` repeated past several read blocks.
  static std::string Blocks(const std::string& line) {
    std::string s;
    while (s.size() < 3 * qel::LineReader::kHeapBlock) s += line;
    return s;
  }

  qel::FaultResetFn reset_ = nullptr;
  qel::FaultFailFn fail_ = nullptr;
  qel::FaultBeforeFn before_ = nullptr;
  qel::FaultCountFn count_ = nullptr;
};

struct Rewrite {
  std::string path;
  std::string bytes;
  static void Run(void* self) {
    const Rewrite* r = static_cast<const Rewrite*>(self);
    EXPECT_TRUE(RewriteFile(r->path, r->bytes));
  }
};

TEST_F(FaultTest, RewriteBetweenTwoReadsIsReadAgainAtTheNextPoll) {
  for (const bool seenBefore : {false, true}) {
    SCOPED_TRACE(seenBefore ? "after a value" : "first poll");
    const std::string path = PathFor("rewritten");
    Write(path, Blocks("123.25\n"), kT0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    if (seenBefore) {
      EXPECT_EQ(Poll(ch), Values{123.25});
      Write(path, Blocks("123.25\n") + "5.5\n", kT0 + 1);
    }
    // The writer truncates and rewrites while the poll is between reads.
    Rewrite rewrite{path, Blocks("2000.75\n")};
    before_(qel::kFaultRead, 2, &Rewrite::Run, &rewrite);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(AsFile(ch)->seen, seenBefore) << "the mixed read does not count as seen";
    EXPECT_EQ(Poll(ch), Values{2000.75});
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

TEST_F(FaultTest, StatusIsTakenAgainOnlyOnChangedPolls) {
  const std::string path = PathFor("data");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  reset_();
  EXPECT_EQ(Poll(ch), Values{1.5});
  EXPECT_EQ(count_(qel::kFaultStatus), 2);
  EXPECT_EQ(count_(qel::kFaultOpen), 1);
  EXPECT_EQ(count_(qel::kFaultClose), 1);
  EXPECT_EQ(count_(qel::kFaultAllocate), 0) << "a small file needs no heap";
  reset_();
  EXPECT_EQ(Poll(ch), Values{});
  for (int op = 0; op < qel::kFaultOpCount; ++op) EXPECT_EQ(count_(op), op == qel::kFaultStatus ? 1 : 0) << op;
}

TEST_F(FaultTest, TruncatedBetweenStatusAndOpen) {
  const std::string path = PathFor("data");
  Write(path, "1.5\n2.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  Rewrite truncate{path, ""};
  before_(qel::kFaultOpen, 1, &Rewrite::Run, &truncate);
  EXPECT_EQ(Poll(ch), Values{});
  Write(path, "3.5\n", kT0 + 5);
  EXPECT_EQ(Poll(ch), Values{3.5});
}

TEST_F(FaultTest, LargeFileWithoutTheLargerBufferUsesTheStackBlock) {
  std::string bytes = Blocks("1.5\n");
  bytes += std::string(300, ' ') + "42.5\n";
  const std::string path = PathFor("large");
  Write(path, bytes, kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  reset_();
  fail_(qel::kFaultAllocate, 1);
  EXPECT_EQ(Poll(ch), Values{42.5});
  EXPECT_EQ(count_(qel::kFaultAllocate), 1);
  EXPECT_GT(count_(qel::kFaultRead), static_cast<long>(bytes.size() / qel::LineReader::kStackBlock));
}

}  // namespace
}  // namespace qeltest
