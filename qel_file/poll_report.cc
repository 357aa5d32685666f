/*
 * Turns the steps of one poll into a flat record that a host can read, and holds the fixed words
 * for a poll without a value. StartReport has to come first: it zeroes the record, and the later
 * steps free and replace text pointers on the assumption that these are null or own a block.
 * Probe, read, header, column, look and scan each set a flag of their own beside their fields, so
 * a step that did not happen reads as zero. ReportEnd records the outcome, and ReleaseReport gives
 * back the copied texts. ReportParams stands apart and hands over short-lived records of its own.
 */
#include "qel_file/poll_report.h"

#include <cstring>

namespace qel {

namespace {

// In the order of NoValue.
constexpr NoValueWords kWords[] = {
    {" (the file did not change)", "the file did not change since the channel last read it"},
    {" (the file is missing)",
     "the status call failed: the path names no file (for a pattern: its folder is missing, or holds no regular "
     "file that matches)"},
    {" (no access to the file)", "the system denies the channel access to the file"},
    {" (the path names no regular file)",
     "the path names no regular file (a folder, a pipe or a device), which is never read"},
    {" (the file was being written)",
     "another program holds the file open without letting it be read, as while it writes it; the channel tries "
     "again at its next poll"},
    {" (the file cannot be read)", "the file cannot be opened for reading; the channel tries again at its next poll"},
    {" (the file cannot be read)", "reading the file failed; the channel tries again at its next poll"},
    {" (the file was being written)", "the file changed under the read; the channel reads it again at its next poll"},
    {" (the file was being written)",
     "the writer was still writing the last line; the channel reads on at its next poll"},
    {" (the file holds no line to read)", "the file yielded no characters"},
    {" (no line was finished since the last value)",
     "the reading was delivered already (CompleteLines delivers each line once)"},
    {" (the line holds no number)",
     "no number in the line, so nothing is delivered (the channel logs the first such line after a value)"},
    {" (the file was being written)",
     "the file was read while it may still have been written (a last line without its newline, or a rewrite read "
     "within the file system's time resolution of its time); the next poll delivers it, or the file's newest "
     "finished line, when the file shows it finished"},
    {" (the line is too long to scan)",
     "the line has more characters than a scan takes, so nothing is delivered (the channel logs the first such "
     "line after a value)"},
    {" (no finished line yet)",
     "no line of the file is finished yet: with CompleteLines only a line that ends in a newline (or in character "
     "26) is read, so the reading waits until the writer finishes it"},
    {" (the record has other fields than the header)",
     "the record read has another number of fields than the file's first line, so its columns may be shifted "
     "(a separator inside a field that is not quoted) and nothing is delivered (the channel logs the first such "
     "record after a value)"},
    {" (the record's quotes do not balance)",
     "the quotes of the record read do not balance within the bound on a line (a quoted field that does not "
     "close, or is still being written), so nothing is delivered (the channel logs the first such record after "
     "a value)"},
};
// WordsOf indexes the table by the enum's value. This check catches a missing or extra entry but
// not two that are swapped, so a new NoValue needs its words at the same position.
static_assert(sizeof kWords / sizeof kWords[0] == static_cast<std::size_t>(NoValue::kCount), "one entry per NoValue");

// A copy of text[0, size) and a NUL from the module's heap, or null when
// memory runs out.
char* CopyOf(const char* text, std::size_t size) {
  // One byte more than `size` holds the NUL: "12.5" has size 4 and takes a block of 5. Size 0
  // still allocates one byte, so an empty text gives "" and null means only that memory ran out.
  char* copy = static_cast<char*>(platform::Allocate(size + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, size);
  copy[size] = '\0';
  return copy;
}

// Takes the pointer's address so that it can null the field, which keeps a second call from
// freeing the same block twice. The filling steps also call it on fields still null from
// StartReport.
void FreeText(const char** text) {
  platform::Free(const_cast<char*>(*text));
  *text = nullptr;
}

}  // namespace

// The entry is in a constant table, so ReportEnd can put its pointers into a report without
// copying or freeing them.
const NoValueWords& WordsOf(NoValue why) { return kWords[static_cast<int>(why)]; }

NoValue NoValueOfError(std::uint32_t code, NoValue otherwise) {
  switch (platform::KindOfError(code)) {
    case platform::ErrorKind::kMissing:
      return NoValue::kMissing;
    case platform::ErrorKind::kNoAccess:
      return NoValue::kNoAccess;
    case platform::ErrorKind::kInUse:
      return NoValue::kInUse;
    // The system's code says nothing more exact here, so the caller's own reason stands: a failed
    // open passed with kNotOpened-like wording keeps that wording, while a kInUse code would
    // replace it.
    case platform::ErrorKind::kOther:
      break;
  }
  return otherwise;
}

// The report's codes are the module's own enums.
static_assert(kReportNotRegular == static_cast<int>(ReadOutcome::kNotRegular) &&
                  kReportNotOpened == static_cast<int>(ReadOutcome::kNotOpened) &&
                  kReportReadError == static_cast<int>(ReadOutcome::kReadError) &&
                  kReportNoText == static_cast<int>(ReadOutcome::kNoText) &&
                  kReportChangedWhileRead == static_cast<int>(ReadOutcome::kChangedWhileRead) &&
                  kReportCut == static_cast<int>(ReadOutcome::kCut) &&
                  kReportText == static_cast<int>(ReadOutcome::kText) &&
                  kReportTooLong == static_cast<int>(ReadOutcome::kTooLong),
              "ReportOutcome is ReadOutcome");
static_assert(kReportLookSame == static_cast<int>(LookResult::kSame) &&
                  kReportLookChanged == static_cast<int>(LookResult::kChanged) &&
                  kReportLookUnread == static_cast<int>(LookResult::kUnread),
              "ReportLook is LookResult");
static_assert(kReportBytes == static_cast<int>(TextEncoding::kBytes) &&
                  kReportUtf8 == static_cast<int>(TextEncoding::kUtf8) &&
                  kReportUtf16Le == static_cast<int>(TextEncoding::kUtf16Le) &&
                  kReportUtf16Be == static_cast<int>(TextEncoding::kUtf16Be) &&
                  kReportUtf8Named == static_cast<int>(TextEncoding::kUtf8Named) &&
                  kReportUtf16LeNamed == static_cast<int>(TextEncoding::kUtf16LeNamed) &&
                  kReportUtf16BeNamed == static_cast<int>(TextEncoding::kUtf16BeNamed),
              "ReportEncoding is TextEncoding");
// The report functions store these enums by plain casts. If an enumerator is renumbered on one
// side only, the build stops instead of the host getting a wrong code. A new enumerator is
// compared only once it has a line here.
static_assert(kReportColumnField == static_cast<int>(ColumnOutcome::kField) &&
                  kReportColumnEmpty == static_cast<int>(ColumnOutcome::kEmpty) &&
                  kReportColumnShortLine == static_cast<int>(ColumnOutcome::kShortLine) &&
                  kReportColumnNotInHeader == static_cast<int>(ColumnOutcome::kNotInHeader) &&
                  kReportColumnTooLong == static_cast<int>(ColumnOutcome::kTooLong) &&
                  kReportColumnFieldCount == static_cast<int>(ColumnOutcome::kFieldCount) &&
                  kReportColumnUnbalanced == static_cast<int>(ColumnOutcome::kUnbalanced),
              "ReportColumn is ColumnOutcome");

// Call this only on a report that owns no texts: zeroing one that does would drop the pointers
// without freeing their blocks. The head is set after the memset, which would otherwise wipe it.
void StartReport(PollReport* report) {
  std::memset(report, 0, sizeof *report);
  report->head = ReportHead{kPollReportSize, kReportLayoutVersion, kReportKindPoll};
}

namespace {

// What the accepted `value` of `param` reads as (ParamReport::number).
std::uint32_t NumberOf(Param param, const ParamValue& value, char decimalSeparator) {
  switch (param) {
    case Param::kStaleAfter:
      return StaleAfterSeconds(value);
    case Param::kColumn:
      return ColumnNumber(value);
    case Param::kSeparator:
      // The cast keeps a byte above 0x7f positive: where char is signed, 0xA7 is -89 and would
      // widen to 4294967207 instead of 167.
      return static_cast<unsigned char>(SeparatorOf(value, decimalSeparator));
    case Param::kCompleteLines:
      return CompleteLinesOn(value) ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

// Each report is a local of the loop body, so the pointer that `take` gets is good only during
// that call.
void ReportParams(Channel* channel, const ParamValue* params, char decimalSeparator, PollReportTakeFn take) {
  for (int i = 0; i < kParamCount; ++i) {
    const Param param = static_cast<Param>(i);
    const ParamRule& rule = RuleOf(param);
    const ParamValue& value = params[i];
    ParamReport report;
    std::memset(&report, 0, sizeof report);
    report.head = ReportHead{kParamReportSize, kReportLayoutVersion, kReportKindParam};
    report.index = static_cast<std::uint32_t>(i);
    report.count = kParamCount;
    report.given = value.given;
    report.accepted = value.problem == nullptr;
    report.flag = rule.kind == ParamKind::kFlag;
    report.key = rule.key;
    report.text = value.text;
    // A Separator that is absent takes the one that goes with the
    // DecimalSeparator.
    if (param == Param::kSeparator && !value.given) report.text = DefaultSeparatorText(decimalSeparator);
    // Reads report.text rather than value.text, and so must follow the line that fills in the
    // Separator's default.
    report.defaultTaken = !value.given && report.text != nullptr;
    report.problem = value.problem;
    // A rejected value is not interpreted. Its 0 looks the same as that of CompleteLines switched
    // off, so `accepted` has to be read first.
    report.number = value.problem == nullptr ? NumberOf(param, value, decimalSeparator) : 0;
    report.rule = rule.words;
    report.absent = rule.absentWords;
    take(channel, &report.head);
  }
}

void ReportProbe(bool found, std::uint32_t error, const PickedFile& now, const char* openedPath, bool seenAlready,
                 bool pattern, std::size_t folderLength, PollReport* report) {
  report->probed = 1;
  report->statusOk = found;
  report->statusError = error;
  report->seenAlready = seenAlready;
  report->pattern = pattern;
  report->folderLength = static_cast<std::uint32_t>(folderLength);
  report->watchError = now.watchError;
  report->listed = now.listed != Listing::kNone;
  report->listingText = ListingText(now.listed);
  // An empty name means that nothing was passed over, and both fields stay null. The name is
  // borrowed, not copied, so its storage must last until the report is handed over.
  if (pattern && now.passedOver[0] != '\0') {
    report->passedOver = now.passedOver;
    report->passedOverWhy = now.passedOverWhy;
  }
  // The fields above hold for a failed probe too. Those below describe a status that was found,
  // and otherwise keep their zeros.
  if (!found) return;
  report->mtime = now.status.mtime;
  report->mtimeNanos = now.status.mtimeNanos;
  report->fileSize = now.status.size;
  report->openedPath = openedPath;
  if (pattern) report->pickedName = now.name;
}

void ReportRead(const char* openedPath, const ChangedRead& read, const LineReader& reader, PollReport* report) {
  report->read = 1;
  report->openedPath = openedPath;
  report->outcome = static_cast<std::uint8_t>(read.outcome);
  report->openError = read.openError;
  report->readError = read.readError;
  report->resumed = read.resumed;
  report->wholeReason = read.resumed ? nullptr : WholeReasonText(read.whole);
  // A file not opened, or closed unread, left the reader untouched.
  if (read.outcome == ReadOutcome::kNotOpened || read.outcome == ReadOutcome::kNotRegular) return;
  report->encoding = static_cast<std::uint8_t>(reader.encoding());
  report->encodingName = TextEncodingName(reader.encoding());
  report->otherMark = reader.state().otherMark ? static_cast<std::uint8_t>(reader.state().mark) : 0;
  report->ended = reader.state().ended;
  report->finished = reader.finished();
  report->metFinishedLine = reader.metFinishedLine();
  report->characters = reader.state().chars;
  if (read.outcome == ReadOutcome::kTooLong) report->limit = static_cast<std::uint32_t>(LineReader::kLineMax);
  // These three outcomes are the ones whose text is copied; for the others the outcome code and
  // the reader's state tell the story.
  if (read.outcome != ReadOutcome::kText && read.outcome != ReadOutcome::kChangedWhileRead &&
      read.outcome != ReadOutcome::kCut) {
    return;
  }
  // Another read of the same poll (after a second look) replaces the text.
  FreeText(&report->text);
  // Cleared together with the text, so that a failed copy leaves null and 0 rather than the length
  // of the earlier text.
  report->textLength = 0;
  char* copy = CopyOf(reader.text(), reader.length());
  if (copy == nullptr) {
    // Tells a text lost for want of memory from a read that had none, as both leave the pointer
    // null.
    report->textLost = 1;
    return;
  }
  report->text = copy;
  report->textLength = static_cast<std::uint32_t>(reader.length());
}

void ReportHeader(const char* text, std::size_t size, PollReport* report) {
  report->headerRead = 1;
  FreeText(&report->header);
  // When memory runs out, headerRead is 1 while the header is null.
  report->header = CopyOf(text, size);
}

void ReportColumn(const ColumnTaken& taken, bool named, const ColumnHeader& header, const char* field,
                  PollReport* report) {
  report->columnTaken = 1;
  report->columnOutcome = static_cast<std::uint8_t>(taken.outcome);
  report->column = taken.column;
  report->lineFields = taken.fields;
  // `limit` is shared with ReportRead: here it is the bound on a field, or the bound on a line
  // when quotes do not balance.
  if (taken.outcome == ColumnOutcome::kTooLong) report->limit = static_cast<std::uint32_t>(kFieldMax);
  if (taken.outcome == ColumnOutcome::kUnbalanced) report->limit = static_cast<std::uint32_t>(LineReader::kLineMax);
  // Without `named` the header fields keep their zeros, so the report does not suggest that a
  // header was consulted.
  if (named) {
    report->headerKnown = header.known;
    report->headerColumn = header.column;
    report->headerFields = header.fields;
  }
  FreeText(&report->field);
  // `field` must be NUL-terminated. An empty field is copied as "", which keeps it apart from a
  // copy that failed.
  report->field = CopyOf(field, std::strlen(field));
}

void ReportLook(LookResult look, std::uint32_t error, PollReport* report) {
  report->looked = 1;
  report->look = static_cast<std::uint8_t>(look);
  // Only an unread look has a failed call behind it; for the other results a code passed along is
  // dropped.
  report->lookError = look == LookResult::kUnread ? error : 0;
}

void ReportScan(const ScanTrace& trace, PollReport* report) {
  report->scanned = 1;
  report->converted = trace.converted;
  // Widening a float to double is exact, so the host sees the float's true value: 0.1 shows as
  // about 0.100000001490116.
  report->value = static_cast<double>(trace.value);
  // Both stops are offsets from the start of their strings. Format "T=%g" on "T=12.5" stops at 4
  // and 6; on "T=x" it stops at 2 and 2, where the conversion failed.
  report->scanFormatStop = static_cast<std::uint32_t>(trace.formatStop);
  report->scanTextStop = static_cast<std::uint32_t>(trace.textStop);
  report->scanStop = trace.stop;
}

void ReportWait(PollReport* report) {
  report->waits = 1;
  // The next poll's look decides a reading that waits.
  report->decidedAfter = 1;
}

void ReportEnd(bool delivered, NoValue why, std::uint32_t error, PollReport* report) {
  report->delivered = delivered;
  // noValue stays 0 here, which is also the index of the first reason in kWords, so it has meaning
  // only when `delivered` is false.
  if (delivered) return;
  report->noValue = static_cast<std::uint8_t>(why);
  report->noValueText = WordsOf(why).detail;
  report->noValueError = error;
}

// Frees just the three texts that CopyOf made; paths, names and fixed words are borrowed. Call it
// after the host has taken the report and before StartReport reuses the record.
void ReleaseReport(PollReport* report) {
  FreeText(&report->text);
  report->textLength = 0;
  FreeText(&report->field);
  FreeText(&report->header);
}

}  // namespace qel
