// qelhost: tries channel configurations in the stand-in host (QEL.EXE in
// the Win32 build).
//
//   qelhost [OPTIONS] CONFIG...
//
// Loads the channel modules, offers every section of every CONFIG to them
// as the host does, asks each channel built to describe itself, then polls
// them every --interval milliseconds (with --step: at each line of standard
// input), printing every event as it happens, until --count polls are done,
// Ctrl-C or SIGTERM asks it to stop or, with --step, the input ends. Every
// channel is then destroyed through its destructor slot. With --check the
// channels are built and destroyed without any event, so that no file is
// read; --channel runs only the sections named.
//
// command_line.h reads the options, config_sources.h the configurations,
// session.h runs the channels and summary.h tells what the run came to.
#include <cstddef>

#include "qelhost/command_line.h"
#include "qelhost/config_sources.h"
#include "qelhost/events.h"
#include "qelhost/host_platform.h"
#include "qelhost/session.h"
#include "qelhost/summary.h"

int main(int argc, char** argv) {
  qelhost::platform::PrepareConsole();
  qelhost::platform::InstallStopHandler();
  qelhost::Options options;
  const int status = qelhost::ParseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  qelhost::EventWriter writer(stdout,
                              options.json ? qelhost::EventWriter::Format::kJson : qelhost::EventWriter::Format::kText);
  qelhost::ReadSections read;
  std::size_t warnings = 0;
  const int readStatus = qelhost::ReadConfigs(options.configs, options.channels, &writer, &read, &warnings);
  if (readStatus >= 0) return readStatus;
  const qelhost::RunOutcome outcome = qelhost::RunSession(options, read, &writer, warnings);
  return qelhost::EndOfRun(options, outcome, &writer);
}
