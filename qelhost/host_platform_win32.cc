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

const char* ProgramName() { return "QEL.EXE"; }
bool IsSystemHelpSwitch(const std::string& arg) {
  std::string folded = arg;
  for (char& c : folded) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return folded == "/?" || folded == "/h" || folded == "/help";
}

std::string CurrentFolder() {
  char buf[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryA(sizeof buf, buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string FullPath(const std::string& path) {
  char buf[MAX_PATH];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : path;
}

std::string HostEncodingName() { return "the ANSI code page " + std::to_string(::GetACP()); }

namespace {

// `text` in code page `from` as UTF-16; empty when it is not valid there
// and `strict`.
std::wstring Widen(UINT from, const std::string& text, bool strict) {
  const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
  const int n = ::MultiByteToWideChar(from, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(from, flags, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

// `wide` in code page `to`. With `exact`, returns false when a character
// has no place there instead of putting a stand-in in its place.
bool Narrow(UINT to, const std::wstring& wide, bool exact, std::string* out) {
  BOOL usedDefault = FALSE;
  // The last two arguments must be null for UTF-8.
  const bool check = exact && to != CP_UTF8;
  const DWORD flags = check ? WC_NO_BEST_FIT_CHARS : 0;
  const int n = ::WideCharToMultiByte(to, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      check ? &usedDefault : nullptr);
  if (n <= 0 || usedDefault) return wide.empty();
  out->assign(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(to, flags, wide.data(), static_cast<int>(wide.size()), &(*out)[0], n, nullptr,
                        check ? &usedDefault : nullptr);
  return !usedDefault;
}

}  // namespace

bool Utf8ToHost(const std::string& utf8, std::string* out) {
  out->clear();
  const UINT ansi = ::GetACP();
  if (ansi == CP_UTF8) {
    *out = utf8;
    return true;
  }
  const std::wstring wide = Widen(CP_UTF8, utf8, true);
  if (wide.empty()) return utf8.empty();
  return Narrow(ansi, wide, true, out);
}

std::string HostToUtf8(const std::string& text) {
  std::string out;
  const std::wstring wide = Widen(CP_ACP, text, false);
  if (wide.empty() || !Narrow(CP_UTF8, wide, false, &out)) return text;
  return out;
}

void PrepareConsole() { ::SetConsoleOutputCP(CP_UTF8); }

ReadResult ReadRegularFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* reason) {
  // Backup semantics let a folder be opened, so that it is named as one.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *reason = ErrorText(::GetLastError());
    return ReadResult::kSystemError;
  }
  ReadResult result = ReadResult::kOk;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    result = ReadResult::kNotRegular;
  } else if (!::GetFileInformationByHandle(file, &info)) {
    *reason = ErrorText(::GetLastError());
    result = ReadResult::kSystemError;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result = ReadResult::kNotRegular;
  }
  char buf[65536];
  while (result == ReadResult::kOk) {
    DWORD n = 0;
    if (!::ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      *reason = ErrorText(::GetLastError());
      result = ReadResult::kSystemError;
    } else if (n == 0) {
      break;
    } else if (bytes->size() + n > maxBytes) {
      result = ReadResult::kTooLarge;
    } else {
      bytes->append(buf, n);
    }
  }
  ::CloseHandle(file);
  return result;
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
