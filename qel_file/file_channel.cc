#include "qel_file/file_channel.h"

#include <atomic>
#include <cstring>
#include <new>

#include "qel_file/changed_read.h"
#include "qel_file/line_reader.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

// Channels created and not yet destroyed: the last to go frees the read
// buffer that the module keeps for all of them.
std::atomic<long> liveChannels{0};

// A span of bytes to concatenate; it may hold NUL bytes.
struct Piece {
  const char* data;
  std::size_t size;
};

Piece Str(const char* text) { return {text, std::strlen(text)}; }

// The base's name, which fills its field without a NUL at most length.
Piece NameOf(const Channel& ch) { return {ch.name, strnlen(ch.name, sizeof ch.name)}; }

template <std::size_t N>
std::size_t TotalSize(const Piece (&pieces)[N]) {
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.size;
  return total;
}

// Writes the concatenation of `pieces` and a NUL into `out`, which holds at
// least TotalSize(pieces) + 1 bytes.
template <std::size_t N>
void Concat(char* out, const Piece (&pieces)[N]) {
  for (const Piece& p : pieces) {
    std::memcpy(out, p.data, p.size);
    out += p.size;
  }
  *out = '\0';
}

// A parameter that construction rejected: the channel is still created,
// says why in the log and delivers nothing.
struct Rejection {
  const char* key;
  const char* value;
  const char* reason;
};
// Each parameter from kFirstChecked on may be rejected.
constexpr int kMaxRejections = kParamCount - static_cast<int>(kFirstChecked);

// "[<name>] <key> '<value>' rejected: <reason>" as pieces.
struct RejectionLine {
  RejectionLine(const Piece& name, const Rejection& r)
      : pieces{Str("["), name, Str("] "), Str(r.key), Str(" '"), Str(r.value), Str("' rejected: "), Str(r.reason)} {}
  Piece pieces[8];
};

// The texts a new channel hands to the host, formatted into one heap block.
class CreationTexts {
 public:
  CreationTexts(const FileChannel& ch, const Rejection* rejections, int count) {
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned number = ch.id >> 16;
    idText_[0] = static_cast<char>(ch.id & 0xFF);
    idText_[1] = '.';
    idText_[2] = static_cast<char>((ch.id >> 8) & 0xFF);
    idText_[3] = '/';
    for (int i = 0; i < 4; ++i) idText_[4 + i] = kHex[(number >> (12 - 4 * i)) & 0xF];

    const Piece name = NameOf(ch);
    const Piece info[] = {Str("File '"), Str(ch.path), Str("' -> "), {idText_, sizeof idText_}};
    const std::size_t infoSize = TotalSize(info);
    // The log line holds the info text as a text reads, up to its first NUL
    // (an ID character may be one): at most infoSize bytes.
    Piece log[] = {Str("["), name, Str("] created ("), {nullptr, infoSize}, Str(")")};
    const std::size_t logBound = TotalSize(log);
    std::size_t size = infoSize + 1 + logBound + 1;
    for (int i = 0; i < count; ++i) size += TotalSize(RejectionLine(name, rejections[i]).pieces) + 1;

    block_ = static_cast<char*>(platform::Allocate(size));
    if (block_ == nullptr) return;
    info_ = block_;
    Concat(info_, info);
    log[3] = Str(info_);
    log_ = info_ + infoSize + 1;
    Concat(log_, log);
    char* next = log_ + logBound + 1;
    for (int i = 0; i < count; ++i) {
      const RejectionLine line(name, rejections[i]);
      rejected_[i] = next;
      Concat(next, line.pieces);
      next += TotalSize(line.pieces) + 1;
    }
    rejectedCount_ = count;
  }
  ~CreationTexts() { platform::Free(block_); }
  CreationTexts(const CreationTexts&) = delete;
  CreationTexts& operator=(const CreationTexts&) = delete;

  bool ok() const { return block_ != nullptr; }
  // "File '<path>' -> <c>.<c>/<hhhh>".
  const char* info() const { return info_; }
  // "[<name>] created (<info>)".
  const char* log() const { return log_; }
  // The rejection lines, in the order given.
  int rejectedCount() const { return rejectedCount_; }
  const char* rejected(int i) const { return rejected_[i]; }

 private:
  char idText_[8];
  char* block_ = nullptr;
  char* info_ = nullptr;
  char* log_ = nullptr;
  char* rejected_[kMaxRejections] = {};
  int rejectedCount_ = 0;
};

// Makes the watch of a pattern `path` whose last component starts at
// `nameOffset`. Returns null when memory runs out.
PatternWatch* NewPatternWatch(const char* path, std::size_t nameOffset) {
  const std::size_t openSize = nameOffset + platform::kMaxNameLength + 1;
  char* block = static_cast<char*>(platform::Allocate(sizeof(PatternWatch) + nameOffset + 1 + openSize));
  if (block == nullptr) return nullptr;
  PatternWatch* watch = new (block) PatternWatch;
  watch->pattern = path + nameOffset;
  watch->folder = block + sizeof(PatternWatch);
  std::memcpy(watch->folder, path, nameOffset);
  watch->folder[nameOffset] = '\0';
  watch->openPath = watch->folder + nameOffset + 1;
  std::memcpy(watch->openPath, path, nameOffset);
  watch->openName = watch->openPath + nameOffset;
  watch->picked[0] = '\0';
  return watch;
}

// Runs the construction sequence on storage whose base the host has not yet
// constructed. Returns false, with the base destroyed again and nothing
// left allocated, when memory runs out.
bool Construct(FileChannel* ch, ConfigHandle cfg) {
  ChannelId id = kDefaultId;
  const ParamValue idParam = ReadParam(Param::kId, GetParam(cfg, RuleOf(Param::kId).key));
  if (idParam.given) id = ParseChannelId(idParam.text);

  // The members are set once the host has built its base.
  ChannelConstruct(ch, id, kModuleName, cfg);
  ch->id = id;
  ch->watch = nullptr;
  ch->resume = nullptr;
  ch->lookDue = false;
  ch->noNumberLogged = false;
  ch->staleLogged = false;
  ch->quiet = NoValue::kUnchanged;
  ch->methods = ChannelVtbl{&ChannelSlot0, &ChannelSlot1, &FileChannelDestroy,
                            &FileChannelHandleEvent, &ChannelSlot4};
  ch->vtbl = &ch->methods;

  const bool firstLine = ReadParam(Param::kFirstLine, GetParam(ch->config, RuleOf(Param::kFirstLine).key)).given;
  ch->flags |= kConstructionFlags | (firstLine ? FLAG_FIRST_LINE : 0u);

  platform::SignalEvent(ch->event);

  ParamValue params[kParamCount];
  Rejection rejections[kMaxRejections];
  int rejected = 0;
  for (int i = static_cast<int>(kFirstChecked); i < kParamCount; ++i) {
    const Param param = static_cast<Param>(i);
    params[i] = ReadParam(param, GetParam(ch->config, RuleOf(param).key));
    if (params[i].problem != nullptr) rejections[rejected++] = {RuleOf(param).key, params[i].text, params[i].problem};
  }
  ch->path = params[static_cast<int>(Param::kFile)].text;
  ch->scanFormat = params[static_cast<int>(Param::kScanFormat)].text;
  ch->decimalSeparator = params[static_cast<int>(Param::kDecimalSeparator)].text[0];
  ch->completeLines = CompleteLinesOn(params[static_cast<int>(Param::kCompleteLines)]);
  ch->staleAfterMs = StaleAfterSeconds(params[static_cast<int>(Param::kStaleAfter)]) * 1000u;
  ch->accepted = rejected == 0;

  std::size_t nameOffset = 0;
  if (ClassifyPath(ch->path, &nameOffset) == PathKind::kPattern) {
    ch->watch = NewPatternWatch(ch->path, nameOffset);
    if (ch->watch == nullptr) {
      ChannelDestruct(ch, 0);
      return false;
    }
  }

  const CreationTexts texts(*ch, rejections, rejected);
  if (!texts.ok()) {
    platform::Free(ch->watch);
    ChannelDestruct(ch, 0);
    return false;
  }
  SetInfoText(ch, texts.info());
  ch->lastStat = platform::FileStatus{};
  ch->seen = false;
  ch->reading = Reading{};
  ch->lastPollAt = ch->staleAfterMs != 0 ? platform::MonotonicMillis() : 0;
  ch->quietMs = 0;
  RequestEvents(ch, EVT_POLL);
  WriteLog(texts.log(), 0);
  for (int i = 0; i < texts.rejectedCount(); ++i) WriteLog(texts.rejected(i), 0);
  return true;
}

void Describe(FileChannel* ch) {
  DeliverMessage(ch, NewMessage(ch, MSG_TEXT, 0, 0, kDescribeText));
  ch->flags &= ~kFlagHost04;
}

WatchTarget TargetOf(const FileChannel& ch) {
  if (ch.watch == nullptr) return WatchTarget{ch.path, nullptr, nullptr};
  return WatchTarget{ch.path, ch.watch->folder, ch.watch->pattern, &ch.watch->state};
}

// Whether `now` is what the channel saw at its last detected change.
bool SeenAlready(const FileChannel& ch, const PickedFile& now) {
  return ch.seen && now.status == ch.lastStat &&
         (ch.watch == nullptr || std::strcmp(now.name, ch.watch->picked) == 0);
}

// At most this many bytes of a line, escaped, and of the format go into
// the line that says a line held no number.
constexpr std::size_t kLoggedTextMax = 60;
constexpr std::size_t kLoggedFormatMax = 120;

// Appends `text[0, size)` to `out` with nonprinting bytes, quotes and
// backslashes escaped, writing at most `limit` (at least 3) bytes: when it
// does not fit, it ends in "...". Returns the end of what was written.
char* AppendEscaped(char* out, const char* text, std::size_t size, std::size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  char* const start = out;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[4];
    std::size_t n = 0;
    if (c == '\n' || c == '\r' || c == '\t') {
      escaped[n++] = '\\';
      escaped[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
    } else if (c == '\\' || c == '\'') {
      escaped[n++] = '\\';
      escaped[n++] = static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      escaped[n++] = '\\';
      escaped[n++] = 'x';
      escaped[n++] = kHex[c >> 4];
      escaped[n++] = kHex[c & 0xF];
    } else {
      escaped[n++] = static_cast<char>(c);
    }
    // Room is left for "..." while more follows.
    if (static_cast<std::size_t>(out - start) + n + (i + 1 < size ? 3 : 0) > limit) {
      std::memcpy(out, "...", 3);
      return out + 3;
    }
    std::memcpy(out, escaped, n);
    out += n;
  }
  return out;
}

// Writes "[<name>] no number in '<text>' with ScanFormat '<format>'".
void LogNoNumber(const FileChannel& ch, const char* text, std::size_t size) {
  char escapedText[kLoggedTextMax];
  char escapedFormat[kLoggedFormatMax];
  const Piece pieces[] = {
      Str("["), NameOf(ch), Str("] no number in '"),
      {escapedText, static_cast<std::size_t>(AppendEscaped(escapedText, text, size, kLoggedTextMax) - escapedText)},
      Str("' with ScanFormat '"),
      {escapedFormat, static_cast<std::size_t>(AppendEscaped(escapedFormat, ch.scanFormat, std::strlen(ch.scanFormat),
                                                             kLoggedFormatMax) -
                                               escapedFormat)},
      Str("'")};
  char line[sizeof ch.name + kLoggedTextMax + kLoggedFormatMax + 48];
  Concat(line, pieces);
  WriteLog(line, 0);
}

// Writes "[<name>] <what><seconds> s<after>" to the host's log.
void LogQuiet(const FileChannel& ch, const char* what, std::uint64_t millis, const char* after) {
  char seconds[20];
  char* end = seconds + sizeof seconds;
  char* digits = end;
  for (std::uint64_t n = millis / 1000u; digits == end || n != 0; n /= 10) *--digits = static_cast<char>('0' + n % 10);
  const Piece pieces[] = {Str("["), NameOf(ch), Str("] "), Str(what),
                          {digits, static_cast<std::size_t>(end - digits)}, Str(" s"), Str(after)};
  char line[sizeof ch.name + 96];
  Concat(line, pieces);
  WriteLog(line, 0);
}

// With StaleAfter set: says once when no value has come for that long, and
// once when values come again.
void TrackQuiet(FileChannel* ch, bool delivered) {
  const std::uint32_t now = platform::MonotonicMillis();
  // Each difference is right while polls come less than 2^32 ms apart.
  ch->quietMs += static_cast<std::uint32_t>(now - ch->lastPollAt);
  ch->lastPollAt = now;
  if (delivered) {
    if (ch->staleLogged) LogQuiet(*ch, "values again after ", ch->quietMs, "");
    ch->staleLogged = false;
    ch->quietMs = 0;
    ch->quiet = NoValue::kUnchanged;
  } else if (!ch->staleLogged && ch->quietMs >= ch->staleAfterMs) {
    LogQuiet(*ch, "no new value for ", ch->quietMs, WordsOf(ch->quiet).quiet);
    ch->staleLogged = true;
  }
}

// The path that reads of `now` open.
const char* OpenPathOf(FileChannel* ch, const PickedFile& now) {
  if (ch->watch == nullptr) return ch->path;
  std::strcpy(ch->watch->openName, now.name);
  return ch->watch->openPath;
}

// The part of a poll that reads the changed file `now`. Kept out of Poll so
// that an unchanged poll does not reserve the reader's stack. Returns
// whether it delivered a value; when not, sets ch->quiet.
__attribute__((noinline)) bool ReadChanged(FileChannel* ch, const PickedFile& now, PollReport* report) {
  const char* path = OpenPathOf(ch, now);
  ch->lookDue = false;
  LineReader reader;
  const ReadMode mode{(ch->flags & FLAG_FIRST_LINE) != 0, ch->completeLines};
  const ChangedRead read = ReadChangedFile(path, now.status, mode, &ch->resume, &reader);
  if (report != nullptr) {
    report->read = true;
    report->changed = read;
    report->encoding = reader.encoding();
    report->ended = reader.state().ended;
    report->finished = reader.finished();
    report->metFinishedLine = reader.metFinishedLine();
    if (read.outcome == ReadOutcome::kText || read.outcome == ReadOutcome::kChangedWhileRead ||
        read.outcome == ReadOutcome::kCut) {
      report->TakeText(reader.text(), reader.length());
    }
  }
  switch (read.outcome) {
    case ReadOutcome::kNotOpened:
    case ReadOutcome::kReadError:
      // Nothing is delivered, and the change is not seen: the next poll
      // tries again (a file locked for a moment, or being replaced).
      ch->quiet = read.outcome == ReadOutcome::kNotOpened ? NoValue::kNotOpened : NoValue::kReadFailed;
      return false;
    case ReadOutcome::kChangedWhileRead:
    case ReadOutcome::kCut:
      // Likewise for a file torn or still being written.
      ch->quiet = read.outcome == ReadOutcome::kCut ? NoValue::kCut : NoValue::kChangedUnderRead;
      return false;
    case ReadOutcome::kNotRegular:
    case ReadOutcome::kNoText:
    case ReadOutcome::kText:
      ch->lastStat = read.seen;
      break;
  }
  ch->seen = true;
  // The reading delivered last is held while every change seen since finds
  // it again, in the same file.
  Reading last = ch->reading;
  ch->reading.held = false;
  if (ch->watch != nullptr) {
    last.held = last.held && std::strcmp(ch->watch->picked, now.name) == 0;
    std::strcpy(ch->watch->picked, now.name);
  }
  if (read.outcome != ReadOutcome::kText) {
    ch->quiet = read.outcome == ReadOutcome::kNoText ? NoValue::kEmpty : NoValue::kNotRegular;
    return false;
  }

  float value = 0.0f;
  bool converted;
  if (report != nullptr) {
    TraceScan(ch->scanFormat, reader.text(), ch->decimalSeparator, &report->trace);
    report->scanned = true;
    converted = report->trace.converted;
    if (converted) value = report->trace.value;
  } else {
    converted = ScanFloat(ch->scanFormat, reader.text(), &value, ch->decimalSeparator);
  }
  if (!converted) {
    // A header, an empty line or a line the format does not match holds no
    // value: nothing is delivered, and the first such poll after a value
    // says so.
    if (!ch->noNumberLogged) LogNoNumber(*ch, reader.text(), reader.length());
    ch->noNumberLogged = true;
    ch->quiet = NoValue::kNoNumber;
    return false;
  }
  ch->noNumberLogged = false;
  if (ch->completeLines) {
    ch->reading = Reading{true, read.seen, reader.textEnd(), value};
    // The file grew by no finished line: nothing new to deliver.
    if (SameReading(last, ch->reading)) {
      if (report != nullptr) report->sameReading = true;
      ch->quiet = NoValue::kNoNewLine;
      return false;
    }
  }
  ch->decided = reader.checked();
  ch->lookDue = true;
  if (report != nullptr) report->value = value;
  DeliverMessage(ch, NewMessage(ch, MSG_VALUE, 0, 0, static_cast<double>(value), 0, -1.0, -1.0));
  return true;
}

// The second look after a value (FileChannel::decided), at a poll that
// found `now` unchanged. Returns whether it delivered a value.
__attribute__((noinline)) bool LookAgainAt(FileChannel* ch, const PickedFile& now, PollReport* report) {
  ch->lookDue = false;
  const LookResult look = LookAgain(OpenPathOf(ch, now), ch->decided);
  if (report != nullptr) {
    report->looked = true;
    report->look = look;
  }
  if (look != LookResult::kChanged) return false;
  // The bytes that changed may lie anywhere that the last read covered.
  if (ch->resume != nullptr) ch->resume->valid = false;
  return ReadChanged(ch, now, report);
}

// Tells the probe's outcome in `report`.
__attribute__((noinline)) void ReportProbe(bool found, const PickedFile& now, bool seenAlready,
                                           PollReport* report) {
  report->probed = true;
  report->statusOk = found;
  if (!found) report->statusError = platform::LastError();
  report->probe = now;
  report->seenAlready = found && seenAlready;
}

void Poll(FileChannel* ch, PollReport* report) {
  if (!ch->accepted) return;
  PickedFile now;
  bool delivered = false;
  const bool found = ProbeTarget(TargetOf(*ch), &now);
  const bool seenAlready = found && SeenAlready(*ch, now);
  if (report != nullptr) ReportProbe(found, now, seenAlready, report);
  if (!found) {
    ch->quiet = NoValue::kMissing;
    ForgetVolume(ch->resume);
  } else if (!seenAlready) {
    delivered = ReadChanged(ch, now, report);
  } else if (ch->lookDue) {
    delivered = LookAgainAt(ch, now, report);
  }
  if (report != nullptr) {
    report->delivered = delivered;
    report->noValue = delivered || (found && !report->read) ? NoValue::kUnchanged : ch->quiet;
  }
  if (ch->staleAfterMs != 0) TrackQuiet(ch, delivered);
}

}  // namespace

Channel* CreateFileChannel(ConfigHandle cfg) {
  if (!IsChannelType(GetParam(cfg, kTypeKey))) return nullptr;
  void* storage = platform::Allocate(sizeof(FileChannel));
  if (storage == nullptr) return nullptr;
  FileChannel* ch = new (storage) FileChannel;
  if (!Construct(ch, cfg)) {
    platform::Free(storage);
    return nullptr;
  }
  liveChannels.fetch_add(1);
  return ch;
}

int QEL_CALL FileChannelHandleEvent(Channel* self, std::uint32_t code) {
  FileChannel* ch = static_cast<FileChannel*>(self);
  const std::uint32_t low = code & kEventLowMask;
  if (low == EVT_DESCRIBE) {
    Describe(ch);
    return 1;
  }
  if (low == 0 && (code & EVT_POLL) != 0) Poll(ch, nullptr);
  return 0;
}

void PollFileChannel(Channel* self, PollReport* report) { Poll(static_cast<FileChannel*>(self), report); }

void QEL_CALL FileChannelDestroy(Channel* self, int) {
  FileChannel* ch = static_cast<FileChannel*>(self);
  if (ch->watch != nullptr) ReleasePatternState(&ch->watch->state);
  platform::Free(ch->watch);
  FreeResumePoint(ch->resume);
  ChannelDestruct(self, 0);
  platform::Free(self);
  if (liveChannels.fetch_sub(1) == 1) ReleaseSpareReadBuffer();
}

}  // namespace qel
