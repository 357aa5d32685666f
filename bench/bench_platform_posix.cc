/*
 * Makes the bare Linux system calls that the benchmarks time, and counts the module's own heap and
 * read calls. Counting is built in with the hook macros: the executable then defines malloc, free,
 * read and the rest itself, passes each call on to the C library, and compares the caller's return
 * address with the address range of the loaded module. LocateModule sets that range, so nothing is
 * counted before one of the StartCounting functions has succeeded. Calls from inside the range go
 * to the shared Note functions, which keep the totals.
 */
#include <dirent.h>
#include <sys/inotify.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_platform.h"

namespace qelbench {

bool StatusCall(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

File OpenFile(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  return fd < 0 ? kNoFile : static_cast<File>(fd);
}

std::int64_t ReadFile(File file, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    // A signal can interrupt the call before any byte arrives; that is no error, so the read is
    // made again. Other failures return read's own -1.
    got = ::read(static_cast<int>(file), buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

void CloseFile(File file) { ::close(static_cast<int>(file)); }

File OpenCheckedFile(const char* path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both matter because the type is checked only after
  // the open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return kNoFile;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoFile;
  }
  return static_cast<File>(fd);
}

bool MakeDir(const std::string& path) {
  struct stat st;
  // mkdir also fails when the path exists, so a failure still counts as success if a folder is
  // there. Parent folders are not created.
  return ::mkdir(path.c_str(), 0755) == 0 || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::string SystemName() {
  struct utsname u;
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::int64_t StatusSize(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::int64_t ReadFileAt(File file, std::int64_t offset, char* buffer, std::size_t size) {
  ssize_t got;
  do {
    // pread takes the offset with the call and leaves the file position alone, so it can be mixed
    // with ReadFile on one descriptor.
    got = ::pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

std::int64_t ReadFileAtOverlapped(File file, std::int64_t offset, char* buffer, std::size_t size) {
  return ReadFileAt(file, offset, buffer, size);
}

// The fstat in OpenCheckedFile already fills in the index, time and size, so no further call is
// needed.
File OpenIdentifiedFile(const char* path) { return OpenCheckedFile(path); }

bool OpenFileTimeAndSize(File file) {
  struct stat st;
  return ::fstat(static_cast<int>(file), &st) == 0;
}

bool FileIndexCall(File file) { return OpenFileTimeAndSize(file); }

bool TruncateFile(const std::string& path, std::int64_t size) {
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

namespace {

// The module's code lies in [gModuleLow, gModuleHigh); a heap call whose
// return address lies there is the module's.
std::atomic<std::uintptr_t> gModuleLow{0};
// Both bounds start at 0, which is an empty range: no address is below 0, so FromModule is false
// until LocateModule has run.
std::atomic<std::uintptr_t> gModuleHigh{0};

[[maybe_unused]] bool FromModule(void* returnAddress) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(returnAddress);
  return at >= gModuleLow.load(std::memory_order_relaxed) && at < gModuleHigh.load(std::memory_order_relaxed);
}

[[maybe_unused]] void NoteAllocation(void* returnAddress, void* block) {
  // The usable size can exceed the request (100 bytes give 104 on 64-bit glibc). NoteFree asks the
  // same question of the block, so the two figures cancel out.
  if (block != nullptr && FromModule(returnAddress)) NoteModuleAllocation(malloc_usable_size(block));
}

[[maybe_unused]] void NoteFree(void* returnAddress, void* block) {
  if (block != nullptr && FromModule(returnAddress)) NoteModuleFree(malloc_usable_size(block));
}

[[maybe_unused]] void NoteRead(void* returnAddress, ssize_t got) {
  // End of file (0) and errors (-1) add no bytes.
  if (got > 0 && FromModule(returnAddress)) NoteModuleRead(static_cast<std::size_t>(got));
}

// What LocateModule and FindObject exchange: `inside` is the address to look for, `low` and `high`
// receive the bounds of the object that holds it.
struct Range {
  std::uintptr_t inside;
  std::uintptr_t low;
  std::uintptr_t high;
};

// Called by dl_iterate_phdr for one loaded object at a time; returning 1 ends the walk and becomes
// its result. The bounds span all loadable segments: with a load address of 0x7000 and segments at
// 0 (0x1000 bytes) and 0x2000 (0x500 bytes), low is 0x7000 and high 0x9500.
int FindObject(struct dl_phdr_info* info, std::size_t, void* data) {
  Range* range = static_cast<Range*>(data);
  std::uintptr_t low = ~std::uintptr_t{0};
  std::uintptr_t high = 0;
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t to = from + ph.p_memsz;
    if (from < low) low = from;
    if (to > high) high = to;
    if (range->inside >= from && range->inside < to) holds = true;
  }
  if (!holds) return 0;
  range->low = low;
  range->high = high;
  return 1;
}

// Finds the module's code for FromModule.
[[maybe_unused]] bool LocateModule(const qelhost::Module& module) {
  // An exported function serves as an address known to lie in the module. If the symbol is
  // missing, the range stays as it was and the caller learns that nothing is counted.
  Range range{reinterpret_cast<std::uintptr_t>(module.Symbol("_AddChannel")), 0, 0};
  if (range.inside == 0 || dl_iterate_phdr(&FindObject, &range) == 0) return false;
  gModuleLow.store(range.low);
  gModuleHigh.store(range.high);
  return true;
}

}  // namespace

bool StartCountingModuleHeap(const qelhost::Module& module, const std::string&) {
#ifdef QEL_BENCH_HEAP_HOOKS
  // The heap and read hooks share one range, so in a build with both, locating the module for
  // either starts both counts.
  return LocateModule(module);
#else
  (void)module;
  (void)&FindObject;
  return false;
#endif
}

bool StartCountingModuleReads(const qelhost::Module& module, const std::string&) {
#ifdef QEL_BENCH_READ_HOOKS
  return LocateModule(module);
#else
  (void)module;
  return false;
#endif
}

std::int64_t ListFolderBare(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // The kernel writes records with 64-bit fields here, hence the alignment.
  alignas(8) char block[8192];
  std::int64_t entries = 0;
  for (;;) {
    const ssize_t got = ::getdents64(dir, block, sizeof block);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(block + at);
      // Records vary in length. The step is taken before the folder test, so that `continue` still
      // moves on to the next record.
      at += entry->d_reclen;
      if (entry->d_type == DT_DIR) continue;
      struct stat st;
      if (::fstatat(dir, entry->d_name, &st, 0) == 0) ++entries;
    }
  }
  ::close(dir);
  return entries;
}

BareWatch::BareWatch(const std::string& folder) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  handle_ = fd;
  // If the watch cannot be added, ok_ is false but handle_ keeps the descriptor, which the
  // destructor closes.
  ok_ = fd >= 0 && ::inotify_add_watch(fd, folder.c_str(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                           IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
}

BareWatch::~BareWatch() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::int64_t BareWatch::Take() {
  alignas(struct inotify_event) char block[4096];
  const ssize_t got = ::read(static_cast<int>(handle_), block, sizeof block);
  // The instance is non-blocking, so EAGAIN means that no change is waiting, reported as 0 bytes.
  // One call takes at most 4096 bytes; later records stay queued.
  return got >= 0 ? got : (errno == EAGAIN ? 0 : -1);
}

bool TypeCheck(const char*) { return true; }

int InotifyInstances() {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int instances = 0;
  while (const struct dirent* entry = ::readdir(fds)) {
    // readlink writes no terminator; the zeroed array and the size less one provide it.
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:inotify") == 0) {
      ++instances;
    }
  }
  ::closedir(fds);
  return instances;
}

}  // namespace qelbench

#ifdef QEL_BENCH_HEAP_HOOKS
// The executable's heap functions come first in symbol lookup, so the
// module's calls (and everyone else's) arrive here; glibc's own entry
// points do the work.
extern "C" {
// These are called directly because a dlsym lookup may itself allocate, and would then come back
// into the functions below.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  // The return address must be taken in the hook itself; inside NoteAllocation it would point into
  // this executable.
  qelbench::NoteAllocation(__builtin_return_address(0), block);
  return block;
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  qelbench::NoteAllocation(__builtin_return_address(0), block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  // Counted as a free of the old block and an allocation of the new one. The old size has to be
  // read first, since the block may be gone after the call.
  qelbench::NoteFree(__builtin_return_address(0), block);
  void* moved = __libc_realloc(block, size);
  qelbench::NoteAllocation(__builtin_return_address(0), moved);
  return moved;
}

void free(void* block) {
  qelbench::NoteFree(__builtin_return_address(0), block);
  __libc_free(block);
}
}  // extern "C"
#endif

#ifdef QEL_BENCH_READ_HOOKS
// As for the heap: the module's read calls arrive here and go on to the C
// library's, found once.
extern "C" {
ssize_t read(int fd, void* buffer, std::size_t size) {
  using ReadFn = ssize_t (*)(int, void*, std::size_t);
  // RTLD_NEXT finds the definition after this executable's own, where a plain call to read would
  // recurse.
  static const ReadFn next = reinterpret_cast<ReadFn>(::dlsym(RTLD_NEXT, "read"));
  const ssize_t got = next(fd, buffer, size);
  qelbench::NoteRead(__builtin_return_address(0), got);
  return got;
}

ssize_t pread(int fd, void* buffer, std::size_t size, off_t offset) {
  using PreadFn = ssize_t (*)(int, void*, std::size_t, off_t);
  static const PreadFn next = reinterpret_cast<PreadFn>(::dlsym(RTLD_NEXT, "pread"));
  const ssize_t got = next(fd, buffer, size, offset);
  qelbench::NoteRead(__builtin_return_address(0), got);
  return got;
}
}  // extern "C"
#endif
