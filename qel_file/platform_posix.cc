#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
  status.file = platform::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.created = 0;
  status.regular = S_ISREG(st.st_mode);
  return status;
}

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

// A folder watch: its own inotify instance, and the folder's path and
// status as the last check saw them.
struct NativeWatch {
  int fd;
  dev_t device;
  ino_t inode;
  struct timespec modified;
  char path[1];  // NUL-terminated; the block is as long as it needs
};

NativeWatch* WatchOf(platform::FolderWatch watch) { return reinterpret_cast<NativeWatch*>(watch); }

// The watches the module holds. A channel's poll may run on any thread,
// so the count is an atomic rather than anything guarded.
std::atomic<int> liveWatches{0};

// Whether the descriptor `fd` lies in the lower half of what the process
// may open: a watch takes none of the upper half, which file opens need
// more.
bool LowDescriptor(int fd) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

bool Watchable(const char* folder) {
  struct statfs fs;
  if (::statfs(folder, &fs) != 0) return false;
  for (const unsigned long type : kUnwatchableFileSystems) {
    if (static_cast<unsigned long>(fs.f_type) == type) return false;
  }
  return true;
}

}  // namespace

bool GetFileStatus(const char* path, platform::FileStatus* status) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *status = StatusOf(st);
  return true;
}

platform::File OpenForReading(const char* path, platform::FileStatus* status, std::uint64_t* index,
                              std::uint32_t* error) {
  // O_NONBLOCK keeps a FIFO swapped in since the status call from waiting
  // for a writer; it has no effect on the regular files that are read.
  const int fd = OpenNoWait(path, O_RDONLY);
  if (fd < 0) {
    *error = static_cast<std::uint32_t>(errno);
    return platform::kNoFile;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = platform::kNotRegularFile;
    ::close(fd);
    return platform::kNoFile;
  }
  if (status != nullptr) *status = StatusOf(st);
  if (index != nullptr) *index = static_cast<std::uint64_t>(st.st_ino);
  return static_cast<platform::File>(fd);
}

bool GetOpenFileStatus(platform::File file, platform::FileStatus* status) {
  struct stat st;
  if (::fstat(static_cast<int>(file), &st) != 0) return false;
  *status = StatusOf(st);
  return true;
}

bool GetFileVolume(platform::File file, std::uint64_t* volume) {
  struct stat st;
  if (::fstat(static_cast<int>(file), &st) != 0) return false;
  *volume = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

std::ptrdiff_t ReadBytesAt(platform::File file, std::uint64_t offset, char* buffer, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(static_cast<int>(file), buffer + have, size - have,
                              static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(have);
}

void CloseFile(platform::File file) { ::close(static_cast<int>(file)); }

bool ListFolder(const char* folder, platform::FolderVisitor* visitor) {
  // getdents64 on a stack buffer rather than opendir, which allocates.
  const int dir = OpenNoWait(*folder != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY);
  if (dir < 0) return false;
  alignas(8) char block[kListBlock];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::getdents64(dir, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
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
      if (::fstatat(dir, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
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

std::uint32_t LastError() { return static_cast<std::uint32_t>(errno); }

std::uint32_t MonotonicMillis() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

void SignalEvent(EventHandle event) { ::SetEvent(event); }

platform::FolderWatch WatchFolder(const char* folder) {
  const char* path = *folder != '\0' ? folder : ".";
  if (!Watchable(path)) return platform::kNoFolderWatch;
  if (liveWatches.fetch_add(1) >= platform::kMaxFolderWatches) {
    liveWatches.fetch_sub(1);
    return platform::kNoFolderWatch;
  }
  const std::size_t length = std::strlen(path);
  auto* watch = static_cast<NativeWatch*>(Allocate(sizeof(NativeWatch) + length));
  struct stat st;
  // The status is taken before the watch is added: a change in between is
  // then both in the watch's records and a change of status.
  if (watch != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    watch->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->fd >= 0 && LowDescriptor(watch->fd) && ::inotify_add_watch(watch->fd, path, kWatchedEvents) >= 0) {
      watch->device = st.st_dev;
      watch->inode = st.st_ino;
      watch->modified = st.st_mtim;
      std::memcpy(watch->path, path, length + 1);
      return reinterpret_cast<platform::FolderWatch>(watch);
    }
    if (watch->fd >= 0) ::close(watch->fd);
  }
  Free(watch);
  liveWatches.fetch_sub(1);
  return platform::kNoFolderWatch;
}

platform::FolderCheck CheckWatchedFolder(platform::FolderWatch handle) {
  NativeWatch* watch = WatchOf(handle);
  struct stat st;
  if (::stat(watch->path, &st) != 0 || st.st_dev != watch->device || st.st_ino != watch->inode) {
    return platform::FolderCheck::kElsewhere;
  }
  if (st.st_mtim.tv_sec == watch->modified.tv_sec && st.st_mtim.tv_nsec == watch->modified.tv_nsec) {
    return platform::FolderCheck::kUnchanged;
  }
  watch->modified = st.st_mtim;
  return platform::FolderCheck::kEntriesChanged;
}

bool ReadFolderChanges(platform::FolderWatch watch, platform::FolderChangeVisitor* visitor) {
  alignas(struct inotify_event) char block[kEventBlock];
  bool working = true;
  for (int reads = 0; reads < kMaxEventReads; ++reads) {
    const ssize_t got = ::read(WatchOf(watch)->fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return working && errno == EAGAIN;
    if (got == 0) return false;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(block + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if ((event->mask & kLostEvents) != 0) {
        working = false;
      } else if ((event->mask & IN_Q_OVERFLOW) != 0 || event->len == 0) {
        visitor->Changed(nullptr, false);
      } else {
        visitor->Changed(event->name, (event->mask & kWrittenEvents) != 0);
      }
    }
    // A read that left room for the longest event took all there were.
    if (static_cast<std::size_t>(got) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof block) return working;
  }
  // More events than a poll reads: say that anything may have changed.
  visitor->Changed(nullptr, false);
  return working;
}

void CloseFolderWatch(platform::FolderWatch watch) {
  ::close(WatchOf(watch)->fd);
  Free(WatchOf(watch));
  liveWatches.fetch_sub(1);
}

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel
