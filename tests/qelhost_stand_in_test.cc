// The stand-in's host operations towards a module built without
// exceptions: none lets one out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "qelhost/stand_in.h"

namespace {

static_assert(noexcept(GetParam(nullptr, nullptr)) && noexcept(ParseChannelId(nullptr)) &&
                  noexcept(ChannelConstruct(nullptr, 0, nullptr, nullptr)) && noexcept(ChannelDestruct(nullptr, 0)) &&
                  noexcept(SetInfoText(nullptr, nullptr)) && noexcept(RequestEvents(nullptr, 0)) &&
                  noexcept(NewMessage(nullptr, 0, 0, 0)) && noexcept(DeliverMessage(nullptr, nullptr)) &&
                  noexcept(WriteLog(nullptr, 0)) && noexcept(ChannelSlot0(nullptr)) &&
                  noexcept(ChannelSlot1(nullptr)) && noexcept(ChannelSlot4(nullptr)),
              "the host operations are noexcept");

class StandInTest : public ::testing::Test {
 protected:
  void TearDown() override { qelhost::SetCallObserver(nullptr); }
};

// An exception inside an operation (here from the observer of its record)
// is reported on stderr; the module gets a null or neutral result.
TEST_F(StandInTest, FailureInsideAnOperationIsReportedNotThrown) {
  qelhost::Config config;
  config.Set("File", "a.txt");
  qelhost::SetCallObserver([](const qelhost::Call&) { throw std::runtime_error("observer failed"); });
  ::testing::internal::CaptureStderr();
  const char* answer = GetParam(config.offerHandle(), "File");
  WriteLog("line", 0);
  const qel::ChannelId id = ParseChannelId("A.1/5");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(id, 0u);
  EXPECT_NE(err.find("stand-in host: GetParam failed: observer failed"), std::string::npos) << err;
  EXPECT_NE(err.find("stand-in host: WriteLog failed: observer failed"), std::string::npos) << err;
  EXPECT_NE(err.find("stand-in host: ParseChannelId failed: observer failed"), std::string::npos) << err;

  qelhost::SetCallObserver(nullptr);
  EXPECT_STREQ(GetParam(config.offerHandle(), "File"), "a.txt");
  EXPECT_EQ(ParseChannelId("A.1/5"), 0x00053141u);
}

// Which keys a configuration was asked for, each once, in order, whatever
// handle asked: what the unread-key warnings are made from.
TEST_F(StandInTest, RecordsTheKeysLookedUp) {
  qelhost::Config config;
  config.Set("Type", "FILE");
  GetParam(config.offerHandle(), "Type");
  GetParam(config.channelHandle(), "File");
  GetParam(config.offerHandle(), "Type");
  GetParam(config.channelHandle(), "ScanFormat");
  const std::vector<std::string> expected = {"Type", "File", "ScanFormat"};
  EXPECT_EQ(config.LookedUp(), expected);
}

}  // namespace
