/*
 * Makes the Win32 calls that the benchmarks time, and counts the module's heap and read calls by
 * rewriting its import table. ForEachImport walks the imports of the loaded module, Patch saves a
 * slot's original function and puts a counter in its place, and the counters call the original and
 * report to the shared Note functions. Since just the module's slots change, calls from the host
 * and the benchmark do not pass through the counters. BareWatch keeps one overlapped folder read
 * pending: its constructor starts the first, and Take collects a finished one and starts the next.
 */
#include <windows.h>

#include <malloc.h>

#include <cstring>

#include "bench/bench_platform.h"

namespace qelbench {

bool StatusCall(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return ::GetFileAttributesExA(path, GetFileExInfoStandard, &data) != 0;
}

File OpenFile(const char* path) {
  // Without FILE_SHARE_DELETE, other processes cannot rename or delete the file while this handle
  // is open; OpenCheckedFile does allow it.
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? kNoFile : reinterpret_cast<File>(h);
}

std::int64_t ReadFile(File file, char* buffer, std::size_t size) {
  DWORD got = 0;
  // The leading :: matters: the plain name would be this function again. `size` must fit in a
  // DWORD. At the end of the file the call succeeds with a count of 0.
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got, nullptr)) return -1;
  return got;
}

void CloseFile(File file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

File OpenCheckedFile(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  // Turns away pipes, consoles and other devices. A folder does not get this far, as CreateFileA
  // refuses it without FILE_FLAG_BACKUP_SEMANTICS.
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return kNoFile;
  }
  return reinterpret_cast<File>(h);
}

bool MakeDir(const std::string& path) {
  // The call also fails when the folder exists, so the attributes decide then. A plain file of
  // that name gives false.
  if (::CreateDirectoryA(path.c_str(), nullptr)) return true;
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string SystemName() {
  using WineVersionFn = const char*(CDECL*)();
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  // Through a plain function pointer type, which any function pointer
  // converts to without a warning.
  auto wineVersion = ntdll == nullptr ? nullptr
                                      : reinterpret_cast<WineVersionFn>(reinterpret_cast<void (*)()>(
                                            ::GetProcAddress(ntdll, "wine_get_version")));
  // Wine's ntdll exports wine_get_version and Windows' own does not, so a null pointer means plain
  // Windows.
  return wineVersion != nullptr ? std::string("Win32 under Wine ") + wineVersion() : std::string("Win32");
}

std::int64_t StatusSize(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
  // The high half is widened before the shift, which would not fit in 32 bits: high 1 and low 5
  // give 4294967301.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

std::int64_t ReadFileAt(File file, std::int64_t offset, char* buffer, std::size_t size) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  // Moves the handle's file position, so a plain ReadFile afterwards goes on from the end of this
  // read.
  if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(file), at, nullptr, FILE_BEGIN)) return -1;
  return ReadFile(file, buffer, size);
}

std::int64_t ReadFileAtOverlapped(File file, std::int64_t offset, char* buffer, std::size_t size) {
  OVERLAPPED at = {};
  // The offset is split into two halves: 4294967301 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, static_cast<DWORD>(size), &got, &at)) {
    // A read at an offset at or past the end fails with this code instead of succeeding with 0
    // bytes, so it is mapped to the 0 that ReadFileAt returns.
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return got;
}

bool FileIndexCall(File file) {
  // Laid out as the system's IO_STATUS_BLOCK, which the query fills in; neither field is looked at
  // here.
  struct IoStatusBlock {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using QueryFn = LONG(NTAPI*)(HANDLE, IoStatusBlock*, void*, ULONG, int);
  constexpr int kFileInternalInformation = 6;
  static const QueryFn query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
  if (query == nullptr) return false;
  IoStatusBlock io = {};
  LARGE_INTEGER index;
  // The result is an NTSTATUS, where negative values are errors. The index itself is dropped, as
  // the call is made for its cost.
  return query(reinterpret_cast<HANDLE>(file), &io, &index, sizeof index, kFileInternalInformation) >= 0;
}

bool OpenFileTimeAndSize(File file) {
  LARGE_INTEGER size;
  FILETIME created;
  FILETIME written;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  return ::GetFileSizeEx(h, &size) && ::GetFileTime(h, &created, nullptr, &written);
}

File OpenIdentifiedFile(const char* path) {
  const File file = OpenCheckedFile(path);
  if (file != kNoFile && !(OpenFileTimeAndSize(file) && FileIndexCall(file))) {
    // Closed here because the caller gets kNoFile and has no handle left to close.
    CloseFile(file);
    return kNoFile;
  }
  return file;
}

bool TruncateFile(const std::string& path, std::int64_t size) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  // SetEndOfFile cuts at the current file position, so the position has to be set first.
  const bool ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
  ::CloseHandle(h);
  return ok;
}

namespace {

// The module's imports of msvcrt's heap functions are pointed at these
// counters, which call the originals.
using MallocFn = void*(__cdecl*)(std::size_t);
using CallocFn = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFn = void*(__cdecl*)(void*, std::size_t);
using FreeFn = void(__cdecl*)(void*);
// The four originals stay null until Patch fills them. A counter is reached through a patched
// slot, so its original is set by then; a function that the module does not import keeps its null
// and its counter is not called.
MallocFn gMalloc = nullptr;
CallocFn gCalloc = nullptr;
ReallocFn gRealloc = nullptr;
FreeFn gFree = nullptr;
void NoteAllocation(void* block) {
  if (block != nullptr) NoteModuleAllocation(_msize(block));
}

void NoteFree(void* block) {
  if (block != nullptr) NoteModuleFree(_msize(block));
}

void* __cdecl CountedMalloc(std::size_t size) {
  void* block = gMalloc(size);
  NoteAllocation(block);
  return block;
}

void* __cdecl CountedCalloc(std::size_t count, std::size_t size) {
  void* block = gCalloc(count, size);
  NoteAllocation(block);
  return block;
}

void* __cdecl CountedRealloc(void* block, std::size_t size) {
  // The old block's size must be read before gRealloc, which may release it. A null block is
  // skipped, so realloc(nullptr, n) counts as one allocation.
  NoteFree(block);
  void* moved = gRealloc(block, size);
  NoteAllocation(moved);
  return moved;
}

void __cdecl CountedFree(void* block) {
  // Noted first, because _msize needs a block that is still allocated.
  NoteFree(block);
  gFree(block);
}

// Points the import slot `slot` at `counter`; the original goes to *original.
template <typename Fn>
void Patch(ULONG_PTR* slot, Fn* original, Fn counter) {
  // Import slots may lie in read-only pages once the module is loaded, so the page is made
  // writable for the change and then given its old protection back. Patch a slot once: a second
  // pass would save the counter as its own original, and the counter would call itself without
  // end.
  DWORD old;
  if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return;
  *original = reinterpret_cast<Fn>(*slot);
  *slot = reinterpret_cast<ULONG_PTR>(counter);
  ::VirtualProtect(slot, sizeof *slot, old, &old);
}

// Calls `each(name, slot)` for every function that the module loaded from
// `path` imports by name from `dll`; nothing when it is not loaded.
template <typename Each>
void ForEachImport(const std::string& path, const char* dll, Each each) {
  // Keeps the part after the last separator: "bin/x.dll" gives "x.dll". With no separator
  // find_last_of returns npos, and npos + 1 is 0, so the whole path is used.
  const std::string name = path.substr(path.find_last_of("\\/") + 1);
  char* base = reinterpret_cast<char*>(::GetModuleHandleA(name.c_str()));
  if (base == nullptr) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // Addresses in the headers and import tables are offsets from the load address, hence `base +`
  // at each step.
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  // The descriptor array has no count; an entry with Name 0 ends it.
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
    // DLL names are compared without case, as the import table may spell them either way. A
    // descriptor without a name table is skipped, since its slots cannot be told apart by name.
    if (_stricmp(base + d->Name, dll) != 0 || d->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // The two tables run in parallel: the loader overwrote `slots` with function addresses, while
    // `names` still tells which function each slot holds.
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal carries no name to match.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* fn = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name;
      each(fn, reinterpret_cast<ULONG_PTR*>(&slots->u1.Function));
    }
  }
}

using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
ReadFileFn gReadFile = nullptr;

BOOL WINAPI CountedReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  const BOOL ok = gReadFile(file, buffer, size, got, at);
  // A failed call, or an overlapped one still pending, returns FALSE and adds nothing. `got` may
  // be null when the caller passes an OVERLAPPED, so it is tested first.
  if (ok && got != nullptr) NoteModuleRead(*got);
  return ok;
}

}  // namespace

bool StartCountingModuleHeap(const qelhost::Module&, const std::string& path) {
  int patched = 0;
  ForEachImport(path, "msvcrt.dll", [&patched](const char* fn, ULONG_PTR* slot) {
    if (std::strcmp(fn, "malloc") == 0) {
      Patch(slot, &gMalloc, &CountedMalloc);
    } else if (std::strcmp(fn, "calloc") == 0) {
      Patch(slot, &gCalloc, &CountedCalloc);
    } else if (std::strcmp(fn, "realloc") == 0) {
      Patch(slot, &gRealloc, &CountedRealloc);
    } else if (std::strcmp(fn, "free") == 0) {
      Patch(slot, &gFree, &CountedFree);
    } else {
      // Other msvcrt imports leave the count alone, so the result is true only if the module
      // imports at least one of the four functions.
      return;
    }
    ++patched;
  });
  return patched > 0;
}

bool StartCountingModuleReads(const qelhost::Module&, const std::string& path) {
  bool patched = false;
  ForEachImport(path, "kernel32.dll", [&patched](const char* fn, ULONG_PTR* slot) {
    if (std::strcmp(fn, "ReadFile") != 0) return;
    Patch(slot, &gReadFile, &CountedReadFile);
    patched = true;
  });
  return patched;
}

std::int64_t ListFolderBare(const std::string& folder) {
  const std::string search = folder + "*";
  wchar_t wide[1024];
  // The length -1 includes the terminator. A path that does not fit in 1024 wide characters gives
  // 0 and so fails here.
  if (::MultiByteToWideChar(CP_ACP, 0, search.c_str(), -1, wide, 1024) <= 0) return -1;
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(wide, &found);
  if (find == INVALID_HANDLE_VALUE) return -1;
  std::int64_t entries = 0;
  do {
    // The first record is already filled in by FindFirstFileW, hence the do loop. The entries "."
    // and ".." carry the folder attribute and are not counted.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) ++entries;
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return entries;
}

namespace {
// The system writes into both members while a read is pending, so they live on the heap until the
// destructor has cancelled the read. The DWORD array gives the alignment that
// ReadDirectoryChangesW asks for, and holds 4096 bytes.
struct BareWatchState {
  OVERLAPPED overlapped;
  DWORD records[1024];
};

// Call it with no read pending, since it reuses the OVERLAPPED block and the buffer. The event is
// a manual-reset one and would otherwise stay signalled from the read before. FALSE leaves
// subfolders out.
bool StartRead(HANDLE folder, HANDLE event, BareWatchState* state) {
  ::ResetEvent(event);
  std::memset(&state->overlapped, 0, sizeof state->overlapped);
  state->overlapped.hEvent = event;
  return ::ReadDirectoryChangesW(folder, state->records, sizeof state->records, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                                     FILE_NOTIFY_CHANGE_LAST_WRITE,
                                 nullptr, &state->overlapped, nullptr) != 0;
}
}  // namespace

BareWatch::BareWatch(const std::string& folder) {
  wchar_t wide[1024];
  if (::MultiByteToWideChar(CP_ACP, 0, folder.c_str(), -1, wide, 1024) <= 0) return;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; FILE_FLAG_OVERLAPPED lets
  // the change read return at once and finish later.
  HANDLE h = ::CreateFileW(wide, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  event_ = reinterpret_cast<std::intptr_t>(event);
  auto* state = new BareWatchState;
  state_ = state;
  // An early return above leaves ok_ false and the later members at their defaults, by which the
  // destructor knows what there is to release.
  ok_ = event != nullptr && StartRead(h, event, state);
}

BareWatch::~BareWatch() {
  if (handle_ != -1) {
    ::CancelIo(reinterpret_cast<HANDLE>(handle_));
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  }
  // The cancelled read signals the event when it ends. The wait, of at most a second, gives it
  // time to do so before its buffer is deleted below.
  if (event_ != 0) {
    ::WaitForSingleObject(reinterpret_cast<HANDLE>(event_), 1000);
    ::CloseHandle(reinterpret_cast<HANDLE>(event_));
  }
  delete static_cast<BareWatchState*>(state_);
}

// Needs a watch whose ok() is true: without one, state_ may be null.
std::int64_t BareWatch::Take() {
  auto* state = static_cast<BareWatchState*>(state_);
  const HANDLE folder = reinterpret_cast<HANDLE>(handle_);
  const HANDLE event = reinterpret_cast<HANDLE>(event_);
  ::WaitForSingleObject(event, 0);
  // The read is still pending, so nothing was reported; it is left to run.
  if (!HasOverlappedIoCompleted(&state->overlapped)) return 0;
  DWORD size = 0;
  if (!::GetOverlappedResult(folder, &state->overlapped, &size, FALSE)) return -1;
  // The size is taken before the restart, which hands the same buffer back to the system. If the
  // next read cannot start, the result is -1 although records were taken.
  return StartRead(folder, event, state) ? static_cast<std::int64_t>(size) : -1;
}

bool TypeCheck(const char* path) {
  wchar_t wide[1024];
  if (::MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 1024) <= 0) return false;
  // Asks for the attributes alone, so no read access to the contents is needed. With no flags a
  // folder cannot be opened, which gives false as well.
  HANDLE h = ::CreateFileW(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  ::CloseHandle(h);
  return disk;
}

int InotifyInstances() { return -1; }

}  // namespace qelbench
