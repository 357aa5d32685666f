#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qel_file/platform.h"
#include "qel_file/platform_win32.h"

namespace qel {

// A pure function of a code: outside the layer that faults replace.
platform::ErrorKind platform::KindOfError(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ErrorKind::kMissing;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::kNoAccess;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return ErrorKind::kInUse;
    default:
      return ErrorKind::kOther;
  }
}

bool platform::WatchRefusalLasts(std::uint32_t code) {
  switch (code) {
    case 0:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

// Win32 hands the scan text in the ANSI code page: UTF-8 and UTF-16 are
// converted, through UTF-16, by the system.
bool platform::NeedsConversion(UnicodeForm) { return true; }

std::size_t platform::ConvertText(UnicodeForm form, const char* text, std::size_t size, char* out) {
  // The UTF-16 units go after the room for the result, which takes at most
  // three bytes for each byte of the text (UTF-8 as the ANSI code page,
  // with U+FFFD for each bad byte).
  const std::size_t resultRoom = (3 * size + 7) / 8 * 8;
  wchar_t* wide = reinterpret_cast<wchar_t*>(out + resultRoom);
  int units = 0;
  if (form == UnicodeForm::kUtf8) {
    if (size > 0) units = ::MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), wide, static_cast<int>(size));
  } else {
    const bool bigEndian = form == UnicodeForm::kUtf16Be;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
      const unsigned a = static_cast<unsigned char>(text[i]);
      const unsigned b = static_cast<unsigned char>(text[i + 1]);
      wide[units++] = static_cast<wchar_t>(bigEndian ? (a << 8 | b) : (b << 8 | a));
    }
  }
  if (units <= 0) return 0;
  // No best fit: a character that the code page cannot hold becomes '?',
  // never a look-alike that a format would match.
  // (With UTF-8 as the ANSI code page neither applies, nor may be asked.)
  const bool utf8 = ::GetACP() == CP_UTF8;
  const int written = ::WideCharToMultiByte(CP_ACP, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, units, out,
                                            static_cast<int>(resultRoom), utf8 ? nullptr : "?", nullptr);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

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
  status.file = platform::FileId{platform::FileIdKind::kStatusOnly, 0, 0};
  // Used only to tell a file renamed over the path (FileStatus::created).
  status.created = Ticks(created);
  status.regular = true;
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
// the folder's path and status when last checked.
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

bool IsSlash(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `text` starts with `prefix` (upper case), letters in either case.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (Upper(*text) != *prefix) return false;
  }
  return true;
}

// "\\?\" or "//?/" followed by a drive, "UNC\" or a volume: a file path
// that the system takes literally, where device names mean nothing.
bool IsLiteralFilePath(const char* path) {
  if (!(IsSlash(path[0]) && IsSlash(path[1]) && path[2] == '?' && IsSlash(path[3]))) return false;
  const char* rest = path + 4;
  const bool drive = ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) && rest[1] == ':' &&
                     IsSlash(rest[2]);
  return drive || (StartsWithNoCase(rest, "UNC") && IsSlash(rest[3])) || StartsWithNoCase(rest, "VOLUME{");
}

// A device namespace path: "\\.\..." (pipes, ports, drives), or "\\?\..."
// that is no file path ("\\?\C:", "\\?\GLOBALROOT\...").
bool IsDevicePath(const char* path) {
  if (!(IsSlash(path[0]) && IsSlash(path[1]) && (path[2] == '.' || path[2] == '?') && IsSlash(path[3]))) {
    return false;
  }
  return !IsLiteralFilePath(path);
}

// Whether the last component of `path` is a name that Win32 maps to a
// device in every folder: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9,
// in any case, with or without an extension or trailing spaces.
bool IsReservedName(const char* path) {
  if (IsLiteralFilePath(path)) return false;
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (IsSlash(*p) || *p == ':') name = p + 1;
  }
  std::size_t length = 0;
  while (name[length] != '\0' && name[length] != '.') ++length;
  while (length > 0 && name[length - 1] == ' ') --length;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  if (length == 3) {
    for (const char* device : kDevices) {
      if (StartsWithNoCase(name, device)) return true;
    }
  }
  return length == 4 && (StartsWithNoCase(name, "COM") || StartsWithNoCase(name, "LPT")) && name[3] >= '1' &&
         name[3] <= '9';
}

// The host's ANSI text of a path in UTF-16, for the wide functions, which
// take "\\?\" paths longer than MAX_PATH. Paths of up to kStackChars
// characters need no heap.
class WidePath {
 public:
  explicit WidePath(const char* path) {
    if (::MultiByteToWideChar(CP_ACP, 0, path, -1, stack_, kStackChars) > 0) {
      text_ = stack_;
      return;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    const int length = ::MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    heap_ = static_cast<wchar_t*>(Allocate(static_cast<std::size_t>(length) * sizeof(wchar_t)));
    if (heap_ != nullptr && ::MultiByteToWideChar(CP_ACP, 0, path, -1, heap_, length) == length) text_ = heap_;
  }
  ~WidePath() { Free(heap_); }
  WidePath(const WidePath&) = delete;
  WidePath& operator=(const WidePath&) = delete;

  // The path, or null when it could not be converted.
  const wchar_t* text() const { return text_; }

 private:
  static constexpr int kStackChars = 1024;
  wchar_t stack_[kStackChars];
  wchar_t* heap_ = nullptr;
  const wchar_t* text_ = nullptr;
};

// NtQueryInformationFile, which ntdll has in every NT version. It is looked
// up at run time, so that the module imports nothing from ntdll; null
// where it is missing.
struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using QueryInformationFileFn = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
// FILE_INFORMATION_CLASS FileInternalInformation, which gives the file
// index as one 64-bit number.
constexpr int kFileInternalInformation = 6;

std::atomic<QueryInformationFileFn> queryInformationFile{nullptr};

QueryInformationFileFn QueryInformationFile() {
  QueryInformationFileFn query = queryInformationFile.load(std::memory_order_relaxed);
  if (query != nullptr) return query;
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  // Through a plain function pointer type, which any function pointer
  // converts to without a warning.
  query = reinterpret_cast<QueryInformationFileFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtQueryInformationFile")));
  queryInformationFile.store(query, std::memory_order_relaxed);
  return query;
}

// The file index of the open `h`, as GetFileInformationByHandle gives it,
// without the volume serial number that makes that call slow.
bool FileIndexOf(HANDLE h, std::uint64_t* index, std::uint32_t* error) {
  if (const QueryInformationFileFn query = QueryInformationFile()) {
    IoStatusBlock io = {};
    LARGE_INTEGER internal;
    if (query(h, &io, &internal, sizeof internal, kFileInternalInformation) >= 0) {
      *index = static_cast<std::uint64_t>(internal.QuadPart);
      return true;
    }
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    *error = ::GetLastError();
    return false;
  }
  *index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}
}  // namespace

bool IsDeviceName(const char* path) { return IsDevicePath(path) || IsReservedName(path); }

bool GetFileStatus(const char* path, platform::FileStatus* status, std::uint32_t* error) {
  // A device is not asked: the question alone may open it (a named pipe
  // would be connected to).
  if (IsDeviceName(path)) {
    *status = platform::FileStatus{};
    return true;
  }
  const WidePath wide(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (wide.text() == nullptr) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (!::GetFileAttributesExW(wide.text(), GetFileExInfoStandard, &data)) {
    *error = ::GetLastError();
    return false;
  }
  *status = StatusOf(data.ftLastWriteTime, data.ftCreationTime, data.nFileSizeHigh, data.nFileSizeLow);
  status->regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  return true;
}

platform::File OpenForReading(const char* path, platform::FileStatus* status, platform::FileId* id,
                              std::uint32_t* error) {
  if (IsDeviceName(path)) {
    *error = platform::kNotRegularFile;
    return platform::kNoFile;
  }
  const WidePath wide(path);
  if (wide.text() == nullptr) {
    *error = ERROR_INVALID_NAME;
    return platform::kNoFile;
  }
  HANDLE h = ::CreateFileW(wide.text(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return platform::kNoFile;
  }
  // A path swapped for a pipe, a console or a device since the status call:
  // only disk files are read.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    *error = platform::kNotRegularFile;
    ::CloseHandle(h);
    return platform::kNoFile;
  }
  const platform::File file = reinterpret_cast<platform::File>(h);
  if ((status != nullptr && !GetOpenFileStatus(file, status, error)) ||
      (id != nullptr && !FileIndexOf(h, &id->index, error))) {
    ::CloseHandle(h);
    return platform::kNoFile;
  }
  if (id != nullptr) id->kind = platform::FileIdKind::kVolumeIndex;
  return file;
}

bool GetOpenFileStatus(platform::File file, platform::FileStatus* status, std::uint32_t* error) {
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER size;
  FILETIME created;
  FILETIME written;
  if (!::GetFileSizeEx(h, &size) || !::GetFileTime(h, &created, nullptr, &written)) {
    *error = ::GetLastError();
    return false;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(size.QuadPart);
  *status = StatusOf(written, created, static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes));
  return true;
}

bool GetFileVolume(platform::File file, platform::FileId* id, std::uint32_t* error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &info)) {
    *error = ::GetLastError();
    return false;
  }
  id->volume = info.dwVolumeSerialNumber;
  return true;
}

std::ptrdiff_t ReadBytesAt(platform::File file, std::uint64_t offset, char* buffer, std::size_t size,
                           std::uint32_t* error) {
  // The handle's own position rather than an offset in an OVERLAPPED
  // block, which Wine serves several times slower.
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    *error = ::GetLastError();
    return -1;
  }
  std::size_t have = 0;
  while (have < size) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer + have, static_cast<DWORD>(size - have), &got, nullptr)) {
      *error = ::GetLastError();
      return -1;
    }
    if (got == 0) break;
    have += got;
  }
  return static_cast<std::ptrdiff_t>(have);
}

void CloseFile(platform::File file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool ListFolder(const char* folder, platform::FolderVisitor* visitor, std::uint32_t* error) {
  // Every entry, not the pattern: the system's wildcards follow rules of
  // their own (a '?' does not match a '.', a '*' before a '.' stops at the
  // last one, names in the ANSI code page of more than one byte a
  // character) and would drop names that MatchesPattern takes.
  static const char kAll[] = "*";
  char search[kMaxFolderPath];
  const std::size_t folderLength = std::strlen(folder);
  if (folderLength + sizeof kAll > sizeof search) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  std::memcpy(search, folder, folderLength);
  std::memcpy(search + folderLength, kAll, sizeof kAll);

  const WidePath wide(search);
  if (wide.text() == nullptr) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(wide.text(), &found);
  if (find == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return *error == ERROR_FILE_NOT_FOUND;
  }
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) continue;
    // The module opens files by their ANSI names: a name that the code page
    // cannot hold could not be opened, and is passed over.
    char name[platform::kMaxNameLength + 1];
    BOOL lossy = FALSE;
    const int length = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, found.cFileName, -1, name, sizeof name,
                                             nullptr, &lossy);
    if (length <= 0) continue;
    if (lossy) {
      visitor->PassedOver(name, platform::PassOver::kNotInCodePage);
      continue;
    }
    if (IsReservedName(name)) {
      visitor->PassedOver(name, platform::PassOver::kDeviceName);
      continue;
    }
    if (!visitor->Wants(name)) continue;
    const platform::FileStatus status =
        StatusOf(found.ftLastWriteTime, found.ftCreationTime, found.nFileSizeHigh, found.nFileSizeLow);
    // The listing shows a FIFO under Wine as a plain file: the caller opens
    // the entry it finally keeps for its type, not each one kept on the way.
    if (visitor->Keeps(name, status)) visitor->Visit(name, status);
  } while (::FindNextFileW(find, &found));
  const DWORD ended = ::GetLastError();
  ::FindClose(find);
  if (ended == ERROR_NO_MORE_FILES) return true;
  *error = ended;
  return false;
}

bool IsRegularFile(const char* path) {
  if (IsDeviceName(path)) return false;
  const WidePath wide(path);
  if (wide.text() == nullptr) return false;
  // Access to the attributes alone reads nothing and connects no pipe.
  HANDLE h = ::CreateFileW(wide.text(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  ::CloseHandle(h);
  return disk;
}

bool IsPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

std::size_t LiteralPrefixLength(const char* path) {
  // "\\?\" and "//?/" alike; "\\.\" and "//./" hold no wildcard either.
  const bool prefix = IsSlash(path[0]) && IsSlash(path[1]) && (path[2] == '?' || path[2] == '.') && IsSlash(path[3]);
  return prefix ? 4 : 0;
}

void* Allocate(std::size_t size) { return std::malloc(size); }

void Free(void* block) { std::free(block); }

std::uint32_t MonotonicMillis() { return ::GetTickCount(); }

std::int64_t WallClockNanos() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return (static_cast<std::int64_t>(Ticks(now)) - kUnixEpochInFileTime) * kNanosPerFileTimeTick;
}

std::int64_t WallClockTickNanos() {
  DWORD adjustment = 0;
  DWORD increment = 0;
  BOOL disabled = FALSE;
  if (!::GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) return kNanosPerFileTimeTick;
  return static_cast<std::int64_t>(increment) * kNanosPerFileTimeTick;
}

void SignalEvent(EventHandle event) { ::SetEvent(event); }

void* HostProgramSymbol(const char* name) {
  const HMODULE program = ::GetModuleHandleW(nullptr);
  if (program == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(program, name));
}

void SetWatchTableProbe(platform::WatchTableProbe) {}

platform::FolderWatch WatchFolder(const char* folder, std::uint32_t* error) {
  *error = ERROR_NOT_ENOUGH_MEMORY;
  auto* watch = static_cast<FolderWatchState*>(Allocate(sizeof(FolderWatchState)));
  if (watch == nullptr) return platform::kNoFolderWatch;
  *error = ERROR_FILENAME_EXCED_RANGE;
  watch->folder = INVALID_HANDLE_VALUE;
  watch->event = nullptr;
  // The status is taken before the watch starts: a change in between is
  // then both in the records and a change of status.
  if (FolderToOpen(folder, watch->path) && GetFileStatus(watch->path, &watch->folderStatus, error)) {
    // The wide call, which takes "\\?\" paths longer than MAX_PATH.
    const WidePath wide(watch->path);
    *error = ERROR_INVALID_NAME;
    if (wide.text() != nullptr) {
      watch->folder = ::CreateFileW(wide.text(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
      if (watch->folder == INVALID_HANDLE_VALUE) *error = ::GetLastError();
    }
  }
  if (watch->folder != INVALID_HANDLE_VALUE) {
    watch->event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (watch->event == nullptr) *error = ::GetLastError();
  }
  // A folder whose file system reports no changes (some network shares)
  // fails the first read.
  if (watch->event != nullptr) {
    if (StartChangeRead(watch)) {
      *error = 0;
      return reinterpret_cast<platform::FolderWatch>(watch);
    }
    *error = ::GetLastError();
  }
  if (watch->event != nullptr) ::CloseHandle(watch->event);
  if (watch->folder != INVALID_HANDLE_VALUE) ::CloseHandle(watch->folder);
  Free(watch);
  return platform::kNoFolderWatch;
}

platform::FolderCheck CheckWatchedFolder(platform::FolderWatch handle, const platform::FileStatus*,
                                         const platform::FileStatus*, std::uint32_t* error) {
  FolderWatchState* watch = StateOf(handle);
  platform::FileStatus folderStatus;
  *error = 0;
  if (!GetFileStatus(watch->path, &folderStatus, error) || folderStatus.regular) {
    return platform::FolderCheck::kElsewhere;
  }
  if (folderStatus == watch->folderStatus) return platform::FolderCheck::kUnchanged;
  watch->folderStatus = folderStatus;
  // A name added, removed or renamed gives the folder a new time at once,
  // while Wine's server passes the record on a moment later, to a thread
  // that waits: a wait that returns at once takes what it already holds.
  if (watch->pending) ::WaitForSingleObject(watch->event, 0);
  return platform::FolderCheck::kEntriesChanged;
}

bool ReadFolderChanges(platform::FolderWatch handle, platform::FolderChangeVisitor* visitor, std::uint32_t* error) {
  FolderWatchState* watch = StateOf(handle);
  *error = 0;
  for (int reads = 0; reads < kMaxChangeReads; ++reads) {
    if (!watch->pending) return false;
    if (!HasOverlappedIoCompleted(&watch->overlapped)) return true;
    DWORD size = 0;
    const BOOL done = ::GetOverlappedResult(watch->folder, &watch->overlapped, &size, FALSE);
    watch->pending = false;
    // A read that failed for its thread's end (ERROR_OPERATION_ABORTED) or
    // because the folder went away loses the watch; an overflow does not.
    if (!done && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR) {
      *error = ::GetLastError();
      return false;
    }
    if (!done || size == 0) {
      visitor->Changed(nullptr, false);
    } else {
      ReportChanges(reinterpret_cast<const char*>(watch->changes), size, visitor);
    }
    if (!StartChangeRead(watch)) {
      *error = ::GetLastError();
      return false;
    }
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
