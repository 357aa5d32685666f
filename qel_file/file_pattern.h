// File names with wildcards: a `File` whose last component holds '*' or '?'
// names the newest regular file of its folder whose name matches.
#ifndef QEL_FILE_FILE_PATTERN_H_
#define QEL_FILE_FILE_PATTERN_H_

#include <cstddef>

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

// What a folder listing picked for a pattern.
struct PickedFile {
  char name[platform::kMaxNameLength + 1];
  platform::FileStatus status;
};

// Lists `folder` (empty for the current folder, or ending in a separator)
// once and picks, among its regular files whose names match `pattern`, the
// one with the newest modification time; equal times go to the greater name
// in byte order. Returns false, leaving *picked undefined, when the folder
// cannot be listed or nothing matches.
bool PickNewest(const char* folder, const char* pattern, PickedFile* picked);

// What a File parameter names: one file, or the newest match of a pattern
// in a folder. The texts are borrowed.
struct WatchTarget {
  // The File text.
  const char* path;
  // For a pattern, its folder (empty, or ending in a separator) and its
  // last component; both null for one file.
  const char* folder;
  const char* pattern;
};

// The status of `target` now, as a poll takes it: one status call of its
// path, or for a pattern one folder listing, whose pick goes to
// picked->name. Returns false when there is no status (or no match).
bool ProbeTarget(const WatchTarget& target, PickedFile* picked);

// Whether two probes of `target` saw the same file in the same state.
bool SameFile(const WatchTarget& target, const PickedFile& a, const PickedFile& b);

}  // namespace qel

#endif  // QEL_FILE_FILE_PATTERN_H_
