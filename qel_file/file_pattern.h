// File names with wildcards: a `File` whose last component holds '*' or '?'
// names the newest regular file of its folder whose name matches.
#ifndef QEL_FILE_FILE_PATTERN_H_
#define QEL_FILE_FILE_PATTERN_H_

#include <cstddef>
#include <cstdint>

#include "qel_file/platform.h"

namespace qel {

// Whether `name` matches `pattern`: '*' matches any run of characters, '?'
// any one character, ASCII letters match either case, every other byte
// itself. Both texts NUL-terminated.
bool MatchesPattern(const char* pattern, const char* name);

enum class PathKind {
  kPlain,             // no wildcard: the path names one file
  kPattern,           // wildcards in the last component only
  kWildcardInFolder,  // a wildcard before the last component: unusable
};

// Classifies `path` (NUL-terminated) and sets *nameOffset to the index where
// its last component starts (0 when it has no separator).
PathKind ClassifyPath(const char* path, std::size_t* nameOffset);

// Why a probe of a pattern listed its folder; kNone when it did not.
enum class Listing : std::uint8_t {
  kNone,           // one file, or nothing showed a change that could alter the pick
  kEveryProbe,     // no state is kept: every probe lists
  kNoPickHeld,     // no listing holds yet: the first probe, or the last listing failed
  kWatchLost,      // the watch was lost, the path names another folder, or names changed unreported
  kUnnamedChange,  // the watch reported a change without a name (its records were lost)
  kPickChanged,    // the picked file is gone, or was given an earlier time
  kFolderChanged,  // no watch could be had, and the folder's status changed
  kWatchRetried,   // the watch failed at the last listing for a reason that may pass: tried again
};

// A few words for `listing`, such as "the folder's watch was lost".
const char* ListingText(Listing listing);

// What a probe of a pattern picked.
struct PickedFile {
  char name[platform::kMaxNameLength + 1];
  // For a pattern, the status of the file `name` itself, taken with its own
  // status call; never that of the listing's entry.
  platform::FileStatus status;
  // Whether this probe listed the folder, and why; the system's code of
  // the watch call that failed or could not be made (0 when none did).
  Listing listed;
  std::uint32_t watchError;
  // For a pattern, the first match that the last listing passed over (a
  // name empty when none), and why, in words (PassedOverText).
  char passedOver[platform::kMaxNameLength + 1];
  const char* passedOverWhy;
};

// Why a match was passed over, in words: "no regular file", ...
const char* PassedOverText(platform::PassOver why);

// Lists `folder` (empty for the current folder, or ending in a separator)
// and picks, among its regular files whose names match `pattern`, the one
// with the newest modification time; equal times go to the greater name in
// byte order. Only the entry picked is opened to learn its type (on Win32,
// where a listing cannot tell a FIFO from a file); when it is no regular
// file it is passed over and the folder listed again, at most
// kMaxPassedOver times. Returns false, leaving *picked undefined, when the
// folder cannot be listed (*error is then the system's code) or nothing
// matches (*error 0).
bool PickNewest(const char* folder, const char* pattern, PickedFile* picked, std::uint32_t* error);
constexpr int kMaxPassedOver = 4;

// What the probes of one pattern keep between polls: a watch of its folder
// and the pick of the last listing, which holds as long as the watch
// reports no change that could alter it. Where no watch can be had, the
// folder's own status stands in for it: the folder is listed again only
// when that status changes (a name added, removed or renamed) or the pick
// is gone or was given an earlier time. Owned by one channel and used by
// one thread at a time; ReleasePatternState frees what it holds. The watch
// itself may be shared with other channels on the same folder (platform.h).
struct PatternState {
  platform::FolderWatch folderWatch = platform::kNoFolderWatch;
  // Whether the fields below are the folder's pick as of the last listing
  // and what the watch, or the folder's status, told since; false until a
  // listing.
  bool current = false;
  // Whether the folder holds a match, which one is newest, and that
  // file's status as the last probe saw it.
  bool found = false;
  char name[platform::kMaxNameLength + 1] = {};
  platform::FileStatus pickStatus = {};
  // Without a watch: the folder's status, taken just before the listing.
  platform::FileStatus folderStatus = {};
  // Whether the last listing could not make a watch for a reason that may
  // pass (platform::WatchRefusalLasts): the next probe lists and tries
  // again, since the folder's status cannot stand in for it then.
  bool watchRetried = false;
  // The first match that the last listing passed over, and why
  // (PickedFile::passedOver).
  char passedOver[platform::kMaxNameLength + 1] = {};
  const char* passedOverWhy = nullptr;
};

// Closes the folder watch of `state`, if any; the state can be used again.
void ReleasePatternState(PatternState* state);

// What a File parameter names: one file, or the newest match of a pattern
// in a folder. The texts are borrowed.
struct FileTarget {
  // The File text.
  const char* path;
  // For a pattern, its folder (empty, or ending in a separator) and its
  // last component; both null for one file.
  const char* folder;
  const char* pattern;
  // For a pattern, what its probes keep between polls (borrowed); null to
  // list the folder at every probe.
  PatternState* state = nullptr;
};

// The status of `target` now, as a poll takes it: one status call of its
// path. For a pattern with a state whose watch holds: one status call of
// the picked file, a look at the watch (natively one read of the module's
// inotify instance), a status call of the folder only when there is no
// pick or the pick is another file now (natively; on Win32 at every probe,
// platform::CheckWatchedFolder), and one more status call for each
// matching name that the watch reports added or written, which becomes the
// pick when it is newer; the name picked goes to picked->name. Without a
// watch: one status call of the folder and one of the pick. The folder is
// listed, and its watch made when it has none, when there is no state,
// when the picked file is gone or was given an earlier time than the last
// probe saw, when the watch was lost, lost records or cannot tell names,
// or, without a watch, when the folder's status changed or the watch failed
// at the last listing for a reason that may pass. Returns false
// when there is no status (or no match), with *error the system's code of
// the status call or listing that failed, 0 for no match.
bool ProbeTarget(const FileTarget& target, PickedFile* picked, std::uint32_t* error);

}  // namespace qel

#endif  // QEL_FILE_FILE_PATTERN_H_
