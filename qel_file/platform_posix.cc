#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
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

bool platform::WatchRefusalLasts(std::uint32_t code) {
  return code == 0 || code == EMFILE || code == ENFILE || code == ENOSPC || code == ENOMEM;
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

// The module's folder watches (platform.h tells the design): one inotify
// instance and a table of folder records, one record per watched folder
// that every channel on the folder shares. Everything in the table, the
// instance's descriptor and the reads of it included, is guarded by
// tableLock. It is held for the calls on the instance (its reads, watches
// added and removed) and the copies to and from the rings, never for a
// call on a file or a folder, nor while a visitor runs.
//
// Invariants, under tableLock:
// - `table` is null exactly when no channel holds a watch (holders 0): the
//   first WatchFolder that gets a watch makes it, the CloseFolderWatch of
//   the last holder closes the instance and frees the table with every
//   record left in it.
// - WatchFolder alone creates a record: when inotify_add_watch gives a
//   descriptor that no live record of the table has (a live record: users
//   above 0 and not ended). Otherwise the channel joins that live record,
//   which is then surely the kernel's watch of the same folder (the kernel
//   gives one descriptor per watched inode).
// - A record leaves the table's buckets when the instance reports its
//   watch ended (IN_IGNORED: the folder removed or unmounted, or the watch
//   removed): its descriptor then maps to nothing, so that the kernel may
//   give it again for another folder. A record that channels still hold is
//   marked ended, and its channels' next reads report the watch lost; the
//   last of them frees it and calls no inotify_rm_watch. A live record whose last channel goes gets
//   inotify_rm_watch and waits, with no users, for its IN_IGNORED, which
//   frees it.
// - The records of one descriptor are chained oldest first, and the
//   instance's events go to the oldest: the kernel reports every event of a
//   watch before the IN_IGNORED that ends it, and only then may it give
//   the descriptor again.
// - A record's ring holds its last kRingEntries changes: change number n
//   (counted from 0 since the record was made) is ring[n % kRingEntries]
//   while n + kRingEntries > head. A channel's position `seen` is valid
//   while head - seen <= kRingEntries; a channel that fell further behind
//   is told of one unnamed change (it lists its folder) and goes on from
//   head.
// - A channel's view of the instance's overflows and of its record's
//   losses (the folder's path reported deleted, moved away or unmounted) is
//   what it saw when it joined or last read; more of either is news to it.
constexpr std::uint64_t kRingEntries = platform::kFolderChangesKept;
// Longest name (with its NUL) an entry holds; a change of a longer name is
// kept as an unnamed one.
constexpr std::size_t kEntryName = 128;
// Buckets of the table, by watch descriptor modulo kBuckets.
constexpr std::size_t kBuckets = 1024;

struct RingEntry {
  bool named;
  bool written;
  char name[kEntryName];
};

struct FolderRecord {
  int wd;
  // Channels that hold the record; 0 while it waits for its IN_IGNORED.
  unsigned users;
  // Set when its IN_IGNORED came: the record is out of the buckets.
  bool ended;
  // Changes appended so far, and losses reported so far.
  std::uint64_t head;
  std::uint64_t losses;
  RingEntry ring[kRingEntries];
  // The next record of the same bucket, made later.
  FolderRecord* next;
};

struct WatchTable {
  int fd;
  // The channels' watches (NativeWatch handles) that hold the table.
  unsigned holders;
  // IN_Q_OVERFLOW events read so far.
  std::uint64_t overflows;
  FolderRecord* buckets[kBuckets];
};

pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
WatchTable* table = nullptr;

// A channel's watch: its folder's record, how far into the record's ring
// it has read, the overflows and losses it has seen, and the folder's path
// and identity.
struct NativeWatch {
  FolderRecord* record;
  std::uint64_t seen;
  std::uint64_t overflowsSeen;
  std::uint64_t lossesSeen;
  dev_t device;
  ino_t inode;
  char path[1];  // NUL-terminated; the block is as long as it needs
};

NativeWatch* WatchOf(platform::FolderWatch watch) { return reinterpret_cast<NativeWatch*>(watch); }

// The fault-injection build's probe of the table's steps; null otherwise.
platform::WatchTableProbe tableProbe = nullptr;

void Probe(platform::WatchTableStep step) {
  if (tableProbe != nullptr) tableProbe(step);
}

// Holds tableLock for its scope.
class TableLock {
 public:
  TableLock() {
    Probe(platform::WatchTableStep::kLocking);
    pthread_mutex_lock(&tableLock);
  }
  ~TableLock() { pthread_mutex_unlock(&tableLock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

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

FolderRecord*& BucketOf(int wd) { return table->buckets[static_cast<std::size_t>(wd) % kBuckets]; }

// The oldest record of descriptor `wd` in the table, which its events go
// to; null when there is none.
FolderRecord* OldestOf(int wd) {
  for (FolderRecord* r = BucketOf(wd); r != nullptr; r = r->next) {
    if (r->wd == wd) return r;
  }
  return nullptr;
}

// The live record of descriptor `wd`, which a new channel joins; null when
// there is none.
FolderRecord* LiveOf(int wd) {
  FolderRecord* live = nullptr;
  for (FolderRecord* r = BucketOf(wd); r != nullptr; r = r->next) {
    if (r->wd == wd && r->users > 0) live = r;
  }
  return live;
}

// Takes `record` out of the table's buckets.
void Unlink(FolderRecord* record) {
  for (FolderRecord** at = &BucketOf(record->wd); *at != nullptr; at = &(*at)->next) {
    if (*at == record) {
      *at = record->next;
      return;
    }
  }
}

// Makes the table and its instance; false, setting *error (0 for a
// descriptor left to file opens), when it cannot be had.
bool MakeTable(std::uint32_t* error) {
  void* block = Allocate(sizeof(WatchTable));
  if (block == nullptr) {
    *error = ENOMEM;
    return false;
  }
  auto* made = new (block) WatchTable();
  Probe(platform::WatchTableStep::kMakingInstance);
  made->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (made->fd >= 0 && LowDescriptor(made->fd)) {
    table = made;
    return true;
  }
  *error = made->fd < 0 ? Errno() : 0;
  if (made->fd >= 0) ::close(made->fd);
  Free(block);
  return false;
}

// Closes the instance and frees the table with the records left in it,
// once no channel holds a watch.
void FreeTableWhenUnheld() {
  if (table->holders != 0) return;
  ::close(table->fd);
  for (FolderRecord* first : table->buckets) {
    while (first != nullptr) {
      FolderRecord* next = first->next;
      Free(first);
      first = next;
    }
  }
  Free(table);
  table = nullptr;
}

// Appends a change of `name` (null: unnamed) to the ring of `record`.
void Publish(FolderRecord* record, const char* name, bool written) {
  RingEntry& entry = record->ring[record->head % kRingEntries];
  const std::size_t length = name != nullptr ? std::strlen(name) : 0;
  entry.named = name != nullptr && length < kEntryName;
  entry.written = written;
  Probe(platform::WatchTableStep::kWritingChange);
  if (entry.named) std::memcpy(entry.name, name, length + 1);
  ++record->head;
}

// Hands the event `event` to the oldest record of its descriptor.
void Deliver(const struct inotify_event* event) {
  FolderRecord* record = OldestOf(event->wd);
  if (record == nullptr) return;
  if ((event->mask & IN_IGNORED) != 0) {
    Unlink(record);
    record->ended = true;
    if (record->users == 0) Free(record);
  } else if ((event->mask & kLostEvents) != 0) {
    ++record->losses;
  } else if (record->users > 0) {
    Publish(record, event->len != 0 ? event->name : nullptr, (event->mask & kWrittenEvents) != 0);
  }
}

// Reads the events pending on the instance and hands each to its folder's
// record; a change repeated in one read is appended once. Returns false,
// setting *error, when the instance fails.
bool Drain(std::uint32_t* error) {
  alignas(struct inotify_event) char block[kEventBlock];
  for (int reads = 0; reads < kMaxEventReads; ++reads) {
    const ssize_t got = ::read(table->fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) *error = Errno();
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return true;
    const struct inotify_event* last = nullptr;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(block + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        ++table->overflows;
        continue;
      }
      const bool written = (event->mask & kWrittenEvents) != 0;
      if (last != nullptr && last->wd == event->wd && ((last->mask & kWrittenEvents) != 0) == written &&
          last->len != 0 && event->len != 0 && std::strcmp(last->name, event->name) == 0) {
        continue;
      }
      last = event;
      Deliver(event);
    }
    // A read that left room for the longest event took all there were;
    // what a poll leaves the next one reads.
    if (static_cast<std::size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof block) return true;
  }
  return true;
}

// The record of descriptor `wd` with a hold taken: the live one there is,
// or a new one. Null when memory runs out.
FolderRecord* HoldRecord(int wd) {
  FolderRecord* record = LiveOf(wd);
  if (record != nullptr) {
    ++record->users;
    return record;
  }
  void* block = Allocate(sizeof(FolderRecord));
  if (block == nullptr) return nullptr;
  record = new (block) FolderRecord();
  record->wd = wd;
  record->users = 1;
  FolderRecord** at = &BucketOf(wd);
  while (*at != nullptr) at = &(*at)->next;
  *at = record;
  return record;
}

// Lets go of a hold of HoldRecord. The last holder of a record that has
// not ended removes its watch; the record then waits for its IN_IGNORED.
void LetGoRecord(FolderRecord* record) {
  if (--record->users > 0) return;
  if (record->ended) {
    Free(record);
    return;
  }
  Probe(platform::WatchTableStep::kRemovingWatch);
  ::inotify_rm_watch(table->fd, record->wd);
}

// The changes one read of a watch hands on, copied out of the ring so that
// the visitor runs without the lock.
struct ChangesRead {
  bool unnamed;
  std::size_t count;
  RingEntry entries[kRingEntries];
};

}  // namespace

void* HostProgramSymbol(const char* name) {
  void* program = ::dlopen(nullptr, RTLD_LAZY);
  if (program == nullptr) return nullptr;
  void* symbol = ::dlsym(program, name);
  ::dlclose(program);
  return symbol;
}


void SetWatchTableProbe(platform::WatchTableProbe probe) { tableProbe = probe; }

platform::FolderWatch WatchFolder(const char* folder, std::uint32_t* error) {
  const char* path = *folder != '\0' ? folder : ".";
  *error = 0;
  if (!Watchable(path, error)) return platform::kNoFolderWatch;
  const std::size_t length = std::strlen(path);
  auto* watch = static_cast<NativeWatch*>(Allocate(sizeof(NativeWatch) + length));
  if (watch == nullptr) {
    *error = ENOMEM;
    return platform::kNoFolderWatch;
  }
  // The status is taken before the watch is added: a change in between is
  // then both in the watch's records and a change of status.
  struct stat st;
  const bool folderThere = ::stat(path, &st) == 0;
  if (!folderThere || !S_ISDIR(st.st_mode)) {
    *error = folderThere ? ENOTDIR : Errno();
    Free(watch);
    return platform::kNoFolderWatch;
  }
  FolderRecord* record = nullptr;
  {
    TableLock lock;
    if (table != nullptr || MakeTable(error)) {
      // Events already queued go to the records they belong to first: an
      // IN_IGNORED among them frees the descriptor that the new watch may
      // be given.
      if (Drain(error)) {
        const int wd = ::inotify_add_watch(table->fd, path, kWatchedEvents);
        if (wd < 0) {
          *error = Errno();
        } else if ((record = HoldRecord(wd)) == nullptr) {
          // The watch stays with the instance, reporting to no record, until
          // the instance is closed: it may be another channel's.
          *error = ENOMEM;
        }
      }
      if (record != nullptr) {
        ++table->holders;
        watch->record = record;
        watch->seen = record->head;
        watch->overflowsSeen = table->overflows;
        watch->lossesSeen = record->losses;
      } else {
        FreeTableWhenUnheld();
      }
    }
  }
  if (record == nullptr) {
    Free(watch);
    return platform::kNoFolderWatch;
  }
  watch->device = st.st_dev;
  watch->inode = st.st_ino;
  std::memcpy(watch->path, path, length + 1);
  return reinterpret_cast<platform::FolderWatch>(watch);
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
  ChangesRead changes;
  changes.unnamed = false;
  changes.count = 0;
  {
    TableLock lock;
    if (!Drain(error)) return false;
    const FolderRecord* record = watch->record;
    if (record->ended || record->losses != watch->lossesSeen) return false;
    if (table->overflows != watch->overflowsSeen) {
      watch->overflowsSeen = table->overflows;
      changes.unnamed = true;
    }
    std::uint64_t at = watch->seen;
    if (record->head - at > kRingEntries) {
      // Fallen behind the ring: the names in between are gone.
      changes.unnamed = true;
      at = record->head;
    }
    for (; at < record->head; ++at) changes.entries[changes.count++] = record->ring[at % kRingEntries];
    watch->seen = at;
  }
  if (changes.unnamed) visitor->Changed(nullptr, false);
  for (std::size_t i = 0; i < changes.count; ++i) {
    const RingEntry& entry = changes.entries[i];
    visitor->Changed(entry.named ? entry.name : nullptr, entry.written);
  }
  return true;
}

void CloseFolderWatch(platform::FolderWatch handle) {
  NativeWatch* watch = WatchOf(handle);
  {
    TableLock lock;
    // An IN_IGNORED already queued for the record ends it here, so that no
    // descriptor that the kernel has ended is removed.
    std::uint32_t error = 0;
    Drain(&error);
    LetGoRecord(watch->record);
    --table->holders;
    FreeTableWhenUnheld();
  }
  Free(watch);
}

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel
