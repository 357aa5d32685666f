#include "qel_file/poll_report.h"

namespace qel {

namespace {

// In the order of NoValue.
constexpr NoValueWords kWords[] = {
    {" (the file did not change)", "the file did not change since the channel last read it"},
    {" (the file is missing)", "the status call failed: the path names no file"},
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
    {" (the line is too long to scan)",
     "the line has more characters than a scan takes, so nothing is delivered (the channel logs the first such "
     "line after a value)"},
};
static_assert(sizeof kWords / sizeof kWords[0] == static_cast<std::size_t>(NoValue::kCount), "one entry per NoValue");

}  // namespace

const NoValueWords& WordsOf(NoValue why) { return kWords[static_cast<int>(why)]; }

NoValue NoValueOfError(std::uint32_t code, NoValue otherwise) {
  switch (platform::KindOfError(code)) {
    case platform::ErrorKind::kMissing:
      return NoValue::kMissing;
    case platform::ErrorKind::kNoAccess:
      return NoValue::kNoAccess;
    case platform::ErrorKind::kInUse:
      return NoValue::kInUse;
    case platform::ErrorKind::kOther:
      break;
  }
  return otherwise;
}

}  // namespace qel
