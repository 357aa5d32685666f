// The --explain report: what a FILE channel makes of its configuration and
// its file, step by step, told in words.
//
// Explain makes a changed poll's read with the module's own functions (the
// path classifier, ProbeTarget and ReadChangedFile, which the channel's
// poll calls too, and TraceScan, on which its scan is built), so that each
// step can be shown; the value it finds is the one the channel delivers for
// the same file.
#ifndef QELHOST_EXPLAIN_H_
#define QELHOST_EXPLAIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "qelhost/events.h"
#include "qelhost/stand_in.h"

namespace qelhost {

struct Explanation {
  // The File parameter, or the default when it is absent.
  std::string file;
  bool fileGiven = false;
  // "plain", "pattern", or "wildcard in folder" (rejected).
  std::string pathKind;
  // For a pattern: whether a file was picked, and its path.
  bool picked = false;
  std::string pickedPath;
  // The status call (or folder listing) on the file.
  bool statusOk = false;
  std::string statusError;
  std::int64_t mtime = 0;
  std::int32_t mtimeNanos = 0;
  std::uint64_t size = 0;
  bool firstLine = false;
  bool opened = false;
  // "text", "no text" or "read error"; empty when not read.
  std::string read;
  std::string encoding;
  // The selected piece, which may hold NULs.
  std::string piece;
  // Whether the file's status after the read equals the one before.
  bool unchanged = false;
  std::string scanFormat;
  bool formatGiven = false;
  // Why the format was rejected; empty when it is accepted.
  std::string formatProblem;
  // The DecimalSeparator parameter, or the default; whether it is accepted.
  std::string decimalSeparator;
  bool separatorGiven = false;
  bool separatorAccepted = true;
  // The parameters that the channel rejected at creation, by key.
  std::vector<std::string> rejected;
  // The scan: where it stopped in the format and in the text, and why;
  // whether the float conversion matched; the value that the channel
  // delivers (0.0 when it did not match).
  bool scanned = false;
  std::size_t formatStop = 0;
  std::size_t textStop = 0;
  std::string scanStop;
  bool converted = false;
  double value = 0;
  // Whether the channel delivers `value` for this file, and if not, why.
  bool delivers = false;
  std::string noValueReason;
  // What the channel delivered in the poll just made.
  std::vector<double> delivered;
};

// Explains the channel configured by `config`, which delivered `delivered`
// in the poll just made.
Explanation Explain(const Config& config, const std::vector<double>& delivered);

// Writes `explanation` for `channel` to `writer`: one "explain" line per
// step as text, one "explain" object as JSON.
void WriteExplanation(const Explanation& explanation, const std::string& channel, EventWriter* writer);

}  // namespace qelhost

#endif  // QELHOST_EXPLAIN_H_
