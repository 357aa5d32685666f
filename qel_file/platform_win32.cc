#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "qel_file/platform.h"

namespace qel {

// A pure function of two statuses: outside the layer that faults replace.
bool platform::SameOrigin(const platform::FileStatus&, const platform::FileStatus&) { return true; }

namespace QEL_OS_NAMESPACE {

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;
constexpr std::int32_t kNanosPerFileTimeTick = 100;

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

platform::FileStatus StatusOf(const FILETIME& written, const FILETIME& created, DWORD sizeHigh, DWORD sizeLow) {
  const std::int64_t ticks = static_cast<std::int64_t>(Ticks(written)) - kUnixEpochInFileTime;
  // Round towards minus infinity, as stat does for times before 1970.
  std::int64_t seconds = ticks / kFileTimeTicksPerSecond;
  std::int64_t rest = ticks % kFileTimeTicksPerSecond;
  if (rest < 0) {
    --seconds;
    rest += kFileTimeTicksPerSecond;
  }
  platform::FileStatus status;
  status.mtime = seconds;
  status.mtimeNanos = static_cast<std::int32_t>(rest) * kNanosPerFileTimeTick;
  status.size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  status.origin[0] = Ticks(created);
  status.origin[1] = 0;
  return status;
}
}  // namespace

bool GetFileStatus(const char* path, platform::FileStatus* status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *status = StatusOf(data.ftLastWriteTime, data.ftCreationTime, data.nFileSizeHigh, data.nFileSizeLow);
  return true;
}

platform::File OpenForReading(const char* path, platform::FileStatus* status, platform::FileId* id) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return platform::kNoFile;
  // Pipes, consoles and devices can block a read: only disk files are read.
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) {
    ::CloseHandle(h);
    return platform::kNoFile;
  }
  *status = StatusOf(info.ftLastWriteTime, info.ftCreationTime, info.nFileSizeHigh, info.nFileSizeLow);
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return reinterpret_cast<platform::File>(h);
}

std::ptrdiff_t ReadBytesAt(platform::File file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    // On a handle opened without FILE_FLAG_OVERLAPPED, the offset in the
    // OVERLAPPED block makes ReadFile read from there and wait for it.
    OVERLAPPED at = {};
    const std::uint64_t from = offset + have;
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer + have, static_cast<DWORD>(size - have), &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;
    have += got;
  }
  return static_cast<std::ptrdiff_t>(have);
}

void CloseFile(platform::File file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool ListFolder(const char* folder, platform::FolderVisitor* visitor) {
  // The ANSI functions take paths of at most MAX_PATH characters, "\\?\"
  // paths excepted; those may be longer, up to this bound.
  static const char kAll[] = "*";
  char search[1024];
  const std::size_t length = std::strlen(folder);
  if (length + sizeof kAll > sizeof search) return false;
  std::memcpy(search, folder, length);
  std::memcpy(search + length, kAll, sizeof kAll);

  WIN32_FIND_DATAA found;
  HANDLE find = ::FindFirstFileA(search, &found);
  if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!visitor->Wants(found.cFileName)) continue;
    visitor->Visit(found.cFileName, StatusOf(found.ftLastWriteTime, found.ftCreationTime, found.nFileSizeHigh, found.nFileSizeLow));
  } while (::FindNextFileA(find, &found));
  const bool ok = ::GetLastError() == ERROR_NO_MORE_FILES;
  ::FindClose(find);
  return ok;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

std::size_t LiteralPrefixLength(const char* path) {
  return std::strncmp(path, "\\\\?\\", 4) == 0 ? 4 : 0;
}

void* Allocate(std::size_t size) { return std::malloc(size); }

void Free(void* block) { std::free(block); }

void SignalEvent(EventHandle event) { ::SetEvent(event); }

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel

// The library entry: nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
