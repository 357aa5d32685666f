// Why a poll delivered no value, in words, and the filling of a poll's
// report for a host that asks for one (host/poll_report.h).
#ifndef QEL_FILE_POLL_REPORT_H_
#define QEL_FILE_POLL_REPORT_H_

#include <cstddef>
#include <cstdint>

#include "host/poll_report.h"
#include "qel_file/changed_read.h"
#include "qel_file/channel_params.h"
#include "qel_file/csv_field.h"
#include "qel_file/file_pattern.h"
#include "qel_file/line_reader.h"
#include "qel_file/platform.h"
#include "qel_file/scan_format.h"

namespace qel {

// The words that tell `why`: `quiet` as the line that says a channel went
// quiet ends (" (the file is missing)"), `detail` as a sentence on its own.
// `why` is below kCount.
struct NoValueWords {
  const char* quiet;
  const char* detail;
};
const NoValueWords& WordsOf(NoValue why);

// Why no value came when a status call or open failed with the system's
// error `code`: missing, no access or in use as the code says, else
// `otherwise`.
NoValue NoValueOfError(std::uint32_t code, NoValue otherwise);

// Fills the report of one poll, step by step (host/poll_report.h); the
// channel's poll calls these only when its host asked for reports.

// Hands `take` one ParamReport for `channel` for each of the kParamCount
// `params` (indexed by Param) that its creation read, with the
// DecimalSeparator character in effect, which decides the Separator's
// default.
void ReportParams(Channel* channel, const ParamValue* params, char decimalSeparator, PollReportTakeFn take);

// Zeroes *report and sets its head.
void StartReport(PollReport* report);
// The probe: whether it found a status (`error` its code when not), what
// it found and the path that reads of it open (borrowed until the report
// is handed over), whether that is what the channel saw last, and for a
// pattern (`pattern`) the length of the folder part of the File.
void ReportProbe(bool found, std::uint32_t error, const PickedFile& now, const char* openedPath, bool seenAlready,
                 bool pattern, std::size_t folderLength, PollReport* report);
// The read of the changed file opened at `openedPath`, and what `reader`
// found. Copies the text into a block of the module's heap that
// ReleaseReport frees; when memory runs out, sets textLost instead.
void ReportRead(const char* openedPath, const ChangedRead& read, const LineReader& reader, PollReport* report);
// With Column: this poll read the header, the first record text[0, size),
// which is copied as the text is.
void ReportHeader(const char* text, std::size_t size, PollReport* report);
// With Column: what taking the column found, with `header` for a named
// one or one whose field count was checked (`named`), and the field given
// to the scan, which is copied.
void ReportColumn(const ColumnTaken& taken, bool named, const ColumnHeader& header, const char* field,
                  PollReport* report);
// The second look, and the code of its failed call.
void ReportLook(LookResult look, std::uint32_t error, PollReport* report);
// The scan, as TraceScan told it.
void ReportScan(const ScanTrace& trace, PollReport* report);
// The reading read waits for the next poll's look.
void ReportWait(PollReport* report);
// The end of the poll: a value delivered, or why none was and the code
// behind it.
void ReportEnd(bool delivered, NoValue why, std::uint32_t error, PollReport* report);
// Frees what the report's filling allocated.
void ReleaseReport(PollReport* report);

}  // namespace qel

#endif  // QEL_FILE_POLL_REPORT_H_
