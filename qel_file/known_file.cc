#include "qel_file/known_file.h"

#include <cstring>
#include <new>

namespace qel {

void QuietTimer::Start(std::uint32_t ms) {
  staleAfterMs = ms;
  lastPollAt = ms != 0 ? platform::MonotonicMillis() : 0;
  quietMs = 0;
  staleLogged = false;
  why = NoValue::kUnchanged;
}

QuietTimer::Turn QuietTimer::Track(bool delivered, std::uint64_t* quietFor) {
  const std::uint32_t now = platform::MonotonicMillis();
  // Each difference is right while polls come less than 2^32 ms apart.
  quietMs += static_cast<std::uint32_t>(now - lastPollAt);
  lastPollAt = now;
  *quietFor = quietMs;
  if (delivered) {
    const Turn turn = staleLogged ? Turn::kValuesAgain : Turn::kNone;
    staleLogged = false;
    quietMs = 0;
    why = NoValue::kUnchanged;
    return turn;
  }
  if (staleLogged || quietMs < staleAfterMs) return Turn::kNone;
  staleLogged = true;
  return Turn::kStale;
}

bool KnownFile::Start(const char* path, std::uint32_t staleAfterMs) {
  lastStat = platform::FileStatus{};
  seen = false;
  pick = nullptr;
  resume = nullptr;
  settling.Start();
  reading = Reading{};
  quiet.Start(staleAfterMs);
  std::size_t nameOffset = 0;
  if (ClassifyPath(path, &nameOffset) != PathKind::kPattern) return true;
  const std::size_t openSize = nameOffset + platform::kMaxNameLength + 1;
  char* block = static_cast<char*>(platform::Allocate(sizeof(PatternPick) + nameOffset + 1 + openSize));
  if (block == nullptr) return false;
  pick = new (block) PatternPick;
  pick->pattern = path + nameOffset;
  pick->folder = block + sizeof(PatternPick);
  std::memcpy(pick->folder, path, nameOffset);
  pick->folder[nameOffset] = '\0';
  pick->openPath = pick->folder + nameOffset + 1;
  std::memcpy(pick->openPath, path, nameOffset);
  pick->openName = pick->openPath + nameOffset;
  pick->picked[0] = '\0';
  return true;
}

void KnownFile::Release() {
  if (pick != nullptr) ReleasePatternState(&pick->listing);
  platform::Free(pick);
  pick = nullptr;
  FreeResumePoint(resume);
  resume = nullptr;
}

FileTarget KnownFile::Target(const char* path) {
  if (pick == nullptr) return FileTarget{path, nullptr, nullptr};
  return FileTarget{path, pick->folder, pick->pattern, &pick->listing};
}

bool KnownFile::SeenAlready(const PickedFile& now) const {
  return seen && now.status == lastStat && (pick == nullptr || std::strcmp(now.name, pick->picked) == 0);
}

const char* KnownFile::OpenPath(const char* path, const PickedFile& now) {
  if (pick == nullptr) return path;
  std::strcpy(pick->openName, now.name);
  return pick->openPath;
}

void KnownFile::Lost() { ForgetVolume(resume); }

Reading KnownFile::Saw(const platform::FileStatus& seenStatus, const PickedFile& now) {
  lastStat = seenStatus;
  seen = true;
  settling.Replaced(pick == nullptr || std::strcmp(pick->picked, now.name) == 0);
  // The reading delivered last is held while every change seen since finds
  // it again, in the same file.
  Reading last = reading;
  reading.held = false;
  if (pick != nullptr) {
    last.held = last.held && std::strcmp(pick->picked, now.name) == 0;
    std::strcpy(pick->picked, now.name);
  }
  return last;
}

void KnownFile::Delivered(const LineReader::Checked& checked) {
  settling.Delivered(checked, lastStat);
}

void KnownFile::DecidedBytesChanged() {
  if (resume != nullptr) resume->valid = false;
}

}  // namespace qel
