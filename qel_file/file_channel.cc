#include "qel_file/file_channel.h"

#include <atomic>
#include <new>

#include "qel_file/changed_read.h"
#include "qel_file/channel_texts.h"
#include "qel_file/line_reader.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

// Channels created and not yet destroyed: the last to go frees the read
// buffer that the module keeps for all of them.
std::atomic<long> liveChannels{0};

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
  ch->noNumberLogged = false;
  ch->tooLongLogged = false;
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
  ch->accepted = rejected == 0;

  if (!ch->known.Start(ch->path, StaleAfterSeconds(params[static_cast<int>(Param::kStaleAfter)]) * 1000u)) {
    ChannelDestruct(ch, 0);
    return false;
  }
  const CreationTexts texts(*ch, ch->id, ch->path, rejections, rejected);
  if (!texts.ok()) {
    ch->known.Release();
    ChannelDestruct(ch, 0);
    return false;
  }
  SetInfoText(ch, texts.info());
  RequestEvents(ch, EVT_POLL);
  WriteLog(texts.log(), 0);
  for (int i = 0; i < texts.rejectedCount(); ++i) WriteLog(texts.rejected(i), 0);
  return true;
}

void Describe(FileChannel* ch) {
  DeliverMessage(ch, NewMessage(ch, MSG_TEXT, 0, 0, kDescribeText));
  ch->flags &= ~kFlagHost04;
}

// With StaleAfter set: says once when no value has come for that long, and
// once when values come again.
void TrackQuiet(FileChannel* ch, bool delivered) {
  std::uint64_t quietFor = 0;
  switch (ch->known.quiet.Track(delivered, &quietFor)) {
    case QuietTimer::Turn::kValuesAgain:
      LogQuiet(*ch, "values again after ", quietFor, "");
      break;
    case QuietTimer::Turn::kStale:
      LogQuiet(*ch, "no new value for ", quietFor, WordsOf(ch->known.quiet.why).quiet);
      break;
    case QuietTimer::Turn::kNone:
      break;
  }
}

// The part of a poll that reads the changed file `now`. Kept out of Poll so
// that an unchanged poll does not reserve the reader's stack. Returns
// whether it delivered a value; when not, sets why in ch->known.quiet.
__attribute__((noinline)) bool ReadChanged(FileChannel* ch, const PickedFile& now, PollReport* report) {
  KnownFile& known = ch->known;
  const char* path = known.OpenPath(ch->path, now);
  known.lookDue = false;
  LineReader reader;
  const ReadMode mode{(ch->flags & FLAG_FIRST_LINE) != 0, ch->completeLines};
  const ChangedRead read = ReadChangedFile(path, now.status, mode, &known.resume, &reader);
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
      known.quiet.why = read.outcome == ReadOutcome::kNotOpened ? NoValueOfError(read.openError, NoValue::kNotOpened)
                                                                : NoValue::kReadFailed;
      return false;
    case ReadOutcome::kChangedWhileRead:
    case ReadOutcome::kCut:
      // Likewise for a file torn or still being written.
      known.quiet.why = read.outcome == ReadOutcome::kCut ? NoValue::kCut : NoValue::kChangedUnderRead;
      return false;
    case ReadOutcome::kNotRegular:
    case ReadOutcome::kNoText:
    case ReadOutcome::kTooLong:
    case ReadOutcome::kText:
      break;
  }
  const Reading last = known.Saw(read.seen, now);
  if (read.outcome == ReadOutcome::kTooLong) {
    // Like a line without a number: the first such poll after a value says so.
    if (!ch->tooLongLogged) LogLineTooLong(*ch, mode.firstLine, LineReader::kLineMax);
    ch->tooLongLogged = true;
    known.quiet.why = NoValue::kTooLong;
    return false;
  }
  if (read.outcome != ReadOutcome::kText) {
    known.quiet.why = read.outcome == ReadOutcome::kNoText ? NoValue::kEmpty : NoValue::kNotRegular;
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
    if (!ch->noNumberLogged) LogNoNumber(*ch, ch->scanFormat, reader.text(), reader.length());
    ch->noNumberLogged = true;
    known.quiet.why = NoValue::kNoNumber;
    return false;
  }
  ch->noNumberLogged = false;
  ch->tooLongLogged = false;
  if (ch->completeLines) {
    known.reading = Reading{true, read.seen, reader.textEnd(), value};
    // The file grew by no finished line: nothing new to deliver.
    if (SameReading(last, known.reading)) {
      if (report != nullptr) report->sameReading = true;
      known.quiet.why = NoValue::kNoNewLine;
      return false;
    }
  }
  known.Delivered(reader.checked());
  if (report != nullptr) report->value = value;
  DeliverMessage(ch, NewMessage(ch, MSG_VALUE, 0, 0, static_cast<double>(value), 0, -1.0, -1.0));
  return true;
}

// The second look after a value (KnownFile::decided), at a poll that
// found `now` unchanged. Returns whether it delivered a value.
__attribute__((noinline)) bool LookAgainAt(FileChannel* ch, const PickedFile& now, PollReport* report) {
  KnownFile& known = ch->known;
  known.lookDue = false;
  const LookResult look = LookAgain(known.OpenPath(ch->path, now), known.decided);
  if (report != nullptr) {
    report->looked = true;
    report->look = look;
  }
  if (look != LookResult::kChanged) return false;
  known.DecidedBytesChanged();
  return ReadChanged(ch, now, report);
}

// Tells the probe's outcome in `report`.
__attribute__((noinline)) void ReportProbe(bool found, std::uint32_t error, const PickedFile& now, bool seenAlready,
                                           PollReport* report) {
  report->probed = true;
  report->statusOk = found;
  report->statusError = error;
  report->probe = now;
  report->seenAlready = seenAlready;
}

// The poll's steps, in order: the probe, then the read of a change or the
// second look at an unchanged file, then the quiet timer. Inlined into
// each caller, so that the host's polls, which pass no report, test for
// none only in the reads.
inline __attribute__((always_inline)) void Poll(FileChannel* ch, PollReport* report) {
  if (!ch->accepted) return;
  KnownFile& known = ch->known;
  PickedFile now;
  bool delivered = false;
  const bool found = ProbeTarget(known.Target(ch->path), &now);
  const std::uint32_t error = found ? 0 : platform::LastError();
  const bool seenAlready = found && known.SeenAlready(now);
  if (report != nullptr) ReportProbe(found, error, now, seenAlready, report);
  if (!found) {
    // A pattern without a match has no error to tell.
    known.quiet.why = known.pick == nullptr ? NoValueOfError(error, NoValue::kMissing)
                                            : NoValue::kMissing;
    known.Lost();
  } else if (!seenAlready) {
    delivered = ReadChanged(ch, now, report);
  } else if (known.lookDue) {
    delivered = LookAgainAt(ch, now, report);
  }
  if (report != nullptr) {
    report->delivered = delivered;
    report->noValue = delivered || (found && !report->read) ? NoValue::kUnchanged : known.quiet.why;
  }
  if (known.quiet.staleAfterMs != 0) TrackQuiet(ch, delivered);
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
  ch->known.Release();
  ChannelDestruct(self, 0);
  platform::Free(self);
  if (liveChannels.fetch_sub(1) == 1) ReleaseSpareReadBuffer();
}

}  // namespace qel
