// The fixture of the tests that load the fault-injection build of the
// module (qel_file/fault_injection.h) instead of the product.
#ifndef QEL_TESTS_FAULT_TEST_BASE_H_
#define QEL_TESTS_FAULT_TEST_BASE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qel_file/fault_injection.h"
#include "qel_file/line_reader.h"
#include "qelhost/host_platform.h"
#include "tests/channel_test_base.h"

namespace qeltest {

// The fault-injection module's file name: the module's, with "_faults"
// before its extension.
inline std::string FaultsModuleFileName() {
  const std::string name = qelhost::platform::ModuleFileName();
  const std::size_t dot = name.rfind('.');
  return name.substr(0, dot) + "_faults" + name.substr(dot);
}

class FaultTest : public ChannelTest {
 protected:
  static const qelhost::Module& faults() {
    static const qelhost::Module* loaded =
        new qelhost::Module(qelhost::platform::ExecutableDir() + FaultsModuleFileName());
    return *loaded;
  }
  const qelhost::Module& target() const override { return faults(); }

  void SetUp() override {
    ChannelTest::SetUp();
    reset_.reset = reinterpret_cast<qel::FaultResetFn>(faults().Symbol(qel::kFaultResetSymbol));
    fail_ = reinterpret_cast<qel::FaultFailFn>(faults().Symbol(qel::kFaultFailSymbol));
    before_ = reinterpret_cast<qel::FaultBeforeFn>(faults().Symbol(qel::kFaultBeforeSymbol));
    count_ = reinterpret_cast<qel::FaultCountFn>(faults().Symbol(qel::kFaultCountSymbol));
    setClock_ = reinterpret_cast<qel::FaultSetClockFn>(faults().Symbol(qel::kFaultSetClockSymbol));
    setTime_ = reinterpret_cast<qel::FaultSetTimeFn>(faults().Symbol(qel::kFaultSetTimeSymbol));
    roundTimes_ = reinterpret_cast<qel::FaultRoundTimesFn>(faults().Symbol(qel::kFaultRoundTimesSymbol));
    ASSERT_TRUE(reset_.reset && fail_ && before_ && count_ && setClock_ && setTime_ && roundTimes_);
    reset_.setTime = setTime_;
    reset_.settled = SettledTime();
    reset_();
  }
  void TearDown() override {
    if (reset_.reset != nullptr) reset_.reset();
    ChannelTest::TearDown();
  }

  // A moment an hour after the test began, in nanoseconds since 1970.
  static long long SettledTime() {
    static const long long at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600LL * 1000000000LL;
    return at;
  }

  // Forgets every plan and count (QelFaultReset), then sets the module's
  // wall clock to SettledTime(): files that a test writes with the
  // system's time are then long settled, and only a test that sets the
  // clock itself (setTime_) meets racy readings.
  struct Reset {
    qel::FaultResetFn reset = nullptr;
    qel::FaultSetTimeFn setTime = nullptr;
    long long settled = 0;
    void operator()() const {
      reset();
      setTime(settled, 1000000);
    }
  };

  // A file of `line` repeated past several read blocks.
  static std::string Blocks(const std::string& line) {
    std::string s;
    while (s.size() < 3 * qel::LineReader::kHeapBlock) s += line;
    return s;
  }

  // Polls `ch` and returns what it delivered, with *opens set to how many
  // times the poll opened a file: a change not seen is read again at the
  // next poll, one seen is opened again only for the second look after a
  // value.
  Values PollCountingOpens(qel::Channel* ch, long* opens) {
    const long before = count_(qel::kFaultOpen);
    const Values got = Poll(ch);
    *opens = count_(qel::kFaultOpen) - before;
    return got;
  }

  Reset reset_;
  qel::FaultFailFn fail_ = nullptr;
  qel::FaultBeforeFn before_ = nullptr;
  qel::FaultCountFn count_ = nullptr;
  qel::FaultSetClockFn setClock_ = nullptr;
  qel::FaultSetTimeFn setTime_ = nullptr;
  qel::FaultRoundTimesFn roundTimes_ = nullptr;
};

}  // namespace qeltest

#endif  // QEL_TESTS_FAULT_TEST_BASE_H_
