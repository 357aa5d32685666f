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

class Picker : public platform::FolderVisitor {
 public:
  Picker(const char* pattern, PickedFile* picked) : pattern_(pattern), picked_(picked) {}

  bool Wants(const char* name) override { return MatchesPattern(pattern_, name); }

  void Visit(const char* name, const platform::FileStatus& status) override {
    if (found_ && !Preferred(name, status, *picked_)) return;
    found_ = true;
    std::strcpy(picked_->name, name);
    picked_->status = status;
  }

  bool found() const { return found_; }

 private:
  const char* pattern_;
  PickedFile* picked_;
  bool found_ = false;
};

// Whether the modification time of `a` is before that of `b`.
bool Earlier(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.mtime != b.mtime ? a.mtime < b.mtime : a.mtimeNanos < b.mtimeNanos;
}

// Longest path (with its NUL) whose status a probe takes: the longest that
// a status call takes natively; the Win32 listing takes shorter ones only.
constexpr std::size_t kMaxPathSize = 4096;

// Takes the status of the file picked->name in `folder` with its own call.
bool TakePickedStatus(const char* folder, PickedFile* picked) {
  char path[kMaxPathSize];
  const std::size_t folderLength = std::strlen(folder);
  const std::size_t nameLength = std::strlen(picked->name);
  if (folderLength + nameLength >= sizeof path) return false;
  std::memcpy(path, folder, folderLength);
  std::memcpy(path + folderLength, picked->name, nameLength + 1);
  return platform::GetFileStatus(path, &picked->status);
}

// Notes whether the changes a watch reports could alter the pick of a
// listing: any change to a matching name, except a write of the picked
// file, which stays the newest.
class PickChecker : public platform::FolderChangeVisitor {
 public:
  PickChecker(const char* pattern, const PatternState& state) : pattern_(pattern), state_(state) {}

  void Changed(const char* name, bool written) override {
    if (name == nullptr) {
      altered_ = true;
    } else if (MatchesPattern(pattern_, name)) {
      altered_ = altered_ || !written || !state_.found || std::strcmp(name, state_.name) != 0;
    }
  }

  bool altered() const { return altered_; }

 private:
  const char* pattern_;
  const PatternState& state_;
  bool altered_ = false;
};

// Reads what the watch of `state` reported and clears state->current when
// that could alter the pick, or when the watch was lost (it is then closed).
void ReadChanges(const WatchTarget& target, PatternState* state) {
  if (state->watch == platform::kNoFolderWatch) return;
  PickChecker checker(target.pattern, *state);
  if (!platform::ReadFolderChanges(state->watch, &checker)) {
    ReleasePatternState(state);
  } else if (!checker.altered()) {
    return;
  }
  state->current = false;
}

// Lists the folder of `target` into `state`, first making the watch when
// there is none, so that any change after the listing is reported. A
// listing that finds no match holds as well as one that does.
void ListInto(const WatchTarget& target, PatternState* state) {
  if (state->watch == platform::kNoFolderWatch) state->watch = platform::WatchFolder(target.folder);
  PickedFile listed;
  Picker picker(target.pattern, &listed);
  const bool ok = platform::ListFolder(target.folder, &picker);
  state->current = ok && state->watch != platform::kNoFolderWatch;
  state->found = ok && picker.found();
  if (!state->found) return;
  std::strcpy(state->name, listed.name);
  state->listedStatus = listed.status;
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

bool PickNewest(const char* folder, const char* pattern, PickedFile* picked) {
  Picker picker(pattern, picked);
  return platform::ListFolder(folder, &picker) && picker.found();
}

void ReleasePatternState(PatternState* state) {
  if (state->watch != platform::kNoFolderWatch) platform::CloseFolderWatch(state->watch);
  state->watch = platform::kNoFolderWatch;
  state->current = false;
}

bool ProbeTarget(const WatchTarget& target, PickedFile* picked) {
  picked->listed = false;
  if (target.pattern == nullptr) return platform::GetFileStatus(target.path, &picked->status);
  PatternState* state = target.state;
  if (state == nullptr) {
    picked->listed = true;
    return PickNewest(target.folder, target.pattern, picked) && TakePickedStatus(target.folder, picked);
  }
  ReadChanges(target, state);
  for (;;) {
    if (!state->current) {
      picked->listed = true;
      ListInto(target, state);
    }
    if (!state->found) return false;
    std::strcpy(picked->name, state->name);
    const bool status = TakePickedStatus(target.folder, picked);
    if (picked->listed) {
      state->current = state->current && status;
      return status;
    }
    // A picked file that is gone, or was given an earlier time, may no
    // longer be the newest, whether or not the watch has said so yet.
    if (status && !Earlier(picked->status, state->listedStatus)) return true;
    state->current = false;
  }
}

bool SameFile(const WatchTarget& target, const PickedFile& a, const PickedFile& b) {
  return a.status == b.status && (target.pattern == nullptr || std::strcmp(a.name, b.name) == 0);
}

}  // namespace qel
