#include <windows.h>

#include "qelhost/host_platform.h"

namespace qelhost {
namespace platform {

namespace {

// How long a console close waits for the channels to be destroyed; the
// system allows about five seconds.
constexpr DWORD kCloseGraceMs = 4000;

// Set by the console control handler, waited on by WaitForStop.
HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // A second request ends the program the usual way.
      ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
      ::SetEvent(stopEvent);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The system ends the process when this returns: give the main
      // thread the few seconds it is granted to destroy the channels.
      ::SetEvent(stopEvent);
      ::Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}


}  // namespace

std::string ErrorText(std::uint32_t code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out(text != nullptr ? text : "", n);
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  // Messages written for insertion name their subject "%1".
  for (std::size_t at; (at = out.find("%1")) != std::string::npos;) out.replace(at, 2, "the file");
  return (out.empty() ? std::string("system error") : out) + " (error " + std::to_string(code) + ")";
}

qel::EventHandle NewEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }
void DeleteEvent(qel::EventHandle event) { ::CloseHandle(event); }
bool IsSignalled(qel::EventHandle event) { return ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

void* OpenLibrary(const std::string& path, std::string* error) {
  // No error dialog box for a library that cannot be loaded.
  const UINT oldMode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // A name without a folder is a file in the current folder, not one for
  // the loader to search for.
  const std::string local = path.find_first_of("\\/:") == std::string::npos ? ".\\" + path : path;
  HMODULE lib = ::LoadLibraryA(local.c_str());
  const DWORD code = ::GetLastError();
  ::SetErrorMode(oldMode);
  if (lib == nullptr) *error = ErrorText(code);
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

std::string LastErrorText() { return ErrorText(::GetLastError()); }

std::tm LocalTime(std::time_t when) {
  std::tm out{};
  ::localtime_s(&out, &when);
  return out;
}

std::tm UniversalTime(std::time_t when) {
  std::tm out{};
  ::gmtime_s(&out, &when);
  return out;
}

void InstallStopHandler() {
  if (stopEvent != nullptr) return;
  stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent != nullptr) ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool WaitForStop(long milliseconds) {
  if (stopEvent == nullptr) {
    ::Sleep(static_cast<DWORD>(milliseconds));
    return false;
  }
  return ::WaitForSingleObject(stopEvent, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
}

}  // namespace platform
}  // namespace qelhost
