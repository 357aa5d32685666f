// Runs a program as a child process for tests, one implementation per
// platform: its output and errors go to files, read back when it ends; its
// standard input is empty or a pipe that the test writes.
#ifndef QEL_TESTS_QELHOST_PROCESS_H_
#define QEL_TESTS_QELHOST_PROCESS_H_

#include <string>
#include <vector>

namespace qeltest {

class ChildProcess {
 public:
  enum class Input { kEmpty, kPipe };
  // Starts `program` with `args` in the folder `dir` (which ends in a
  // separator); its standard output and error go to files in `dir`. Its
  // standard input is at its end at once (kEmpty), or a pipe fed by
  // WriteInput (kPipe). On Win32 it has a hidden console of its own.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
               Input input = Input::kEmpty);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // What the child has written to its standard output so far.
  std::string Output() const;
  std::string Errors() const;
  // Writes `text` whole to the child's standard input. Returns false
  // without a pipe, once CloseInput was called, or when the child no
  // longer reads it.
  bool WriteInput(const std::string& text);
  // Ends the child's standard input; Wait does it too.
  void CloseInput();
  // Whether Signal(interrupt) can be used on this platform: natively both,
  // on Win32 the interrupt only.
  static bool CanSignal(bool interrupt);
  // Sends the child SIGINT (`interrupt`) or SIGTERM; on Win32 the interrupt
  // is a Ctrl-C on the child's console. Returns false when it cannot be
  // sent.
  bool Signal(bool interrupt);
  // Ends the child's input, then waits up to `timeoutMs` for the child to
  // end. Returns its exit status, or -1 when it did not end in time (it is
  // then killed) or ended by a signal.
  int Wait(int timeoutMs);

 private:
  bool started_ = false;
  bool ended_ = false;
  std::string outPath_;
  std::string errPath_;
  // The writing end of the input pipe: a file descriptor natively, a
  // handle on Win32; -1 when there is none.
  long long input_ = -1;
  // pid natively; process handle on Win32.
  long long id_ = -1;
};

// Runs `program` to its end (at most `timeoutMs`) and returns its exit
// status (as Wait does), output and errors.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                      int timeoutMs);

// What the program under test does differently per platform.
struct HostPlatform {
  // The name it gives itself: "QEL.EXE" on Win32, "qelhost" natively.
  const char* programName;
  // Whether "/?" asks for the help (Win32).
  bool slashQuestionIsHelp;
  // Whether it hands texts to the module in the ANSI code page (Win32) or,
  // natively, as UTF-8.
  bool ansiTexts;
  // The ANSI code page (Win32), 0 natively.
  unsigned ansiCodePage;
  // A device that reads as endless zeros ("/dev/zero" natively), or null.
  const char* zeroDevice;
};
HostPlatform ThisHostPlatform();

// `utf8` as the file-name APIs of this test program take it: in the ANSI
// code page on Win32, UTF-8 natively. Returns false when it cannot be.
bool ToLocalName(const std::string& utf8, std::string* out);

// `path` written so that it starts with '/': natively the path itself;
// on Win32 under Wine the Unix path of the same file, as a user of Wine
// gives one. Empty where there is none (Windows itself).
std::string SlashPathOf(const std::string& path);

// For the platform files: a path stem in `dir` for a new child's output
// files, different for every child of the process.
std::string NextOutputStem(const std::string& dir);

}  // namespace qeltest

#endif  // QEL_TESTS_QELHOST_PROCESS_H_
