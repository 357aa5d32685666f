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

bool ProbeTarget(const WatchTarget& target, PickedFile* picked) {
  if (target.pattern == nullptr) return platform::GetFileStatus(target.path, &picked->status);
  return PickNewest(target.folder, target.pattern, picked);
}

bool SameFile(const WatchTarget& target, const PickedFile& a, const PickedFile& b) {
  return a.status == b.status && (target.pattern == nullptr || std::strcmp(a.name, b.name) == 0);
}

}  // namespace qel
