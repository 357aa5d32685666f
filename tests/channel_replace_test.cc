// A file replaced or rewritten while a poll reads it, with the moment of
// the change set by the fault-injection build's hooks: the value delivered
// is a line that some version of the file held last, never one from the
// middle of a version; and the first unchanged poll after a value looks at
// that value's bytes once more, so that a write whose time and size showed
// before its data is read when the data lands.
#include <gtest/gtest.h>

#include <string>

#include "qel_file/fault_injection.h"
#include "qel_file/line_reader.h"
#include "tests/fault_test_base.h"
#include "tests/leak_check.h"

namespace qeltest {
namespace {

// The lines of the old and the new version. Any prefix of the new version
// that ends where the old one ends, or at any of its newlines, has another
// last line than the new version's.
constexpr const char kOldLines[] = "1.5\n2.5\n3.5\n";
constexpr const char kNewLines[] = "9.5\n8.5\n7.5\n6.5\n5.5\n";

// What a file is: small, or large enough that polls resume its read.
struct Size {
  const char* label;
  bool large;
};
constexpr Size kSizes[] = {{"small file", false}, {"file that resumes", true}};

// Writes a new version of `path` at the moment a hook runs: renamed over
// the path from a file beside it, or written in place.
struct NewVersion {
  std::string path;
  std::string bytes;
  bool rename;
  bool ran = false;
  bool pending = false;  // a rename that the system refused for now
  std::string spare() const { return path + ".new"; }
  static void Run(void* self) {
    NewVersion* v = static_cast<NewVersion*>(self);
    v->ran = true;
    if (v->rename) {
      EXPECT_TRUE(WriteFileAt(v->spare(), v->bytes, kT0 + 7));
      v->pending = !RenameOver(v->spare(), v->path);
    } else {
      EXPECT_TRUE(RewriteFile(v->path, v->bytes));
    }
  }
};

TEST_F(FaultTest, LongerVersionDuringAPollGivesALastLineNeverAMiddleOne) {
  struct When {
    const char* label;
    qel::FaultOp op;
  };
  const When whens[] = {{"before the open", qel::kFaultOpen}, {"before the first read", qel::kFaultRead}};
  struct Case {
    bool rename;
    int when;  // index into whens
    // What the poll delivers, and the next: the file opened is read, and
    // the file that the path names then follows.
    Values now;
    Values next;
    // The poll's status calls: the probe's, and one on the open file after
    // each read. A read bounded by the open file's own size needs no
    // second one.
    long statusCalls;
  };
  const Case cases[] = {
      {true, 0, {5.5}, {}, 2},
      // The old file was opened before the rename: its last line, then
      // the new file's.
      {true, 1, {3.5}, {5.5}, 2},
      {false, 0, {5.5}, {}, 2},
      // The read sees the new version's start up to the old end, and reads
      // on to the new end.
      {false, 1, {5.5}, {}, 3},
  };
  for (const Size& size : kSizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(size.label) + (c.rename ? ", renamed over " : ", written in place ") +
                   whens[c.when].label);
      const std::string path = PathFor(std::string(size.label) + std::to_string(&c - cases));
      // Several read blocks before the lines of a large file, so that the
      // channel keeps a point to resume from.
      const std::string body = size.large ? Blocks("0.25\n") : std::string();
      Write(path, body + kOldLines, kT0);
      qel::Channel* ch = Watch(path);
      ASSERT_NE(ch, nullptr);
      ASSERT_EQ(Poll(ch), Values{3.5});
      ASSERT_EQ(Poll(ch), Values{}) << "the second look";
      // A new time for the old version, so that the poll reads; the new
      // version comes at the moment of the case.
      Write(path, body + kOldLines, kT0 + 1);
      NewVersion version{path, body + kNewLines, c.rename};
      reset_();
      before_(whens[c.when].op, 1, &NewVersion::Run, &version);
      EXPECT_EQ(Poll(ch), c.now);
      EXPECT_TRUE(version.ran);
      EXPECT_EQ(count_(qel::kFaultStatus), c.statusCalls);
      // Win32 renames nothing over a file that is open, as the poll holds
      // it after its open: the writer renames once the poll has closed it.
      EXPECT_TRUE(!version.pending || (c.rename && c.when == 1));
      if (version.pending) {
        ASSERT_TRUE(RenameOver(version.spare(), path));
      }
      EXPECT_EQ(Poll(ch), c.next);
      EXPECT_EQ(Poll(ch), Values{});
      EXPECT_EQ(Poll(ch), Values{});
      Destroy(ch);
    }
  }
  EXPECT_FALSE(LeaksFound());
}

// Ends a write: the rest of its data lands, with the time and size that it
// showed already.
struct CompleteWrite {
  std::string path;
  std::string bytes;
  std::int64_t mtime;
  bool ran = false;
  static void Run(void* self) {
    CompleteWrite* w = static_cast<CompleteWrite*>(self);
    w->ran = true;
    EXPECT_TRUE(WriteFileAt(w->path, w->bytes, w->mtime));
  }
};

TEST_F(FaultTest, WriteWhoseDataLandsAfterItsStatusIsDeliveredAtTheNextPoll) {
  // A writer rewrites 1001001 as 1002002 in one write whose new time shows
  // before its data: the poll reads the mix 1002001, and the data lands
  // before the poll closes the file. The status does not change again, so
  // only the second look at the next poll sees the value.
  struct Subject {
    const char* label;
    std::string before;  // bytes before the line, and after it
    std::string after;
    bool firstLine;
  };
  const Subject subjects[] = {
      {"small file", "0.5\n", "", false},
      {"file that resumes", Blocks("0.5\n"), "", false},
      {"first line", "", "0.5\n", true},
  };
  for (const Subject& s : subjects) {
    SCOPED_TRACE(s.label);
    const std::string path = PathFor(s.label);
    const auto file = [&s](const char* line) { return s.before + line + "\n" + s.after; };
    Write(path, file("1001001"), kT0);
    Params params{{"ScanFormat", "%g"}};
    if (s.firstLine) params.emplace_back("FirstLine", "1");
    qel::Channel* ch = Watch(path, params);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(Poll(ch), Values{1001001});
    ASSERT_EQ(Poll(ch), Values{});

    Write(path, file("1002001"), kT0 + 1);
    CompleteWrite complete{path, file("1002002"), kT0 + 1};
    before_(qel::kFaultClose, 1, &CompleteWrite::Run, &complete);
    EXPECT_EQ(Poll(ch), Values{1002001}) << "the mix, which the poll cannot tell";
    ASSERT_TRUE(complete.ran);
    reset_();
    EXPECT_EQ(Poll(ch), Values{1002002}) << "the second look";
    EXPECT_EQ(count_(qel::kFaultOpen), 2) << "the look, then the read";
    reset_();
    EXPECT_EQ(Poll(ch), Values{}) << "the value's own second look finds its bytes";
    EXPECT_EQ(count_(qel::kFaultOpen), 1);
    EXPECT_EQ(count_(qel::kFaultRead), 1) << "one read of the bytes that decided the value";
    reset_();
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(count_(qel::kFaultOpen), 0) << "later unchanged polls make the status call alone";
    EXPECT_EQ(count_(qel::kFaultStatus), 1);
    Destroy(ch);
  }
  EXPECT_FALSE(LeaksFound());
}

TEST_F(FaultTest, VolumeIsTakenOncePerChannelAndAgainAfterThePathWasLost) {
  // A file renamed over a path stays on its volume, so the channel takes
  // the volume (a slow call on Win32) once, and again only after the path
  // had no status or could not be opened, when a drive may have been
  // mapped anew.
  const std::string path = PathFor("log");
  const std::string large = Blocks("0.25\n");
  struct Step {
    const char* label;
    void (*change)(const std::string& path, const std::string& large, qel::FaultFailFn fail);
    Values values;
    long volumeCalls;
    // The poll after it: the second look after a value, which takes no
    // volume, or the read again of a change that failed.
    Values next = {};
    long nextVolumeCalls = 0;
  };
  using S = const std::string&;
  const Step steps[] = {
      {"first read", [](S, S, qel::FaultFailFn) {}, {1.5}, 1},
      {"appended to", [](S p, S, qel::FaultFailFn) { EXPECT_TRUE(AppendFileAt(p, "2.5\n", kT0 + 1)); }, {2.5}, 0},
      {"another file renamed over it",
       [](S p, S l, qel::FaultFailFn) {
         EXPECT_TRUE(WriteFileAt(p + ".new", l + "3.5\n", kT0 + 2));
         EXPECT_TRUE(RenameOver(p + ".new", p));
       },
       {3.5},
       0},
      {"gone", [](S p, S, qel::FaultFailFn) { EXPECT_TRUE(RemoveFile(p)); }, {}, 0},
      {"back", [](S p, S l, qel::FaultFailFn) { EXPECT_TRUE(WriteFileAt(p, l + "4.5\n", kT0 + 3)); }, {4.5}, 1},
      {"an open that fails",
       [](S p, S, qel::FaultFailFn fail) {
         EXPECT_TRUE(AppendFileAt(p, "5.5\n", kT0 + 4));
         fail(qel::kFaultOpen, 1);
       },
       {},
       0,
       {5.5},
       1},
      {"appended to again", [](S p, S, qel::FaultFailFn) { EXPECT_TRUE(AppendFileAt(p, "6.5\n", kT0 + 5)); },
       {6.5}, 0},
  };
  Write(path, large + "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    reset_();
    step.change(path, large, fail_);
    EXPECT_EQ(Poll(ch), step.values);
    EXPECT_EQ(count_(qel::kFaultVolume), step.volumeCalls);
    reset_();
    EXPECT_EQ(Poll(ch), step.next);
    EXPECT_EQ(count_(qel::kFaultVolume), step.nextVolumeCalls);
  }
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
