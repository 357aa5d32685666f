#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "qel_file/platform.h"

namespace qel {
namespace QEL_OS_NAMESPACE {

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr std::int64_t kFileTimeTicksPerSecond = 10000000LL;
constexpr std::int32_t kNanosPerFileTimeTick = 100;

platform::FileStatus StatusOf(const FILETIME& written, DWORD sizeHigh, DWORD sizeLow) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                written.dwLowDateTime) -
      kUnixEpochInFileTime;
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
  return status;
}

// The ANSI functions take paths of at most MAX_PATH characters, "\\?\"
// paths excepted; those may be longer, up to this bound (with the NUL).
constexpr std::size_t kMaxFolderPath = 1024;

// What a folder watch asks the system for. Attribute changes are left out:
// they alter neither a file's time nor its size.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// Bytes of change records per read. More changes between two polls than
// fit overflow the record, which is reported as an unnamed change.
constexpr std::size_t kChangeBufferBytes = 4096;
// The most completed reads one poll takes: a poll always ends, and a
// folder busier than that is listed instead.
constexpr int kMaxChangeReads = 16;
// How long closing a watch waits for the system to finish the read it
// cancels, in milliseconds; the block is kept rather than freed under it.
constexpr DWORD kCancelWaitMs = 1000;

// A folder watch: the folder's handle, opened for overlapped reads, one
// read of changes pending on it, which sets `event` when it completes, and
// the folder's path and status when last looked at.
struct FolderWatchState {
  HANDLE folder;
  HANDLE event;
  OVERLAPPED overlapped;
  bool pending;
  char path[kMaxFolderPath];
  platform::FileStatus folderStatus;
  DWORD changes[kChangeBufferBytes / sizeof(DWORD)];  // DWORD-aligned, as the read needs
};
static_assert(sizeof(FILE_NOTIFY_INFORMATION) <= kChangeBufferBytes, "a record fits the buffer");

FolderWatchState* StateOf(platform::FolderWatch watch) { return reinterpret_cast<FolderWatchState*>(watch); }

// Starts the next read of changes. Changes made between two reads are kept
// by the system for the next one.
bool StartChangeRead(FolderWatchState* watch) {
  ::ResetEvent(watch->event);
  std::memset(&watch->overlapped, 0, sizeof watch->overlapped);
  watch->overlapped.hEvent = watch->event;
  watch->pending = ::ReadDirectoryChangesW(watch->folder, watch->changes, sizeof watch->changes, FALSE,
                                           kNotifyFilter, nullptr, &watch->overlapped, nullptr) != 0;
  return watch->pending;
}

// Hands the `size` bytes of change records in `records` to `visitor`, with
// names as the ANSI file functions show them. A name with a '~' may be a
// short name, which a listing does not show: it is reported unnamed.
void ReportChanges(const char* records, DWORD size, platform::FolderChangeVisitor* visitor) {
  const UINT codePage = ::AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= size;) {
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(records + at);
    char name[platform::kMaxNameLength + 1];
    const int length = ::WideCharToMultiByte(codePage, 0, record->FileName,
                                             static_cast<int>(record->FileNameLength / sizeof(WCHAR)), name,
                                             static_cast<int>(platform::kMaxNameLength), nullptr, nullptr);
    name[length > 0 ? length : 0] = '\0';
    const bool named = length > 0 && std::strchr(name, '~') == nullptr;
    visitor->Changed(named ? name : nullptr, record->Action == FILE_ACTION_MODIFIED);
    if (record->NextEntryOffset == 0) break;
    at += record->NextEntryOffset;
  }
}

// Writes into `path` the path that opens `folder` (as ListFolder takes it)
// itself. Returns false when it does not fit.
bool FolderToOpen(const char* folder, char (&path)[kMaxFolderPath]) {
  const std::size_t length = std::strlen(folder);
  // "" is the current folder, and "C:" that of drive C, which "C:." opens.
  const bool dot = length == 0 || folder[length - 1] == ':';
  if (length + (dot ? 2 : 1) > sizeof path) return false;
  std::memcpy(path, folder, length);
  std::memcpy(path + length, dot ? "." : "", dot ? 2 : 1);
  return true;
}
}  // namespace

bool GetFileStatus(const char* path, platform::FileStatus* status) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *status = StatusOf(data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
  return true;
}

platform::File OpenForReading(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return platform::kNoFile;
  // Pipes, consoles and devices can block a read: only disk files are read.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return platform::kNoFile;
  }
  return reinterpret_cast<platform::File>(h);
}

std::ptrdiff_t ReadBytes(platform::File file, char* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got, nullptr)) {
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

void CloseFile(platform::File file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool ListFolder(const char* folder, platform::FolderVisitor* visitor) {
  // Every entry, not the pattern: the system's wildcards follow rules of
  // their own (a '?' does not match a '.', a '*' before a '.' stops at the
  // last one, names in the ANSI code page of more than one byte a
  // character) and would drop names that MatchesPattern takes.
  static const char kAll[] = "*";
  char search[kMaxFolderPath];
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
    visitor->Visit(found.cFileName, StatusOf(found.ftLastWriteTime, found.nFileSizeHigh, found.nFileSizeLow));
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

platform::FolderWatch WatchFolder(const char* folder) {
  auto* watch = static_cast<FolderWatchState*>(Allocate(sizeof(FolderWatchState)));
  if (watch == nullptr) return platform::kNoFolderWatch;
  watch->folder = INVALID_HANDLE_VALUE;
  watch->event = nullptr;
  if (FolderToOpen(folder, watch->path) && GetFileStatus(watch->path, &watch->folderStatus)) {
    watch->folder = ::CreateFileA(watch->path, FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  }
  if (watch->folder != INVALID_HANDLE_VALUE) watch->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // A folder whose file system reports no changes (some network shares)
  // fails the first read.
  if (watch->event != nullptr && StartChangeRead(watch)) return reinterpret_cast<platform::FolderWatch>(watch);
  if (watch->event != nullptr) ::CloseHandle(watch->event);
  if (watch->folder != INVALID_HANDLE_VALUE) ::CloseHandle(watch->folder);
  Free(watch);
  return platform::kNoFolderWatch;
}

bool ReadFolderChanges(platform::FolderWatch handle, platform::FolderChangeVisitor* visitor) {
  FolderWatchState* watch = StateOf(handle);
  // A name added, removed or renamed gives the folder a new time at once,
  // while the record of it may come later: Wine's server passes records on
  // a moment after the call that made them.
  platform::FileStatus folderStatus;
  if (!GetFileStatus(watch->path, &folderStatus)) return false;
  if (!(folderStatus == watch->folderStatus)) {
    watch->folderStatus = folderStatus;
    visitor->Changed(nullptr, false);
  }
  for (int reads = 0; reads < kMaxChangeReads; ++reads) {
    if (!watch->pending) return false;
    if (!HasOverlappedIoCompleted(&watch->overlapped)) return true;
    DWORD size = 0;
    const BOOL done = ::GetOverlappedResult(watch->folder, &watch->overlapped, &size, FALSE);
    watch->pending = false;
    // A read that failed for its thread's end (ERROR_OPERATION_ABORTED) or
    // because the folder went away loses the watch; an overflow does not.
    if (!done && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR) return false;
    if (!done || size == 0) {
      visitor->Changed(nullptr, false);
    } else {
      ReportChanges(reinterpret_cast<const char*>(watch->changes), size, visitor);
    }
    if (!StartChangeRead(watch)) return false;
  }
  // More reads completed than a poll takes: anything may have changed.
  visitor->Changed(nullptr, false);
  return true;
}

void CloseFolderWatch(platform::FolderWatch handle) {
  FolderWatchState* watch = StateOf(handle);
  // Closing the folder ends a pending read, which the system then completes
  // into the block: it is freed only after that.
  ::CancelIo(watch->folder);
  ::CloseHandle(watch->folder);
  if (watch->pending && ::WaitForSingleObject(watch->event, kCancelWaitMs) != WAIT_OBJECT_0) return;
  ::CloseHandle(watch->event);
  Free(watch);
}

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel

// The library entry: nothing to set up or tear down.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
