// Paths that are not regular files, and files the process may not read: a
// poll must return at once and deliver nothing made up. POSIX only: these
// objects are made with POSIX calls.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <atomic>
#include <chrono>

#include "tests/channel_test_base.h"
#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using PosixTest = ChannelTest;

// A FIFO that a writer holds open with a line waiting in it; the test reads
// it back to see that no poll took it.
class HeldFifo {
 public:
  explicit HeldFifo(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
  }
  ~HeldFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Put(const std::string& bytes) { return fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
  std::string Take() {
    char buffer[64];
    const ssize_t n = fd_ >= 0 ? ::read(fd_, buffer, sizeof buffer) : -1;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

// A Unix socket bound to `path`: it has a status, but cannot be opened.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

TEST_F(PosixTest, FifoAndDevicesAreNotRead) {
  const std::string fifo = PathFor("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string heldPath = PathFor("held");
  HeldFifo held(heldPath);
  ASSERT_TRUE(held.Put("1.5\n"));
  // Socket paths are short: this one goes in the scratch folder itself.
  const std::string socketPath = ScratchDir() + "sock" + std::to_string(RunNumber());
  BoundSocket socket(socketPath);
  ASSERT_TRUE(socket.ok()) << socketPath;
  for (const std::string& path : {fifo, heldPath, socketPath, std::string("/dev/zero"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    // Without a writer, opening the FIFO for reading would wait for ever,
    // a read of the held one would take its line, and /dev/zero never ends.
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    Destroy(ch);
  }
  EXPECT_EQ(held.Take(), "1.5\n");
}

// What /proc tells of the thread `tid` of this process.
enum class ThreadIs { kUnknown, kWaitingForAFifoPartner, kOther };

// Whether `tid` sleeps in the openat system call, waiting for the other
// end of a FIFO (where the kernel names the function it waits in). Once a
// reader opens the FIFO the writer is woken, so it no longer shows asleep
// there, though it may not have run yet. kUnknown where /proc cannot tell.
ThreadIs ThreadState(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid) + "/";
  std::ifstream syscallFile(task + "syscall");
  std::string call;
  if (!(syscallFile >> call)) return ThreadIs::kUnknown;
  std::ifstream statFile(task + "stat");
  std::string stat;
  std::getline(statFile, stat);
  // The state follows the command's closing parenthesis.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return ThreadIs::kUnknown;
  std::ifstream wchanFile(task + "wchan");
  std::string wchan;
  std::getline(wchanFile, wchan);
  const bool named = !wchan.empty() && wchan != "0";
  const bool waits = stat[paren + 2] == 'S' && call == std::to_string(SYS_openat) &&
                     (!named || wchan == "wait_for_partner");
  return waits ? ThreadIs::kWaitingForAFifoPartner : ThreadIs::kOther;
}

TEST_F(PosixTest, AWriterWaitingOnAFifoIsNotReleased) {
  // A writer's open of a FIFO waits for a reader; a poll that opened the
  // FIFO would let it go, and its next write would fail.
  const std::string fifo = PathFor("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<long> tid{0};
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    tid = static_cast<long>(::syscall(SYS_gettid));
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  // Lets the writer go, whatever the test found.
  struct Release {
    const std::string& fifo;
    std::thread& writer;
    ~Release() {
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      writer.join();
      if (reader >= 0) ::close(reader);
    }
  } release{fifo, writer};
  // The writer waits in its open before the first poll; the system tells
  // when, so no time is assumed.
  while (tid == 0) std::this_thread::yield();
  for (ThreadIs state; (state = ThreadState(tid)) != ThreadIs::kWaitingForAFifoPartner;) {
    if (state == ThreadIs::kUnknown) GTEST_SKIP() << "/proc does not show what a thread waits for";
    ASSERT_FALSE(opened) << "the writer's open returned with no reader";
    std::this_thread::yield();
  }
  qel::Channel* ch = Watch(fifo);
  ASSERT_NE(ch, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Poll(ch), Values{});
    ASSERT_TRUE(SetModificationTime(fifo, kT0 + i));
  }
  Destroy(ch);
  EXPECT_EQ(ThreadState(tid), ThreadIs::kWaitingForAFifoPartner) << "a poll opened the FIFO and released the writer";
  EXPECT_FALSE(opened);
}

TEST_F(PosixTest, PatternPassesOverANewerFifo) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "1.5\n", kT0);
  HeldFifo held(dir + "/T_2.csv");
  ASSERT_TRUE(held.Put("9.5\n"));
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  EXPECT_EQ(held.Take(), "9.5\n");
}

TEST_F(PosixTest, PatternFolderRemovedOrMovedAndMadeAgain) {
  // The folder's watch ends with the folder it watched; a new folder at the
  // same path is watched and listed afresh, even where it holds a file of
  // the picked name.
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "1.5\n", kT0);
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});

  ASSERT_TRUE(RemoveFile(dir + "/T_1.csv"));
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  EXPECT_EQ(Poll(ch), Values{});
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_2.csv", "2.5\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{2.5});

  ASSERT_TRUE(RenameOver(dir, PathFor("moved")));
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_2.csv", "5.5\n", kT0 + 5);
  Write(dir + "/T_3.csv", "3.5\n", kT0 + 10);
  EXPECT_EQ(Poll(ch), Values{3.5});
}

// Swaps `path` for a FIFO that no one writes to when the hook runs.
struct SwapForFifo {
  std::string path;
  static void Run(void* self) {
    const std::string& path = static_cast<const SwapForFifo*>(self)->path;
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
};

// Whether thread `tid` of this process sleeps in an open that waits, one
// without O_NONBLOCK. The kernel shows a thread's system call and its
// arguments only while the thread sleeps in it.
bool SleepsInAWaitingOpen(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream fields(line);
  long number = -1;
  std::string args[3];
  if (!(fields >> number >> args[0] >> args[1] >> args[2])) return false;
  const std::string* flags = number == SYS_openat ? &args[2] : nullptr;
#ifdef SYS_open
  if (number == SYS_open) flags = &args[1];
#endif
  return flags != nullptr && (std::stoull(*flags, nullptr, 16) & O_NONBLOCK) == 0;
}

using PosixFaultTest = FaultTest;

TEST_F(PosixFaultTest, FifoSwappedInBeforeTheOpenIsNeverWaitedOn) {
  // The file's status says "regular file"; before the open the path becomes
  // a FIFO without a writer, which an open that waits would wait on for
  // ever. The poll runs on a thread of its own; should it sleep in such an
  // open, a writer is let in so that it returns, and the test fails.
  const std::string path = PathFor("data");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  reset_();
  SwapForFifo swap{path};
  before_(qel::kFaultOpen, 1, &SwapForFifo::Run, &swap);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  Values got;
  std::thread poller([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = Poll(ch);
    done = true;
  });
  bool waited = false;
  while (!done) {
    if (tid != 0 && SleepsInAWaitingOpen(tid)) {
      waited = true;
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::yield();
  }
  poller.join();
  EXPECT_FALSE(waited) << "the poll waited in the open of a FIFO";
  EXPECT_EQ(got, Values{});
  EXPECT_EQ(count_(qel::kFaultRead), 0) << "nothing is read from a FIFO";
}

// The user and group that unprivileged checks run as.
constexpr uid_t kNobody = 65534;
// Exit code of a child that could not become kNobody.
constexpr int kCannotDrop = 77;

// Runs `check` in a child process as the user nobody, in a folder of its
// own, and expects the child to pass: root may read any file, so a check of
// permissions cannot run as root. Skips when the child cannot drop its
// privileges or write to the folder.
void RunAsNobody(const std::function<void(const std::string& dir)>& check) {
  const std::string scratch = ScratchDir().substr(0, ScratchDir().size() - 1);
  std::string dir = scratch.substr(0, scratch.rfind('/') + 1) + "qel_nobody_XXXXXX";
  ASSERT_NE(::mkdtemp(&dir[0]), nullptr);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  // Output still buffered would be written twice, by both processes.
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::access(dir.c_str(), W_OK | X_OK) != 0) {
      ::_exit(kCannotDrop);
    }
    check(dir);
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? EXIT_FAILURE : EXIT_SUCCESS);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  const int code = WEXITSTATUS(status);
  if (code == kCannotDrop) GTEST_SKIP() << "cannot run as user " << kNobody << " in " << dir;
  EXPECT_EQ(code, EXIT_SUCCESS) << "the check failed as user " << kNobody;
}

TEST_F(PosixTest, PermissionDeniedIsTriedAgainUntilTheFileCanBeRead) {
  const auto check = [this](const std::string& dir) {
    const std::string path = dir + "/locked";
    Write(path, "1.5\n", kT0);
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    // Readable again, with the same status: the reading arrives.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(Poll(ch), Values{1.5});
    EXPECT_EQ(Poll(ch), Values{});
  };
  if (::geteuid() == 0) {
    RunAsNobody(check);
  } else {
    const std::string dir = PathFor("dir");
    ASSERT_TRUE(MakeDir(dir));
    check(dir);
  }
}

}  // namespace
}  // namespace qeltest
