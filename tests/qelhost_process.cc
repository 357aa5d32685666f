/*
 * Holds what child processes need on either platform: a call that starts a program, waits for it
 * and only then reads back its output files, and a process-wide counter that keeps those files'
 * names apart.
 */
#include <fstream>
#include <sstream>

#include "tests/qelhost_process.h"

namespace qeltest {

namespace {
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int serial = 0;
}  // namespace

std::string ChildProcess::Output() const { return ReadAll(outPath_); }
std::string ChildProcess::Errors() const { return ReadAll(errPath_); }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                      int timeoutMs) {
  ChildProcess child(program, args, dir);
  ProgramRun run;
  // Status stays -1 and both texts stay empty.
  if (!child.started()) return run;
  run.status = child.Wait(timeoutMs);
  run.out = child.Output();
  run.err = child.Errors();
  return run;
}

std::string NextOutputStem(const std::string& dir) { return dir + "child_" + std::to_string(++serial); }

}  // namespace qeltest
