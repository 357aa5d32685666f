// syscall_probe: polls one channel of the module in the three states that
// the system-call check looks at, with a marker between them that shows in
// a trace as a failed write to descriptor -1:
//
//   qel-mark look        the first unchanged poll after a value follows,
//                        which looks at the bytes of that value once more
//   qel-mark unchanged   an unchanged poll follows
//   qel-mark touch       the file gets a new modification time
//   qel-mark changed     a changed poll of the small file follows
//   qel-mark pattern     an unchanged poll of a pattern channel follows
//   qel-mark append      the pattern's picked file is appended to
//   qel-mark picked      a changed poll of the pattern follows
//   qel-mark end
//   qel-mark appended    32 bytes were appended to the large file, whose
//                        channel has read it; its changed poll follows
//   qel-mark appended-end
//
// Usage: syscall_probe FOLDER. The file FOLDER/probe.txt is written first,
// and for the pattern FOLDER/logs/T_*.csv the files T_1.csv, the newest,
// and T_0.csv among others, and the 1 MiB FOLDER/large.txt; the channels'
// first polls run before the
// markers, so that the host's own allocations are done by then. Exits 0
// when each changed poll delivered its file's last value and the unchanged
// ones nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qelhost/stand_in.h"

namespace {

void Mark(const char* what) {
  const std::string text = std::string("qel-mark ") + what;
  // Fails with EBADF; only the trace sees it.
  [[maybe_unused]] const ssize_t ignored = ::write(-1, text.data(), text.size());
}

bool Touch(const std::string& path, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 1700000000;
  times[1].tv_nsec = nanos;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool Put(const std::string& path, const std::string& bytes, const char* mode) {
  std::FILE* out = std::fopen(path.c_str(), mode);
  if (out == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

bool WriteFile(const std::string& path, const char* text, long nanos) {
  return Put(path, text, "wb") && Touch(path, nanos);
}

int DeliveredValues() {
  int count = 0;
  for (const qelhost::Call& call : qelhost::Calls()) {
    if (call.op == qelhost::Op::kDeliverMessage && call.message != nullptr && call.message->kind == qel::MSG_VALUE) {
      ++count;
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: syscall_probe FOLDER\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/probe.txt";
  const std::string logs = std::string(argv[1]) + "/logs";
  if (!WriteFile(path, "1.5\n2.5\n3.5\n", 0) || ::mkdir(logs.c_str(), 0700) != 0) return 2;
  for (int i = 0; i < 50; ++i) {
    if (!WriteFile(logs + "/other_" + std::to_string(i) + ".txt", "9\n", 0)) return 2;
  }
  if (!WriteFile(logs + "/T_0.csv", "0.5\n", 1) || !WriteFile(logs + "/T_1.csv", "4.5\n", 2)) return 2;
  const std::string largePath = std::string(argv[1]) + "/large.txt";
  std::string large;
  while (large.size() < (1u << 20)) large += "2026-12-22 10:00:00;boiler;21.5\n";
  // An old time: its first read has settled, so no reading waits for a
  // look at the poll after the append.
  if (!Put(largePath, large, "wb") || !Touch(largePath, 0)) return 2;

  qelhost::Module module(qelhost::DefaultModulePath());
  if (!module.ok()) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return 2;
  }
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", path);
  qel::Channel* channel = module.AddChannel(config);
  qelhost::Config patternConfig;
  patternConfig.Set("Type", "FILE").Set("File", logs + "/T_*.csv");
  qel::Channel* pattern = module.AddChannel(patternConfig);
  qelhost::Config largeConfig;
  largeConfig.Set("Type", "FILE").Set("File", largePath).Set("ScanFormat", "%*[^;];%*[^;];%g");
  qel::Channel* largeChannel = module.AddChannel(largeConfig);
  if (channel == nullptr || pattern == nullptr || largeChannel == nullptr) return 2;
  qelhost::SendEvent(pattern, qel::EVT_POLL);
  qelhost::SendEvent(pattern, qel::EVT_POLL);
  qelhost::SendEvent(largeChannel, qel::EVT_POLL);

  // Warm-up: the first poll, and changed polls, so that the host has made
  // the room it needs for its record of calls.
  for (long nanos = 1; nanos <= 3; ++nanos) {
    if (!Touch(path, nanos)) return 2;
    qelhost::SendEvent(channel, qel::EVT_POLL);
    qelhost::ClearCalls();
  }

  Mark("look");
  qelhost::SendEvent(channel, qel::EVT_POLL);
  Mark("unchanged");
  qelhost::SendEvent(channel, qel::EVT_POLL);
  Mark("touch");
  const bool touched = Touch(path, 4);
  Mark("changed");
  qelhost::SendEvent(channel, qel::EVT_POLL);
  Mark("pattern");
  qelhost::SendEvent(pattern, qel::EVT_POLL);
  Mark("append");
  const bool appended = WriteFile(logs + "/T_1.csv", "4.5\n5.5\n", 3);
  Mark("picked");
  qelhost::SendEvent(pattern, qel::EVT_POLL);
  Mark("end");
  const bool grown = Put(largePath, "2026-12-22 10:00:01;boiler;7.25\n", "ab");
  Mark("appended");
  qelhost::SendEvent(largeChannel, qel::EVT_POLL);
  Mark("appended-end");

  const int values = DeliveredValues();
  qelhost::DestroyChannel(channel);
  qelhost::DestroyChannel(pattern);
  qelhost::DestroyChannel(largeChannel);
  if (!touched || !appended || !grown || values != 3) {
    std::fprintf(stderr, "syscall_probe: expected one value from each changed poll, got %d\n", values);
    return 1;
  }
  return 0;
}
