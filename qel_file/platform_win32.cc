#include <windows.h>

#include "qel_file/platform.h"

namespace qel {
namespace platform {

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;
}  // namespace

bool GetFileStatus(const char* path, FileStatus* status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime) -
      kUnixEpochInFileTime;
  // Round towards minus infinity, as stat does for times before 1970.
  std::int64_t seconds = ticks / kFileTimeTicksPerSecond;
  if (ticks % kFileTimeTicksPerSecond < 0) --seconds;
  status->mtime = seconds;
  return true;
}

File OpenForReading(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h);
}

std::ptrdiff_t ReadBytes(File file, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got, nullptr)) {
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

void CloseFile(File file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

void SignalEvent(EventHandle event) { ::SetEvent(event); }

}  // namespace platform
}  // namespace qel

// The library entry: nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
