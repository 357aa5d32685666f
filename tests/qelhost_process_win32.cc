#include <windows.h>

#include "tests/qelhost_process.h"

namespace qeltest {

namespace {

// `arg` quoted for a command line that the C runtime splits back into the
// same argument.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// Keeps a Ctrl-C that this process sends to a child's console from ending
// this process too.
BOOL WINAPI IgnoreControl(DWORD type) { return type == CTRL_C_EVENT; }

HANDLE Inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::string SlashPathOf(const std::string& path) {
  // Wine's own export; it returns a block of the process heap.
  using UnixName = char*(CDECL*)(const WCHAR*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return std::string();
  const int n = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &wide[0], n);
  char* name = unixName(wide.c_str());
  if (name == nullptr) return std::string();
  std::string out = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& dir, Input input) {
  const std::string stem = NextOutputStem(dir);
  outPath_ = stem + ".out";
  errPath_ = stem + ".err";
  std::string command = Quote(program);
  for (const std::string& a : args) command += " " + Quote(a);

  HANDLE out = Inheritable(outPath_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(errPath_, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE in = INVALID_HANDLE_VALUE;
  HANDLE writeEnd = INVALID_HANDLE_VALUE;
  if (input == Input::kPipe) {
    // Only the reading end is inherited, so that the input ends when this
    // process closes the writing end.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&in, &writeEnd, &sa, 0)) {
      in = writeEnd = INVALID_HANDLE_VALUE;
    } else if (!::SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0)) {
      ::CloseHandle(writeEnd);
      writeEnd = INVALID_HANDLE_VALUE;
    }
  } else {
    in = Inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  }
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  started_ = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
             (input == Input::kEmpty || writeEnd != INVALID_HANDLE_VALUE) &&
             ::CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                              dir.c_str(), &si, &pi);
  for (HANDLE h : {out, err, in}) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  if (started_) {
    ::CloseHandle(pi.hThread);
    id_ = reinterpret_cast<long long>(pi.hProcess);
    if (writeEnd != INVALID_HANDLE_VALUE) input_ = reinterpret_cast<long long>(writeEnd);
  } else if (writeEnd != INVALID_HANDLE_VALUE) {
    ::CloseHandle(writeEnd);
  }
}

bool ChildProcess::WriteInput(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    DWORD n = 0;
    if (input_ < 0 || !::WriteFile(reinterpret_cast<HANDLE>(input_), text.data() + done,
                                   static_cast<DWORD>(text.size() - done), &n, nullptr)) {
      return false;
    }
    done += n;
  }
  return input_ >= 0;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(input_));
  input_ = -1;
}

ChildProcess::~ChildProcess() {
  if (started_ && !ended_) Wait(0);
}

// A console's Ctrl-C is what stands for SIGINT; Ctrl-Break to a process
// group, which could stand for SIGTERM, Wine cannot send (it fails with
// ERROR_INVALID_HANDLE), and a console's close cannot be sent at all.
bool ChildProcess::CanSignal(bool interrupt) { return interrupt; }

bool ChildProcess::Signal(bool interrupt) {
  if (!interrupt || !started_ || ended_) return false;
  // Ctrl-C goes to every process attached to a console: this one attaches
  // to the child's own console for the moment, and ignores it.
  static const bool ignoring = ::SetConsoleCtrlHandler(&IgnoreControl, TRUE) != 0;
  ::FreeConsole();
  const DWORD child = ::GetProcessId(reinterpret_cast<HANDLE>(id_));
  const bool sent = ignoring && child != 0 && ::AttachConsole(child) && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  ::FreeConsole();
  ::AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

HostPlatform ThisHostPlatform() { return HostPlatform{"QEL.EXE", true, true, ::GetACP(), nullptr}; }

bool ToLocalName(const std::string& utf8, std::string* out) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
  BOOL usedDefault = FALSE;
  const int m = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, nullptr, 0, nullptr, &usedDefault);
  if (m <= 0 || usedDefault) return false;
  out->assign(static_cast<std::size_t>(m), '\0');
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), n, &(*out)[0], m, nullptr, &usedDefault);
  return !usedDefault;
}

int ChildProcess::Wait(int timeoutMs) {
  CloseInput();
  if (!started_ || ended_) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(id_);
  int result = -1;
  if (::WaitForSingleObject(process, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (::GetExitCodeProcess(process, &code)) result = static_cast<int>(code);
  } else {
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, INFINITE);
  }
  ::CloseHandle(process);
  ended_ = true;
  return result;
}

}  // namespace qeltest
