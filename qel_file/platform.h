// The few things the module needs from the operating system, one file per
// platform (platform_posix.cc, platform_win32.cc). Apart from Allocate and
// WatchFolder, nothing here takes memory from the module's heap.
//
// A fault-injection build of the module (tests only) compiles the platform
// file with QEL_OS_NAMESPACE set to another name and puts a layer of its own
// (platform_faults.cc) in front of it under the usual one.
#ifndef QEL_FILE_PLATFORM_H_
#define QEL_FILE_PLATFORM_H_

#include <cstddef>
#include <cstdint>

#include "host/qel_host.h"

#ifndef QEL_OS_NAMESPACE
#define QEL_OS_NAMESPACE platform
#endif

namespace qel {
namespace platform {

// What a FileId is made of.
enum class FileIdKind : std::uint8_t {
  // Nothing but the status: where no identity can be had (Win32 status
  // calls, on a path or an open file, give no file index). Its numbers are 0.
  kStatusOnly,
  // Natively: the device and the inode.
  kDeviceInode,
  // On Win32, of an open file: the volume serial number and the file index.
  kVolumeIndex,
};

// Which file a status or an open file refers to. `volume` and `index` mean
// what `kind` says.
struct FileId {
  FileIdKind kind;
  std::uint64_t volume;
  std::uint64_t index;
};

// Equal in every field: the same identity, as a status compares.
inline bool operator==(const FileId& a, const FileId& b) {
  return a.kind == b.kind && a.volume == b.volume && a.index == b.index;
}

// Whether two identities name one file.
enum class Sameness { kSame, kDifferent, kCannotTell };

// kSame or kDifferent when `a` and `b` are of one kind that tells files
// apart (device and inode, or volume and file index); kCannotTell when
// either is kStatusOnly or their kinds differ, never kSame.
inline Sameness CompareFileIds(const FileId& a, const FileId& b) {
  if (a.kind != b.kind || a.kind == FileIdKind::kStatusOnly) return Sameness::kCannotTell;
  return a.volume == b.volume && a.index == b.index ? Sameness::kSame : Sameness::kDifferent;
}

// What the module keeps of a file's status: its modification time at the
// resolution the file system gives, its size, and what else the status call
// tells of which file the path names.
struct FileStatus {
  // Whole seconds since 1970-01-01 UTC, rounded towards minus infinity.
  std::int64_t mtime;
  // The fraction of the second, in nanoseconds (0 to 999999999); on Win32 a
  // multiple of 100.
  std::int32_t mtimeNanos;
  std::uint64_t size;
  // Natively the file's device and inode. On Win32 kStatusOnly: its status
  // calls give no file index (only OpenForReading and GetFileVolume make
  // the open file's FileId).
  FileId file;
  // On Win32 the creation time (100 ns ticks since 1601); 0 natively. It is
  // no identity (Wine moves it with every write), but where the system
  // gives each file a creation time of its own, a file renamed over the
  // path with the same time and size differs in it, so the comparison that
  // decides whether a poll saw a change counts it. Wine gives the write
  // time as the creation time, and NTFS may hand a file renamed to a name
  // the creation time of the file that had that name just before
  // (tunnelling): there such a file shows no change.
  std::uint64_t created;
  // Whether the path names a regular file: not a folder, a pipe, a socket
  // or a device (on Win32 neither a device path such as "\\.\COM1" nor a
  // reserved name such as "NUL" or "con.txt", which are never opened).
  bool regular;
};

constexpr std::int64_t kNanosPerSecond = 1000000000;
// FAT keeps modification times in steps of 2 s, the coarsest step of the
// file systems' times: a write made that long after the one before it
// gives the file another time.
constexpr std::int64_t kFatTimeStep = 2 * kNanosPerSecond;

// The modification time of `status` in nanoseconds since 1970.
inline std::int64_t TimeNanos(const FileStatus& status) {
  return status.mtime * kNanosPerSecond + status.mtimeNanos;
}

// Whether two statuses that GetFileStatus, OpenForReading or
// GetOpenFileStatus gave belong to one file, as far as their FileIds tell
// (CompareFileIds): natively kSame or kDifferent; on Win32 kCannotTell.
inline Sameness SameFileId(const FileStatus& a, const FileStatus& b) { return CompareFileIds(a.file, b.file); }

inline bool operator==(const FileStatus& a, const FileStatus& b) {
  return a.mtime == b.mtime && a.mtimeNanos == b.mtimeNanos && a.size == b.size && a.file == b.file &&
         a.created == b.created && a.regular == b.regular;
}


// OpenForReading's error when the path names no regular file; no system
// error code is 0. The other calls that fail give the system's error code
// (errno natively, GetLastError() on Win32) through their `error`, which
// belongs to that call alone.
constexpr std::uint32_t kNotRegularFile = 0;

// What a system error code from a failed status call or open says.
enum class ErrorKind {
  kMissing,   // the path names nothing (natively ENOENT, ENOTDIR; on Win32 file or path not found, a bad name)
  kNoAccess,  // the system denies access (EACCES, EPERM; ERROR_ACCESS_DENIED)
  kInUse,     // another process holds the file without sharing it (Win32 sharing or lock violation)
  kOther,     // any other code
};
// Classifies `code` (errno natively, GetLastError() on Win32).
ErrorKind KindOfError(std::uint32_t code);

// Text that a byte-order mark says is Unicode, and its conversion to the
// characters that a scan reads: natively UTF-8, on Win32 the ANSI code
// page, through the system's MultiByteToWideChar and WideCharToMultiByte.
enum class UnicodeForm { kUtf8, kUtf16Le, kUtf16Be };
// Whether text in `form` is converted at all (natively UTF-8 is read as
// it is).
bool NeedsConversion(UnicodeForm form);
// Bytes that ConvertText may write, its scratch included, for `size`
// bytes of text.
constexpr std::size_t ConversionRoom(std::size_t size) { return 5 * size + 16; }
// Converts text[0, size) in `form` (whole UTF-16 code units) into `out`,
// which holds ConversionRoom(size) bytes, starts on an 8-byte boundary and
// overlaps no text. A character that the result cannot hold, or that is
// not well formed (an unpaired surrogate, a bad UTF-8 byte), becomes '?'.
// Returns the count of bytes of the result, which is not NUL-terminated.
// A pure function: outside the layer that faults replace.
std::size_t ConvertText(UnicodeForm form, const char* text, std::size_t size, char* out);

// An open file; kNoFile when closed.
using File = std::intptr_t;
constexpr File kNoFile = -1;

// Longest file name (one path component, without its NUL) that a folder
// listing reports; longer names are skipped.
constexpr std::size_t kMaxNameLength = 259;

// Why a listing passes over an entry whatever its status
// (FolderVisitor::PassedOver).
enum class PassOver {
  kNotRegular,     // its status shows no regular file (natively)
  kDeviceName,     // a device name such as con.txt (Win32)
  kNotInCodePage,  // a name that the ANSI code page cannot hold (Win32)
};

// Receives the regular files of a folder listing.
class FolderVisitor {
 public:
  // Whether the file `name` is of interest; only then is its status taken.
  virtual bool Wants(const char* name) = 0;
  // Whether the visitor would keep the wanted file `name` with `status`;
  // only then does the listing call Visit. The listing opens nothing: on
  // Win32 an entry may still be a FIFO (under Wine) or a device, which the
  // caller tells with IsRegularFile on the entry it finally keeps.
  virtual bool Keeps(const char* name, const FileStatus& status) = 0;
  // Called for each kept entry with its status: natively a regular file,
  // on Win32 an entry that is neither a folder nor a device by its
  // attributes. `name` is valid for the call only.
  virtual void Visit(const char* name, const FileStatus& status) = 0;
  // Called for an entry that the listing passes over for `why`: a wanted
  // one that is no regular file (natively), or any device name or name
  // that the ANSI code page cannot hold (Win32; `name` then has '?' for
  // each character that it cannot hold). `name` is valid for the call
  // only.
  virtual void PassedOver(const char* name, PassOver why) = 0;

 protected:
  ~FolderVisitor() = default;
};

}  // namespace platform

namespace QEL_OS_NAMESPACE {

// Fills *status for `path` with one status call (none on Win32 for a
// device path or a reserved name, which is not regular). Returns false,
// leaving *status untouched and setting *error to the system's code, when
// the path cannot be queried.
bool GetFileStatus(const char* path, platform::FileStatus* status, std::uint32_t* error);

// Opens `path` for reading, letting other processes go on reading, writing,
// renaming and deleting it. Never waits: only a regular file is kept open;
// anything else (a folder, a pipe, a device) is closed unread. On success
// fills *status, when `status` is not null, as GetOpenFileStatus gives it
// for the open file (never the path's status: the path may name another
// file by now) and, when `id` is not null, id->kind and id->index with the
// open file's kind of identity and its index on its volume (a few
// microseconds on Win32, with no volume query; GetFileVolume gives the
// rest). On failure returns kNoFile and sets *error to the system's error
// code, or to kNotRegularFile when what was opened is no regular file. The
// caller closes the result with CloseFile.
platform::File OpenForReading(const char* path, platform::FileStatus* status, platform::FileId* id,
                              std::uint32_t* error);

// Fills *status for the open `file` with a status call on the handle
// (natively fstat; on Win32 GetFileSizeEx and GetFileTime), in the form
// that GetFileStatus gives for a path naming that file, so that the two
// compare equal while the file does not change. Returns false, leaving
// *status untouched and setting *error, on an error.
bool GetOpenFileStatus(platform::File file, platform::FileStatus* status, std::uint32_t* error);

// Sets id->volume to the volume half of the FileId of the open `file`: the
// device natively, the volume serial number on Win32, where it costs far
// more than the index (about 1 ms a call under Wine). Returns false,
// setting *error, on an error.
bool GetFileVolume(platform::File file, platform::FileId* id, std::uint32_t* error);

// Reads up to `size` bytes of `file` from byte `offset` into `buffer`. The
// file's own position is the reader's to move (natively it is left alone;
// on Win32 it is set to `offset` first), so one handle serves one reader
// at a time. Returns the count read (fewer only at the end of the file), 0
// at or past the end, or -1 on an error, with *error set.
std::ptrdiff_t ReadBytesAt(platform::File file, std::uint64_t offset, char* buffer, std::size_t size,
                           std::uint32_t* error);

void CloseFile(platform::File file);

// Lists the folder `folder` (a path prefix that is empty for the current
// folder, or ends in a separator) once, offering every entry that is not a
// folder to `visitor`. Returns false, setting *error, when the folder
// cannot be listed.
bool ListFolder(const char* folder, platform::FolderVisitor* visitor, std::uint32_t* error);

// Whether `path`, whose status call said that it names a regular file,
// surely does. Natively true: the status call tells. On Win32 the path is
// opened for its attributes alone and asked its type, since there a status
// call cannot tell a FIFO (under Wine) or a device from a file; false when
// it cannot be opened.
bool IsRegularFile(const char* path);

// Whether `c` separates path components here ('/' natively; '/', '\\' and
// the drive colon on Win32).
bool IsPathSeparator(char c);

// Length of a prefix of `path` that the system takes literally, such as
// Win32's "\\?\"; its characters are no wildcards. 0 natively.
std::size_t LiteralPrefixLength(const char* path);

// The module's heap: `size` bytes aligned for any object, or null.
void* Allocate(std::size_t size);
// Releases a block from Allocate; null is ignored.
void Free(void* block);

// Milliseconds of a clock that only goes forward, from some fixed start;
// it wraps after 2^32 ms (49.7 days), so only differences of less than
// that mean anything. Natively CLOCK_MONOTONIC; on Win32 GetTickCount,
// which Windows XP has.
std::uint32_t MonotonicMillis();

// The time now on the clock that stamps files' modification times, in
// nanoseconds since 1970-01-01 UTC: natively CLOCK_REALTIME_COARSE, the
// kernel's own clock at its tick; on Win32 GetSystemTimeAsFileTime.
std::int64_t WallClockNanos();
// The tick of that clock in nanoseconds (natively clock_getres; on Win32
// the time increment of GetSystemTimeAdjustment), at least 1: no file time
// is finer than it.
std::int64_t WallClockTickNanos();

// Signals a channel's event handle.
void SignalEvent(EventHandle event);

// The address of the function that the host's program (the executable of
// the process, not a library) exports as `name`, or null when it exports
// none: on Win32 GetProcAddress on GetModuleHandleW(nullptr), natively
// dlsym on the main program.
void* HostProgramSymbol(const char* name);

}  // namespace QEL_OS_NAMESPACE

// Folder watches: the system tells which entries of a folder changed, so
// that a folder need not be listed again to see that nothing did.
//
// Natively the module holds one inotify instance for all its channels, made
// with the first watch and closed with the last, and one inotify watch per
// folder, which every channel on that folder shares (inotify gives the same
// watch descriptor for the same folder). The instance and the table of
// folder records are guarded by one lock, which a poll holds for its read of
// the instance and of its folder's record (a few microseconds): the poll
// that finds events pending appends each name to the ring of its folder's
// record, where every channel on the folder finds it at its next poll, each
// keeping its own position in the ring. No poll goes without its watch
// because another poll is at work: it waits for the lock. A channel that
// fell a whole ring behind is told of an unnamed change, and lists the
// folder. On Win32 each channel keeps a watch of its own.
namespace platform {

// A watch of one folder, as one channel holds it; kNoFolderWatch when none.
using FolderWatch = std::intptr_t;
constexpr FolderWatch kNoFolderWatch = -1;

// Natively, the changes of one folder that its record keeps for the
// channels on it: a channel that more changes came for since its last look
// is told of an unnamed change, and lists the folder. Changes of one name
// of one kind that one read of the instance brings count once. The README
// names the number: "more than 16 changes of the folder".
constexpr unsigned kFolderChangesKept = 16;

// Whether a WatchFolder that failed with `code` would fail again if it were
// made at once: the module chose not to watch (0), or the system is out of
// instances, watches or memory (natively EMFILE, ENFILE, ENOSPC, ENOMEM), or
// (on Win32) the folder's file system reports no changes. A channel then
// follows its folder without a watch and tries again at its next listing;
// after any other failure (the folder missing, the instance failing) it
// tries again at its next poll and lists meanwhile. A pure function:
// outside the layer that faults replace.
bool WatchRefusalLasts(std::uint32_t code);

// The steps of the native table of watches at which its probe runs
// (SetWatchTableProbe).
enum class WatchTableStep {
  kLocking,         // a watch call is about to take the table's lock
  kMakingInstance,  // the lock held, the module's inotify instance is about to be made
  kWritingChange,   // the lock held, a change is half written into its folder's ring
  kRemovingWatch,   // the lock held, the last channel on a folder is about to remove its watch
};
using WatchTableProbe = void (*)(WatchTableStep step);

// What a check of a watched folder's path tells.
enum class FolderCheck {
  kUnchanged,       // the path names the folder watched, with no change seen
  kEntriesChanged,  // its status shows entries added, removed or renamed (Win32)
  kElsewhere,       // the path names another folder now, or no status
};

// Receives the changes that a folder watch reports.
class FolderChangeVisitor {
 public:
  // The entry `name` was written or given a new time or size (`written`),
  // or was created, deleted or renamed into or out of the folder (not
  // `written`). `name` is null when the system does not say which entries
  // changed (its record of changes overflowed, the channel fell behind the
  // records kept, or only the folder's own time shows a change), or named
  // the entry in a form that a listing may not show (a Win32 short name).
  // Valid for the call only.
  virtual void Changed(const char* name, bool written) = 0;

 protected:
  ~FolderChangeVisitor() = default;
};

}  // namespace platform

namespace QEL_OS_NAMESPACE {

// Starts watching the folder `folder` (as ListFolder takes it) for entries
// that are created, deleted, renamed, written or given a new time, and
// keeps its path and status for CheckWatchedFolder. Never waits and starts
// no thread. Returns kNoFolderWatch when the system cannot watch that
// folder (it refuses, the folder is missing, or its file system does not
// report changes, as network file systems may not) and, natively, when the
// module's one inotify instance cannot be had (the per-user limit, or it
// would take a descriptor from the upper half of the process's limit: the
// descriptors that file opens need are never taken) or the system allows no
// more watches. *error is then the system's code of the call that failed,
// or 0 when the module chose not to watch (a network file system, a
// descriptor from the upper half); platform::WatchRefusalLasts tells which
// of them a watch made at once would meet again. Natively waits for the
// lock of the module's table of watches, never for a file system.
// Allocates the channel's handle. The caller releases the result with
// CloseFolderWatch.
platform::FolderWatch WatchFolder(const char* folder, std::uint32_t* error);

// Whether the path that `watch` was made on still names the folder
// watched. `pickNow` and `pickSeen` are the status of the picked file now
// and as the channel last saw it, both null when there is no pick.
// Natively the pick tells when it is the same file as before (SameFileId):
// a path that names another folder names another file there, so no call
// is made; otherwise one status call of the folder compares its device and
// inode (after a mount over it, a symbolic link retargeted or an ancestor
// renamed and made again, they differ), and natively never gives
// kEntriesChanged, since inotify queues a change's record within the call
// that makes it. On Win32 a status gives no file identity and Wine passes
// records on a moment late, so one status call of the folder is made at
// every check: a folder made anew at the path shows as kEntriesChanged,
// whose records are then missing, and a changed status gives the system the
// moment to hand over records it already holds, so that the next
// ReadFolderChanges sees them. With kElsewhere, *error is the status
// call's code when it failed, else 0.
platform::FolderCheck CheckWatchedFolder(platform::FolderWatch watch, const platform::FileStatus* pickNow,
                                         const platform::FileStatus* pickSeen, std::uint32_t* error);

// Hands to `visitor` the changes that the system has reported since the
// watch was made or last read, without waiting for the file system.
// Natively that is one read of the module's inotify instance, whose events
// go to the records of their folders, and then this channel's part of its
// folder's record, under the lock of the table (the visitor is called after
// it is let go). Returns false when the watch no longer works (the folder
// was removed, moved or unmounted, an error): the changes reported are then
// incomplete, and the caller closes the watch; *error is then the code of
// the call that failed, or 0 when the system said the watch ended.
bool ReadFolderChanges(platform::FolderWatch watch, platform::FolderChangeVisitor* visitor, std::uint32_t* error);

// Releases `watch`, which is not kNoFolderWatch. Natively the last channel
// on a folder removes its inotify watch (unless the system ended it), and
// the last watch of the module closes the instance and frees the table of
// folder records.
void CloseFolderWatch(platform::FolderWatch watch);

// Sets the function that the native table of watches calls at each of its
// steps (platform::WatchTableStep), for the fault-injection build's tests
// to place another thread's work exactly; null, as at the start, for none.
// Set before any watch is made. On Win32, which has no such table, it is
// never called.
void SetWatchTableProbe(platform::WatchTableProbe probe);

}  // namespace QEL_OS_NAMESPACE
}  // namespace qel

#endif  // QEL_FILE_PLATFORM_H_
