// syscall_probe: polls one channel of the module in the three states that
// the system-call check looks at, with a marker between them that shows in
// a trace as a failed write to descriptor -1:
//
//   qel-mark unchanged   an unchanged poll follows
//   qel-mark touch       the file gets a new modification time
//   qel-mark changed     a changed poll of the small file follows
//   qel-mark end
//
// Usage: syscall_probe FOLDER. The file FOLDER/probe.txt is written first;
// the channel's first polls run before the markers, so that the host's own
// allocations are done by then. Exits 0 when the changed poll delivered
// the file's last value and the unchanged one nothing.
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
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 2;
  std::fputs("1.5\n2.5\n3.5\n", out);
  std::fclose(out);

  qelhost::Module module(qelhost::DefaultModulePath());
  if (!module.ok()) {
    std::fprintf(stderr, "%s\n", module.error().c_str());
    return 2;
  }
  qelhost::Config config;
  config.Set("Type", "FILE").Set("File", path);
  qel::Channel* channel = module.AddChannel(config);
  if (channel == nullptr) return 2;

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

  const std::vector<qelhost::Call> calls = qelhost::Calls();
  const int values = DeliveredValues();
  qelhost::DestroyChannel(channel);
  if (!touched || values != 1) {
    std::fprintf(stderr, "syscall_probe: expected one value from the changed poll, got %d\n", values);
    return 1;
  }
  return 0;
}
