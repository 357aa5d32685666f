/*
 * Implements the host's platform layer on POSIX calls, with an atomic flag in place of a Win32
 * event. SetEvent raises that flag and IsSignalled reads it; no function here lowers it again, so
 * an event stays signalled until DeleteEvent frees it. Stop requests travel through one
 * process-wide pipe: InstallStopHandler creates it and then hooks the signals, the handler writes
 * a byte, and WaitForStop polls for it. Without the pipe, WaitForStop merely sleeps.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "qelhost/host_platform.h"

namespace {
// The native stand-in for a Win32 event.
struct Event {
  // Atomic, so one thread can signal while another checks, without a lock.
  std::atomic<bool> signalled{false};
};

// The stop request: the signal handler writes a byte into the pipe, and
// WaitForStop polls its reading end, so that no request is missed between
// a check and a wait.
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  // The handler can interrupt code between a failed call and its look at errno, so the value must
  // survive the write.
  const int saved = errno;
  const char byte = 1;
  if (::write(stopPipe[1], &byte, 1) < 0) {
    // The pipe holds at least one byte already; the request is recorded.
  }
  errno = saved;
}
}  // namespace

extern "C" int QEL_CALL SetEvent(qel::EventHandle event) noexcept;

namespace qelhost {
namespace platform {

// Returns null when memory runs out; IsSignalled, SetEvent and DeleteEvent all accept that null.
qel::EventHandle NewEvent() { return new (std::nothrow) Event; }
void DeleteEvent(qel::EventHandle event) { delete static_cast<Event*>(event); }
bool IsSignalled(qel::EventHandle event) {
  return event != nullptr && static_cast<Event*>(event)->signalled.load();
}

void* OpenLibrary(const std::string& path, std::string* error) {
  // A name without a folder is a file in the current folder, not one for
  // the loader to search for.
  const std::string local = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, where *error can report it, rather than at
  // its first call.
  void* lib = ::dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) *error = ::dlerror();
  return lib;
}

void* FindSymbol(void* library, const char* name) { return ::dlsym(library, name); }
void CloseLibrary(void* library) { ::dlclose(library); }
void* ExportByOrdinal(int) { return nullptr; }

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating NUL, so the length n alone bounds the text.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

const char* ModuleFileName() { return "qel_file.so"; }

std::string LastErrorText() { return std::strerror(errno); }

std::string ErrorText(std::uint32_t code) {
  return std::string(std::strerror(static_cast<int>(code))) + " (errno " + std::to_string(code) + ")";
}

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  ::localtime_r(&when, &out);
  return out;
}

const char* ProgramName() { return "qelhost"; }
bool IsSystemHelpSwitch(const std::string&) { return false; }

std::string CurrentFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string FullPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  const std::string folder = CurrentFolder();
  if (folder.empty()) return path;
  // With the current folder /srv, both "a.txt" and "./a.txt" give "/srv/a.txt"; at the root no
  // second slash is added.
  return folder + (folder.back() == '/' ? "" : "/") + (path.compare(0, 2, "./") == 0 ? path.substr(2) : path);
}

std::string HostEncodingName() { return "UTF-8"; }
bool Utf8ToHost(const std::string& utf8, std::string* out) {
  *out = utf8;
  return true;
}
std::string HostToUtf8(const std::string& text) { return text; }
void PrepareConsole() {}

ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* reason) {
  // Not blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return ReadResult::kSystemError;
  }
  struct stat st;
  ReadResult result = ReadResult::kOk;
  // Checks the open descriptor, not the path, so the type tested belongs to the very file that is
  // read below.
  if (::fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
    result = ReadResult::kSystemError;
  } else if (!S_ISREG(st.st_mode)) {
    result = ReadResult::kNotRegular;
  }
  char buf[65536];
  while (result == ReadResult::kOk) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = std::strerror(errno);
      result = ReadResult::kSystemError;
    } else if (bytes->size() + static_cast<std::size_t>(n) > maxBytes) {
      // The chunk that would pass the limit is dropped, but earlier ones stay in *bytes, whose
      // initial content counts too. Exactly maxBytes is still accepted.
      result = ReadResult::kTooLarge;
    } else {
      bytes->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return result;
}

void InstallStopHandler() {
  // The pipe must exist before the handler can run. If it cannot be made, the signals keep their
  // former action.
  if (stopPipe[0] >= 0 || ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  // Restores a signal's default action once it is caught, so the same signal sent again ends the
  // process.
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool WaitForStop(long milliseconds) {
  if (stopPipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd fd = {stopPipe[0], POLLIN, 0};
    const int ready = ::poll(&fd, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // The byte is never read out, so every later call also returns true at once.
    if (ready > 0) return true;
    // An interrupted poll goes round again with the time that is left, and finds the byte if the
    // stop handler caused it.
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace platform
}  // namespace qelhost

extern "C" int QEL_CALL SetEvent(qel::EventHandle event) noexcept {
  if (event == nullptr) return 0;
  static_cast<Event*>(event)->signalled.store(true);
  return 1;
}
