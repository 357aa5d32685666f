#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "qelhost/host_platform.h"

namespace {
// The native stand-in for a Win32 event.
struct Event {
  std::atomic<bool> signalled{false};
};
}  // namespace

extern "C" int QEL_CALL SetEvent(qel::EventHandle event);

namespace qelhost {
namespace platform {

qel::EventHandle NewEvent() { return new Event; }
void DeleteEvent(qel::EventHandle event) { delete static_cast<Event*>(event); }
bool IsSignalled(qel::EventHandle event) { return static_cast<Event*>(event)->signalled.load(); }

void* OpenLibrary(const std::string& path, std::string* error) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) *error = ::dlerror();
  return lib;
}

void* FindSymbol(void* library, const char* name) { return ::dlsym(library, name); }
void CloseLibrary(void* library) { ::dlclose(library); }
void* ExportByOrdinal(int) { return nullptr; }

std::string ExecutableDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

const char* ModuleFileName() { return "qel_file.so"; }

}  // namespace platform
}  // namespace qelhost

extern "C" int QEL_CALL SetEvent(qel::EventHandle event) {
  if (event == nullptr) return 0;
  static_cast<Event*>(event)->signalled.store(true);
  return 1;
}
