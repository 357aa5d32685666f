// syscall_probe: polls one channel of the module in the three states that
// the system-call check looks at, with a marker between them that shows in
// a trace as a failed write to descriptor -1:
//
//   qel-mark unchanged   an unchanged poll follows
//   qel-mark touch       the file gets a new modification time
//   qel-mark changed     a changed poll of the small file follows
//   qel-mark end
//   qel-mark appended    30 bytes were appended to the large file, whose
//                        channel has read it; its changed poll follows
//   qel-mark appended-end
//
// Usage: syscall_probe FOLDER. The file FOLDER/probe.txt is written first;
// the channel's first polls run before the markers, so that the host's own
// allocations are done by then. Exits 0 when the changed poll delivered
// the file's last value and the unchanged one nothing, and the poll after
// the append the appended value.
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

bool WriteFile(const std::string& path, const std::string& bytes, const char* mode) {
  std::FILE* out = std::fopen(path.c_str(), mode);
  if (out == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

bool Touch(const std::string& path, long nanos) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 1700000000;
  times[1].tv_nsec = nanos;
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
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
  const std::string largePath = std::string(argv[1]) + "/large.txt";
  std::string large;
  while (large.size() < (1u << 20)) large += "2026-12-22 10:00:00;boiler;21.5\n";
  if (!WriteFile(path, "1.5\n2.5\n3.5\n", "wb") || !WriteFile(largePath, large, "wb")) return 2;

  qelhost::Module module(qelhost::DefaultModulePath());
  if (!module.ok()) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return 2;
  }
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", path);
  qel::Channel* channel = module.AddChannel(config);
  qelhost::Config largeConfig;
  largeConfig.Set("Type", "FILE").Set("File", largePath).Set("ScanFormat", "%*[^;];%*[^;];%g");
  qel::Channel* largeChannel = module.AddChannel(largeConfig);
  if (channel == nullptr || largeChannel == nullptr) return 2;
  qelhost::SendEvent(largeChannel, qel::EVT_POLL);

  // Warm-up: the first poll, and changed polls, so that the host has made
  // the room it needs for its record of calls.
  for (long nanos = 1; nanos <= 3; ++nanos) {
    if (!Touch(path, nanos)) return 2;
    qelhost::SendEvent(channel, qel::EVT_POLL);
    qelhost::ClearCalls();
  }

  Mark("unchanged");
  qelhost::SendEvent(channel, qel::EVT_POLL);
  Mark("touch");
  const bool touched = Touch(path, 4);
  Mark("changed");
  qelhost::SendEvent(channel, qel::EVT_POLL);
  Mark("end");

  const int values = DeliveredValues();
  qelhost::ClearCalls();

  const bool appended = WriteFile(largePath, "2026-12-22 10:00:01;boiler;7.25\n", "ab");
  Mark("appended");
  qelhost::SendEvent(largeChannel, qel::EVT_POLL);
  Mark("appended-end");
  const int appendedValues = DeliveredValues();
  qelhost::DestroyChannel(channel);
  qelhost::DestroyChannel(largeChannel);
  if (!touched || values != 1 || !appended || appendedValues != 1) {
    std::fprintf(stderr, "syscall_probe: expected one value from each changed poll, got %d and %d\n", values,
                 appendedValues);
    return 1;
  }
  return 0;
}
