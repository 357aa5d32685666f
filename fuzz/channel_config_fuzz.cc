// libFuzzer target for channel construction from arbitrary parameters,
// through _AddChannel and the stand-in host, linked into one program.
//
// Input: one byte that picks, two bits each, how GetParam answers ID, File,
// ScanFormat and FirstLine (0: null, 1: the all-ones pointer, 2 and 3: a
// text); one byte whose bit 0 gives the channel a Name and whose bits 1
// and 2 answer DecimalSeparator in the same way; then the texts of ID, File,
// ScanFormat, FirstLine, Name, the contents of f.dat and DecimalSeparator,
// each ended by a NUL.
//
// Every construction must make the host calls in their order, with the info
// text "File '<path>' -> <c>.<c>/<hhhh>" and the log line
// "[<name>] created (<info text up to its first NUL>)" in full, followed by
// a rejection line for a wildcard before the last path component, one for
// a format that CheckScanFormat refuses and one for a DecimalSeparator other
// than "." or ",". Then the channel is described,
// polled when its path stays inside the scratch folder that the target
// works in, and destroyed.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel_file/exports.h"
#include "qel_file/file_channel.h"
#include "qel_file/scan_format.h"
#include "qelhost/stand_in.h"

namespace {

using qelhost::Call;
using qelhost::Op;

enum Field { kId, kFile, kScanFormat, kFirstLine, kName, kContents, kDecimal, kFields };
const char* const kKeys[] = {"ID", "File", "ScanFormat", "FirstLine", "Name", "", "DecimalSeparator"};
enum Answer { kNull, kAllOnes, kText };

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  constexpr int kShown = 300;
  fprintf(stderr, "%s: \"%.*s\"%s\n", what, kShown, detail.c_str(), detail.size() > kShown ? "..." : "");
  abort();
}

void Check(bool ok, const char* what, const std::string& detail = std::string()) {
  if (!ok) Fail(what, detail);
}

// Each input runs in an empty folder of the target's own, so that polls of
// relative paths find nothing but f.dat; libFuzzer reads its corpus from
// the folder it started in, so that one is entered again afterwards.
class InScratchFolder {
 public:
  InScratchFolder() {
    static const std::string scratch = [] {
      char name[] = "/tmp/channel_config_fuzz_XXXXXX";
      return std::string(mkdtemp(name) != nullptr ? name : "");
    }();
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scratch.empty() || home_ < 0 || chdir(scratch.c_str()) != 0) abort();
  }
  ~InScratchFolder() {
    if (fchdir(home_) != 0) abort();
    close(home_);
  }

 private:
  int home_ = -1;
};

bool StaysInside(const std::string& path) { return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos; }

std::string InfoText(const std::string& path, qel::ChannelId id) {
  char tail[16];
  snprintf(tail, sizeof tail, "%04X", static_cast<unsigned>(id >> 16));
  std::string info = "File '" + path + "' -> ";
  info += static_cast<char>(id & 0xFF);
  info += '.';
  info += static_cast<char>((id >> 8) & 0xFF);
  info += '/';
  info += tail;
  return info;
}

// Whether a '*' or '?' comes before the last '/'.
bool WildcardInFolder(const std::string& path) {
  const size_t lastSeparator = path.rfind('/');
  return lastSeparator != std::string::npos && path.find_first_of("*?") < lastSeparator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const InScratchFolder inScratch;
  Answer answers[kFields];
  for (int f = kId; f <= kFirstLine; ++f) {
    const int bits = (data[0] >> (2 * f)) & 3;
    answers[f] = bits == 0 ? kNull : bits == 1 ? kAllOnes : kText;
  }
  answers[kName] = (data[1] & 1) != 0 ? kText : kNull;
  const int decimalBits = (data[1] >> 1) & 3;
  answers[kDecimal] = decimalBits == 0 ? kNull : decimalBits == 1 ? kAllOnes : kText;
  std::string texts[kFields];
  const char* at = reinterpret_cast<const char*>(data + 2);
  const char* end = reinterpret_cast<const char*>(data + size);
  for (int f = 0; f < kFields && at < end; ++f) {
    const char* nul = static_cast<const char*>(memchr(at, '\0', static_cast<size_t>(end - at)));
    const char* stop = nul != nullptr ? nul : end;
    texts[f].assign(at, stop);
    at = nul != nullptr ? nul + 1 : end;
  }
  FILE* out = fopen("f.dat", "wb");
  if (out == nullptr) abort();
  fwrite(texts[kContents].data(), 1, texts[kContents].size(), out);
  fclose(out);

  qelhost::Config config;
  config.Set("Type", "FILE");
  for (int f : {kId, kFile, kScanFormat, kFirstLine, kName, kDecimal}) {
    if (answers[f] == kAllOnes) config.SetAllOnes(kKeys[f]);
    if (answers[f] == kText) config.Set(kKeys[f], texts[f]);
  }
  qelhost::ClearCalls();
  qel::Channel* ch = _AddChannel(config.offerHandle());
  Check(ch != nullptr, "no channel");
  const std::vector<Call> calls = qelhost::Calls();

  const std::string path = answers[kFile] == kText ? texts[kFile] : qel::kDefaultPath;
  const std::string format = answers[kScanFormat] == kText ? texts[kScanFormat] : qel::kDefaultScanFormat;
  const std::string separator = answers[kDecimal] == kText ? texts[kDecimal] : qel::kDefaultDecimalSeparator;
  const bool parsed = answers[kId] == kText;
  size_t next = 0;
  const auto expect = [&](Op op, const char* key) -> const Call& {
    Check(next < calls.size(), "missing call", qelhost::OpName(op));
    const Call& call = calls[next++];
    Check(call.op == op, "out of order", std::string(qelhost::OpName(call.op)) + " for " + qelhost::OpName(op));
    if (key != nullptr) Check(call.text == key, "wrong key", call.text);
    return call;
  };
  expect(Op::kGetParam, "Type");
  expect(Op::kGetParam, "ID");
  qel::ChannelId id = qel::kDefaultId;
  if (parsed) {
    const Call& parse = expect(Op::kParseChannelId, nullptr);
    Check(parse.text == texts[kId], "ID text changed", parse.text);
    id = parse.number;
  }
  Check(expect(Op::kConstruct, nullptr).number == id, "constructed with another ID");
  expect(Op::kGetParam, "FirstLine");
  expect(Op::kGetParam, "File");
  expect(Op::kGetParam, "ScanFormat");
  expect(Op::kGetParam, "DecimalSeparator");
  // Not set here: absent, so none is rejected.
  expect(Op::kGetParam, "CompleteLines");
  expect(Op::kGetParam, "StaleAfter");
  expect(Op::kGetParam, "Column");
  expect(Op::kGetParam, "Separator");
  expect(Op::kGetParam, "Encoding");

  // The host reads each text up to its first NUL; an ID character may be one.
  const std::string fullInfo = InfoText(path, id);
  const std::string info = fullInfo.substr(0, fullInfo.find('\0'));
  Check(expect(Op::kSetInfoText, nullptr).text == info, "info text", info);
  Check(expect(Op::kRequestEvents, nullptr).number == qel::EVT_POLL, "events requested");
  const std::string name(ch->name, strnlen(ch->name, sizeof ch->name));
  Check(name.size() < sizeof ch->name, "name without its NUL");
  const std::string log = "[" + name + "] created (" + info + ")";
  Check(expect(Op::kWriteLog, nullptr).text == log, "log line", log);
  bool accepted = true;
  if (WildcardInFolder(path)) {
    accepted = false;
    const std::string line = "[" + name + "] File '" + path + "' rejected: wildcards are allowed only in the file name";
    Check(expect(Op::kWriteLog, nullptr).text == line, "file rejection", line);
  }
  if (const char* reason = qel::CheckScanFormat(format.c_str())) {
    accepted = false;
    Check(*reason != '\0', "empty reason", format);
    const std::string line = "[" + name + "] ScanFormat '" + format + "' rejected: " + reason;
    Check(expect(Op::kWriteLog, nullptr).text == line, "format rejection", line);
  }
  if (!qel::IsDecimalSeparator(separator.c_str())) {
    accepted = false;
    const std::string line = "[" + name + "] DecimalSeparator '" + separator + "' rejected: use '.' or ','";
    Check(expect(Op::kWriteLog, nullptr).text == line, "separator rejection", line);
  }
  Check(next == calls.size(), "calls after the log lines", qelhost::OpName(calls[next < calls.size() ? next : 0].op));

  const bool firstLine = answers[kFirstLine] != kNull;
  Check(((ch->flags & qel::FLAG_FIRST_LINE) != 0) == firstLine, "first-line bit");
  Check((ch->flags & qel::kConstructionFlags) == qel::kConstructionFlags, "construction flags");

  qelhost::ClearCalls();
  Check(qelhost::SendEvent(ch, qel::EVT_DESCRIBE) == 1, "describe");
  if (StaysInside(path)) {
    qelhost::ClearCalls();
    Check(qelhost::SendEvent(ch, qel::EVT_POLL) == 0, "poll");
    int values = 0;
    for (const Call& call : qelhost::Calls()) values += call.op == Op::kDeliverMessage ? 1 : 0;
    Check(values <= (accepted ? 1 : 0), "values delivered", std::to_string(values));
  }
  qelhost::ClearCalls();
  qelhost::DestroyChannel(ch);
  Check(qelhost::LiveChannels() == 0, "channel left alive");
  qelhost::ClearCalls();
  return 0;
}
