#include "qel_file/file_pattern.h"

#include <cstring>

namespace qel {

namespace {

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsWildcard(char c) { return c == '*' || c == '?'; }

// Whether the file `name` with `status` goes before the one picked so far.
bool Preferred(const char* name, const platform::FileStatus& status, const PickedFile& picked) {
  if (status.mtime != picked.status.mtime) return status.mtime > picked.status.mtime;
  if (status.mtimeNanos != picked.status.mtimeNanos) return status.mtimeNanos > picked.status.mtimeNanos;
  return std::strcmp(name, picked.name) > 0;
}

// Keeps `name` as the match passed over in *picked, unless one is kept.
void NotePassedOver(const char* name, platform::PassOver why, PickedFile* picked) {
  if (picked->passedOver[0] != '\0') return;
  std::strcpy(picked->passedOver, name);
  picked->passedOverWhy = PassedOverText(why);
}

// Keeps the newest match of a listing, passing over the names in
// `passedOver` (found to be no regular file by an earlier listing).
class Picker : public platform::FolderVisitor {
 public:
  Picker(const char* pattern, PickedFile* picked, const char (*passedOver)[platform::kMaxNameLength + 1],
         int passed)
      : pattern_(pattern), picked_(picked), passedOver_(passedOver), passed_(passed) {}

  bool Wants(const char* name) override {
    if (!MatchesPattern(pattern_, name)) return false;
    for (int i = 0; i < passed_; ++i) {
      if (std::strcmp(name, passedOver_[i]) == 0) return false;
    }
    return true;
  }

  bool Keeps(const char* name, const platform::FileStatus& status) override {
    return !found_ || Preferred(name, status, *picked_);
  }

  void Visit(const char* name, const platform::FileStatus& status) override {
    found_ = true;
    std::strcpy(picked_->name, name);
    picked_->status = status;
  }

  void PassedOver(const char* name, platform::PassOver why) override {
    if (!MatchesPattern(pattern_, name)) return;
    NotePassedOver(name, why, picked_);
  }

  bool found() const { return found_; }

 private:
  const char* pattern_;
  PickedFile* picked_;
  const char (*passedOver_)[platform::kMaxNameLength + 1];
  int passed_;
  bool found_ = false;
};

// Whether the modification time of `a` is before that of `b`.
bool Earlier(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.mtime != b.mtime ? a.mtime < b.mtime : a.mtimeNanos < b.mtimeNanos;
}

// Longest path (with its NUL) whose status a probe takes: the longest that
// a status call takes natively; the Win32 listing takes shorter ones only.
constexpr std::size_t kMaxPathSize = 4096;

// Writes `folder` followed by `name` into `path`. Returns false when that
// does not fit.
bool JoinPath(const char* folder, const char* name, char (&path)[kMaxPathSize]) {
  const std::size_t folderLength = std::strlen(folder);
  const std::size_t nameLength = std::strlen(name);
  if (folderLength + nameLength >= sizeof path) return false;
  std::memcpy(path, folder, folderLength);
  std::memcpy(path + folderLength, name, nameLength + 1);
  return true;
}

// Lists `folder` and picks the newest regular match of `pattern` into
// *picked, opening only the entry picked for its type. Sets *found; returns
// false when the folder cannot be listed (*error is then the listing's
// code), or more than kMaxPassedOver newest matches in a row were no
// regular file (*error 0).
bool ListPick(const char* folder, const char* pattern, PickedFile* picked, bool* found, std::uint32_t* error) {
  char passedOver[kMaxPassedOver][platform::kMaxNameLength + 1];
  picked->passedOver[0] = '\0';
  picked->passedOverWhy = nullptr;
  for (int passed = 0; passed <= kMaxPassedOver; ++passed) {
    Picker picker(pattern, picked, passedOver, passed);
    if (!platform::ListFolder(folder, &picker, error)) return false;
    *found = picker.found();
    char path[kMaxPathSize];
    if (!*found || (JoinPath(folder, picked->name, path) && platform::IsRegularFile(path))) return true;
    NotePassedOver(picked->name, platform::PassOver::kNotRegular, picked);
    if (passed < kMaxPassedOver) std::strcpy(passedOver[passed], picked->name);
  }
  *found = false;
  *error = 0;
  return false;
}

// Takes the status of `folder` (empty for the current folder, or ending in
// a separator) itself; on failure sets *error to the system's code (0 for a
// path too long to ask about).
bool TakeFolderStatus(const char* folder, platform::FileStatus* status, std::uint32_t* error) {
  char path[kMaxPathSize];
  const std::size_t length = std::strlen(folder);
  // "" is the current folder, and "C:" that of drive C, which "C:." names.
  const bool dot = length == 0 || folder[length - 1] == ':';
  if (!JoinPath(folder, dot ? "." : "", path)) {
    *error = 0;
    return false;
  }
  return platform::GetFileStatus(path, status, error);
}

// Takes the status of the file picked->name in `folder` with its own call;
// on failure sets *error to the system's code (0 for a path too long to
// ask about).
bool TakePickedStatus(const char* folder, PickedFile* picked, std::uint32_t* error) {
  char path[kMaxPathSize];
  if (!JoinPath(folder, picked->name, path)) {
    *error = 0;
    return false;
  }
  return platform::GetFileStatus(path, &picked->status, error);
}

// Goes through the changes a folder's watch reports, for a probe whose
// pick still holds: each matching name reported added or written, other
// than the best file so far, is given a status call of its own and
// becomes the best file when it is a newer regular file. Notes whether a
// change came without a name, which leaves the pick unknown, and whether
// any came of a name added, removed or renamed.
class ChangeSorter : public platform::FolderChangeVisitor {
 public:
  // `best` holds the pick and its status now when `found`; it may be
  // taken over. With `compare` false the changes are only noted.
  ChangeSorter(const FileTarget& target, PickedFile* best, bool found, bool compare)
      : target_(target), best_(best), found_(found), compare_(compare) {}

  void Changed(const char* name, bool written) override {
    if (name == nullptr) {
      unknown_ = true;
      return;
    }
    namesChanged_ = namesChanged_ || !written;
    if (!compare_ || unknown_ || !MatchesPattern(target_.pattern, name)) return;
    // The best file's own status call tells what became of it; a name
    // reported several times in a row (created, written, closed, given a
    // time) needs one status call.
    if (found_ && std::strcmp(name, best_->name) == 0) return;
    if (std::strcmp(name, last_) == 0) return;
    std::strcpy(last_, name);
    char path[kMaxPathSize];
    platform::FileStatus status;
    std::uint32_t error = 0;
    if (!JoinPath(target_.folder, name, path) || !platform::GetFileStatus(path, &status, &error) || !status.regular) {
      return;
    }
    if (found_ && !Preferred(name, status, *best_)) return;
    if (!platform::IsRegularFile(path)) return;
    std::strcpy(best_->name, name);
    best_->status = status;
    found_ = true;
  }

  bool unknown() const { return unknown_; }
  bool namesChanged() const { return namesChanged_; }
  bool found() const { return found_; }

 private:
  const FileTarget& target_;
  PickedFile* best_;
  bool found_;
  bool compare_;
  bool unknown_ = false;
  bool namesChanged_ = false;
  // The last name given a status call.
  char last_[platform::kMaxNameLength + 1] = {};
};

// Brings the pick of `state`, which is current and watched, up to date
// with one status call of the pick, the folder's check and what the watch
// reports. Clears state->current when the pick is no longer known without
// a listing: the watch was lost or its records lost, the pick is gone or
// was given an earlier time. Closes the watch when the folder's path names
// another folder now, or when its status shows names changed that the
// watch did not report (records late or lost, or a folder made anew at the
// path), so that the listing makes it again. Returns why the folder is to
// be listed, kNone when the pick holds; *watchError is the code of a watch
// call that failed, else 0.
Listing Follow(const FileTarget& target, PatternState* state, std::uint32_t* watchError) {
  PickedFile best;
  bool holds = true;
  bool picked = false;
  if (state->found) {
    std::strcpy(best.name, state->name);
    // A pick that is gone, or was given an earlier time, may no longer be
    // the newest, whatever the watch reports.
    std::uint32_t statusError = 0;
    picked = TakePickedStatus(target.folder, &best, &statusError);
    holds = picked && !Earlier(best.status, state->pickStatus);
  }
  const platform::FolderCheck check = platform::CheckWatchedFolder(
      state->folderWatch, picked ? &best.status : nullptr, state->found ? &state->pickStatus : nullptr, watchError);
  if (check == platform::FolderCheck::kElsewhere) {
    ReleasePatternState(state);
    return Listing::kWatchLost;
  }
  ChangeSorter sorter(target, &best, state->found, holds);
  if (!platform::ReadFolderChanges(state->folderWatch, &sorter, watchError) ||
      (check == platform::FolderCheck::kEntriesChanged && !sorter.namesChanged())) {
    ReleasePatternState(state);
    return Listing::kWatchLost;
  }
  if (sorter.unknown() || !holds) {
    state->current = false;
    return sorter.unknown() ? Listing::kUnnamedChange : Listing::kPickChanged;
  }
  state->found = sorter.found();
  if (!state->found) return Listing::kNone;
  std::strcpy(state->name, best.name);
  state->pickStatus = best.status;
  return Listing::kNone;
}

// The same for a state that has no watch: one status call of the folder,
// which changes when a name is added, removed or renamed, and one of the
// pick.
Listing FollowUnwatched(const FileTarget& target, PatternState* state) {
  platform::FileStatus folder;
  std::uint32_t statusError = 0;
  if (!TakeFolderStatus(target.folder, &folder, &statusError) || !(folder == state->folderStatus)) {
    state->current = false;
    return Listing::kFolderChanged;
  }
  if (!state->found) return Listing::kNone;
  PickedFile best;
  std::strcpy(best.name, state->name);
  if (!TakePickedStatus(target.folder, &best, &statusError) || Earlier(best.status, state->pickStatus)) {
    state->current = false;
    return Listing::kPickChanged;
  }
  state->pickStatus = best.status;
  return Listing::kNone;
}

// Lists the folder of `target` into `state`, first making the watch when
// there is none, so that any change after the listing is reported; when no
// watch can be had, the folder's status is taken instead. A listing that
// finds no match holds as well as one that does. Sets *listError to the
// listing's code when it failed, and *watchError to that of a watch that
// could not be made.
void ListInto(const FileTarget& target, PatternState* state, std::uint32_t* listError, std::uint32_t* watchError) {
  bool retry = false;
  if (state->folderWatch == platform::kNoFolderWatch) {
    state->folderWatch = platform::WatchFolder(target.folder, watchError);
    // A watch that failed for a reason that may pass (the folder missing
    // at that moment, the instance failing) is tried again at the next
    // poll, which lists meanwhile; one that the system or the module
    // refuses for good is followed by the folder's status.
    retry = state->folderWatch == platform::kNoFolderWatch && !platform::WatchRefusalLasts(*watchError);
  }
  std::uint32_t statusError = 0;
  const bool followed = state->folderWatch != platform::kNoFolderWatch ||
                        (!retry && TakeFolderStatus(target.folder, &state->folderStatus, &statusError));
  PickedFile listed;
  bool found = false;
  const bool ok = ListPick(target.folder, target.pattern, &listed, &found, listError);
  state->current = ok && followed;
  state->watchRetried = retry;
  state->found = ok && found;
  std::strcpy(state->passedOver, ok ? listed.passedOver : "");
  state->passedOverWhy = ok ? listed.passedOverWhy : nullptr;
  if (!state->found) return;
  std::strcpy(state->name, listed.name);
  state->pickStatus = listed.status;
}

}  // namespace

bool MatchesPattern(const char* pattern, const char* name) {
  // Greedy matching that backs up only to the last '*': linear in practice,
  // and never worse than the product of the two lengths.
  const char* starAt = nullptr;
  const char* resumeName = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      starAt = pattern++;
      resumeName = name;
    } else if (*pattern != '\0' && (*pattern == '?' || FoldCase(*pattern) == FoldCase(*name))) {
      ++pattern;
      ++name;
    } else if (starAt != nullptr) {
      pattern = starAt + 1;
      name = ++resumeName;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

PathKind ClassifyPath(const char* path, std::size_t* nameOffset) {
  const std::size_t literal = platform::LiteralPrefixLength(path);
  std::size_t start = literal;
  bool wildcardBefore = false;
  bool wildcardInName = false;
  for (std::size_t i = literal; path[i] != '\0'; ++i) {
    if (platform::IsPathSeparator(path[i])) {
      wildcardBefore = wildcardBefore || wildcardInName;
      wildcardInName = false;
      start = i + 1;
    } else if (IsWildcard(path[i])) {
      wildcardInName = true;
    }
  }
  *nameOffset = start;
  if (wildcardBefore) return PathKind::kWildcardInFolder;
  return wildcardInName ? PathKind::kPattern : PathKind::kPlain;
}

bool PickNewest(const char* folder, const char* pattern, PickedFile* picked, std::uint32_t* error) {
  bool found = false;
  *error = 0;
  return ListPick(folder, pattern, picked, &found, error) && found;
}

void ReleasePatternState(PatternState* state) {
  if (state->folderWatch != platform::kNoFolderWatch) platform::CloseFolderWatch(state->folderWatch);
  state->folderWatch = platform::kNoFolderWatch;
  state->current = false;
}

const char* ListingText(Listing listing) {
  switch (listing) {
    case Listing::kEveryProbe:
      return "no watch of the folder is kept";
    case Listing::kNoPickHeld:
      return "no listing of the folder holds yet";
    case Listing::kWatchLost:
      return "the folder's watch was lost, or missed a change";
    case Listing::kUnnamedChange:
      return "the folder's watch reported a change without a name";
    case Listing::kPickChanged:
      return "the file picked before is gone or was given an earlier time";
    case Listing::kFolderChanged:
      return "no watch of the folder could be had, and its status changed";
    case Listing::kWatchRetried:
      return "the folder's watch failed at the last poll and is tried again";
    case Listing::kNone:
      break;
  }
  return "the folder's watch reported nothing that could change the pick";
}

const char* PassedOverText(platform::PassOver why) {
  switch (why) {
    case platform::PassOver::kDeviceName:
      return "its name is a device name (as con.txt), which opens a device, not a file";
    case platform::PassOver::kNotInCodePage:
      return "its name holds a character that the ANSI code page cannot hold (shown as '?'), so the module cannot "
             "open it";
    case platform::PassOver::kNotRegular:
      break;
  }
  return "it is no regular file (a folder, a pipe or a device)";
}

bool ProbeTarget(const FileTarget& target, PickedFile* picked, std::uint32_t* error) {
  picked->listed = Listing::kNone;
  picked->watchError = 0;
  picked->passedOver[0] = '\0';
  picked->passedOverWhy = nullptr;
  *error = 0;
  if (target.pattern == nullptr) return platform::GetFileStatus(target.path, &picked->status, error);
  PatternState* state = target.state;
  if (state == nullptr) {
    picked->listed = Listing::kEveryProbe;
    return PickNewest(target.folder, target.pattern, picked, error) && TakePickedStatus(target.folder, picked, error);
  }
  Listing why = state->watchRetried ? Listing::kWatchRetried : Listing::kNoPickHeld;
  if (state->current) {
    why = state->folderWatch != platform::kNoFolderWatch ? Follow(target, state, &picked->watchError)
                                                         : FollowUnwatched(target, state);
  }
  if (state->current) {
    std::strcpy(picked->passedOver, state->passedOver);
    picked->passedOverWhy = state->passedOverWhy;
    if (!state->found) return false;
    std::strcpy(picked->name, state->name);
    picked->status = state->pickStatus;
    return true;
  }
  picked->listed = why;
  ListInto(target, state, error, &picked->watchError);
  std::strcpy(picked->passedOver, state->passedOver);
  picked->passedOverWhy = state->passedOverWhy;
  if (!state->found) return false;
  std::strcpy(picked->name, state->name);
  const bool status = TakePickedStatus(target.folder, picked, error);
  state->current = state->current && status;
  if (status) state->pickStatus = picked->status;
  return status;
}

}  // namespace qel
