// Paths that are not regular files, and files that never stop growing: a
// poll must return at once and deliver nothing made up. POSIX only: these
// objects are made with POSIX calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/channel_test_base.h"

namespace qeltest {
namespace {

using PosixTest = ChannelTest;

TEST_F(PosixTest, FifoAndDevicesAreNotRead) {
  const std::string fifo = PathFor("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    // Without a writer, opening the FIFO for reading would wait for ever,
    // and /dev/zero never ends.
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_TRUE(AsFile(ch)->seen) << "the change counts as seen";
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
}

TEST_F(PosixTest, FileGrowingWhileReadEndsAndDeliversOnlyWholeLines) {
  const std::string path = PathFor("growing");
  Write(path, "", kT0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    const std::string line = "T=21.5\n";
    while (!stop && fd >= 0) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
    if (fd >= 0) ::close(fd);
  });
  qel::Channel* ch = Watch(path, {{"ScanFormat", "T=%g"}});
  ASSERT_NE(ch, nullptr);
  // Polls start once the file spans several read blocks.
  for (struct stat st; ::stat(path.c_str(), &st) == 0 && st.st_size < (4 << 20);) std::this_thread::yield();
  Values got;
  for (int i = 0; i < 50; ++i) {
    const Values v = Poll(ch);
    got.insert(got.end(), v.begin(), v.end());
  }
  stop = true;
  writer.join();
  for (double v : got) EXPECT_EQ(v, 21.5);
  // Once the writer has stopped, a change is read whole.
  ASSERT_TRUE(SetModificationTime(path, kT0));
  EXPECT_EQ(Poll(ch), Values{21.5});
}

TEST_F(PosixTest, PermissionDeniedDeliversNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = PathFor("locked");
  Write(path, "1.5\n", kT0);
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_TRUE(AsFile(ch)->seen);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(SetModificationTime(path, kT0 + 1));
  EXPECT_EQ(Poll(ch), Values{1.5});
}

}  // namespace
}  // namespace qeltest
