/*
 * Runs each test against one loaded module and keeps track of the channels made for it. Channels
 * that Add gets back go on a list that TearDown empties through DestroyChannel, and only then is
 * the count of live channels held to zero. SetUp clears the record of host calls, so CallsOf and
 * DeliveredValues see nothing from an earlier test.
 */
#include "tests/host_fixture.h"

#include <algorithm>

namespace qeltest {

const qelhost::Module& HostTest::module() {
  // Never deleted, so the module stays loaded until the process ends.
  static const qelhost::Module* loaded = new qelhost::Module(qelhost::DefaultModulePath());
  return *loaded;
}

void HostTest::SetUp() {
  ASSERT_TRUE(target().ok()) << target().error();
  qelhost::ClearCalls();
  qelhost::SetMakeMessages(true);
}

void HostTest::TearDown() {
  for (qel::Channel* channel : channels_) qelhost::DestroyChannel(channel);
  channels_.clear();
  EXPECT_EQ(qelhost::LiveChannels(), 0);
  qelhost::ClearCalls();
}

qel::Channel* HostTest::Add(qelhost::Config& config) {
  qel::Channel* channel = target().AddChannel(config);
  if (channel != nullptr) channels_.push_back(channel);
  return channel;
}

qel::Channel* HostTest::AddFile(const std::vector<std::pair<std::string, std::string>>& params) {
  // Held by pointer, so the config stays in place when the vector grows.
  configs_.push_back(std::make_unique<qelhost::Config>());
  qelhost::Config& config = *configs_.back();
  config.Set("Type", "FILE");
  for (const auto& kv : params) config.Set(kv.first, kv.second);
  return Add(config);
}

void HostTest::Destroy(qel::Channel* channel) {
  // Off the list first, so that TearDown does not destroy it again.
  channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end());
  qelhost::DestroyChannel(channel);
}

std::vector<qelhost::Call> HostTest::CallsOf(qelhost::Op op) {
  std::vector<qelhost::Call> out;
  for (const qelhost::Call& call : qelhost::Calls()) {
    if (call.op == op) out.push_back(call);
  }
  return out;
}

std::vector<double> HostTest::DeliveredValues() {
  std::vector<double> out;
  for (const qelhost::Call& call : CallsOf(qelhost::Op::kDeliverMessage)) {
    if (call.message != nullptr && call.message->kind == qel::MSG_VALUE) out.push_back(call.message->value);
  }
  return out;
}

}  // namespace qeltest
