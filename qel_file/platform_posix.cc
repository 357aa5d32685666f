#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "qel_file/platform.h"

namespace qel {

// A pure function of a code: outside the layer that faults replace.
platform::ErrorKind platform::KindOfError(std::uint32_t code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorKind::kMissing;
    case EACCES:
    case EPERM:
      return ErrorKind::kNoAccess;
    default:
      return ErrorKind::kOther;
  }
}

// UTF-8 is what the scan reads natively, so only UTF-16 is converted:
// the few lines below, rather than iconv, which takes memory for each
// conversion and fails at the first unpaired surrogate.
bool platform::NeedsConversion(UnicodeForm form) { return form != UnicodeForm::kUtf8; }

std::size_t platform::ConvertText(UnicodeForm form, const char* text, std::size_t size, char* out) {
  if (form == UnicodeForm::kUtf8) {
    std::memcpy(out, text, size);
    return size;
  }
  const bool bigEndian = form == UnicodeForm::kUtf16Be;
  auto unitAt = [text, bigEndian](std::size_t i) {
    const unsigned a = static_cast<unsigned char>(text[i]);
    const unsigned b = static_cast<unsigned char>(text[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  char* p = out;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    std::uint32_t c = unitAt(i);
    if (c >= 0xD800 && c <= 0xDFFF) {
      const std::uint32_t next = i + 3 < size ? unitAt(i + 2) : 0;
      if (c > 0xDBFF || next < 0xDC00 || next > 0xDFFF) {
        *p++ = '?';
        continue;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | c >> 6);
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | c >> 12);
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | c >> 18);
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<std::size_t>(p - out);
}

namespace QEL_OS_NAMESPACE {

namespace {

platform::FileStatus StatusOf(const struct stat& st) {
  platform::FileStatus status;
  status.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.mtimeNanos = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.file = platform::FileId{platform::FileIdKind::kDeviceInode, static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino)};
  status.created = 0;
  status.regular = S_ISREG(st.st_mode);
  return status;
}

// errno as an error code.
std::uint32_t Errno() { return static_cast<std::uint32_t>(errno); }

int OpenNoWait(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Bytes of directory entries fetched per system call.
constexpr std::size_t kListBlock = 8192;

// What a folder watch asks inotify for. IN_CLOSE_WRITE also catches a
// writer that changed a file through a mapping, which reports no IN_MODIFY.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                         IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                         IN_ONLYDIR | IN_EXCL_UNLINK;
// Events that change an entry's contents or times, not its name.
constexpr std::uint32_t kWrittenEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// Events after which the watch reports nothing more of the folder's path.
constexpr std::uint32_t kLostEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Bytes of events fetched per system call, and the most calls one read of
// a watch makes: a poll always ends, and a folder busier than that is
// listed instead.
constexpr std::size_t kEventBlock = 4096;
constexpr int kMaxEventReads = 16;

// File systems (statfs f_type) on which inotify reports only the changes
// made by this machine: network and user-space file systems. A watch there
// would miss what other machines write, so such folders are listed.
constexpr unsigned long kUnwatchableFileSystems[] = {NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC,  CIFS_SUPER_MAGIC,
                                                    SMB2_SUPER_MAGIC, FUSE_SUPER_MAGIC, V9FS_MAGIC,
                                                    CEPH_SUPER_MAGIC, AFS_SUPER_MAGIC,  CODA_SUPER_MAGIC};

// The folder watches of the module (platform.h tells the design). Each
// folder's record keeps the names of the last kFolderChangesKept changes in
// a ring, each entry written under a sequence number (2p + 1 while position p
// is written, 2p + 2 once it is), so that a poll reads it without a lock
// and knows when a writer got in between.
constexpr std::uint64_t kRingEntries = platform::kFolderChangesKept;
// Longest name (with its NUL) an entry holds; a change of a longer name is
// kept as an unnamed one.
constexpr std::size_t kEntryName = 128;
constexpr std::size_t kEntryWords = kEntryName / sizeof(std::uint64_t);
// The kinds of entry.
constexpr std::uint32_t kEntryWritten = 1;
constexpr std::uint32_t kEntryUnnamed = 2;

struct RingEntry {
  std::atomic<std::uint64_t> sequence;
  std::atomic<std::uint32_t> kind;
  std::atomic<std::uint64_t> words[kEntryWords];
};

// A folder record's state word: the watch descriptor in the high 32 bits
// (0: the record is free), the channels that hold it in the low ones, and
// two flags: claimed but not yet known to be the folder's only record, and
// being taken down by its last channel.
constexpr std::uint64_t kClaimedBit = 1ull << 31;
constexpr std::uint64_t kClosingBit = 1ull << 30;
constexpr std::uint64_t kUsersMask = kClosingBit - 1;

struct FolderRecord {
  std::atomic<std::uint64_t> state;
  // Positions of the ring taken by writers so far.
  std::atomic<std::uint64_t> head;
  // Set when the system reports the watch gone (the folder deleted, moved
  // or unmounted).
  std::atomic<bool> lost;
  RingEntry ring[kRingEntries];
};

// The table of folder records grows in chunks, the first of kFirstChunk
// records, each further one twice the one before; chunks stay until the
// instance is closed, so a record's memory outlives any poll that reads it.
constexpr std::size_t kFirstChunk = 8;
constexpr int kMaxChunks = 20;
// Hints from a watch descriptor (modulo kHints) to its folder's record.
constexpr std::size_t kHints = 4096;

// The module's one inotify instance and its table of folder records.
struct SharedWatches {
  int fd;
  // Counts of the instance's overflows and of the watches removed so far.
  std::atomic<std::uint64_t> overflows;
  std::atomic<std::uint64_t> removals;
  std::atomic<FolderRecord*> chunks[kMaxChunks];
  std::atomic<FolderRecord*> hints[kHints];
};

// The channels that hold a watch (hence the instance), and a flag set
// while the instance is being made or taken down: a poll that meets it
// watches nothing this time rather than wait.
constexpr std::uint32_t kSharedBusy = 1u << 31;
std::atomic<std::uint32_t> sharedUsers{0};
std::atomic<SharedWatches*> sharedWatches{nullptr};

// A channel's watch: its folder's record, how far into the record's ring
// it has read, the overflows it has seen, and the folder's path and
// identity.
struct NativeWatch {
  SharedWatches* shared;
  FolderRecord* record;
  std::uint64_t seen;
  std::uint64_t overflowsSeen;
  dev_t device;
  ino_t inode;
  char path[1];  // NUL-terminated; the block is as long as it needs
};

NativeWatch* WatchOf(platform::FolderWatch watch) { return reinterpret_cast<NativeWatch*>(watch); }

// Whether the descriptor `fd` lies in the lower half of what the process
// may open: a watch takes none of the upper half, which file opens need
// more.
bool LowDescriptor(int fd) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

// Whether `folder` lies on a file system that reports every change; false,
// setting *error, when its file system cannot be asked.
bool Watchable(const char* folder, std::uint32_t* error) {
  struct statfs fs;
  if (::statfs(folder, &fs) != 0) {
    *error = Errno();
    return false;
  }
  for (const unsigned long type : kUnwatchableFileSystems) {
    if (static_cast<unsigned long>(fs.f_type) == type) return false;
  }
  return true;
}

}  // namespace

bool GetFileStatus(const char* path, platform::FileStatus* status, std::uint32_t* error) {
  struct stat st;
  if (::stat(path, &st) != 0) {
    *error = Errno();
    return false;
  }
  *status = StatusOf(st);
  return true;
}

platform::File OpenForReading(const char* path, platform::FileStatus* status, platform::FileId* id,
                              std::uint32_t* error) {
  // O_NONBLOCK keeps a FIFO swapped in since the status call from waiting
  // for a writer; it has no effect on the regular files that are read.
  const int fd = OpenNoWait(path, O_RDONLY);
  if (fd < 0) {
    *error = Errno();
    return platform::kNoFile;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = platform::kNotRegularFile;
    ::close(fd);
    return platform::kNoFile;
  }
  if (status != nullptr) *status = StatusOf(st);
  if (id != nullptr) {
    id->kind = platform::FileIdKind::kDeviceInode;
    id->index = static_cast<std::uint64_t>(st.st_ino);
  }
  return static_cast<platform::File>(fd);
}

bool GetOpenFileStatus(platform::File file, platform::FileStatus* status, std::uint32_t* error) {
  struct stat st;
  if (::fstat(static_cast<int>(file), &st) != 0) {
    *error = Errno();
    return false;
  }
  *status = StatusOf(st);
  return true;
}

bool GetFileVolume(platform::File file, platform::FileId* id, std::uint32_t* error) {
  struct stat st;
  if (::fstat(static_cast<int>(file), &st) != 0) {
    *error = Errno();
    return false;
  }
  id->volume = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

std::ptrdiff_t ReadBytesAt(platform::File file, std::uint64_t offset, char* buffer, std::size_t size,
                           std::uint32_t* error) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(static_cast<int>(file), buffer + have, size - have,
                              static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Errno();
      return -1;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(have);
}

void CloseFile(platform::File file) { ::close(static_cast<int>(file)); }

bool ListFolder(const char* folder, platform::FolderVisitor* visitor, std::uint32_t* error) {
  // getdents64 on a stack buffer rather than opendir, which allocates.
  const int dir = OpenNoWait(*folder != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY);
  if (dir < 0) {
    *error = Errno();
    return false;
  }
  alignas(8) char block[kListBlock];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::getdents64(dir, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      if (!ok) *error = Errno();
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(block + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (entry->d_type == DT_DIR || std::strlen(name) > platform::kMaxNameLength) continue;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!visitor->Wants(name)) continue;
      struct stat st;
      if (::fstatat(dir, name, &st, 0) != 0) continue;
      if (!S_ISREG(st.st_mode)) {
        visitor->PassedOver(name, platform::PassOver::kNotRegular);
        continue;
      }
      const platform::FileStatus status = StatusOf(st);
      if (visitor->Keeps(name, status)) visitor->Visit(name, status);
    }
  }
  ::close(dir);
  return ok;
}

bool IsRegularFile(const char*) { return true; }

bool IsPathSeparator(char c) { return c == '/'; }

std::size_t LiteralPrefixLength(const char*) { return 0; }

void* Allocate(std::size_t size) { return std::malloc(size); }

void Free(void* block) { std::free(block); }

std::uint32_t MonotonicMillis() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

std::int64_t WallClockNanos() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t WallClockTickNanos() {
  struct timespec tick;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &tick) != 0) return 1;
  const std::int64_t nanos = static_cast<std::int64_t>(tick.tv_sec) * 1000000000 + tick.tv_nsec;
  return nanos > 0 ? nanos : 1;
}

void SignalEvent(EventHandle event) { ::SetEvent(event); }

namespace {

std::size_t ChunkSize(int chunk) { return kFirstChunk << chunk; }

// Makes the module's instance; null, setting *error (0 for a descriptor
// left to file opens), when it cannot be had.
SharedWatches* MakeShared(std::uint32_t* error) {
  void* block = Allocate(sizeof(SharedWatches));
  if (block == nullptr) {
    *error = ENOMEM;
    return nullptr;
  }
  auto* shared = new (block) SharedWatches();
  shared->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->fd >= 0 && LowDescriptor(shared->fd)) return shared;
  *error = shared->fd < 0 ? Errno() : 0;
  if (shared->fd >= 0) ::close(shared->fd);
  Free(block);
  return nullptr;
}

void FreeShared(SharedWatches* shared) {
  ::close(shared->fd);
  for (std::atomic<FolderRecord*>& chunk : shared->chunks) Free(chunk.load());
  Free(shared);
}

// Takes a hold of the module's instance, making it when no channel holds
// it. Null when it cannot be made (*error as MakeShared sets it), or
// another poll is making or taking it down right now (*error 0).
SharedWatches* HoldShared(std::uint32_t* error) {
  std::uint32_t users = sharedUsers.load();
  for (;;) {
    if ((users & kSharedBusy) != 0) return nullptr;
    if (users == 0) {
      if (!sharedUsers.compare_exchange_weak(users, kSharedBusy)) continue;
      SharedWatches* made = MakeShared(error);
      sharedWatches.store(made);
      sharedUsers.store(made != nullptr ? 1 : 0);
      return made;
    }
    if (sharedUsers.compare_exchange_weak(users, users + 1)) return sharedWatches.load();
  }
}

// Lets go of a hold of HoldShared; the last closes the instance and frees
// the table.
void LetGoShared() {
  std::uint32_t users = sharedUsers.load();
  for (;;) {
    if (users == 1) {
      if (!sharedUsers.compare_exchange_weak(users, kSharedBusy)) continue;
      FreeShared(sharedWatches.exchange(nullptr));
      sharedUsers.store(0);
      return;
    }
    if (sharedUsers.compare_exchange_weak(users, users - 1)) return;
  }
}

std::uint64_t KeyOf(std::uint64_t state) { return state >> 32; }

// Whether `state` is that of the one record of watch `wd`, which channels
// hold and which takes events.
bool Settled(std::uint64_t state, int wd) {
  return KeyOf(state) == static_cast<std::uint64_t>(wd) && (state & (kClaimedBit | kClosingBit)) == 0 &&
         (state & kUsersMask) != 0;
}

// Calls `each` with every record of the table until it returns true.
template <typename Each>
void ForEachRecord(SharedWatches* shared, Each each) {
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    FolderRecord* records = shared->chunks[chunk].load();
    if (records == nullptr) return;
    for (std::size_t i = 0; i < ChunkSize(chunk); ++i) {
      if (each(&records[i])) return;
    }
  }
}

// The settled record of watch `wd`, or null.
FolderRecord* RecordOf(SharedWatches* shared, int wd) {
  std::atomic<FolderRecord*>& hint = shared->hints[static_cast<std::size_t>(wd) % kHints];
  FolderRecord* record = hint.load();
  if (record != nullptr && Settled(record->state.load(), wd)) return record;
  record = nullptr;
  ForEachRecord(shared, [&](FolderRecord* r) {
    if (!Settled(r->state.load(), wd)) return false;
    record = r;
    return true;
  });
  if (record != nullptr) hint.store(record);
  return record;
}

// Joins the settled record of watch `wd` that is not lost. Null when there
// is none.
FolderRecord* JoinSettled(SharedWatches* shared, int wd) {
  FolderRecord* joined = nullptr;
  ForEachRecord(shared, [&](FolderRecord* r) {
    std::uint64_t state = r->state.load();
    while (Settled(state, wd) && !r->lost.load()) {
      if (r->state.compare_exchange_weak(state, state + 1)) {
        joined = r;
        return true;
      }
    }
    return KeyOf(state) == static_cast<std::uint64_t>(wd);
  });
  return joined;
}

// Claims a free record for watch `wd`, adding a chunk to the table when
// every record is taken. Null when memory or chunks run out.
FolderRecord* ClaimFree(SharedWatches* shared, int wd) {
  const std::uint64_t claimed = (static_cast<std::uint64_t>(wd) << 32) | kClaimedBit | 1;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    FolderRecord* records = shared->chunks[chunk].load();
    if (records == nullptr) {
      void* block = Allocate(sizeof(FolderRecord) * ChunkSize(chunk));
      if (block == nullptr) return nullptr;
      auto* made = static_cast<FolderRecord*>(block);
      for (std::size_t i = 0; i < ChunkSize(chunk); ++i) new (&made[i]) FolderRecord();
      if (shared->chunks[chunk].compare_exchange_strong(records, made)) {
        records = made;
      } else {
        Free(block);
      }
    }
    for (std::size_t i = 0; i < ChunkSize(chunk); ++i) {
      std::uint64_t free = 0;
      if (records[i].state.compare_exchange_strong(free, claimed)) return &records[i];
    }
  }
  return nullptr;
}

// The record of watch `wd` with a hold taken: the one there is, or a new
// one. Null, for the caller to watch nothing this time, when another poll
// is claiming one for `wd` or removing the watch, when a watch was removed
// since `removalsBefore` (it may have been this one, just added again), or
// when no record can be had.
FolderRecord* HoldRecord(SharedWatches* shared, int wd, std::uint64_t removalsBefore) {
  bool busy = false;
  FolderRecord* joined = nullptr;
  ForEachRecord(shared, [&](FolderRecord* r) {
    std::uint64_t state = r->state.load();
    if (KeyOf(state) != static_cast<std::uint64_t>(wd)) return false;
    while (Settled(state, wd) && !r->lost.load()) {
      if (r->state.compare_exchange_weak(state, state + 1)) {
        joined = r;
        return true;
      }
    }
    busy = true;
    return true;
  });
  if (joined != nullptr || busy) return joined;
  FolderRecord* mine = ClaimFree(shared, wd);
  if (mine == nullptr) return nullptr;
  // Two polls may claim a record for one folder at once: each looks for the
  // other's after its own claim, so at least one of them sees the other and
  // gives way.
  bool other = false;
  ForEachRecord(shared, [&](FolderRecord* r) {
    other = r != mine && KeyOf(r->state.load()) == static_cast<std::uint64_t>(wd);
    return other;
  });
  if (other || shared->removals.load() != removalsBefore) {
    mine->state.store(0);
    return other ? JoinSettled(shared, wd) : nullptr;
  }
  mine->lost.store(false);
  mine->state.store((static_cast<std::uint64_t>(wd) << 32) | 1);
  shared->hints[static_cast<std::size_t>(wd) % kHints].store(mine);
  return mine;
}

// Lets go of a hold of HoldRecord; the last removes the folder's watch.
void LetGoRecord(SharedWatches* shared, FolderRecord* record) {
  std::uint64_t state = record->state.load();
  for (;;) {
    if ((state & kUsersMask) == 1) {
      if (!record->state.compare_exchange_weak(state, state | kClosingBit)) continue;
      ::inotify_rm_watch(shared->fd, static_cast<int>(KeyOf(state)));
      shared->removals.fetch_add(1);
      record->state.store(0);
      return;
    }
    if (record->state.compare_exchange_weak(state, state - 1)) return;
  }
}

// Appends a change of `name` (null: unnamed) to the ring of `record`.
void Publish(FolderRecord* record, const char* name, bool written) {
  const std::uint64_t at = record->head.fetch_add(1);
  RingEntry& entry = record->ring[at % kRingEntries];
  entry.sequence.store(2 * at + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const std::size_t length = name != nullptr ? std::strlen(name) : 0;
  const bool named = name != nullptr && length < kEntryName;
  entry.kind.store((named ? 0 : kEntryUnnamed) | (written ? kEntryWritten : 0), std::memory_order_relaxed);
  if (named) {
    for (std::size_t w = 0; w * sizeof(std::uint64_t) <= length; ++w) {
      std::uint64_t word = 0;
      const std::size_t from = w * sizeof word;
      std::memcpy(&word, name + from, std::min(sizeof word, length + 1 - from));
      entry.words[w].store(word, std::memory_order_relaxed);
    }
  }
  entry.sequence.store(2 * at + 2, std::memory_order_release);
}

// Reads the events pending on the instance and appends each to the ring of
// its folder's record; a change repeated in one read is appended once.
// Returns false, setting *error, when the instance fails.
bool Drain(SharedWatches* shared, std::uint32_t* error) {
  alignas(struct inotify_event) char block[kEventBlock];
  for (int reads = 0; reads < kMaxEventReads; ++reads) {
    const ssize_t got = ::read(shared->fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) *error = Errno();
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return true;
    const struct inotify_event* last = nullptr;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(block + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        shared->overflows.fetch_add(1);
        continue;
      }
      const bool written = (event->mask & kWrittenEvents) != 0;
      if (last != nullptr && last->wd == event->wd && ((last->mask & kWrittenEvents) != 0) == written &&
          last->len != 0 && event->len != 0 && std::strcmp(last->name, event->name) == 0) {
        continue;
      }
      last = event;
      FolderRecord* record = RecordOf(shared, event->wd);
      if (record == nullptr) continue;
      if ((event->mask & kLostEvents) != 0) {
        record->lost.store(true);
      } else {
        Publish(record, event->len != 0 ? event->name : nullptr, written);
      }
    }
    // A read that left room for the longest event took all there were;
    // what a poll leaves the next one reads.
    if (static_cast<std::size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof block) return true;
  }
  return true;
}

}  // namespace

void* HostProgramSymbol(const char* name) {
  void* program = ::dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return nullptr;
  void* symbol = ::dlsym(program, name);
  ::dlclose(program);
  return symbol;
}

platform::FolderWatch WatchFolder(const char* folder, std::uint32_t* error) {
  const char* path = *folder != '\0' ? folder : ".";
  *error = 0;
  if (!Watchable(path, error)) return platform::kNoFolderWatch;
  SharedWatches* shared = HoldShared(error);
  if (shared == nullptr) return platform::kNoFolderWatch;
  const std::size_t length = std::strlen(path);
  auto* watch = static_cast<NativeWatch*>(Allocate(sizeof(NativeWatch) + length));
  struct stat st;
  // The status is taken before the watch is added: a change in between is
  // then both in the watch's records and a change of status.
  if (watch == nullptr) {
    *error = ENOMEM;
  } else if (::stat(path, &st) != 0) {
    *error = Errno();
  } else if (!S_ISDIR(st.st_mode)) {
    *error = ENOTDIR;
  } else {
    const std::uint64_t removals = shared->removals.load();
    const int wd = ::inotify_add_watch(shared->fd, path, kWatchedEvents);
    if (wd < 0) *error = Errno();
    // A watch added for a record that cannot be had stays with the
    // instance, reporting to no record, until the instance is closed: it
    // may be another channel's.
    FolderRecord* record = wd > 0 ? HoldRecord(shared, wd, removals) : nullptr;
    if (record != nullptr) {
      watch->shared = shared;
      watch->record = record;
      watch->seen = record->head.load();
      watch->overflowsSeen = shared->overflows.load();
      watch->device = st.st_dev;
      watch->inode = st.st_ino;
      std::memcpy(watch->path, path, length + 1);
      return reinterpret_cast<platform::FolderWatch>(watch);
    }
  }
  Free(watch);
  LetGoShared();
  return platform::kNoFolderWatch;
}

platform::FolderCheck CheckWatchedFolder(platform::FolderWatch handle, const platform::FileStatus* pickNow,
                                         const platform::FileStatus* pickSeen, std::uint32_t* error) {
  *error = 0;
  if (pickNow != nullptr && pickSeen != nullptr && platform::SameFileId(*pickNow, *pickSeen) == platform::Sameness::kSame) {
    return platform::FolderCheck::kUnchanged;
  }
  NativeWatch* watch = WatchOf(handle);
  struct stat st;
  if (::stat(watch->path, &st) != 0) {
    *error = Errno();
    return platform::FolderCheck::kElsewhere;
  }
  if (st.st_dev != watch->device || st.st_ino != watch->inode) return platform::FolderCheck::kElsewhere;
  return platform::FolderCheck::kUnchanged;
}

bool ReadFolderChanges(platform::FolderWatch handle, platform::FolderChangeVisitor* visitor, std::uint32_t* error) {
  NativeWatch* watch = WatchOf(handle);
  *error = 0;
  if (!Drain(watch->shared, error)) return false;
  FolderRecord* record = watch->record;
  if (record->lost.load()) return false;
  const std::uint64_t overflows = watch->shared->overflows.load();
  if (overflows != watch->overflowsSeen) {
    watch->overflowsSeen = overflows;
    visitor->Changed(nullptr, false);
  }
  const std::uint64_t head = record->head.load();
  std::uint64_t at = watch->seen;
  if (head - at > kRingEntries) {
    // Fallen behind the ring: the names in between are gone.
    visitor->Changed(nullptr, false);
    at = head;
  }
  for (; at < head; ++at) {
    const RingEntry& entry = record->ring[at % kRingEntries];
    const std::uint64_t done = 2 * at + 2;
    const std::uint64_t before = entry.sequence.load(std::memory_order_acquire);
    if (before < done) break;  // still being written: the next call reads it
    const std::uint32_t kind = entry.kind.load(std::memory_order_relaxed);
    char name[kEntryName];
    for (std::size_t w = 0; w < kEntryWords; ++w) {
      const std::uint64_t word = entry.words[w].load(std::memory_order_relaxed);
      std::memcpy(name + w * sizeof word, &word, sizeof word);
      if (std::memchr(&word, '\0', sizeof word) != nullptr) break;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (before != done || entry.sequence.load(std::memory_order_relaxed) != done) {
      // Written over by a later change: the names from here on are gone.
      visitor->Changed(nullptr, false);
      at = head;
      break;
    }
    name[kEntryName - 1] = '\0';
    visitor->Changed((kind & kEntryUnnamed) != 0 ? nullptr : name, (kind & kEntryWritten) != 0);
  }
  watch->seen = at;
  return true;
}

void CloseFolderWatch(platform::FolderWatch handle) {
  NativeWatch* watch = WatchOf(handle);
  SharedWatches* shared = watch->shared;
  LetGoRecord(shared, watch->record);
  Free(watch);
  LetGoShared();
}

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel
