// The reports that a module hands to a host program that asks for them
// (the stand-in host does; the real host does not): one for each parameter
// of a channel, as its creation read it (ParamReport), and one for each
// poll (PollReport). They cross the boundary between two separately built
// programs, so each is a plain layout of fixed-width fields that starts
// with a ReportHead: its size, the version of the layouts and its kind. A
// host and a module of different versions refuse each other's reports
// instead of misreading them.
//
// How a host asks: its program exports, under the name kPollReportSinkName,
// a PollReportSinkFn. A module looks it up once, in the host's program
// (GetProcAddress on the program's own module on Win32, dlsym natively),
// and calls it with the kPollReportSize it fills. The host returns the
// function that takes the reports, or null when it reads reports of
// another size; the module then reports nothing. The sink may be called
// more than once (by modules, or by threads racing at a first
// _AddChannel) and must give the same answer each time.
//
// Extending: a new NoValue reason is appended before kCount (a host that
// does not know it tells the module's noValueText); a new field takes
// reserved bytes or grows the layout, and either raises kReportLayoutVersion.
#ifndef QEL_HOST_POLL_REPORT_H_
#define QEL_HOST_POLL_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "host/qel_host.h"

namespace qel {

// What the read of a changed file gave (PollReport::outcome).
enum ReportOutcome : std::uint8_t {
  kReportNotRegular = 0,        // the path names no regular file: not opened, or closed unread
  kReportNotOpened = 1,         // the open failed (openError)
  kReportReadError = 2,         // a read, or the status call on the open file, failed (readError)
  kReportNoText = 3,            // the file yielded no characters
  kReportChangedWhileRead = 4,  // the bytes that decided the text changed while it was read
  kReportCut = 5,               // an unfinished last line in a file that kept growing while it was read
  kReportText = 6,              // text holds the line read
  kReportTooLong = 7,           // the line has more characters than a scan takes: nothing scanned
};

// The second look at the bytes that decided the last value (PollReport::look).
enum ReportLook : std::uint8_t {
  kReportLookSame = 0,
  kReportLookChanged = 1,
  kReportLookUnread = 2,  // the open or the read failed (lookError)
};

// How the text was read (PollReport::encoding).
enum ReportEncoding : std::uint8_t {
  kReportBytes = 0,    // no byte-order mark: one byte, one character
  kReportUtf8 = 1,     // after the UTF-8 mark
  kReportUtf16Le = 2,  // UTF-16LE, after its mark
  kReportUtf16Be = 3,  // UTF-16BE, after its mark
  // Named by Encoding, and the file has no mark of it.
  kReportUtf8Named = 4,
  kReportUtf16LeNamed = 5,
  kReportUtf16BeNamed = 6,
};

// Why a poll delivered no value (PollReport::noValue).
enum class NoValue : std::uint8_t {
  kUnchanged,         // the file did not change
  kMissing,           // the file (or any match) is missing
  kNoAccess,          // the system denies access to the file
  kNotRegular,        // the path names no regular file
  kInUse,             // another process holds the file without sharing it
  kNotOpened,         // the open failed otherwise
  kReadFailed,        // a read failed
  kChangedUnderRead,  // the bytes that decided the text changed while they were read
  kCut,               // the last line was still being written
  kEmpty,             // the file holds no characters (or no finished line)
  kNoNewLine,         // the file grew, but by no finished line
  kNoNumber,          // the line read holds no number
  kUnsettled,         // the reading waits for the next poll's look (Settling)
  kTooLong,           // the line read has more characters than a scan takes
  kNoFinishedLine,    // CompleteLines: no line of the file is finished yet
  kFieldCount,        // with Column: the record has another number of fields than the header
  kUnbalanced,        // with Column: the record's quotes do not balance
  kCount,
};

// What taking a CSV line's column found (PollReport::columnOutcome).
enum ReportColumn : std::uint8_t {
  kReportColumnField = 0,        // the field, at `field`
  kReportColumnEmpty = 1,        // the field holds nothing but blanks
  kReportColumnShortLine = 2,    // the line has fewer fields than the column
  kReportColumnNotInHeader = 3,  // the column's name is no field of the header
  kReportColumnTooLong = 4,      // the field is longer than a scan takes
  kReportColumnFieldCount = 5,   // the record has other fields than the header (headerFields, lineFields)
  kReportColumnUnbalanced = 6,   // the record's quotes do not balance within the bound on a line
};

// What every report starts with.
struct ReportHead {
  // kPollReportSize or kParamReportSize, as `kind` says.
  std::uint32_t size;
  // kReportLayoutVersion.
  std::uint16_t version;
  // A ReportKind.
  std::uint16_t kind;
};

enum ReportKind : std::uint16_t {
  kReportKindPoll = 1,   // a PollReport
  kReportKindParam = 2,  // a ParamReport
};

// The version of the layouts below; raised by any change of them that a
// reader must know of, whether or not it changes a size.
constexpr std::uint16_t kReportLayoutVersion = 3;

// How a channel's creation read one parameter: handed to the host once
// for each parameter the module reads, in the order of `index`, right
// after the channel's creation and before _AddChannel returns. Texts are
// the module's (static, or borrowed from the host's configuration) and
// NUL-terminated; valid during the call that hands the report over.
struct ParamReport {
  // kParamReportSize, kReportLayoutVersion, kReportKindParam.
  ReportHead head;
  // The parameter's place among those the module reads (from 0), and how
  // many it reads.
  std::uint32_t index;
  std::uint32_t count;
  // What an accepted value reads as, for a key whose value is a number, a
  // character or a switch: StaleAfter's seconds, Column's number (0 for a
  // name), the Separator character in effect, CompleteLines 1 when on; 0
  // otherwise.
  std::uint32_t number;
  // Each 0 or 1: whether GetParam's answer counted as given; whether the
  // text in effect was accepted (1 when there is none to check); whether
  // a default was taken, as `text`; whether the key is a flag, set by its
  // presence whatever its value.
  std::uint8_t given;
  std::uint8_t accepted;
  std::uint8_t defaultTaken;
  std::uint8_t flag;
  // Makes the fixed part 32 bytes in both builds.
  std::uint8_t reserved[8];
  // The key; the text in effect (the answer, or the default taken), null
  // when there is none; why it was rejected, null when accepted; what the
  // key takes, and what applies when it is absent, in words.
  const char* key;
  const char* text;
  const char* problem;
  const char* rule;
  const char* absent;
};

constexpr std::uint32_t kParamReportFixedBytes = 32;
constexpr std::uint32_t kParamReportTexts = 5;
constexpr std::uint32_t kParamReportSize =
    kParamReportFixedBytes + kParamReportTexts * static_cast<std::uint32_t>(sizeof(const char*));
static_assert(sizeof(ParamReport) == kParamReportSize, "ParamReport's layout and kParamReportSize agree");
static_assert(offsetof(ParamReport, head) == 0, "the head comes first");

// Every field is set by the step it names and is 0 (null for a text) when
// the poll did not take that step. Texts are the module's: valid during the
// call that hands the report over, NUL-terminated but for `text`, which may
// hold NUL bytes and has textLength bytes.
struct PollReport {
  // kPollReportSize, kReportLayoutVersion, kReportKindPoll.
  ReportHead head;
  // The system's error codes of the calls that failed: the probe's status
  // call or listing, the open, the read (or the status call on the open
  // file), the second look, and the watch call of a pattern's folder whose
  // failure made the probe list it.
  std::uint32_t statusError;
  std::uint32_t openError;
  std::uint32_t readError;
  std::uint32_t lookError;
  std::uint32_t watchError;
  // The code behind noValue (0 when no call failed).
  std::uint32_t noValueError;
  // Bytes at `text`.
  std::uint32_t textLength;
  // Where the scan stopped, in bytes of the format and of the text.
  std::uint32_t scanFormatStop;
  std::uint32_t scanTextStop;
  // The probe's status: the fraction of the second of its modification
  // time, in nanoseconds.
  std::int32_t mtimeNanos;
  // For a pattern, the length of the folder part of the File (up to and
  // with its last separator).
  std::uint32_t folderLength;
  // With Column: the column taken from the record (its number from 1; for
  // a name, the header's, 0 when the header holds none) and the record's
  // fields; for a name, and whenever a header was known, the column and
  // the fields of the header.
  std::uint32_t column;
  std::uint32_t lineFields;
  std::uint32_t headerColumn;
  std::uint32_t headerFields;
  // The bound that a line (kReportTooLong) or a Column field
  // (kReportColumnTooLong) exceeded, or within which a record's quotes do
  // not balance (kReportColumnUnbalanced), in characters.
  std::uint32_t limit;
  // The probe's status: whole seconds since 1970 of its modification time,
  // and the file's size.
  std::int64_t mtime;
  std::uint64_t fileSize;
  // Characters that the read took, carriage returns included.
  std::uint64_t characters;
  // The value the scan read (a 32-bit float, widened), and delivered when
  // `delivered` is set.
  double value;
  // The line read, when the read found one (outcome kReportText,
  // kReportChangedWhileRead or kReportCut); null when it could not be
  // copied (textLost).
  const char* text;
  // The name a pattern's probe picked, and the path that reads of it open
  // (for one file, the File); set by the probe when it found a status.
  const char* pickedName;
  const char* openedPath;
  // The module's words: the encoding of the text, why the read went through
  // the whole file (when not resumed), why a pattern's folder was listed,
  // where and why the scan stopped, and why no value was delivered.
  const char* encodingName;
  const char* wholeReason;
  const char* listingText;
  const char* scanStop;
  const char* noValueText;
  // With Column: the field given to the scan (quotes taken off), and for a
  // name the header line, when this poll read it.
  const char* field;
  const char* header;
  // For a pattern: the first match that the folder's last listing passed
  // over (no regular file, a device name, a name that the ANSI code page
  // cannot hold), and why, in the module's words; null when none.
  const char* passedOver;
  const char* passedOverWhy;
  // Steps taken, each 0 or 1: the probe, whether it found a status, whether
  // that is what the channel saw at its last detected change, whether the
  // File is a pattern and whether the probe listed its folder; the second
  // look and its ReportLook; the read, its ReportOutcome and ReportEncoding,
  // whether it went on from where the last read stopped, and what the line
  // reader found (a
  // character 26 ended the text, the line is finished, a finished line came
  // before it, the text could not be copied); the scan and whether its
  // conversion matched; with CompleteLines, the reading was the one
  // delivered last; whether the reading waits for a later poll's look (it
  // may still have been written), and how many polls after this one
  // decides it (1: the next); and whether a value was delivered.
  std::uint8_t probed;
  std::uint8_t statusOk;
  std::uint8_t seenAlready;
  std::uint8_t pattern;
  std::uint8_t listed;
  std::uint8_t looked;
  std::uint8_t look;
  std::uint8_t read;
  std::uint8_t outcome;
  std::uint8_t encoding;
  std::uint8_t resumed;
  std::uint8_t ended;
  std::uint8_t finished;
  std::uint8_t metFinishedLine;
  std::uint8_t textLost;
  std::uint8_t scanned;
  std::uint8_t converted;
  std::uint8_t sameReading;
  std::uint8_t waits;
  std::uint8_t decidedAfter;
  std::uint8_t delivered;
  // When no value was delivered, why (a NoValue), told in noValueText.
  std::uint8_t noValue;
  // With Column: the column was taken, and its ReportColumn; for a name,
  // whether this poll read the header, and whether a header was known.
  std::uint8_t columnTaken;
  std::uint8_t columnOutcome;
  std::uint8_t headerRead;
  std::uint8_t headerKnown;
  // With Column: the lines that the record read spans (at most 255).
  std::uint8_t recordLines;
  // With Encoding: the file starts with the byte-order mark of another
  // encoding (a ReportEncoding), read as characters; 0 otherwise.
  std::uint8_t otherMark;
  // Keeps the size a multiple of 8 in both builds.
  std::uint8_t reserved[4];
};

// The layout's size: its fixed-width fields and its twelve text pointers.
constexpr std::uint32_t kPollReportFixedBytes = 136;
constexpr std::uint32_t kPollReportTexts = 12;
constexpr std::uint32_t kPollReportSize =
    kPollReportFixedBytes + kPollReportTexts * static_cast<std::uint32_t>(sizeof(const char*));
static_assert(sizeof(PollReport) == kPollReportSize, "PollReport's layout and kPollReportSize agree");
static_assert(offsetof(PollReport, head) == 0, "the head comes first");

// Takes one report for `channel`: a PollReport at the end of each poll, on
// the thread that polled, or a ParamReport, as `report->kind` says. The
// report and its texts are valid during the call only.
using PollReportTakeFn = void(QEL_CALL*)(Channel* channel, const ReportHead* report);
// Answers a module that fills reports of `reportSize` bytes: the function
// that takes them, or null when the host reads another size.
using PollReportSinkFn = PollReportTakeFn(QEL_CALL*)(std::uint32_t reportSize);
// The name under which a host program exports its PollReportSinkFn.
constexpr const char kPollReportSinkName[] = "QelPollReportSink";

}  // namespace qel

#endif  // QEL_HOST_POLL_REPORT_H_
