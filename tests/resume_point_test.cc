// The resume point on its own: a file changed step by step is read after
// each change by a read that keeps its point, as a channel does, and by a
// read of the whole file. They must agree, and the table says at which
// steps the point may be used.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qel_file/changed_read.h"
#include "tests/unit_files.h"

namespace qeltest {
namespace {

using qel::WholeReason;

// More than one stack block, so that a point is kept.
const std::string& Large() {
  static const std::string s = FillTo(3 * qel::LineReader::kStackBlock);
  return s;
}

// A long unfinished last line that starts before the 4 KiB that a resumed
// read checks: the resumed read must take it from its start.
std::string LongLine() {
  std::string s;
  while (s.size() < 4096 + 1000) s += "0123456789";
  return s;
}

struct Step {
  const char* label;
  // The file's bytes after this step, and how they get there: written over
  // the file in place (the same file), or renamed over it (another file).
  std::string bytes;
  bool renamed;
  // Whether the read goes on from the point, and if not, why.
  bool resumed;
  WholeReason whole;
};

class ResumePointTable : public ::testing::Test {
 protected:
  void TearDown() override { qel::FreeResumePoint(point_); }

  // Reads `path` as a channel's changed poll does, keeping the point.
  qel::ChangedRead ReadKept(const std::string& path, qel::LineReader* reader) {
    return Read(path, &point_, reader);
  }
  static qel::ChangedRead Read(const std::string& path, qel::ResumePoint** point, qel::LineReader* reader) {
    qel::platform::FileStatus before{};
    std::uint32_t error = 0;
    EXPECT_TRUE(qel::platform::GetFileStatus(path.c_str(), &before, &error));
    return qel::ReadChangedFile(path.c_str(), before, {false, false, nullptr}, point, reader);
  }

  void Run(const Step* steps, std::size_t count) {
    const std::string path = UnitPath("data");
    const std::string other = UnitPath("other");
    auto kept = std::make_unique<qel::LineReader>();
    auto whole = std::make_unique<qel::LineReader>();
    for (std::size_t i = 0; i < count; ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(step.label);
      if (step.renamed) {
        ASSERT_TRUE(RewriteFile(other, step.bytes));
        ASSERT_TRUE(RenameOver(other, path));
      } else if (i == 0) {
        ASSERT_TRUE(RewriteFile(path, step.bytes));
      } else {
        // In place: truncated and written again, the same file.
        ASSERT_TRUE(RewriteFile(path, step.bytes));
      }
      const qel::ChangedRead a = ReadKept(path, kept.get());
      const qel::ChangedRead b = Read(path, nullptr, whole.get());
      ASSERT_EQ(a.outcome, b.outcome);
      ASSERT_EQ(a.outcome, qel::ReadOutcome::kText);
      EXPECT_EQ(std::string(kept->text(), kept->length()), std::string(whole->text(), whole->length()));
      EXPECT_EQ(a.resumed, step.resumed);
      if (!step.resumed) {
        EXPECT_EQ(a.whole, step.whole) << qel::WholeReasonText(a.whole);
      }
    }
  }

  qel::ResumePoint* point_ = nullptr;
};

TEST_F(ResumePointTable, ShrunkGrownAndReplaced) {
  const std::string first = Large() + "1.5\n";
  const std::string grown = first + "2.5\n";
  const std::string line = LongLine();
  // The long line cut by a newline before the bytes a resumed read checks:
  // the last bytes are those of before, the line's start is not.
  const std::string unended = grown + line;
  std::string cut = unended;
  cut[cut.size() - 4096 - 500] = '\n';
  const Step steps[] = {
      {"first read", first, false, false, WholeReason::kNothingKept},
      {"appended", grown, false, true, {}},
      {"unchanged", grown, false, true, {}},
      {"shrunk below one block", "9.5\n", false, false, WholeReason::kShorter},
      {"grown back with the same bytes", grown, false, false, WholeReason::kNothingKept},
      {"a long unfinished line appended", unended, false, true, {}},
      {"shrunk below one block again", "9.5\n", false, false, WholeReason::kShorter},
      {"grown back with the same bytes at the old end, the line cut before them", cut, false, false,
       WholeReason::kNothingKept},
      {"another file with the same last bytes, the whole line", unended, true, false, WholeReason::kOtherFile},
      {"a byte changed among the last ones read",
       unended.substr(0, unended.size() - 10) + "x" + unended.substr(unended.size() - 9), false, false,
       WholeReason::kBytesDiffer},
      {"shorter by one byte", unended.substr(0, unended.size() - 1), false, false, WholeReason::kShorter},
  };
  Run(steps, sizeof steps / sizeof *steps);
}

TEST_F(ResumePointTable, Utf16SplitUnitsAndCharacter26) {
  const std::string start = Utf16(Large() + "1.5\n2.");
  // The file ends in the first byte of the unit '5': it waits for its partner.
  const std::string odd = start + "5";
  const std::string paired = odd + std::string(1, '\0') + Utf16("\n3.5").substr(2);
  const std::string ended = Large() + "1.5\n2.5\x1a";
  const Step utf16[] = {
      {"UTF-16 ending in half a unit", odd, false, false, WholeReason::kNothingKept},
      {"its partner and more appended", paired, false, true, {}},
      {"half a unit again", paired + "\n", false, true, {}},
      {"and its partner", paired + std::string("\n\0", 2), false, true, {}},
  };
  Run(utf16, sizeof utf16 / sizeof *utf16);
  qel::FreeResumePoint(point_);
  point_ = nullptr;
  const Step eof[] = {
      {"ended by 26", ended, false, false, WholeReason::kNothingKept},
      {"appended after the 26", ended + "3.5\n", false, true, {}},
  };
  Run(eof, sizeof eof / sizeof *eof);
}

// Identities compare only within their kind, and a kind that holds no
// identity never compares as the same.
TEST(FileIdTest, IdentitiesOfOneKindTellFilesApartAndOthersCannotTell) {
  using qel::platform::FileId;
  using qel::platform::FileIdKind;
  using qel::platform::Sameness;
  struct Case {
    FileId a;
    FileId b;
    Sameness same;
  };
  const Case cases[] = {
      {{FileIdKind::kDeviceInode, 1, 7}, {FileIdKind::kDeviceInode, 1, 7}, Sameness::kSame},
      {{FileIdKind::kDeviceInode, 1, 7}, {FileIdKind::kDeviceInode, 1, 8}, Sameness::kDifferent},
      {{FileIdKind::kDeviceInode, 1, 7}, {FileIdKind::kDeviceInode, 2, 7}, Sameness::kDifferent},
      {{FileIdKind::kVolumeIndex, 1, 7}, {FileIdKind::kVolumeIndex, 1, 7}, Sameness::kSame},
      {{FileIdKind::kVolumeIndex, 1, 7}, {FileIdKind::kDeviceInode, 1, 7}, Sameness::kCannotTell},
      {{FileIdKind::kStatusOnly, 0, 0}, {FileIdKind::kStatusOnly, 0, 0}, Sameness::kCannotTell},
      {{FileIdKind::kStatusOnly, 0, 0}, {FileIdKind::kVolumeIndex, 0, 0}, Sameness::kCannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(qel::platform::CompareFileIds(c.a, c.b), c.same);
    EXPECT_EQ(qel::platform::CompareFileIds(c.b, c.a), c.same);
  }
}

// Whether a poll saw a change is decided by comparing the status with the
// one seen last: a difference in any field is a change. On Win32 the
// creation time is the only field in which a file renamed over the path
// with the same write time and size differs.
TEST(FileStatusTest, AStatusThatDiffersInAnyFieldIsAChange) {
  using qel::platform::FileIdKind;
  using qel::platform::FileStatus;
  const FileStatus seen{1700000000, 500, 4, {FileIdKind::kDeviceInode, 1, 7}, 133444736000000000ULL, true};
  struct Case {
    const char* field;
    void (*change)(FileStatus*);
  };
  const Case cases[] = {
      {"mtime", [](FileStatus* s) { s->mtime += 1; }},
      {"mtimeNanos", [](FileStatus* s) { s->mtimeNanos += 100; }},
      {"size", [](FileStatus* s) { s->size += 1; }},
      {"file", [](FileStatus* s) { s->file.index += 1; }},
      {"created", [](FileStatus* s) { s->created += 1; }},
      {"regular", [](FileStatus* s) { s->regular = false; }},
  };
  EXPECT_TRUE(seen == seen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    FileStatus now = seen;
    c.change(&now);
    EXPECT_FALSE(now == seen);
    EXPECT_FALSE(seen == now);
  }
}

// What each build's identities are made of: natively a status and an open
// file tell files apart by device and inode; on Win32 a status cannot
// tell, and the open file's volume and index can.
TEST(FileIdTest, AnOpenFileTellsTwoFilesApart) {
  const std::string a = UnitPath("a");
  const std::string b = UnitPath("b");
  ASSERT_TRUE(WriteFileAt(a, "1\n", 1700000000));
  ASSERT_TRUE(WriteFileAt(b, "1\n", 1700000000));
  OpenFile fa(a), fb(b), again(a);
  ASSERT_TRUE(fa.ok() && fb.ok() && again.ok());
  std::uint32_t error = 0;
  for (OpenFile* f : {&fa, &fb, &again}) ASSERT_TRUE(qel::platform::GetFileVolume(f->get(), &f->id(), &error));
  EXPECT_EQ(qel::platform::CompareFileIds(fa.id(), fb.id()), qel::platform::Sameness::kDifferent);
  EXPECT_EQ(qel::platform::CompareFileIds(fa.id(), again.id()), qel::platform::Sameness::kSame);
  qel::platform::FileStatus sa{}, sb{};
  ASSERT_TRUE(qel::platform::GetFileStatus(a.c_str(), &sa, &error));
  ASSERT_TRUE(qel::platform::GetFileStatus(b.c_str(), &sb, &error));
#ifdef _WIN32
  EXPECT_EQ(fa.id().kind, qel::platform::FileIdKind::kVolumeIndex);
  EXPECT_EQ(qel::platform::SameFileId(sa, sb), qel::platform::Sameness::kCannotTell);
  EXPECT_EQ(qel::platform::SameFileId(sa, fa.status()), qel::platform::Sameness::kCannotTell);
#else
  EXPECT_EQ(fa.id().kind, qel::platform::FileIdKind::kDeviceInode);
  EXPECT_EQ(qel::platform::SameFileId(sa, sb), qel::platform::Sameness::kDifferent);
  EXPECT_EQ(qel::platform::SameFileId(sa, fa.status()), qel::platform::Sameness::kSame);
  EXPECT_EQ(fa.id().volume, sa.file.volume);
  EXPECT_EQ(fa.id().index, sa.file.index);
#endif
  // A path that names nothing gives the system's code.
  error = 0;
  EXPECT_FALSE(qel::platform::GetFileStatus(UnitPath("none").c_str(), &sa, &error));
  EXPECT_EQ(qel::platform::KindOfError(error), qel::platform::ErrorKind::kMissing) << error;
}

}  // namespace
}  // namespace qeltest
