// Faults that cannot be made from outside, through the fault-injection
// build of the module: allocations that fail during construction, a file
// that changes between the calls of one poll, and calls of the platform
// layer that fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel_file/fault_injection.h"
#include "qel_file/line_reader.h"
#include "tests/fault_test_base.h"
#include "tests/unit_files.h"
#include "tests/leak_check.h"

namespace qeltest {
namespace {

// The names of qel::FaultOp, for messages.
constexpr const char* kOpNames[qel::kFaultOpCount] = {
    "status", "open",     "read", "close",        "list",        "allocate",
    "watch",  "size zero", "volume", "late changes", "lost changes", "type check",
    "watch table lock", "watch instance made", "watch ring written", "watch removed"};

// How many host calls had been recorded when a hook ran.
struct CallMark {
  bool ran = false;
  std::size_t at = 0;
  static void Run(void* self) {
    CallMark* mark = static_cast<CallMark*>(self);
    mark->ran = true;
    mark->at = qelhost::Calls().size();
  }
};

TEST_F(FaultTest, EveryAllocationOfConstructionFailedInTurn) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  struct Case {
    const char* label;
    Params params;
  };
  const Case cases[] = {
      {"plain file", {{"File", "data.txt"}, {"Name", "P"}}},
      {"pattern", {{"File", dir + "/T_*.csv"}, {"ID", "A.1/5"}}},
      {"pattern in the current folder, first line", {{"File", "*.txt"}, {"FirstLine", ""}}},
      {"rejected file and format", {{"File", "a*/b.txt"}, {"ScanFormat", "%d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_();
    qel::Channel* clean = AddFile(c.params);
    ASSERT_NE(clean, nullptr);
    // Each allocation that a construction makes is failed in turn below.
    const long allocations = count_(qel::kFaultAllocate);
    ASSERT_GE(allocations, 1) << "the channel's storage";
    Destroy(clean);

    for (long n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      reset_();
      qelhost::ClearCalls();
      CallMark mark;
      before_(qel::kFaultAllocate, n, &CallMark::Run, &mark);
      fail_(qel::kFaultAllocate, n);
      EXPECT_EQ(AddFile(c.params), nullptr);
      ASSERT_TRUE(mark.ran);
      const std::vector<qelhost::Call> calls = qelhost::Calls();
      ASSERT_LE(mark.at, calls.size());
      qel::Channel* built = nullptr;
      for (std::size_t i = 0; i < mark.at; ++i) {
        if (calls[i].op == qelhost::Op::kConstruct) built = calls[i].channel;
      }
      EXPECT_EQ(built != nullptr, n > 1) << "the base is built after the channel's storage";
      // After the failure only the base's destructor, when it was built.
      std::vector<qelhost::Op> after;
      for (std::size_t i = mark.at; i < calls.size(); ++i) after.push_back(calls[i].op);
      if (built != nullptr) {
        ASSERT_EQ(after, std::vector<qelhost::Op>{qelhost::Op::kDestruct});
        EXPECT_EQ(calls.back().channel, built);
        EXPECT_EQ(calls.back().number, 0u);
      } else {
        EXPECT_TRUE(after.empty());
      }
      EXPECT_EQ(qelhost::LiveChannels(), 0);
      EXPECT_FALSE(LeaksFound());
    }
  }
}

// A file the poll tests read: its bytes for a value, and how it is watched.
struct PollSubject {
  const char* label;
  std::string (*bytes)(const std::string& valueLine);
  bool pattern;
  bool firstLine;
};

std::string SmallFile(const std::string& valueLine) { return "0.25\n" + valueLine; }
std::string LargeFile(const std::string& valueLine) {
  std::string s;
  while (s.size() < 3 * qel::LineReader::kHeapBlock) s += "0.25\n";
  return s + valueLine;
}
std::string LargeFirstLine(const std::string& valueLine) { return valueLine + LargeFile("0.25\n"); }

TEST_F(FaultTest, EveryPlatformCallOfAPollFailedInTurn) {
  const PollSubject subjects[] = {
      {"small file", &SmallFile, false, false},
      {"file of several blocks", &LargeFile, false, false},
      {"first line of a large file", &LargeFirstLine, false, true},
      {"pattern", &SmallFile, true, false},
  };
  for (const PollSubject& subject : subjects) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE(std::string(subject.label) + (later ? ", a later change" : ", the first poll"));
      const std::string dir = PathFor(std::to_string(&subject - subjects) + (later ? "later" : "first"));
      ASSERT_TRUE(MakeDir(dir));
      const std::string path = dir + "/T_1.csv";
      Params params{{"File", subject.pattern ? dir + "/T_*.csv" : path}};
      if (subject.firstLine) params.emplace_back("FirstLine", "1");
      const std::int64_t changedAt = later ? kT0 + 1 : kT0;
      // A channel about to poll a change to the value 2.5, on its first poll
      // or after it has delivered 1.5.
      const auto prepare = [&]() -> qel::Channel* {
        Write(path, subject.bytes(later ? "1.5\n" : "2.5\n"), kT0);
        qel::Channel* ch = AddFile(params);
        if (ch != nullptr && later) {
          EXPECT_EQ(Poll(ch), Values{1.5});
          Write(path, subject.bytes("2.5\n"), changedAt);
        }
        return ch;
      };

      qel::Channel* clean = prepare();
      ASSERT_NE(clean, nullptr);
      reset_();
      EXPECT_EQ(Poll(clean), Values{2.5});
      long calls[qel::kFaultOpCount];
      for (int op = 0; op < qel::kFaultOpCount; ++op) calls[op] = count_(op);
      Destroy(clean);
      EXPECT_GE(calls[qel::kFaultRead], subject.bytes == &LargeFile ? 4 : 1);

      // Closing, taking the volume and the type check cannot fail, and a status of size 0
      // and records held back or lost are no failures (they have tests of
      // their own); every other call is failed once, in turn.
      for (int op = 0; op < qel::kFaultOpCount; ++op) {
        if (op == qel::kFaultClose || op == qel::kFaultVolume || op == qel::kFaultSizeZero ||
            op == qel::kFaultLateChanges || op == qel::kFaultLostChanges || op == qel::kFaultTypeCheck ||
            op >= qel::kFaultWatchLock) {
          continue;
        }
        for (long n = 1; n <= calls[op]; ++n) {
          SCOPED_TRACE(::testing::Message() << kOpNames[op] << " call " << n << " fails");
          qel::Channel* ch = prepare();
          ASSERT_NE(ch, nullptr);
          reset_();
          fail_(op, n);
          if (op == qel::kFaultAllocate) {
            EXPECT_EQ(Poll(ch), Values{2.5}) << "the stack block serves";
            Destroy(ch);
            continue;
          }
          // A failed watch call, and a failed status call of a pattern's
          // picked file that the probe has not just listed, are made good by
          // a listing in the same probe. Whatever else failed, the change is
          // not seen: the next poll reads it.
          const bool listingServes =
              op == qel::kFaultWatch || (subject.pattern && op == qel::kFaultStatus && later && n == 1);
          if (listingServes) {
            EXPECT_EQ(Poll(ch), Values{2.5}) << "a listing serves";
            EXPECT_EQ(Poll(ch), Values{});
          } else {
            EXPECT_EQ(Poll(ch), Values{});
            EXPECT_EQ(Poll(ch), Values{2.5}) << "read at the next poll";
          }
          Write(path, subject.bytes("3.5\n"), kT0 + 2);
          EXPECT_EQ(Poll(ch), Values{3.5});
          Destroy(ch);
        }
      }
    }
  }
  EXPECT_FALSE(LeaksFound());
}

struct Rewrite {
  std::string path;
  std::string bytes;
  static void Run(void* self) {
    const Rewrite* r = static_cast<const Rewrite*>(self);
    EXPECT_TRUE(RewriteFile(r->path, r->bytes));
  }
};

TEST_F(FaultTest, RewriteBetweenTwoReadsGivesTheValueOfTheVersionRead) {
  // The writer truncates and rewrites while the poll is between reads: the
  // last line comes whole from the new version, which is no longer than
  // the old one, so that value is what the file holds.
  const std::string path = PathFor("rewritten");
  const std::string before = Blocks("123.25\n");
  const std::string after = Blocks("2000.75\n");
  ASSERT_LE(after.size(), before.size());
  Write(path, before, kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  Rewrite rewrite{path, after};
  before_(qel::kFaultRead, 2, &Rewrite::Run, &rewrite);
  EXPECT_EQ(Poll(ch), Values{2000.75});
  EXPECT_EQ(Poll(ch), Values{}) << "the version read is not delivered twice";
  Destroy(ch);
}

struct Patch {
  std::string path;
  std::uint64_t offset;
  std::string bytes;
  static void Run(void* self) {
    const Patch* p = static_cast<const Patch*>(self);
    EXPECT_TRUE(PatchFile(p->path, p->offset, p->bytes));
  }
};

TEST_F(FaultTest, ALineReadAgainMustStillBeTheLineFound) {
  // The last line crosses the edge between two blocks of the read, so its
  // bytes are read once more to be scanned whole. Written over between
  // those reads, the same length: with a newline inside it is no longer the
  // line the read found, and nothing is delivered (the change is read again
  // at the next poll); with other characters it is that line as the file
  // holds it now.
  constexpr std::size_t kEdge = qel::LineReader::kHeapBlock;
  const std::string line = "21.25 " + std::string(994, 'x');
  const std::string bytes = FillTo(kEdge - 500) + line + "\n";
  const std::uint64_t lineAt = kEdge - 500;
  struct Case {
    const char* label;
    std::uint64_t offset;
    const char* patch;
    Values during;
    Values after;
  };
  const Case cases[] = {
      {"a newline inside", lineAt + 600, "\n9.5 ", Values{}, Values{9.5}},
      {"another number", lineAt, "31.75", Values{31.75}, Values{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reset_();
    const std::string path = PathFor("crossing" + std::to_string(&c - cases));
    Write(path, bytes, kT0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    // Reads 1 and 2 are the blocks; read 3 takes the line again.
    Patch patch{path, c.offset, c.patch};
    before_(qel::kFaultRead, 3, &Patch::Run, &patch);
    EXPECT_EQ(Poll(ch), c.during);
    EXPECT_EQ(Poll(ch), c.after);
    Destroy(ch);
  }
}

// Applies changes to a file before the next status calls, one a call: each
// is a new version, or bytes appended.
struct ChangesAtChecks {
  qel::FaultBeforeFn before;
  std::string path;
  std::string bytes;
  std::vector<std::string> changes;
  bool append;
  std::size_t done = 0;
  static void Run(void* self) {
    ChangesAtChecks* c = static_cast<ChangesAtChecks*>(self);
    const std::string& change = c->changes[c->done++];
    c->bytes = c->append ? c->bytes + change : change;
    EXPECT_TRUE(RewriteFile(c->path, c->bytes));
    if (c->done < c->changes.size()) c->before(qel::kFaultStatus, 1, &ChangesAtChecks::Run, self);
  }
};

// What a poll does when the file changes after its read and before the
// check of the text that decided the value (the hook runs before the
// status call on the open file, which comes right after each read).
TEST_F(FaultTest, ChangeBetweenTheReadAndItsCheck) {
  struct Case {
    const char* label;
    std::string bytes;                 // the file when the poll starts
    std::vector<std::string> changes;  // what the writer does before each check in turn: new versions,
    bool append;                       //   or bytes appended
    Values now;                        // what the poll delivers
    bool seen;                         // whether the change counts as seen
    Values next;                       // what the next poll delivers
  };
  const std::string large = Blocks("1.5\n");
  const Case cases[] = {
      // A torn rewrite: the last line read is gone. Nothing now, the new
      // value at the next poll.
      {"rewrite of the last line", large + "123.25\n", {large + "999.75\n"}, false, {}, false, {999.75}},
      {"rewrite of a small file", "0.5\n123.25\n", {"0.5\n999.75\n"}, false, {}, false, {999.75}},
      // Bytes appended meanwhile are read on to the new end: the last line
      // there is the value.
      {"append after a finished line", large + "123.25\n", {"7.5\n"}, true, {7.5}, true, {}},
      {"append to an unfinished line", large + "42", {".5\n"}, true, {42.5}, true, {}},
      {"append to an unfinished small file", "1.5\n42", {".5\n"}, true, {42.5}, true, {}},
      // A file that grows at every check is read on twice. Then a finished
      // last line stays what the file held, and the rest follows at the
      // next poll; an unfinished one was cut by the writer: nothing yet.
      {"append at every check after a finished line", large + "123.25\n", {"7.5\n", "8.5\n", "9.5\n"}, true,
       {8.5}, true, {9.5}},
      {"append at every check to an unfinished line", large + "42", {"4", "2", ".5\n"}, true, {}, false,
       {4242.5}},
  };
  for (const bool later : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (later ? ", after a value" : ", first poll"));
      const std::string path = PathFor("changed");
      Write(path, later ? "0.25\n" : c.bytes, kT0);
      qel::Channel* ch = Watch(path);
      ASSERT_NE(ch, nullptr);
      if (later) {
        EXPECT_EQ(Poll(ch), Values{0.25});
        Write(path, c.bytes, kT0 + 1);
      }
      ChangesAtChecks changes{before_, path, c.bytes, c.changes, c.append};
      before_(qel::kFaultStatus, 2, &ChangesAtChecks::Run, &changes);
      EXPECT_EQ(Poll(ch), c.now);
      EXPECT_EQ(changes.done, c.changes.size());
      long opens = 0;
      EXPECT_EQ(PollCountingOpens(ch, &opens), c.next);
      EXPECT_EQ(opens, c.seen && c.now.empty() ? 0 : 1);
      EXPECT_EQ(Poll(ch), Values{}) << "nothing is delivered twice";
      Destroy(ch);
    }
  }
}

TEST_F(FaultTest, WhatIsNoRegularFileIsNeverOpened) {
  const std::string folder = PathFor("folder");
  ASSERT_TRUE(MakeDir(folder));
  std::vector<std::string> paths = DevicePaths();
  paths.push_back(folder);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    reset_();
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(Poll(ch), Values{});
    EXPECT_EQ(count_(qel::kFaultOpen), 0);
    EXPECT_EQ(count_(qel::kFaultStatus), 2) << "one status call a poll";
    Destroy(ch);
  }
}

TEST_F(FaultTest, StatusIsTakenAgainOnlyOnChangedPolls) {
  const std::string path = PathFor("data");
  Write(path, "1.5\n", kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  reset_();
  EXPECT_EQ(Poll(ch), Values{1.5});
  EXPECT_EQ(count_(qel::kFaultOpen), 1) << "the file is opened once";
  EXPECT_EQ(count_(qel::kFaultClose), count_(qel::kFaultOpen)) << "and closed";
  EXPECT_GE(count_(qel::kFaultStatus), 1);
  EXPECT_GE(count_(qel::kFaultRead), 1);
  EXPECT_EQ(count_(qel::kFaultAllocate), 0) << "a small file needs no heap";
  // The first unchanged poll after a value looks at its bytes once more;
  // the polls after it make the status call alone: that one call is what
  // the module promises for a file that does not change.
  for (const bool look : {true, false, false}) {
    SCOPED_TRACE(look ? "second look" : "later unchanged poll");
    reset_();
    EXPECT_EQ(Poll(ch), Values{});
    for (int op = 0; op < qel::kFaultOpCount; ++op) {
      const bool status = op == qel::kFaultStatus || op == qel::kFaultSizeZero;
      const bool looks = op == qel::kFaultOpen || op == qel::kFaultRead || op == qel::kFaultClose;
      EXPECT_EQ(count_(op), status || (look && looks) ? 1 : 0) << kOpNames[op];
    }
  }
  Destroy(ch);
}

// Makes every GetFileStatus call from the next one on report size 0, as a
// /proc file's status does: each such call plans the next one.
struct SizeZeroFromNowOn {
  qel::FaultFailFn fail;
  qel::FaultBeforeFn before;
  static void Run(void* self) {
    const SizeZeroFromNowOn* plan = static_cast<const SizeZeroFromNowOn*>(self);
    plan->fail(qel::kFaultSizeZero, 1);
    plan->before(qel::kFaultSizeZero, 1, &SizeZeroFromNowOn::Run, self);
  }
};

TEST_F(FaultTest, StatusOfSizeZeroForAFileThatHoldsText) {
  // A poll trusts a status of size 0 no further than one stack block: it
  // reads that much, and the last line within it is the value. Lines of 16
  // characters fill the block exactly.
  constexpr int kLineSize = 16;
  constexpr int kLinesPerBlock = static_cast<int>(qel::LineReader::kStackBlock / kLineSize);
  const auto linesUpTo = [](int count) {
    std::string s;
    char line[kLineSize + 1];
    for (int i = 0; i < count; ++i) {
      std::snprintf(line, sizeof line, "%15.2f\n", i + 0.5);
      s += line;
    }
    return s;
  };
  struct Case {
    const char* label;
    int lines;
    bool firstLine;
    double sizeZero;  // what a poll delivers while the status says size 0
    double real;      // and once it gives the real size
  };
  const Case cases[] = {
      {"smaller than a block", 100, false, 99.5, 99.5},
      {"smaller than a block, first line", 100, true, 0.5, 0.5},
      {"larger than a block", 3 * kLinesPerBlock, false, kLinesPerBlock - 0.5, 3 * kLinesPerBlock - 0.5},
      {"larger than a block, first line", 3 * kLinesPerBlock, true, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = PathFor("proc");
    Write(path, linesUpTo(c.lines), kT0);
    Params params;
    if (c.firstLine) params.emplace_back("FirstLine", "");
    qel::Channel* ch = Watch(path, params);
    ASSERT_NE(ch, nullptr);
    SizeZeroFromNowOn sizeZero{fail_, before_};
    fail_(qel::kFaultSizeZero, 1);
    before_(qel::kFaultSizeZero, 1, &SizeZeroFromNowOn::Run, &sizeZero);
    EXPECT_EQ(Poll(ch), Values{c.sizeZero});
    EXPECT_EQ(Poll(ch), Values{}) << "the same status: no change";
    reset_();
    EXPECT_EQ(Poll(ch), Values{c.real}) << "the real size is a change";
    Destroy(ch);
  }
}

TEST_F(FaultTest, TruncatedBetweenStatusAndRead) {
  struct Case {
    const char* label;
    bool large;
    qel::FaultOp op;
    long nth;
  };
  const Case cases[] = {
      {"before the open", false, qel::kFaultOpen, 1},
      {"after the open, before the first read", false, qel::kFaultRead, 1},
      {"between two reads", true, qel::kFaultRead, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = PathFor("data");
    Write(path, c.large ? Blocks("1.5\n") + "2.5\n" : "1.5\n2.5\n", kT0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    reset_();
    Rewrite truncate{path, ""};
    before_(c.op, c.nth, &Rewrite::Run, &truncate);
    EXPECT_EQ(Poll(ch), Values{});
    // The empty file is a change of its own, which yields no text.
    EXPECT_EQ(Poll(ch), Values{});
    long opens = 0;
    EXPECT_EQ(PollCountingOpens(ch, &opens), Values{});
    EXPECT_EQ(opens, 0) << "the empty file counts as seen";
    Write(path, "3.5\n", kT0 + 5);
    EXPECT_EQ(Poll(ch), Values{3.5});
    Destroy(ch);
  }
}

TEST_F(FaultTest, LargeFileWithoutTheLargerBufferUsesTheStackBlock) {
  std::string bytes = Blocks("1.5\n");
  bytes += std::string(300, ' ') + "42.5\n";
  const std::string path = PathFor("large");
  Write(path, bytes, kT0);
  qel::Channel* ch = Watch(path);
  ASSERT_NE(ch, nullptr);
  reset_();
  fail_(qel::kFaultAllocate, 1);
  EXPECT_EQ(Poll(ch), Values{42.5});
  EXPECT_GE(count_(qel::kFaultAllocate), 1) << "the larger buffer was asked for";
  // Read a stack block at a time: more reads than the file has stack blocks.
  EXPECT_GT(count_(qel::kFaultRead), static_cast<long>(bytes.size() / qel::LineReader::kStackBlock));
}


// How a pattern channel learns of changes to its folder in the tests below.
struct WatchMode {
  const char* label;
  // Every watch call fails: no notifications, the folder is listed at
  // every probe.
  bool unavailable;
  // The step before which the next watch call fails (the watch is lost and
  // made again), or -1.
  int loseAt;
  // What becomes of the records of each step's poll: kFaultLateChanges
  // holds them back to the next poll, kFaultLostChanges loses them; with
  // kFaultOpCount they come as the system gives them.
  qel::FaultOp records;
};
constexpr WatchMode kWatchModes[] = {
    {"notifications", false, -1, qel::kFaultOpCount},
    {"no notifications", true, -1, qel::kFaultOpCount},
    {"the watch lost and made again", false, 4, qel::kFaultOpCount},
    {"records one poll late", false, -1, qel::kFaultLateChanges},
    {"records lost", false, -1, qel::kFaultLostChanges},
};

#ifdef _WIN32
// On Win32 the folder's own status, taken at every probe, shows a name
// added before its record comes; natively the records alone tell, since
// the pick's status shows that the path still names the folder.
constexpr bool kFolderStatusAtEveryProbe = true;
#else
constexpr bool kFolderStatusAtEveryProbe = false;
#endif

class PatternFaultTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    dir_ = PathFor("dir");
    ASSERT_TRUE(MakeDir(dir_));
    dir_ += "/";
  }
  // A new folder for the case of `mode`, with a trailing separator.
  std::string FolderFor(const WatchMode& mode) {
    const std::string dir = dir_ + std::to_string(&mode - kWatchModes) + "/";
    EXPECT_TRUE(MakeDir(dir));
    return dir;
  }
  // Sets the plan of the next poll for `mode`: every watch call fails when
  // notifications are unavailable; the poll's records are held back or
  // lost when the mode says so.
  void PlanWatch(const WatchMode& mode) {
    if (mode.unavailable) fail_(qel::kFaultWatch, 0);
    if (mode.records != qel::kFaultOpCount) fail_(mode.records, 1);
  }
  std::string dir_;
};

TEST_F(PatternFaultTest, NewestFileFollowsEveryKindOfChange) {
  struct Step {
    const char* label;
    void (*change)(const std::string& dir, const std::string& outside);
    Values delivered;
    // Whether the poll lists the folder when notifications are used.
    bool lists;
    // Whether the change only writes a file that is not the pick: nothing
    // but its record tells of it, so with the record one poll late its
    // value comes one poll late. Every other change shows in the status of
    // the folder or of the pick.
    bool writeOnly;
    // Whether the change only adds a name, which leaves the pick alone: the
    // folder's status shows it (on Win32), the pick's does not.
    bool namesOnly = false;
  };
  using D = const std::string&;
  const Step steps[] = {
      {"first poll", [](D, D) {}, {2.5}, true, false},
      {"unchanged", [](D, D) {}, {}, false, false},
      {"a file that does not match written",
       [](D dir, D) { EXPECT_TRUE(WriteFileAt(dir + "other.csv", "9.75\n", kT0 + 200)); }, {}, false, true},
      {"the picked file appended to",
       [](D dir, D) { EXPECT_TRUE(WriteFileAt(dir + "T_20261222.csv", "2.5\n2.75\n", kT0 + 1)); }, {2.75}, false,
       false},
      {"a new day's file",
       [](D dir, D) { EXPECT_TRUE(WriteFileAt(dir + "T_20261223.csv", "3.5\n", kT0 + 86400)); }, {3.5}, false, false,
       true},
      {"an older file written later",
       [](D dir, D) { EXPECT_TRUE(WriteFileAt(dir + "T_20261221.csv", "1.75\n", kT0 + 90000)); }, {1.75}, false,
       true},
      {"the picked file deleted", [](D dir, D) { EXPECT_TRUE(RemoveFile(dir + "T_20261221.csv")); }, {3.5}, true,
       false},
      {"a file renamed into the folder",
       [](D dir, D outside) {
         EXPECT_TRUE(WriteFileAt(outside, "4.5\n", kT0 + 100000));
         EXPECT_TRUE(RenameOver(outside, dir + "T_20261224.csv"));
       },
       {4.5},
       false,
       false,
       true},
      {"a file that does not match renamed to a match",
       [](D dir, D) {
         EXPECT_TRUE(WriteFileAt(dir + "next.tmp", "5.5\n", kT0 + 200000));
         EXPECT_TRUE(RenameOver(dir + "next.tmp", dir + "T_20261225.csv"));
       },
       {5.5},
       false,
       false,
       true},
      {"an older match added",
       [](D dir, D) { EXPECT_TRUE(WriteFileAt(dir + "T_20261201.csv", "0.75\n", kT0 - 100)); }, {}, false, false},
      {"the picked file replaced by an older one",
       [](D dir, D) {
         EXPECT_TRUE(WriteFileAt(dir + "old.tmp", "0.5\n", kT0 - 5));
         EXPECT_TRUE(RenameOver(dir + "old.tmp", dir + "T_20261225.csv"));
       },
       {4.5},
       true,
       false},
      {"the picked file given an earlier time",
       [](D dir, D) { EXPECT_TRUE(SetModificationTime(dir + "T_20261224.csv", kT0 - 10)); }, {3.5}, true, false},
      {"unchanged at the end", [](D, D) {}, {}, false, false},
  };
  for (const WatchMode& mode : kWatchModes) {
    // Without a watch a file written in place is seen at the next listing
    // only: the test below.
    if (mode.unavailable) continue;
    SCOPED_TRACE(mode.label);
    const std::string dir = FolderFor(mode);
    Write(dir + "T_20261221.csv", "1.5\n", kT0 - 86400);
    Write(dir + "T_20261222.csv", "2.5\n", kT0);
    Write(dir + "other.csv", "9.5\n", kT0 + 100);
    qel::Channel* ch = Watch(dir + "T_*.csv");
    ASSERT_NE(ch, nullptr);
    const bool late = mode.records == qel::kFaultLateChanges;
    for (const Step& step : steps) {
      const int at = static_cast<int>(&step - steps);
      SCOPED_TRACE(step.label);
      step.change(dir, PathFor("outside"));
      reset_();
      PlanWatch(mode);
      if (mode.loseAt == at) fail_(qel::kFaultWatch, 1);
      Values got = Poll(ch);
      long listings = count_(qel::kFaultList);
      if (late) {
        // The poll after, which the held records reach.
        const bool atOnce = !step.writeOnly && (kFolderStatusAtEveryProbe || !step.namesOnly);
        EXPECT_EQ(got, atOnce ? step.delivered : Values{}) << "the status of the folder or of the pick tells at once";
        reset_();
        const Values next = Poll(ch);
        got.insert(got.end(), next.begin(), next.end());
        listings += count_(qel::kFaultList);
      }
      EXPECT_EQ(got, step.delivered);
      if (mode.records != qel::kFaultOpCount) {
        EXPECT_LE(listings, step.lists ? 2 : 1) << "at most one listing more";
      } else if (mode.loseAt != at) {
        EXPECT_EQ(listings > 0, step.lists) << listings << " listings";
      }
    }
    Destroy(ch);
  }
  EXPECT_FALSE(LeaksFound());
}

TEST_F(PatternFaultTest, WithoutAWatchTheFolderIsListedOnlyWhenItsStatusChanges) {
  // No watch can be had: a poll takes the status of the folder and of the
  // pick, and lists the folder only when the folder's status changed or the
  // pick is gone or was given an earlier time. A match written in place
  // leaves the folder's status alone, so it is seen at the next listing
  // only. The test gives the folder a time of its own after each change of
  // its names, so that the file system's clock tick plays no part. Once a
  // watch can be had again, the next listing makes one.
  struct Step {
    const char* label;
    void (*change)(const std::string& dir);
    // Whether the change adds, removes or renames a name.
    bool namesChange;
    Values delivered;
    long listings;
  };
  using D = const std::string&;
  const Step steps[] = {
      {"first poll", [](D) {}, false, {2.5}, 1},
      {"unchanged", [](D) {}, false, {}, 0},
      {"the pick appended to", [](D dir) { EXPECT_TRUE(WriteFileAt(dir + "T_2.csv", "2.5\n2.75\n", kT0 + 1)); },
       false, {2.75}, 0},
      {"an older match written in place to be the newest",
       [](D dir) { EXPECT_TRUE(WriteFileAt(dir + "T_1.csv", "1.75\n", kT0 + 10)); }, false, {}, 0},
      {"a file that does not match added, which lists the folder",
       [](D dir) { EXPECT_TRUE(WriteFileAt(dir + "other.txt", "9.5\n", kT0 + 100)); }, true, {1.75}, 1},
      {"a new match", [](D dir) { EXPECT_TRUE(WriteFileAt(dir + "T_3.csv", "3.5\n", kT0 + 20)); }, true, {3.5}, 1},
      {"the pick deleted", [](D dir) { EXPECT_TRUE(RemoveFile(dir + "T_3.csv")); }, true, {1.75}, 1},
      {"unchanged at the end", [](D) {}, false, {}, 0},
  };
  const std::string dir = dir_ + "unwatched";
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "1.5\n", kT0 - 10);
  Write(dir + "/T_2.csv", "2.5\n", kT0);
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    step.change(dir + "/");
    if (step.namesChange) ASSERT_TRUE(SetModificationTime(dir, kT0 + 1000 + (&step - steps)));
    reset_();
    fail_(qel::kFaultWatch, 0);
    EXPECT_EQ(Poll(ch), step.delivered);
    EXPECT_EQ(count_(qel::kFaultList), step.listings);
  }
  // A watch can be had again: the next listing makes it, and from then on
  // a match written in place is seen without one.
  reset_();
  Write(dir + "/other2.txt", "9.5\n", kT0 + 100);
  ASSERT_TRUE(SetModificationTime(dir, kT0 + 2000));
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(count_(qel::kFaultList), 1);
  Write(dir + "/T_2.csv", "4.5\n", kT0 + 30);
  reset_();
  EXPECT_EQ(Poll(ch), Values{4.5});
  EXPECT_EQ(count_(qel::kFaultList), 0) << "the watch tells";
  Destroy(ch);
}

TEST_F(PatternFaultTest, PatternChannelsOnManyFoldersListNothingWhenUnchanged) {
  // More folders than the module once watched (64), and than several
  // growths of its table of folders (8, 24, 56 and 120 folders): every
  // channel's unchanged poll lists nothing, and each sees a new match at
  // its next poll without a listing.
  constexpr int kFolders = 130;
  std::vector<qel::Channel*> channels;
  for (int i = 0; i < kFolders; ++i) {
    const std::string dir = dir_ + "many" + std::to_string(i);
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "1.5\n", kT0);
    channels.push_back(Watch(dir + "/T_*.csv"));
    ASSERT_NE(channels.back(), nullptr);
    ASSERT_EQ(Poll(channels.back()), Values{1.5}) << "folder " << i;
  }
  reset_();
  for (qel::Channel* ch : channels) EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(count_(qel::kFaultList), 0);
  for (int i = 0; i < kFolders; ++i) Write(dir_ + "many" + std::to_string(i) + "/T_2.csv", "2.5\n", kT0 + 1);
  int delivered = 0;
  for (qel::Channel* ch : channels) delivered += Poll(ch) == Values{2.5};
  EXPECT_EQ(delivered, kFolders);
  EXPECT_EQ(count_(qel::kFaultList), 0);
  for (qel::Channel* ch : channels) Destroy(ch);
  EXPECT_FALSE(LeaksFound());
}

// Polls another channel on a thread of its own and waits for it: the
// interleaving of two polls as a test's input.
struct OtherPoll {
  qel::Channel* channel;
  Values (*poll)(qel::Channel*);
  Values got;
  bool ran = false;
  static void Run(void* self) {
    OtherPoll* other = static_cast<OtherPoll*>(self);
    std::thread poller([other] {
      other->got = other->poll(other->channel);
      qelhost::ClearCalls();
    });
    poller.join();
    other->ran = true;
  }
};

TEST_F(PatternFaultTest, ChannelsOnOneFolderEachSeeANewMatchWhateverTheOrderOfTheirPolls) {
  // Two channels on one folder (natively on one shared watch, whose events
  // whichever poll finds them takes for both). The other channel's poll
  // runs before this one's, or within it: before it looks at the watch (so
  // the other poll takes the events), or while it takes the status of the
  // new match (after it took them). Each delivers the new match at that
  // poll, and neither lists the folder.
  struct Case {
    const char* label;
    long hookBeforeStatusCall;  // 0: the other polls first, on its own
  };
  const Case cases[] = {
      {"one after the other", 0},
      {"the other polls before this one looks at the watch", 1},
      {"the other polls while this one takes the new match's status", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dir = dir_ + "shared" + std::to_string(&c - cases) + "/";
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "T_1.csv", "1.5\n", kT0);
    qel::Channel* mine = Watch(dir + "T_*.csv");
    qel::Channel* theirs = Watch(dir + "*.csv");
    ASSERT_TRUE(mine != nullptr && theirs != nullptr);
    EXPECT_EQ(Poll(mine), Values{1.5});
    EXPECT_EQ(Poll(theirs), Values{1.5});
    EXPECT_EQ(Poll(mine), Values{});
    EXPECT_EQ(Poll(theirs), Values{});
    Write(dir + "T_2.csv", "2.5\n", kT0 + 1);
    reset_();
    OtherPoll other{theirs, &Poll};
    if (c.hookBeforeStatusCall == 0) {
      OtherPoll::Run(&other);
    } else {
      before_(qel::kFaultStatus, c.hookBeforeStatusCall, &OtherPoll::Run, &other);
    }
    EXPECT_EQ(Poll(mine), Values{2.5});
    EXPECT_TRUE(other.ran);
    EXPECT_EQ(other.got, Values{2.5});
    EXPECT_EQ(count_(qel::kFaultList), 0);
    Destroy(mine);
    Destroy(theirs);
  }
  EXPECT_FALSE(LeaksFound());
}

TEST_F(PatternFaultTest, ListingOpensOnlyTheEntryItPicks) {
  // Fifty matches, each newer than the one before in the order of their
  // names: whatever order the listing gives them in, it asks the type of
  // the one it picks alone, at the first poll and at the listing after the
  // pick is deleted.
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "T_%02d.csv", i);
    Write(dir_ + name, std::to_string(i) + ".5\n", kT0 + i);
  }
  qel::Channel* ch = Watch(dir_ + "T_*.csv");
  ASSERT_NE(ch, nullptr);
  reset_();
  EXPECT_EQ(Poll(ch), Values{49.5});
  EXPECT_EQ(count_(qel::kFaultList), 1);
  EXPECT_EQ(count_(qel::kFaultTypeCheck), 1);
  ASSERT_TRUE(RemoveFile(dir_ + "T_49.csv"));
  reset_();
  EXPECT_EQ(Poll(ch), Values{48.5});
  EXPECT_EQ(count_(qel::kFaultList), 1);
  EXPECT_EQ(count_(qel::kFaultTypeCheck), 1);
  Destroy(ch);
}

TEST_F(PatternFaultTest, UnchangedPollListsNothing) {
  for (const WatchMode& mode : kWatchModes) {
    // Lost records are a change of unknown names, which a listing follows.
    if (mode.loseAt >= 0 || mode.records == qel::kFaultLostChanges) continue;
    SCOPED_TRACE(mode.label);
    const std::string dir = FolderFor(mode);
    for (int i = 0; i < 20; ++i) Write(dir + "log_" + std::to_string(i) + ".txt", "1\n", kT0 + i);
    Write(dir + "T_1.csv", "7.5\n", kT0);
    qel::Channel* ch = Watch(dir + "T_*.csv");
    ASSERT_NE(ch, nullptr);
    reset_();
    PlanWatch(mode);
    EXPECT_EQ(Poll(ch), Values{7.5});
    PlanWatch(mode);
    EXPECT_EQ(Poll(ch), Values{}) << "the second look after the value";
    for (int i = 0; i < 3; ++i) {
      reset_();
      PlanWatch(mode);
      EXPECT_EQ(Poll(ch), Values{});
      EXPECT_EQ(count_(qel::kFaultStatus), mode.unavailable ? 2 : 1)
          << "the picked file's own status, and without a watch the folder's";
      EXPECT_EQ(count_(qel::kFaultList), 0);
      EXPECT_EQ(count_(qel::kFaultOpen), 0);
    }
    Destroy(ch);
  }
}

TEST_F(PatternFaultTest, PickedFileStatusIsItsOwnNotTheListings) {
  // The file grows between the listing and the probe's status call: the
  // probe gives the status of the file as that call saw it, so the poll
  // reads the whole file and remembers its new size and time.
  for (const WatchMode& mode : kWatchModes) {
    if (mode.loseAt >= 0) continue;
    SCOPED_TRACE(mode.label);
    const std::string dir = FolderFor(mode);
    Write(dir + "T_1.csv", "1.5\n", kT0);
    qel::Channel* ch = Watch(dir + "T_*.csv");
    ASSERT_NE(ch, nullptr);
    reset_();
    PlanWatch(mode);
    Rewrite grow{dir + "T_1.csv", "1.5\n2.5\n"};
    before_(qel::kFaultStatus, 1, &Rewrite::Run, &grow);
    EXPECT_EQ(Poll(ch), Values{2.5});
    EXPECT_EQ(Poll(ch), Values{}) << "the status remembered is that of the grown file";
    Destroy(ch);
  }
}

TEST_F(PatternFaultTest, NewestMatchThatIsNoRegularFileIsPassedOver) {
  // FIFOs newer than the regular match: one there at the listing, one that
  // the watch reports later. Under Wine a FIFO looks like a file to a
  // listing and a status call alike.
  Write(dir_ + "T_1.csv", "1.5\n", kT0);
  if (!MakeFifo(dir_ + "T_2.csv")) GTEST_SKIP() << "no FIFO can be made here";
  qel::Channel* ch = Watch(dir_ + "T_*.csv");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  ASSERT_TRUE(MakeFifo(dir_ + "T_3.csv"));
  EXPECT_EQ(Poll(ch), Values{});
  Write(dir_ + "T_1.csv", "1.5\n2.5\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{2.5}) << "the regular match is still the pick";
  Destroy(ch);
}

TEST_F(PatternFaultTest, FolderLongerThanMaxPathIsWatched) {
  // Natively any path; on Win32 a literal "\\?\" path longer than MAX_PATH.
  std::string deep = PathFor("long");
  ASSERT_TRUE(MakeDir(LiteralPath(deep)));
  while (deep.size() < 300) {
    deep += "/" + std::string(40, static_cast<char>('a' + deep.size() % 26));
    ASSERT_TRUE(MakeDir(LiteralPath(deep))) << deep;
  }
  const std::string dir = LiteralPath(deep + "/");
  Write(dir + "T_1.csv", "1.5\n", kT0);
  qel::Channel* ch = Watch(dir + "T_*.csv");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Poll(ch), Values{1.5});
  reset_();
  EXPECT_EQ(Poll(ch), Values{});
  EXPECT_EQ(count_(qel::kFaultList), 0) << "the folder is watched, not listed";
  Write(dir + "T_2.csv", "2.5\n", kT0 + 1);
  EXPECT_EQ(Poll(ch), Values{2.5});
  Destroy(ch);
}

}  // namespace
}  // namespace qeltest
