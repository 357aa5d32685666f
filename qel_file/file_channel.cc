#include "qel_file/file_channel.h"

#include <atomic>
#include <cstring>
#include <new>

#include "qel_file/changed_read.h"
#include "qel_file/channel_texts.h"
#include "qel_file/line_reader.h"
#include "qel_file/scan_format.h"

namespace qel {

namespace {

// Tells the probe's outcome in `report`.
__attribute__((noinline)) void TellProbe(FileChannel* ch, bool found, std::uint32_t error, const PickedFile& now,
                                         bool seenAlready, PollReport* report) {
  std::size_t folderLength = 0;
  const bool pattern = ClassifyPath(ch->path, &folderLength) == PathKind::kPattern;
  ReportProbe(found, error, now, found ? ch->known.OpenPath(now) : nullptr, seenAlready, pattern, folderLength,
              report);
}

// How the reader of a named Encoding reads.
TextEncoding TextEncodingOf(EncodingChoice choice) {
  switch (choice) {
    case EncodingChoice::kUtf8:
      return TextEncoding::kUtf8;
    case EncodingChoice::kUtf16Le:
      return TextEncoding::kUtf16Le;
    case EncodingChoice::kUtf16Be:
      return TextEncoding::kUtf16Be;
    case EncodingChoice::kAnsi:
    case EncodingChoice::kByMark:
      break;
  }
  return TextEncoding::kBytes;
}

// Sets `reader` up as the channel reads: its Encoding, and with Column
// records.
void SetUpReader(const FileChannel* ch, LineReader* reader) {
  reader->SetEncoding(ch->encodingByMark, ch->encodingNamed);
  ch->column.Prepare(reader);
}

// With Encoding: says once, until a read finds none, that the file starts
// with the mark of another encoding.
void TellOtherMark(FileChannel* ch, const ChangedRead& read, const LineReader& reader) {
  if (read.outcome == ReadOutcome::kNotOpened || read.outcome == ReadOutcome::kNotRegular ||
      read.outcome == ReadOutcome::kReadError) {
    return;
  }
  if (!reader.state().otherMark) {
    ch->otherMarkLogged = false;
    return;
  }
  if (ch->otherMarkLogged) return;
  ch->otherMarkLogged = true;
  LogOtherMark(*ch, TextEncodingName(reader.state().mark), ch->encodingText);
}

// Channels created and not yet destroyed: the last to go frees the read
// buffer that the module keeps for all of them.
std::atomic<long> liveChannels{0};

// The function that takes the reports of the polls, when the host program
// offers one (host/poll_report.h); the real host offers none. Looked up
// once, at the first _AddChannel: the library entry does nothing.
std::atomic<bool> reportsLookedUp{false};
std::atomic<PollReportTakeFn> reportTaker{nullptr};

void LookUpReportTaker() {
  if (reportsLookedUp.load(std::memory_order_acquire)) return;
  PollReportTakeFn take = nullptr;
  if (void* sink = platform::HostProgramSymbol(kPollReportSinkName)) {
    take = reinterpret_cast<PollReportSinkFn>(sink)(kPollReportSize);
  }
  // Threads that race here all find the same answer.
  reportTaker.store(take, std::memory_order_relaxed);
  reportsLookedUp.store(true, std::memory_order_release);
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
  ch->methods = ChannelVtbl{&ChannelSlot0, &ChannelSlot1, &FileChannelDestroy,
                            &FileChannelHandleEvent, &ChannelSlot4};
  ch->vtbl = &ch->methods;

  const bool firstLine = ReadParam(Param::kFirstLine, GetParam(ch->config, RuleOf(Param::kFirstLine).key)).given;
  ch->flags |= kConstructionFlags | (firstLine ? FLAG_FIRST_LINE : 0u);

  platform::SignalEvent(ch->event);

  ParamValue params[kParamCount] = {};
  params[static_cast<int>(Param::kId)] = idParam;
  params[static_cast<int>(Param::kFirstLine)] = ParamValue{firstLine, nullptr, nullptr};
  Rejection rejections[kMaxRejections];
  int rejected = 0;
  for (int i = static_cast<int>(kFirstChecked); i < kParamCount; ++i) {
    const Param param = static_cast<Param>(i);
    params[i] = ReadParam(param, GetParam(ch->config, RuleOf(param).key));
  }
  CheckTogether(params);
  for (int i = static_cast<int>(kFirstChecked); i < kParamCount; ++i) {
    if (params[i].problem != nullptr) {
      rejections[rejected++] = {RuleOf(static_cast<Param>(i)).key, params[i].text, params[i].problem};
    }
  }
  ch->path = params[static_cast<int>(Param::kFile)].text;
  ch->scanFormat = params[static_cast<int>(Param::kScanFormat)].text;
  ch->decimalSeparator = params[static_cast<int>(Param::kDecimalSeparator)].text[0];
  ch->completeLines = CompleteLinesOn(params[static_cast<int>(Param::kCompleteLines)]);
  ch->column.Start(ColumnChoiceOf(params[static_cast<int>(Param::kColumn)],
                                  params[static_cast<int>(Param::kSeparator)], ch->decimalSeparator),
                   firstLine);
  const ParamValue& encoding = params[static_cast<int>(Param::kEncoding)];
  ch->encodingByMark = EncodingOf(encoding) == EncodingChoice::kByMark;
  ch->encodingNamed = TextEncodingOf(EncodingOf(encoding));
  ch->encodingText = encoding.text;
  ch->otherMarkLogged = false;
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
  if (const PollReportTakeFn take = reportTaker.load(std::memory_order_relaxed)) {
    ReportParams(ch, params, ch->decimalSeparator, take);
  }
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
  switch (ch->known.TrackQuiet(delivered, &quietFor)) {
    case QuietTimer::Turn::kValuesAgain:
      LogQuiet(*ch, "values again after ", quietFor, "");
      break;
    case QuietTimer::Turn::kStale:
      LogQuiet(*ch, "no new value for ", quietFor, WordsOf(ch->known.why()).quiet);
      break;
    case QuietTimer::Turn::kNone:
      break;
  }
}

// What decided a channel's reading of a line: the characters that its scan
// read, through the one that ended the number (the check after a long
// line's read needs only those). A column's reading is decided by the
// whole line.
class ScanDecider : public LineReader::Decider {
 public:
  explicit ScanDecider(const FileChannel& ch) : ch_(ch) {}
  std::size_t Decided(const char* text, std::size_t length) const override {
    if (ch_.column.active()) return length;
    ScanTrace trace;
    TraceScan(ch_.scanFormat, text, ch_.decimalSeparator, &trace);
    return trace.converted && trace.textStop < length ? trace.textStop + 1 : length;
  }

 private:
  const FileChannel& ch_;
};

// Scans the line that `reader` holds for the channel's number into *value,
// with Column its field, and tells the scan in `report`. Returns false,
// having said why once until a value comes, when it holds no number.
bool ScanLine(FileChannel* ch, const LineReader& reader, PollReport* report, float* value) {
  KnownFile& known = ch->known;
  bool converted;
  const char* scanned = reader.text();
  char field[kFieldMax + 1];
  if (ch->column.active()) {
    if (!ch->column.TakeField(*ch, reader, &known, report, field)) return false;
    scanned = field;
  }
  if (report != nullptr) {
    ScanTrace trace;
    TraceScan(ch->scanFormat, scanned, ch->decimalSeparator, &trace);
    ReportScan(trace, report);
    converted = trace.converted;
    if (converted) *value = trace.value;
  } else {
    converted = ScanFloat(ch->scanFormat, scanned, value, ch->decimalSeparator);
  }
  if (!converted && known.NoNumber()) {
    // A header, an empty line or a line the format does not match holds no
    // value: nothing is delivered, and the first such poll after a value
    // says so.
    if (ch->column.active()) {
      ch->column.LogNoNumber(*ch, ch->scanFormat, reader, field);
    } else {
      LogNoNumber(*ch, ch->scanFormat, reader.text(), reader.length());
    }
  }
  return converted;
}

// The number of a line read only for Settling (the newest finished line),
// scanned as ScanLine does but telling nothing.
bool ScanQuietly(const FileChannel* ch, const LineReader& reader, float* value) {
  const char* scanned = reader.text();
  char field[kFieldMax + 1];
  if (ch->column.active()) {
    if (!ch->column.QuietField(reader, field)) return false;
    scanned = field;
  }
  return ScanFloat(ch->scanFormat, scanned, value, ch->decimalSeparator);
}

// What the read `read` into `reader` found, for Settling; the scan's part
// is filled in by the caller.
ReadShown ShownBy(const ChangedRead& read, const LineReader& reader, bool firstLine) {
  const bool text = read.outcome == ReadOutcome::kText;
  return ReadShown{read.seen,
                   text,
                   read.resumed,
                   text && reader.finished(),
                   text && reader.metFinishedLine(),
                   firstLine,
                   text ? reader.textEnd() : 0,
                   text ? reader.checked() : LineReader::Checked{},
                   false,
                   0.0f};
}

// The part of a poll that reads the changed file `now`. Kept out of Poll so
// that an unchanged poll does not reserve the reader's stack. Returns
// whether it delivered a value; when not, the channel's KnownFile says why.
__attribute__((noinline)) bool ReadChanged(FileChannel* ch, const PickedFile& now, PollReport* report) {
  KnownFile& known = ch->known;
  LineReader reader;
  const ScanDecider decider(*ch);
  const ReadMode mode{(ch->flags & FLAG_FIRST_LINE) != 0, ch->completeLines, &decider};
  SetUpReader(ch, &reader);
  const ChangedRead read = known.ReadChange(now, mode, &reader, ch->column.active() ? &ch->column : nullptr);
  if (report != nullptr) ReportRead(known.OpenPath(now), read, reader, report);
  if (!ch->encodingByMark) TellOtherMark(ch, read, reader);
  // A line too long to scan is like one without a number: the first such
  // poll after a value says so.
  if (read.outcome == ReadOutcome::kTooLong && known.TooLong()) {
    LogLineTooLong(*ch, mode.firstLine, LineReader::kLineMax, ch->column.active());
  }
  // A file that could not be read is read again at the next poll; one that
  // is empty or no regular file delivers nothing of its own, but judges a
  // reading that waits.
  if (!CountsAsSeen(read.outcome)) return false;
  ReadShown shown = ShownBy(read, reader, mode.firstLine);
  if (shown.text) shown.converted = ScanLine(ch, reader, report, &shown.value);
  if (known.Examine(now, shown, ch->completeLines)) {
    LineReader finished;
    SetUpReader(ch, &finished);
    const ChangedRead again = known.ReadFinishedLine(now, mode, &finished);
    ReadShown newest = ShownBy(again, finished, mode.firstLine);
    if (newest.text) newest.converted = ScanQuietly(ch, finished, &newest.value);
    known.FinishedLine(newest);
  }
  const Verdict verdict = known.Judge(shown);
  if (report != nullptr) {
    report->sameReading = verdict.sameReading ? 1 : 0;
    if (verdict.waits) ReportWait(report);
    if (verdict.deliver) report->value = static_cast<double>(verdict.value);
  }
  if (!verdict.deliver) return false;
  DeliverMessage(ch, NewMessage(ch, MSG_VALUE, 0, 0, static_cast<double>(verdict.value), 0, -1.0, -1.0));
  return true;
}

// Reads the header of the column's file (ChannelColumn::ReadHeader).
// Returns false when the change is to be read again at the next poll.
__attribute__((noinline)) bool ReadHeader(FileChannel* ch, const PickedFile& now, PollReport* report) {
  LineReader reader;
  SetUpReader(ch, &reader);
  const ChannelColumn::HeaderRead header =
      ch->column.ReadHeader(*ch, ch->known.OpenPath(now), &reader, &ch->known, report);
  if (!header.ok) ch->known.HeaderUnread(header.why, header.error);
  return header.ok;
}

// The read of the change `now`; with Column the header is read first when
// the channel does not know it for this file, and once more, with the
// change, when the read found another file there. Returns whether it
// delivered a value.
bool ReadChangeOf(FileChannel* ch, const PickedFile& now, PollReport* report) {
  for (int round = 0;; ++round) {
    if (ch->column.NeedsHeader(now.status) && !ReadHeader(ch, now, report)) return false;
    const bool delivered = ReadChanged(ch, now, report);
    if (!ch->column.replaced() || round == 1) return delivered;
  }
}

// The look at the bytes of the reading that waits, or at those that
// decided the last value (KnownFile::WantsLook), at a poll that found `now`
// unchanged. Returns whether it delivered a value.
__attribute__((noinline)) bool LookAgainAt(FileChannel* ch, const PickedFile& now, PollReport* report) {
  std::uint32_t error = 0;
  Verdict verdict{};
  const LookResult look = ch->known.LookAgain(now, &error, &verdict);
  if (report != nullptr) ReportLook(look, error, report);
  if (look == LookResult::kChanged) return ReadChangeOf(ch, now, report);
  if (!verdict.deliver) return false;
  if (report != nullptr) report->value = static_cast<double>(verdict.value);
  DeliverMessage(ch, NewMessage(ch, MSG_VALUE, 0, 0, static_cast<double>(verdict.value), 0, -1.0, -1.0));
  return true;
}

// The poll's steps, in order: the probe, then the read of a change or the
// second look at an unchanged file, then the quiet timer. With a report,
// each step is told there, and `take` receives it at the end. Inlined into
// each caller, so that the host's polls, which pass no report, test for
// none only in the reads.
inline __attribute__((always_inline)) void Poll(FileChannel* ch, PollReport* report, PollReportTakeFn take) {
  if (!ch->accepted) {
    // Such a channel never looks at its file: its report tells no step.
    if (report != nullptr) take(ch, &report->head);
    return;
  }
  KnownFile& known = ch->known;
  PickedFile now;
  std::uint32_t error = 0;
  bool delivered = false;
  const bool found = known.Probe(&now, &error);
  const bool seenAlready = found && known.SeenAlready(now);
  if (report != nullptr) TellProbe(ch, found, error, now, seenAlready, report);
  if (found && !seenAlready) {
    delivered = ReadChangeOf(ch, now, report);
  } else if (found && known.WantsLook()) {
    delivered = LookAgainAt(ch, now, report);
  }
  if (known.tracksQuiet()) TrackQuiet(ch, delivered);
  if (report != nullptr) {
    const bool told = !delivered && (!found || report->read);
    ReportEnd(delivered, told ? known.why() : NoValue::kUnchanged, told ? known.whyError() : 0, report);
    take(ch, &report->head);
  }
}

// A poll for a host that takes reports.
__attribute__((noinline)) void ReportedPoll(FileChannel* ch, PollReportTakeFn take) {
  PollReport report;
  StartReport(&report);
  Poll(ch, &report, take);
  ReleaseReport(&report);
}

}  // namespace

Channel* CreateFileChannel(ConfigHandle cfg) {
  if (!IsChannelType(GetParam(cfg, kTypeKey))) return nullptr;
  LookUpReportTaker();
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
  if (low == 0 && (code & EVT_POLL) != 0) {
    // The host's poll pays this one test for the reports.
    const PollReportTakeFn take = reportTaker.load(std::memory_order_relaxed);
    if (take == nullptr) {
      Poll(ch, nullptr, nullptr);
    } else {
      ReportedPoll(ch, take);
    }
  }
  return 0;
}

void QEL_CALL FileChannelDestroy(Channel* self, int) {
  FileChannel* ch = static_cast<FileChannel*>(self);
  ch->known.Release();
  ChannelDestruct(self, 0);
  platform::Free(self);
  if (liveChannels.fetch_sub(1) == 1) ReleaseSpareReadBuffer();
}

}  // namespace qel
