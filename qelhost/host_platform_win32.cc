#include <windows.h>

#include "qelhost/host_platform.h"

namespace qelhost {
namespace platform {

qel::EventHandle NewEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
void DeleteEvent(qel::EventHandle event) { ::CloseHandle(event); }
bool IsSignalled(qel::EventHandle event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE lib = ::LoadLibraryA(path.c_str());
  if (lib == nullptr) *error = "LoadLibraryA failed with error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* FindSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

void* ExportByOrdinal(int ordinal) {
  return reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(ordinal)));
}

std::string ExecutableDir() {
  char buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return ".\\";
  std::string path(buf, n);
  return path.substr(0, path.find_last_of("\\/") + 1);
}

const char* ModuleFileName() { return "qel_file.dll"; }

}  // namespace platform
}  // namespace qelhost
