// Changes timed into a poll through the fault-injection build's hooks: a
// file replaced between the read and its check, a long line written over
// between its read and its check, appended to after a
// character 26, written while a folder watch is being made, or swapped for
// a FIFO before the open; and two threads inside polls of their channels
// at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qel_file/fault_injection.h"
#include "tests/fault_test_base.h"
#include "tests/unit_files.h"

namespace qeltest {
namespace {

class RacesTest : public FaultTest {
 protected:
  // Polls `ch` `count` times and returns every value delivered.
  static Values PollTimes(qel::Channel* ch, int count) {
    Values all;
    for (int i = 0; i < count; ++i) {
      const Values v = Poll(ch);
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  }
};

// A file written elsewhere and renamed over `path` when the hook runs.
struct RenameIn {
  std::string path;
  std::string staging;
  std::string bytes;
  std::int64_t mtime;
  bool ran = false;
  bool renamed = false;
  static void Run(void* self) {
    RenameIn* r = static_cast<RenameIn*>(self);
    r->ran = true;
    EXPECT_TRUE(WriteFileAt(r->staging, r->bytes, r->mtime));
    r->renamed = RenameOver(r->staging, r->path);
  }
};

// Bytes appended to `path` when the hook runs.
struct Append {
  std::string path;
  std::string bytes;
  static void Run(void* self) {
    const Append* a = static_cast<const Append*>(self);
    EXPECT_TRUE(AppendFileAt(a->path, a->bytes, kT0 + 50));
  }
};

TEST_F(RacesTest, FileRenamedOverBetweenTheReadAndItsCheckIsReadAgain) {
  // The hook runs before the status call that follows the read, while the
  // file read is still open. Whatever
  // that poll delivers, the file renamed in is read and its value
  // delivered, once, by the next poll at the latest.
  const std::string large = Blocks("0.25\n");
  struct Case {
    const char* label;
    std::string before;
    std::string after;
    bool sameTime;
  };
  const Case cases[] = {
      {"a longer file", "1.5\n2.5\n", "1.5\n2.5\n7.25\n", false},
      {"a shorter file", "1.5\n2.5\n", "7.25\n", false},
      {"the same size and time", "1.5\n2.5\n", "1.5\n7.25", true},
      {"a large file, the same size and time", large + "2.5\n", large + "7.25", true},
      {"a large file, longer", large + "2.5\n", large + "2.5\n7.25\n", false},
  };
  for (const bool later : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (later ? ", after a value" : ", first poll"));
      const std::string path = PathFor("data");
      Write(path, later ? "0.5\n" : c.before, kT0);
      qel::Channel* ch = Watch(path);
      ASSERT_NE(ch, nullptr);
      if (later) {
        ASSERT_EQ(Poll(ch), Values{0.5});
        Write(path, c.before, kT0 + 10);
      }
      reset_();
      RenameIn rename{path, PathFor("staging"), c.after, c.sameTime ? kT0 + (later ? 10 : 0) : kT0 + 20};
      before_(qel::kFaultStatus, 2, &RenameIn::Run, &rename);
      // A renamed-in last line without its newline waits for the look of
      // the poll after its read.
      const Values got = PollTimes(ch, 3);
      // Win32 lets no file be renamed over one that is open, as the file
      // read is: there the writer's rename fails, and nothing can happen
      // between the read and its check.
      ASSERT_TRUE(rename.ran) << "no status call after the read";
      if (!rename.renamed) GTEST_SKIP() << "a file that is open cannot be replaced here";
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), 7.25) << "the file renamed in is read";
      EXPECT_LE(got.size(), 2u);
      if (got.size() == 2) {
        EXPECT_EQ(got[0], 2.5) << "the file that was read";
      }
      EXPECT_EQ(PollTimes(ch, 2), Values{}) << "and nothing twice";
      Destroy(ch);
    }
  }
}

TEST_F(RacesTest, FileEndingIn26AppendedToDuringTheReadDeliversOnce) {
  // Nothing after a character 26 counts: bytes appended after it, while the
  // file is read or between its reads, change nothing that was delivered.
  const std::string large = Blocks("0.25\n");
  struct Case {
    const char* label;
    std::string bytes;
    Params params;
    qel::FaultOp op;  // the hook runs before the nth call of op
    long nth;
    double value;
  };
  const Case cases[] = {
      {"after the read", "1.5\n2.5\n\x1a", {}, qel::kFaultStatus, 2, 2.5},
      {"after the read, 26 ends the line", "1.5\n2.5\x1a", {}, qel::kFaultStatus, 2, 2.5},
      {"after the read, CompleteLines", "1.5\n2.5\x1a", {{"CompleteLines", "1"}}, qel::kFaultStatus, 2, 2.5},
      {"after the read, first line", "2.5\x1a", {{"FirstLine", ""}}, qel::kFaultStatus, 2, 2.5},
      {"after the read, first line, CompleteLines", "2.5\x1a", {{"FirstLine", ""}, {"CompleteLines", "1"}},
       qel::kFaultStatus, 2, 2.5},
      {"a large file, after the read", large + "2.5\x1a", {}, qel::kFaultStatus, 2, 2.5},
      {"a large file, between its reads", large + "2.5\n\x1a", {}, qel::kFaultRead, 2, 2.5},
      {"a large file, between its reads, CompleteLines", large + "2.5\x1a", {{"CompleteLines", "yes"}},
       qel::kFaultRead, 2, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = PathFor("ended");
    Write(path, c.bytes, kT0);
    qel::Channel* ch = Watch(path, c.params);
    ASSERT_NE(ch, nullptr);
    reset_();
    Append append{path, "3.5\n4.5\n"};
    before_(c.op, c.nth, &Append::Run, &append);
    EXPECT_EQ(PollTimes(ch, 3), Values{c.value});
    // A new version of the file is a new reading.
    Write(path, "8.5\n", kT0 + 60);
    EXPECT_EQ(PollTimes(ch, 2), Values{8.5});
    Destroy(ch);
  }
}

// A file written into a pattern's folder when the hook runs.
struct WriteIn {
  std::string path;
  std::string bytes;
  std::int64_t mtime;
  static void Run(void* self) {
    const WriteIn* w = static_cast<const WriteIn*>(self);
    EXPECT_TRUE(WriteFileAt(w->path, w->bytes, w->mtime));
  }
};

TEST_F(RacesTest, FileWrittenWhileTheFolderWatchIsMadeIsSeen) {
  // The hook runs just before the watch is made, which the listing follows:
  // a file written then is listed, or reported by the watch.
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the watch lost and made again" : "the first watch");
    const std::string dir = PathFor(lost ? "lost" : "first");
    ASSERT_TRUE(MakeDir(dir));
    Write(dir + "/T_1.csv", "1.5\n", kT0);
    qel::Channel* ch = Watch(dir + "/T_*.csv");
    ASSERT_NE(ch, nullptr);
    reset_();
    WriteIn write{dir + "/T_2.csv", "2.5\n", kT0 + 10};
    if (lost) {
      ASSERT_EQ(Poll(ch), Values{1.5});
      // The next poll's read of the watch reports it lost; the call after
      // that makes it again.
      fail_(qel::kFaultWatch, 1);
      before_(qel::kFaultWatch, 2, &WriteIn::Run, &write);
    } else {
      before_(qel::kFaultWatch, 1, &WriteIn::Run, &write);
    }
    const Values got = PollTimes(ch, 3);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 2.5) << "the file written meanwhile is the newest";
    Destroy(ch);
  }
}

// Holds the first status call of a poll until a second one has been made,
// which can come only from another thread's poll: the two threads are then
// inside a poll at the same time. A module that let only one poll run at a
// time would never make the second call; the bound ends that deadlock.
struct Overlap {
  qel::FaultCountFn count;
  std::atomic<bool> seen{false};
  static void Run(void* self) {
    Overlap* o = static_cast<Overlap*>(self);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (o->count(qel::kFaultStatus) < 2 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    o->seen = o->count(qel::kFaultStatus) >= 2;
  }
};

TEST_F(RacesTest, ChannelsPollAtTheSameTime) {
  const std::string pathA = PathFor("a");
  const std::string pathB = PathFor("b");
  std::string a, b;
  for (int i = 0; i < 2000; ++i) {
    a += "a " + std::to_string(i) + "\n";
    b += std::to_string(i) + ".25\n";
  }
  Write(pathA, a + "7.5\n", kT0);
  Write(pathB, b, kT0);
  constexpr int kRounds = 50;
  std::vector<qel::Channel*> as, bs;
  for (int i = 0; i < kRounds; ++i) {
    as.push_back(Watch(pathA));
    bs.push_back(Watch(pathB));
    ASSERT_NE(as.back(), nullptr);
    ASSERT_NE(bs.back(), nullptr);
  }
  qelhost::ClearCalls();
  reset_();
  Overlap overlap;
  overlap.count = count_;
  before_(qel::kFaultStatus, 1, &Overlap::Run, &overlap);
  // Both threads start polling together.
  std::atomic<int> ready{0};
  auto pollAll = [&ready](const std::vector<qel::Channel*>& chans) {
    ++ready;
    while (ready < 2) std::this_thread::yield();
    for (qel::Channel* ch : chans) qelhost::SendEvent(ch, qel::EVT_POLL);
  };
  std::thread ta(pollAll, as);
  std::thread tb(pollAll, bs);
  ta.join();
  tb.join();
  EXPECT_TRUE(overlap.seen) << "the two threads were never inside a poll at once";
  int seenA = 0, seenB = 0;
  for (const qelhost::Call& call : CallsOf(qelhost::Op::kDeliverMessage)) {
    ASSERT_NE(call.message, nullptr);
    const bool fromA = std::find(as.begin(), as.end(), call.channel) != as.end();
    EXPECT_EQ(call.message->value, fromA ? 7.5 : 1999.25);
    ++(fromA ? seenA : seenB);
  }
  EXPECT_EQ(seenA, kRounds);
  EXPECT_EQ(seenB, kRounds);
}

// Bytes written over `path` at `offset` when the hook runs, the file's
// time then set to `mtime` and `nanos`.
struct PatchKeepingTime {
  std::string path;
  std::uint64_t offset;
  std::string bytes;
  std::int64_t mtime;
  std::int32_t nanos;
  static void Run(void* self) {
    const auto* p = static_cast<const PatchKeepingTime*>(self);
    EXPECT_TRUE(PatchFile(p->path, p->offset, p->bytes));
    EXPECT_TRUE(SetModificationTime(p->path, p->mtime, p->nanos));
  }
};

TEST_F(RacesTest, LongLineWrittenOverBetweenItsReadAndItsCheck) {
  // A last line of 60 KiB, "21.5" and filler, is checked after its read
  // at the newline before it, the characters that decided the reading
  // (the number and the one after it) and its last 32 bytes; the bytes in
  // between are not read again, nor, when the file's time was 2 s old at
  // the open (so that a write during the read would show in its status),
  // its last bytes: the look after a value reads those. Written over in
  // place with its time and size kept, between the read and the check or
  // after a value and before the look that follows it: a change of the
  // checked bytes delivers nothing and the line as it is then at the next
  // poll (or the look reads the file), a change between them keeps the
  // reading. A write that changes the file's time during the read has the
  // whole line checked.
  const std::string head = Blocks("0.25\n");
  const std::string line = "21.5 " + std::string(60 * 1024, 'x') + "\n";
  const std::uint64_t at = head.size();
  const std::uint64_t end = at + line.size();
  constexpr std::int32_t kNanos = 123456789;
  constexpr long long kSecond = 1000000000;
  const double changed = static_cast<double>(21.55f);
  struct Case {
    const char* label;
    std::uint64_t offset;
    const char* patch;
    bool keepTime;  // else the file is given a time 1.5 s later, just before the poll
    // The poll whose read the change follows and the poll after it, with
    // the file's time just before the open (its end read again) and long
    // before it; what the look after a value delivers when the change
    // comes before it (a change of the file's time is no case for a look).
    Values during;
    Values next;
    Values duringOld;
    Values nextOld;
    Values look;
  };
  const Case cases[] = {
      {"the number", at, "31.5", true, {}, {31.5}, {}, {31.5}, {31.5}},
      {"the character after the number", at + 4, "5", true, {}, {changed}, {}, {changed}, {changed}},
      {"the newline before the line", at - 1, "x", true, {}, {0.25}, {}, {0.25}, {0.25}},
      // An old file's end is not read again: the look after the value
      // finds it changed.
      {"the line's end", end - 6, "\n9.75\n", true, {}, {9.75}, {21.5}, {9.75}, {9.75}},
      // The same characters from other bytes: where the bytes are read
      // again the reading stands; a look reads the file, whose reading is
      // that of a new version.
      {"a carriage return at the end", end - 2, "\r\n", true, {21.5}, {}, {21.5}, {21.5}, {21.5}},
      {"filler in the middle", at + 30000, "yyyy", true, {21.5}, {}, {21.5}, {}, {}},
      {"a newline in the middle, the time changed", at + 30000, "\n7.25 ", false, {}, {7.25}, {}, {7.25}, {}},
  };
  for (const int mode : {0, 1, 2}) {
    const bool look = mode == 2;
    const bool old = mode == 1;
    for (const Case& c : cases) {
      if (look && !c.keepTime) continue;
      SCOPED_TRACE(std::string(c.label) + (look  ? ", before the look after a value"
                                           : old ? ", during the read of an old file"
                                                 : ", during the read of a file written just before"));
      const std::string path = PathFor("long" + std::to_string(&c - cases) + "_" + std::to_string(mode));
      Write(path, head + line, kT0, kNanos);
      qel::Channel* ch = Watch(path);
      ASSERT_NE(ch, nullptr);
      reset_();
      // 1.5 s after the file's time: within FAT's 2 s step, but settled at
      // the fine times that the file shows.
      if (!old) setTime_(kT0 * kSecond + kNanos + 3 * kSecond / 2, 1000000);
      // A changed time is one the host's clock could have stamped, half a
      // millisecond before the poll, and the poll after it comes 2 ms
      // later: a time before the poll before it by more than the tick
      // would come from another clock, whose readings wait a poll.
      PatchKeepingTime patch{path, c.offset, c.patch, c.keepTime ? kT0 : kT0 + 1,
                             c.keepTime ? kNanos : kNanos + 499500000};
      if (look) {
        EXPECT_EQ(Poll(ch), Values{21.5});
        PatchKeepingTime::Run(&patch);
        EXPECT_EQ(Poll(ch), c.look);
      } else {
        // The status call on the open file follows the read.
        before_(qel::kFaultStatus, 2, &PatchKeepingTime::Run, &patch);
        EXPECT_EQ(Poll(ch), old ? c.duringOld : c.during);
        if (!old) setTime_(kT0 * kSecond + kNanos + 3 * kSecond / 2 + 2000000, 1000000);
        EXPECT_EQ(Poll(ch), old ? c.nextOld : c.next);
      }
      Destroy(ch);
    }
  }
}

}  // namespace
}  // namespace qeltest
