/*
 * Runs the child with fork and execv, and keeps its pid and, with a pipe, the writing end of its
 * input. started_ stays false when no child was made; a program that cannot be executed shows only
 * later, as exit status 127 from Wait. Wait collects the child once, and the destructor calls it
 * with no time left if that has not happened, which kills a child still running. After that ended_
 * keeps Signal off the old pid, which the system may give to another process.
 */
#include <errno.h>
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
                           const std::string& dir, Input input) {
  const std::string stem = NextOutputStem(dir);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Both ends close on exec, so that no other child holds the writing end
  // and keeps the input from ending; the child's dup2 copy stays open.
  int pipeEnds[2] = {-1, -1};
  if (input == Input::kPipe) {
    // A write to a child that has ended fails instead of ending this process.
    static const bool ignoring = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    if (!ignoring || ::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = input == Input::kPipe ? pipeEnds[0] : ::open("/dev/null", O_RDONLY);
    // The files were opened before chdir, so a relative `dir` in their paths still starts from the
    // parent's folder; a relative `program` is looked up afterwards, inside `dir`. _exit leaves
    // out the exit handlers and buffered output that fork copied from the parent.
    if (out < 0 || err < 0 || in < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (input == Input::kPipe) {
    ::close(pipeEnds[0]);
    if (pid > 0) {
      input_ = pipeEnds[1];
    } else {
      ::close(pipeEnds[1]);
    }
  }
  started_ = pid > 0;
  id_ = pid;
}

bool ChildProcess::WriteInput(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    if (input_ < 0) return false;
    const ssize_t n = ::write(static_cast<int>(input_), text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // Empty text skips the loop, so a missing pipe is told here.
  return input_ >= 0;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(static_cast<int>(input_));
  input_ = -1;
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
  // A child that reads its input to the end would otherwise not finish before the deadline.
  CloseInput();
  if (!started_ || ended_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (done == static_cast<pid_t>(id_)) break;
    // Checked after waitpid, so even with a timeout of 0 a child that has already ended gives its
    // status instead of being killed.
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
