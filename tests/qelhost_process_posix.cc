#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/qelhost_process.h"

namespace qeltest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir) {
  const std::string stem = NextOutputStem(dir);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  started_ = pid > 0;
  id_ = pid;
}

ChildProcess::~ChildProcess() {
  if (started_ && !ended_) Wait(0);
}

bool ChildProcess::CanSignal(bool) { return true; }

HostPlatform ThisHostPlatform() { return HostPlatform{"qelhost", false, false, 0, "/dev/zero"}; }

bool ToLocalName(const std::string& utf8, std::string* out) {
  *out = utf8;
  return true;
}

std::string SlashPathOf(const std::string& path) { return path; }

bool ChildProcess::Signal(bool interrupt) {
  return started_ && !ended_ && ::kill(static_cast<pid_t>(id_), interrupt ? SIGINT : SIGTERM) == 0;
}

int ChildProcess::Wait(int timeoutMs) {
  if (!started_ || ended_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (done == static_cast<pid_t>(id_)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(static_cast<pid_t>(id_), SIGKILL);
      ::waitpid(static_cast<pid_t>(id_), &status, 0);
      ended_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qeltest
