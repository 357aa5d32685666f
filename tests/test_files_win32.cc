/*
 * Carries out the test file helpers with Win32 calls. Paths arrive as text in the ANSI code page;
 * some helpers pass them through Wide to the wide calls, the others hand them to the ANSI calls as
 * they are. WriteSparseFile ends by reopening its file through SetModificationTime, so its own
 * handle must be closed by then. HeldOpen keeps a real handle whose share mode decides what other
 * opens may do.
 */
#include <windows.h>
#include <winioctl.h>

#include "tests/test_files.h"

namespace qeltest {

namespace {
// The start of 1970 in FILETIME ticks, which are 100 ns long and count from the start of 1601.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// `text` in UTF-16 from the ANSI code page, for the wide calls, which take
// literal paths longer than MAX_PATH.
std::wstring Wide(const std::string& text) {
  // The length -1 makes the count include the ending zero: "ab" gives 3, and the resize below
  // leaves 2. A failed conversion counts 0 and ends as an empty string.
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &wide[0], length);
  wide.resize(wide.size() - 1);
  return wide;
}
}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    char base[MAX_PATH];
    const DWORD n = ::GetTempPathA(sizeof base, base);
    // Process ids repeat under Wine, so look for a name not yet taken.
    const std::string stem = std::string(n ? base : ".\\") + "qel_test_" +
                             std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(::GetTickCount());
    for (int i = 0;; ++i) {
      const std::string d = stem + "_" + std::to_string(i);
      if (::CreateDirectoryA(d.c_str(), nullptr)) return d + "\\";
      // Only a name already taken leads to the next suffix. Another error would come back for each
      // suffix and keep the loop running, so the current folder is used.
      if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::string(".\\");
    }
  }();
  return dir;
}

bool SetModificationTime(const std::string& path, std::int64_t mtime, std::int32_t nanos) {
  // Changing times needs no more than FILE_WRITE_ATTRIBUTES, and backup semantics let a folder be
  // opened as well.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // For 1700000000 s and 250 ns this is 17000000000000000 + 2 + 116444736000000000 =
  // 133444736000000002; the odd 50 ns are dropped.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(mtime * kTicksPerSecond + nanos / 100 + kUnixEpochInFileTime);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  return ok != 0;
}

bool WriteSparseFile(const std::string& path, std::uint64_t hole, const std::string& tail, std::int64_t mtime,
                     std::string* whyNot) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *whyNot = "cannot create " + path;
    return false;
  }
  // Without the sparse attribute the hole would be written out as zeros.
  DWORD ignored = 0;
  const bool sparse = ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr) != 0;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(hole);
  DWORD written = 0;
  // The chain stops at the first failure, so nothing is written when the sparse attribute was
  // refused. Writing at `hole` in the empty file extends it over the gap.
  const bool ok = sparse && ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
                  ::WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr) &&
                  written == tail.size();
  ::CloseHandle(h);
  // The handle above shares no access, so SetModificationTime could not open the path before it
  // was closed.
  if (ok && SetModificationTime(path, mtime)) return true;
  ::DeleteFileA(path.c_str());
  *whyNot = sparse ? "cannot write " + path : "the file system of " + path + " keeps no sparse files";
  return false;
}

std::vector<std::string> DevicePaths() {
  return {"NUL",      "CON",       "com1",         "LPT1",
          "aux.txt",  "prn .log",  "C:\\logs\\con.csv", "\\\\.\\NUL",
          "//./COM1", "\\\\.\\pipe\\qel_none", "\\\\?\\GLOBALROOT\\Device\\Null", "\\\\?\\C:"};
}

bool MakeDir(const std::string& path) { return ::CreateDirectoryW(Wide(path).c_str(), nullptr) != 0; }

bool MakeFifo(const std::string& path) {
  // Wine's name of the file on the Linux side, from its own export.
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  const auto toUnix = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  // Windows itself has no such export, so there the helper ends here with false.
  if (toUnix == nullptr) return false;
  char* unixPath = toUnix(Wide(path).c_str());
  if (unixPath == nullptr) return false;
  // Linux's mknod(path, S_IFIFO | 0600, 0), by the i386 system call
  // number 14.
  constexpr long kMknod = 14;
  constexpr long kFifoMode = 0010600;
  long result;
  // The i386 convention takes the call number in eax and the arguments in ebx, ecx and edx. The
  // memory clobber makes the compiler store the path's bytes before the call. A failure returns a
  // negative error number, hence the test for 0.
  asm volatile("int $0x80" : "=a"(result) : "a"(kMknod), "b"(unixPath), "c"(kFifoMode), "d"(0L) : "memory");
  ::HeapFree(::GetProcessHeap(), 0, unixPath);
  return result == 0;
}

std::string LiteralPath(const std::string& path) {
  // After this prefix the system no longer turns '/' into a backslash, so the loop does it:
  // "C:/a/b" becomes "\\?\C:\a\b".
  std::string literal = "\\\\?\\" + path;
  for (char& c : literal) {
    if (c == '/') c = '\\';
  }
  return literal;
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return ::_wfopen(Wide(path).c_str(), Wide(mode).c_str());
}
bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }
bool RenameOver(const std::string& from, const std::string& to) {
  return ::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

HeldOpen::HeldOpen(const std::string& path, bool shareRead) {
  // A share mode of 0 makes other opens fail while the handle lives. The file must exist already.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, shareRead ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = h == INVALID_HANDLE_VALUE ? kNone : reinterpret_cast<std::intptr_t>(h);
}

HeldOpen::~HeldOpen() {
  if (ok()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool HeldOpen::supported() { return true; }

std::string HostText(const std::string& utf8) {
  if (utf8.empty()) return utf8;
  // UTF-8 never needs more UTF-16 units than it has bytes, so this room is enough: a two-byte
  // letter takes one unit, a four-byte character two.
  std::wstring wide(utf8.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0],
                            static_cast<int>(wide.size()))));
  std::string out(3 * wide.size() + 1, '\0');
  const bool utf8Code = ::GetACP() == CP_UTF8;
  // Three bytes a unit cover the worst case, UTF-8. For that code page the call accepts neither
  // the best-fit flag nor a default character, so both are left out.
  out.resize(static_cast<std::size_t>(::WideCharToMultiByte(
      CP_ACP, utf8Code ? 0 : WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), &out[0],
      static_cast<int>(out.size()), utf8Code ? nullptr : "?", nullptr)));
  return out;
}

}  // namespace qeltest
