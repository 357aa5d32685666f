// What the benchmarks need from the operating system beside the module:
// the bare calls that the module's polls are measured against, setting a
// file's modification time, and counting the module's heap calls. One file
// per platform (bench_platform_posix.cc, bench_platform_win32.cc).
#ifndef QEL_BENCH_BENCH_PLATFORM_H_
#define QEL_BENCH_BENCH_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qelhost/stand_in.h"

namespace qelbench {

// One bare status call of `path`, the one the module makes: stat natively,
// GetFileAttributesExA on Win32. Returns whether it succeeded.
bool StatusCall(const char* path);

// The plainest way to read a file: open it for reading (returns kNoFile on
// failure), read up to `size` bytes into `buffer` (returns the count, 0 at
// the end, -1 on an error), close it.
using File = std::intptr_t;
constexpr File kNoFile = -1;
File OpenFile(const char* path);
std::int64_t ReadFile(File file, char* buffer, std::size_t size);
void CloseFile(File file);
// Opens `path` the way the module does: sharing it with other processes,
// then checking that it is a regular (disk) file. kNoFile on failure.
File OpenCheckedFile(const char* path);

// Creates the folder `path`; true when it exists afterwards.
bool MakeDir(const std::string& path);

// The module's own calls of the C library's heap (malloc, calloc, realloc,
// free), counted since StartCountingModuleHeap; the host's and the
// benchmark's calls are not counted.
struct HeapCount {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
  // Bytes of the blocks allocated less those freed, as the heap sizes them.
  std::int64_t liveBytes = 0;
};

// Starts counting the heap calls of `module` (loaded from `path`). Returns
// false when this build cannot count them (a sanitizer build natively).
bool StartCountingModuleHeap(const qelhost::Module& module, const std::string& path);
HeapCount ModuleHeapCount();

// Called by the platform's counting hooks (module_heap.cc keeps the count)
// for each block of `bytes` that the module allocates or frees. Any thread.
void NoteModuleAllocation(std::size_t bytes);
void NoteModuleFree(std::size_t bytes);

// "Linux x86-64" or "Win32 (Wine 8.0)": the system the benchmark runs on.
std::string SystemName();

// For the benchmarks of growing files.

// The size of `path` by one status call (the module's), or -1 on failure.
std::int64_t StatusSize(const char* path);
// Reads up to `size` bytes of `file` from byte `offset` in one call, as the
// module reads (pread natively; on Win32 SetFilePointerEx, then ReadFile);
// returns the count (0 at the end) or -1 on an error.
std::int64_t ReadFileAt(File file, std::int64_t offset, char* buffer, std::size_t size);
// The same the way the module read before (pread natively; ReadFile with
// the offset in an OVERLAPPED block on Win32).
std::int64_t ReadFileAtOverlapped(File file, std::int64_t offset, char* buffer, std::size_t size);
// Opens `path` as the module's changed poll does: OpenCheckedFile, and
// the open file's status with its index (both from the fstat natively;
// OpenFileTimeAndSize and FileIndexCall on Win32). kNoFile on failure.
File OpenIdentifiedFile(const char* path);
// The open file's index alone, as the module asks for it at each open of a
// file that it may resume: fstat natively, NtQueryInformationFile with
// FileInternalInformation on Win32. Returns whether it succeeded.
bool FileIndexCall(File file);
// The open file's status as the module takes it after a read: fstat
// natively, GetFileSizeEx and GetFileTime on Win32. Returns whether it
// succeeded.
bool OpenFileTimeAndSize(File file);
// Cuts `path` to its first `size` bytes. Returns false on failure.
bool TruncateFile(const std::string& path, std::int64_t size);

// The bytes that the module's own read calls (read and pread natively,
// ReadFile on Win32) returned since StartCountingModuleReads; the host's
// and the benchmark's reads are not counted.
//
// Starts counting the reads of `module` (loaded from `path`). Returns false
// when this build cannot count them (a sanitizer build natively).
bool StartCountingModuleReads(const qelhost::Module& module, const std::string& path);
std::uint64_t ModuleBytesRead();
// Called by the platform's counting hooks (module_heap.cc keeps the count)
// for each read of the module that returned `bytes`. Any thread.
void NoteModuleRead(std::size_t bytes);

// For the benchmarks of patterns.

// Lists `folder` (ending in a separator) as the system gives it, with each
// entry's time and size: natively getdents64 with an fstatat of every
// entry; on Win32 FindFirstFileW and FindNextFileW, whose records hold
// them. Returns the entries that are no folder, or -1 on failure.
std::int64_t ListFolderBare(const std::string& folder);
// A folder watch made as the module makes one, for timing its calls bare:
// natively an inotify instance with a watch of the folder; on Win32 the
// folder opened for overlapped reads with one ReadDirectoryChangesW read
// pending.
class BareWatch {
 public:
  explicit BareWatch(const std::string& folder);
  ~BareWatch();
  BareWatch(const BareWatch&) = delete;
  BareWatch& operator=(const BareWatch&) = delete;
  bool ok() const { return ok_; }
  // Takes the changes reported since the last call, as a poll after a
  // change does: natively a read of the instance; on Win32 the zero-timeout
  // wait that hands over what Wine holds, GetOverlappedResult and the next
  // ReadDirectoryChangesW. Returns the bytes of records taken, or -1.
  std::int64_t Take();

 private:
  bool ok_ = false;
  std::intptr_t handle_ = -1;
  std::intptr_t event_ = 0;
  void* state_ = nullptr;
};
// The check of a listed entry's type that a Win32 listing made before: an
// open for the attributes alone, GetFileType, the close. Natively nothing
// (true). Returns whether `path` is a regular file.
bool TypeCheck(const char* path);

// The inotify instances that this process holds (natively, from
// /proc/self/fd); -1 on Win32, which has none.
int InotifyInstances();

}  // namespace qelbench

#endif  // QEL_BENCH_BENCH_PLATFORM_H_
