// A test fixture that plays the host: the module is loaded once per
// process, through the real loading path, and every channel a test creates
// is destroyed after it.
#ifndef QEL_TESTS_HOST_FIXTURE_H_
#define QEL_TESTS_HOST_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_file/file_channel.h"
#include "qelhost/stand_in.h"

namespace qeltest {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The loaded module, shared by every test of the process.
  static const qelhost::Module& module();
  // The module that Add offers configurations to: module() unless a fixture
  // says otherwise.
  virtual const qelhost::Module& target() const { return module(); }

  // Offers `config` to _AddChannel; a channel it returns is destroyed when
  // the test ends.
  qel::Channel* Add(qelhost::Config& config);
  // Offers a config whose Type is FILE and whose other keys are given as
  // pairs; the config lives as long as the test.
  qel::Channel* AddFile(const std::vector<std::pair<std::string, std::string>>& params = {});
  // Destroys `channel` now, through slot 2.
  void Destroy(qel::Channel* channel);

  // The module's view of a channel it built.
  static qel::FileChannel* AsFile(qel::Channel* channel) { return static_cast<qel::FileChannel*>(channel); }

  // Recorded calls of one operation.
  static std::vector<qelhost::Call> CallsOf(qelhost::Op op);
  // The values delivered since the last ClearCalls, as MSG_VALUE messages.
  static std::vector<double> DeliveredValues();

 private:
  std::vector<qel::Channel*> channels_;
  std::vector<std::unique_ptr<qelhost::Config>> configs_;
};

}  // namespace qeltest

#endif  // QEL_TESTS_HOST_FIXTURE_H_
