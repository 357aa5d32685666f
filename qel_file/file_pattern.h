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
  kNone,           // one file, or the folder's watch reported nothing that could change the pick
  kEveryProbe,     // no state is kept: every probe lists
  kNoPickHeld,     // no listing made with a watch holds yet: the first probe, or no watch could be made
  kWatchLost,      // the watch was lost, the path names another folder, or names changed unreported
  kUnnamedChange,  // the watch reported a change without a name (its records were lost)
  kPickChanged,    // the picked file is gone, or was given an earlier time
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
};

// Lists `folder` (empty for the current folder, or ending in a separator)
// once and picks, among its regular files whose names match `pattern`, the
// one with the newest modification time; equal times go to the greater name
// in byte order. Returns false, leaving *picked undefined, when the folder
// cannot be listed (*error is then the system's code) or nothing matches
// (*error 0).
bool PickNewest(const char* folder, const char* pattern, PickedFile* picked, std::uint32_t* error);

// What the probes of one pattern keep between polls: a watch of its folder
// and the pick of the last listing, which holds as long as the watch
// reports no change that could alter it. Owned by one channel and used by
// one thread at a time; ReleasePatternState frees what it holds.
struct PatternState {
  platform::FolderWatch folderWatch = platform::kNoFolderWatch;
  // Whether the fields below are the folder's pick as of the changes the
  // watch has reported so far; false until a listing made with a watch.
  bool current = false;
  // Whether the folder holds a match, which one is newest, and that
  // file's status as the last probe saw it.
  bool found = false;
  char name[platform::kMaxNameLength + 1] = {};
  platform::FileStatus pickStatus = {};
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
// path. For a pattern with a state whose watch holds, one status call of
// the folder (that its path still names the watched folder), one of the
// picked file, and one more for each matching name that the watch reports
// added or written, which becomes the pick when it is newer; the name
// picked goes to picked->name. The folder is listed, and its watch made
// when it has none, when there is no state or no watch, when the picked
// file is gone or was given an earlier time than the last probe saw, or
// when the watch was lost, lost records or cannot tell names. Returns
// false when there is no status (or no match), with *error the system's
// code of the status call or listing that failed, 0 for no match.
bool ProbeTarget(const FileTarget& target, PickedFile* picked, std::uint32_t* error);

}  // namespace qel

#endif  // QEL_FILE_FILE_PATTERN_H_
