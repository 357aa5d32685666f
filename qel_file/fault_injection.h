// The control of a fault-injection build of the module (qel_file_faults,
// for tests, in both builds): its platform layer can be told to fail the
// Nth call of an operation, or to run a test's function just before it;
// its clocks can be set, and the times of statuses rounded to a file
// system's resolution.
// The product module has none of this.
#ifndef QEL_FILE_FAULT_INJECTION_H_
#define QEL_FILE_FAULT_INJECTION_H_

#include <cstdint>

namespace qel {

// The platform operations that can be made to fail.
enum FaultOp {
  kFaultStatus,    // GetFileStatus or GetOpenFileStatus fails
  kFaultOpen,      // OpenForReading gives kNoFile
  kFaultRead,      // ReadBytesAt gives -1
  kFaultClose,     // CloseFile: counted, and the hook runs; it cannot fail
  kFaultList,      // ListFolder fails
  kFaultAllocate,  // Allocate gives null
  // WatchFolder gives kNoFolderWatch, refused for good (kInjectedWatchError)
  // when every call fails, else with a failure that may pass
  // (kInjectedFolderError); CheckWatchedFolder says kElsewhere;
  // ReadFolderChanges reports the watch lost.
  kFaultWatch,
  // GetFileStatus reports a regular file of size 0, as it does for /proc
  // files: with the path's own time, or with time 0 for a path that has no
  // status, which the poll then goes on to open. The status of an open file
  // (OpenForReading's, GetOpenFileStatus) reports size 0 likewise. Counted
  // with every such status.
  kFaultSizeZero,
  kFaultVolume,  // GetFileVolume: counted, and the hook runs; it cannot fail
  // ReadFolderChanges holds back the changes that the system reported to
  // it and hands them to the next call for the same watch, before that
  // call's own: records one poll late. Counted with every call.
  kFaultLateChanges,
  // ReadFolderChanges loses the changes that the system reported to it, as
  // when its record overflowed: it reports one unnamed change instead.
  // Counted with every call.
  kFaultLostChanges,
  // IsRegularFile, the open that tells a listed entry's type on Win32:
  // counted, and the hook runs; it cannot fail.
  kFaultTypeCheck,
  // Steps of the native table of folder watches (platform::WatchTableStep),
  // each counted, with its hook run at that step; none can fail, and on
  // Win32 none comes. A watch call about to take the table's lock (the
  // hook may poll another channel in this thread):
  kFaultWatchLock,
  // the lock held (a hook that waits for another thread's poll must let it
  // wait for the lock): the module's inotify instance about to be made; a
  // change half written into its folder's ring; the last channel on a
  // folder about to remove its watch.
  kFaultWatchInstance,
  kFaultWatchRingWrite,
  kFaultWatchRemove,
  kFaultOpCount,
};

// The codes that injected failures give, as the system's would. Each goes
// to the failed call's own `error`, so it belongs to the thread that made
// the call. A status call: ERROR_FILE_NOT_FOUND on Win32, ENOENT natively.
constexpr std::uint32_t kInjectedStatusError = 2;
// An open: ERROR_ACCESS_DENIED on Win32, EIO natively.
constexpr std::uint32_t kInjectedOpenError = 5;
// A read: ERROR_READ_FAULT on Win32, EROFS natively; neither names a
// missing file, a denied access or a file in use.
constexpr std::uint32_t kInjectedReadError = 30;
// A listing, a check or a read of a watch: ERROR_PATH_NOT_FOUND on Win32,
// ESRCH natively.
constexpr std::uint32_t kInjectedFolderError = 3;
// A watch that cannot be made at any call: one that the system refuses for good
// (platform::WatchRefusalLasts), ERROR_NOT_SUPPORTED on Win32 and ENOSPC
// (no more watches) natively.
#ifdef _WIN32
constexpr std::uint32_t kInjectedWatchError = 50;
#else
constexpr std::uint32_t kInjectedWatchError = 28;
#endif

// Symbols that a fault-injection module exports, with C linkage.
// Counts and plans are process-wide and guarded by a lock.
//   void QelFaultReset(void);   forget every plan, zero every count, and
//                               free the module's spare read buffer
//   void QelFaultFail(int op, long nth);
//        the nth call of `op` from now (1 for the next) fails; with nth 0,
//        every call fails until the next reset
//   void QelFaultBefore(int op, long nth, void (*hook)(void*), void* context);
//        the nth call of `op` from now first runs hook(context)
//   long QelFaultCount(int op);  calls of `op` since the last reset
//   void QelFaultSetClock(long long millis);
//        MonotonicMillis gives `millis` from now on (the real clock again
//        when negative, and after a reset)
//   void QelFaultSetTime(long long nanos, long long tickNanos);
//        WallClockNanos gives `nanos` (since 1970) and WallClockTickNanos
//        `tickNanos` from now on (the real clock again when `nanos` is
//        negative, and after a reset)
//   void QelFaultRoundTimes(long long stepNanos);
//        every modification time that a status call gives (of a path, of
//        an open file, of a listing's entry) is rounded down to a multiple
//        of `stepNanos` since 1970, as a file system that keeps whole
//        seconds (1e9) or FAT's 2 s steps (2e9) gives it; 0 for none, as
//        after a reset
using FaultResetFn = void (*)();
using FaultFailFn = void (*)(int op, long nth);
using FaultBeforeFn = void (*)(int op, long nth, void (*hook)(void*), void* context);
using FaultCountFn = long (*)(int op);
using FaultSetClockFn = void (*)(long long millis);
using FaultSetTimeFn = void (*)(long long nanos, long long tickNanos);
using FaultRoundTimesFn = void (*)(long long stepNanos);

constexpr const char kFaultResetSymbol[] = "QelFaultReset";
constexpr const char kFaultFailSymbol[] = "QelFaultFail";
constexpr const char kFaultBeforeSymbol[] = "QelFaultBefore";
constexpr const char kFaultCountSymbol[] = "QelFaultCount";
constexpr const char kFaultSetClockSymbol[] = "QelFaultSetClock";
constexpr const char kFaultSetTimeSymbol[] = "QelFaultSetTime";
constexpr const char kFaultRoundTimesSymbol[] = "QelFaultRoundTimes";

}  // namespace qel

#endif  // QEL_FILE_FAULT_INJECTION_H_
