// Readings that are trusted only once they have settled: the module's wall
// clock and the time resolution of the file system are inputs here (the
// fault-injection build sets the one and rounds the times that status
// calls give), so each table says exactly which poll delivers what, and
// which polls make the status call alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kTick = 4 * kMs;
// The system time's tick on Win32, 15.625 ms.
constexpr std::int64_t kWin32Tick = 15625000;

// What a step costs, as the fault build counts the poll's calls: the
// status call alone (what the README promises of an unchanged poll once
// its reading has settled), or at least one open (a read or a look); or
// no poll at all, the step being a write between two polls.
enum class Cost { kStatusOnly, kOpens, kNoPoll };
constexpr Cost kStatusOnly = Cost::kStatusOnly;
constexpr Cost kOpens = Cost::kOpens;
constexpr Cost kNoPoll = Cost::kNoPoll;

// How a write reaches the path: in place (the file keeps its identity), or
// as a new file renamed over it.
enum class How { kInPlace, kRenamed };

// One step: the module's clock at its poll and what was written just
// before it (empty for nothing), with the modification time the write gave
// the file (both in nanoseconds after kT0), what the poll delivers and
// what it costs.
struct Step {
  std::int64_t at;
  std::string bytes;
  std::int64_t written;
  Values delivered;
  Cost cost;
  How how = How::kInPlace;
  // The poll's first open fails, as when a writer holds the file unshared.
  bool openFails = false;
};

struct Script {
  const char* label;
  // The step that status calls round times down to (0: none) and the
  // clock's tick.
  std::int64_t round;
  std::int64_t tick;
  const char* params;  // "" or "CompleteLines"
  std::vector<Step> steps;
};

// Lines holding first + 0.5 to last + 0.5, each with its newline.
std::string Lines(int first, int last) {
  std::string s;
  for (int k = first; k <= last; ++k) s += std::to_string(k) + ".5\n";
  return s;
}

// Version k of a file rewritten whole: 299 lines of k + 0.25, then its last
// line, k + 0.5, 16 bytes each, so that its first page ends with a line.
std::string Version(int k) {
  char line[17];
  std::snprintf(line, sizeof line, "%15.2f\n", k + 0.25);
  std::string s;
  for (int i = 1; i < 300; ++i) s += line;
  std::snprintf(line, sizeof line, "%15.2f\n", k + 0.5);
  return s + line;
}
constexpr std::size_t kPage = 4096;

class SettlingTest : public FaultTest {
 protected:
  void Run(const Script& script) {
    SCOPED_TRACE(script.label);
    const std::string path = PathFor(std::to_string(++scripts_));
    Params params;
    if (std::string(script.params) == "CompleteLines") params.emplace_back("CompleteLines", "1");
    qel::Channel* ch = nullptr;
    for (const Step& step : script.steps) {
      SCOPED_TRACE(::testing::Message() << "step at kT0 + " << step.at / kMs << " ms"
                                        << (step.at % kMs != 0 ? " (and some ns)" : ""));
      if (!step.bytes.empty()) {
        const std::int64_t seconds = kT0 + step.written / kS;
        const std::int32_t nanos = static_cast<std::int32_t>(step.written % kS);
        if (step.how == How::kRenamed) {
          Write(path + ".new", step.bytes, seconds, nanos);
          ASSERT_TRUE(RenameOver(path + ".new", path));
        } else {
          Write(path, step.bytes, seconds, nanos);
        }
      }
      if (step.cost == kNoPoll) continue;
      if (ch == nullptr) {
        ch = Watch(path, params);
        ASSERT_NE(ch, nullptr);
      }
      reset_();
      roundTimes_(script.round);
      setTime_((kT0 * kS) + step.at, script.tick);
      if (step.openFails) fail_(qel::kFaultOpen, 1);
      EXPECT_EQ(Poll(ch), step.delivered);
      const long opens = count_(qel::kFaultOpen);
      const long statuses = count_(qel::kFaultStatus);
      if (step.cost == kStatusOnly) {
        EXPECT_TRUE(opens == 0 && statuses == 1)
            << "expected the status call alone; " << opens << " opens, " << statuses << " status calls";
      } else {
        EXPECT_GE(opens, 1) << "expected a read or a look";
      }
    }
    Destroy(ch);
  }
  int scripts_ = 0;
};

// A file system that keeps whole seconds, a value rewritten in place
// (the same size) every 350 ms and polled every 100 ms or so: every value
// arrives, one poll after its read, and the last one too. Before, the one
// look right after a value came inside the same second, and a rewrite
// after it kept the status as it was: lost for ever.
TEST_F(SettlingTest, WholeSecondsEveryRewriteArrivesTheLastOneToo) {
  Run({"whole seconds",
       kS,
       kTick,
       "",
       {
           // An odd second: the file system shows whole seconds. Long
           // settled: delivered at once, looked at once, then trusted.
           {5000 * kMs, "1000.5\n", 1000 * kMs, {1000.5}, kOpens},
           {5100 * kMs, "", 0, {}, kOpens},
           {5200 * kMs, "", 0, {}, kStatusOnly},
           // A rewrite read within its second: it waits for a look.
           {10000 * kMs, "1001.5\n", 10000 * kMs, {}, kOpens},
           {10100 * kMs, "", 0, {1001.5}, kOpens},
           {10200 * kMs, "", 0, {}, kOpens},
           // Rewritten in the same second: the same status, seen by the look.
           {10350 * kMs, "1002.5\n", 10350 * kMs, {}, kOpens},
           {10450 * kMs, "", 0, {1002.5}, kOpens},
           {10550 * kMs, "", 0, {}, kOpens},
           {10700 * kMs, "1003.5\n", 10700 * kMs, {}, kOpens},
           {10800 * kMs, "", 0, {1003.5}, kOpens},
           // Looks go on until one begins a second after the file's time
           // (the even second 10 did not make the resolution 2 s).
           {10999 * kMs, "", 0, {}, kOpens},
           {11000 * kMs, "", 0, {}, kOpens},
           {11100 * kMs, "", 0, {}, kStatusOnly},
           {12000 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// FAT's 2 s steps, a writer once a second, polls every 250 ms: before,
// every second write of a step was lost.
TEST_F(SettlingTest, TwoSecondStepsEveryWriteArrives) {
  Run({"2 s steps",
       2 * kS,
       kTick,
       "",
       {
           {5000 * kMs, "2000.5\n", 0, {2000.5}, kOpens},
           {5250 * kMs, "", 0, {}, kOpens},
           {5500 * kMs, "", 0, {}, kStatusOnly},
           {10000 * kMs, "2001.5\n", 10000 * kMs, {}, kOpens},
           {10250 * kMs, "", 0, {2001.5}, kOpens},
           {10500 * kMs, "", 0, {}, kOpens},
           {10750 * kMs, "", 0, {}, kOpens},
           // The second write of the step: the same status.
           {11000 * kMs, "2002.5\n", 11000 * kMs, {}, kOpens},
           {11250 * kMs, "", 0, {2002.5}, kOpens},
           {11750 * kMs, "", 0, {}, kOpens},
           {12000 * kMs, "2003.5\n", 12000 * kMs, {}, kOpens},
           {12250 * kMs, "", 0, {2003.5}, kOpens},
           {13000 * kMs, "2004.5\n", 13000 * kMs, {}, kOpens},
           {13250 * kMs, "", 0, {2004.5}, kOpens},
           {13999 * kMs, "", 0, {}, kOpens},
           {14000 * kMs, "", 0, {}, kOpens},
           {14250 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Whole seconds, a value rewritten at every poll within one second (the
// same size, so the same status): each reading arrives one poll late,
// since the look finds its bytes gone under a status that, at whole
// seconds, two rewrites share. Before, only readings that two polls saw
// alike arrived.
TEST_F(SettlingTest, RewrittenAtEveryPollEachReadingArrivesAPollLate) {
  Run({"a rewrite at every poll",
       kS,
       kTick,
       "",
       {
           {5000 * kMs, "3000.5\n", 1000 * kMs, {3000.5}, kOpens},
           {5100 * kMs, "", 0, {}, kOpens},
           {11000 * kMs, "3001.5\n", 11000 * kMs, {}, kOpens},
           {11100 * kMs, "3002.5\n", 11100 * kMs, {3001.5}, kOpens},
           {11200 * kMs, "3003.5\n", 11200 * kMs, {3002.5}, kOpens},
           {11300 * kMs, "", 0, {3003.5}, kOpens},
           {11400 * kMs, "3004.5\n", 11400 * kMs, {}, kOpens},
           {11500 * kMs, "3003.5\n", 11500 * kMs, {3004.5}, kOpens},
           {11600 * kMs, "", 0, {3003.5}, kOpens},
           // Changed once more, then read a second after its time:
           // settled, yet the reading that waited comes first, and this one
           // at the next poll.
           {11700 * kMs, "3005.5\n", 11700 * kMs, {}, kOpens},
           {12000 * kMs, "3006.5\n", 11900 * kMs, {3005.5}, kOpens},
           {12100 * kMs, "", 0, {3006.5}, kOpens},
           {12200 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Fine times (the first has a fraction of a second), the clock's tick
// 4 ms. A file truncated and written anew in
// one write is read while its pages land: the read sees the first page of
// the new text, whose last line is one from its middle.
TEST_F(SettlingTest, TornRewriteWaitsAndOnlyItsLastLineArrives) {
  Run({"truncated and written anew",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "10.25\n10.50\n10.75\n", 1500 * kMs, {10.75}, kOpens},
           {5010 * kMs, "", 0, {}, kOpens},
           {5020 * kMs, "", 0, {}, kStatusOnly},
           // The first page landed: racy, and no append of what was there.
           {20001 * kMs, "20.25\n20.50\n", 20000 * kMs, {}, kOpens},
           // All of it: the page that waited is still in place, followed by
           // more lines, so the file's last line is delivered.
           {20002 * kMs, "20.25\n20.50\n20.75\n21.25\n", 20000 * kMs, {21.25}, kOpens},
           // A look that cannot open the file delivers nothing.
           {20002 * kMs + 500000, "", 0, {}, kOpens, How::kInPlace, true},
           {20003 * kMs, "", 0, {}, kOpens},
           // The tick after the file's time: the last look.
           {20004 * kMs - 1, "", 0, {}, kOpens},
           {20004 * kMs, "", 0, {}, kOpens},
           {20005 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// A writer that appends whole lines: an append read within the tick is
// delivered at once (what was there is still in place); a line cut by
// the writer (a write that crossed a page, seen half-way) waits, and the
// look delivers it if nothing came meanwhile, settled or not.
TEST_F(SettlingTest, AppendsDeliverAtOnceACutLineWaits) {
  Run({"appends",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "1.5\n2.5\n", 1500 * kMs, {2.5}, kOpens},
           {5010 * kMs, "", 0, {}, kOpens},
           {6001 * kMs, "1.5\n2.5\n3.5\n", 6000 * kMs, {3.5}, kOpens},
           {6002 * kMs, "1.5\n2.5\n3.5\n4.5\n", 6002 * kMs, {4.5}, kOpens},
           // Cut at a page: the rest comes before the next poll.
           {6003 * kMs, "1.5\n2.5\n3.5\n4.5\n12", 6003 * kMs, {}, kOpens},
           {6004 * kMs, "1.5\n2.5\n3.5\n4.5\n12.5\n", 6003 * kMs, {12.5}, kOpens},
           {6010 * kMs, "", 0, {}, kOpens},
           {6020 * kMs, "", 0, {}, kStatusOnly},
           // Cut, long settled when read: it waits all the same, and the
           // look finds it unchanged.
           {9000 * kMs, "1.5\n2.5\n3.5\n4.5\n12.5\n7", 7000 * kMs, {}, kOpens},
           {9100 * kMs, "", 0, {7}, kOpens},
           {9200 * kMs, "", 0, {}, kStatusOnly},
       }});
  // A line without its newline in a file whose lines never ended in one
  // is no cut line.
  Run({"one line without its newline",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "5.5", 1500 * kMs, {5.5}, kOpens},
           {5100 * kMs, "", 0, {}, kOpens},
           {6000 * kMs, "6.75", 5500 * kMs, {6.75}, kOpens},
       }});
}

// CompleteLines passes a cut line over, so only the racy rewrite waits;
// the line it waits with is delivered once.
TEST_F(SettlingTest, CompleteLinesWaitsForARacyRewriteOnly) {
  Run({"CompleteLines",
       0,
       kTick,
       "CompleteLines",
       {
           {5000 * kMs, "1.5\n2.5\n", 1500 * kMs, {2.5}, kOpens},
           {5010 * kMs, "", 0, {}, kOpens},
           {6001 * kMs, "1.5\n2.5\n3.", 6000 * kMs, {}, kOpens},
           {6010 * kMs, "1.5\n2.5\n3.5\n", 6009 * kMs, {3.5}, kOpens},
           // A racy rewrite waits; the next poll finds it in place in a
           // longer file, so it was finished.
           {7001 * kMs, "9.5\n", 7000 * kMs, {}, kOpens},
           {7002 * kMs, "9.5\n1", 7000 * kMs, {9.5}, kOpens},
           {7003 * kMs, "", 0, {}, kOpens},
           // Grown by no finished line since 9.5 was delivered.
           {8000 * kMs, "9.5\n12", 7500 * kMs, {}, kOpens},
           {9001 * kMs, "9.5\n1.25\n", 9000 * kMs, {1.25}, kOpens},
       }});
}

// A write whose time and size show before its data (a single write
// stalled): racy, so the mixed value waits and the look sees the data land.
// Stalled past the tick, the mixed value is delivered, and the first look
// after it, a poll later, mends it; stalled past that too, it stays.
TEST_F(SettlingTest, StalledWrite) {
  Run({"a stalled write",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "11.5\n", 1500 * kMs, {11.5}, kOpens},
           {5010 * kMs, "", 0, {}, kOpens},
           // Within the tick: "22.5" lands on "11.5" one byte at a time.
           {30001 * kMs, "21.5\n", 30000 * kMs, {}, kOpens},
           {30002 * kMs, "22.5\n", 30000 * kMs, {}, kOpens},
           {30003 * kMs, "", 0, {22.5}, kOpens},
           {30004 * kMs, "", 0, {}, kOpens},
           {30005 * kMs, "", 0, {}, kStatusOnly},
           // Past the tick, less than a poll.
           {40010 * kMs, "32.5\n", 40000 * kMs, {32.5}, kOpens},
           {40020 * kMs, "33.5\n", 40000 * kMs, {33.5}, kOpens},
           {40030 * kMs, "", 0, {}, kOpens},
           // Past a poll as well: what remains.
           {50010 * kMs, "43.5\n", 50000 * kMs, {43.5}, kOpens},
           {50020 * kMs, "", 0, {}, kOpens},
           {50030 * kMs, "44.5\n", 50000 * kMs, {}, kStatusOnly},
       }});
}

// Times kept at the clock's tick (10 ms here): a time with a fraction of a
// second is as fine as the clock, no finer. The look that begins one
// nanosecond before the tick has passed is still racy.
TEST_F(SettlingTest, ResolutionIsAtLeastTheClocksTick) {
  Run({"times at a tick of 10 ms",
       10 * kMs,
       10 * kMs,
       "",
       {
           {5000 * kMs, "5.5\n", 1000 * kMs, {5.5}, kOpens},
           {5100 * kMs, "", 0, {}, kOpens},
           {40015 * kMs, "6.5\n", 40013 * kMs, {}, kOpens},
           {40017 * kMs, "", 0, {6.5}, kOpens},
           {40020 * kMs - 1, "", 0, {}, kOpens},
           {40020 * kMs, "", 0, {}, kOpens},
           {40021 * kMs, "", 0, {}, kStatusOnly},
           // A read that begins one nanosecond before the tick has passed
           // waits; one that begins as it passes does not.
           {60020 * kMs - 1, "8.5\n", 60013 * kMs, {}, kOpens},
           {60021 * kMs, "", 0, {8.5}, kOpens},
           {60022 * kMs, "", 0, {}, kStatusOnly},
           {70020 * kMs, "9.5\n", 70013 * kMs, {9.5}, kOpens},
           {70021 * kMs, "", 0, {}, kOpens},
           {70022 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// A pattern's new pick, read within the tick of its time, is no append
// of the file picked before, whatever bytes the two share: it waits.
TEST_F(SettlingTest, NewPickOfAPatternIsNoAppendOfTheOldOne) {
  const std::string dir = PathFor("dir");
  ASSERT_TRUE(MakeDir(dir));
  Write(dir + "/T_1.csv", "1.5\n2.5\n", kT0 + 1, 500000000);
  qel::Channel* ch = Watch(dir + "/T_*.csv");
  ASSERT_NE(ch, nullptr);
  setTime_((kT0 + 5) * kS, kTick);
  EXPECT_EQ(Poll(ch), Values{2.5});
  Write(dir + "/T_2.csv", "1.5\n2.5\n3.5\n", kT0 + 10);
  setTime_((kT0 + 10) * kS + kMs, kTick);
  EXPECT_EQ(Poll(ch), Values{});
  setTime_((kT0 + 10) * kS + 2 * kMs, kTick);
  EXPECT_EQ(Poll(ch), Values{3.5});
  Destroy(ch);
}

// The writers as real programs write, each at its own pace against the
// host's polls: at every step the write, the clock and what the poll
// delivers. Every reading that a poll could deliver arrives, one poll
// late at most; none is a cut or a back-going value; the last one too.

// tee -a fed a line every 2 ms, polled every 20 ms, and started before the
// host, so that its first read is racy and no value came before: that
// reading waits, and the next poll finds its bytes in place in a longer
// file. A line cut at a page waits; when the next poll finds it continued
// and cut again, the newest finished line comes, and the cut one waits.
TEST_F(SettlingTest, WriterTeeAppendingALineEvery2ms) {
  Run({"tee -a",
       0,
       kTick,
       "",
       {
           {5000 * kMs, Lines(0, 1), 4999 * kMs, {}, kOpens},
           {5020 * kMs, Lines(0, 10), 5019 * kMs, {10.5}, kOpens},
           {5040 * kMs, Lines(0, 20), 5039 * kMs, {20.5}, kOpens},
           {5060 * kMs, Lines(0, 25) + "2", 5059 * kMs, {}, kOpens},
           {5080 * kMs, Lines(0, 30), 5079 * kMs, {30.5}, kOpens},
           {5100 * kMs, Lines(0, 35) + "3", 5099 * kMs, {}, kOpens},
           {5120 * kMs, Lines(0, 37) + "3", 5119 * kMs, {37.5}, kOpens},
           {5140 * kMs, Lines(0, 38), 5139 * kMs, {38.5}, kOpens},
           {5160 * kMs, "", 0, {}, kOpens},
           {5180 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Python's RotatingFileHandler (and TimedRotating, Watched): whole lines
// appended; at the roll-over a new file takes the path, read racy, with
// nothing of the old one in it: it waits, and the next append shows it.
TEST_F(SettlingTest, WriterRotatingHandlerRollingOver) {
  Run({"RotatingFileHandler",
       0,
       kTick,
       "",
       {
           {5000 * kMs, Lines(1, 5), 1000 * kMs, {5.5}, kOpens},
           {5020 * kMs, Lines(1, 8), 5019 * kMs, {8.5}, kOpens},
           {5040 * kMs, Lines(9, 9), 5039 * kMs, {}, kOpens, How::kRenamed},
           {5060 * kMs, Lines(9, 11), 5059 * kMs, {11.5}, kOpens},
           {5080 * kMs, Lines(9, 12), 5079 * kMs, {12.5}, kOpens},
           {5100 * kMs, "", 0, {}, kOpens},
           {5120 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// echo >> and dd conv=notrunc: a line a poll, each read within the tick.
TEST_F(SettlingTest, WriterEchoAppendingALineAPoll) {
  Run({"echo >>",
       0,
       kTick,
       "",
       {
           {5000 * kMs, Lines(1, 1), 4999 * kMs, {}, kOpens},
           {5020 * kMs, Lines(1, 2), 5019 * kMs, {2.5}, kOpens},
           {5040 * kMs, Lines(1, 3), 5039 * kMs, {3.5}, kOpens},
           {5060 * kMs, Lines(1, 4), 5059 * kMs, {4.5}, kOpens},
           {5080 * kMs, "", 0, {}, kOpens},
           {5100 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// cp over the file (truncated and written anew in place), a version a
// poll, each read within the tick: each waits, and the next poll finds it
// gone, a whole version of the file's size: delivered then.
TEST_F(SettlingTest, WriterCpOverTheFile) {
  Run({"cp over",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens},
           {5100 * kMs, "2.5\n", 5099 * kMs, {}, kOpens},
           {5200 * kMs, "3.5\n", 5199 * kMs, {2.5}, kOpens},
           // A longer version: the one that waited cannot be told from a
           // page of it still landing, and is dropped.
           {5300 * kMs, "10.5\n", 5299 * kMs, {}, kOpens},
           {5400 * kMs, "11.5\n", 5399 * kMs, {10.5}, kOpens},
           {5500 * kMs, "", 0, {11.5}, kOpens},
           {5600 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// sed -i: a new file renamed over the path at every write.
TEST_F(SettlingTest, WriterSedInPlaceRenamesANewFile) {
  Run({"sed -i",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens, How::kRenamed},
           {5100 * kMs, "2.5\n", 5099 * kMs, {}, kOpens, How::kRenamed},
           {5200 * kMs, "3.5\n", 5199 * kMs, {2.5}, kOpens, How::kRenamed},
           {5300 * kMs, "4.5\n", 5299 * kMs, {3.5}, kOpens, How::kRenamed},
           {5400 * kMs, "", 0, {4.5}, kOpens},
           {5500 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Whole-second times (ext4 with 128-byte inodes), a value rewritten once a
// second and read in the second it was written: every read is racy, each
// reading arrives one poll later. Before, 1 of 12.
TEST_F(SettlingTest, WriterWholeSecondsReadInTheSecondWritten) {
  Run({"whole seconds",
       kS,
       kTick,
       "",
       {
           {5400 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens},
           {6400 * kMs, "2.5\n", 6050 * kMs, {}, kOpens},
           {7400 * kMs, "3.5\n", 7050 * kMs, {2.5}, kOpens},
           {8400 * kMs, "4.5\n", 8050 * kMs, {3.5}, kOpens},
           {9400 * kMs, "", 0, {4.5}, kOpens},
           {10400 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// FAT-like 2 s steps, a writer once a second, polls once a second: every
// other write keeps the status, and the look finds the waiting reading's
// bytes gone. Before, 1 of 16, only after the writer stopped.
TEST_F(SettlingTest, WriterTwoSecondStepsWriteOnceASecond) {
  Run({"2 s steps",
       2 * kS,
       kTick,
       "",
       {
           {5400 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens},
           {6400 * kMs, "2.5\n", 6050 * kMs, {}, kOpens},
           {7400 * kMs, "3.5\n", 7050 * kMs, {2.5}, kOpens},
           {8400 * kMs, "4.5\n", 8050 * kMs, {3.5}, kOpens},
           {9400 * kMs, "5.5\n", 9050 * kMs, {4.5}, kOpens},
           {10400 * kMs, "", 0, {5.5}, kOpens},
           {11400 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// File times an hour ahead of the host's clock (a share whose server runs
// fast), a rewrite every 200 ms, polls every 200 ms: racy only until a look
// a tick after the poll that first saw each status, on the host's clock.
// Before, every reading was racy for an hour: 1 of 25.
TEST_F(SettlingTest, WriterClockAnHourAhead) {
  constexpr std::int64_t kAhead = 3600 * kS;
  Run({"an hour ahead",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "1.5\n", kAhead + 4950 * kMs, {}, kOpens},
           {5200 * kMs, "2.5\n", kAhead + 5150 * kMs, {1.5}, kOpens},
           {5400 * kMs, "3.5\n", kAhead + 5350 * kMs, {2.5}, kOpens},
           {5600 * kMs, "", 0, {3.5}, kOpens},
           {5800 * kMs, "", 0, {}, kStatusOnly},
           {6000 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Whole-second file times 10 s behind the host (a share whose server runs
// slow), two rewrites of the same size within one second, polls every
// 250 ms: the status of the first is seen, and the looks that follow, for
// the resolution from that poll, see the second; the final reading,
// rewritten within its second, arrives. Before, it was lost.
TEST_F(SettlingTest, WriterClockTenSecondsBehind) {
  constexpr std::int64_t kBehind = 10 * kS;
  Run({"10 s behind",
       kS,
       kTick,
       "",
       {
           {20400 * kMs, "1.5\n", 20050 * kMs - kBehind, {1.5}, kOpens},
           {20650 * kMs, "", 0, {}, kOpens},
           {21400 * kMs, "2.5\n", 21300 * kMs - kBehind, {}, kOpens},
           {21450 * kMs, "3.5\n", 21350 * kMs - kBehind, {}, kNoPoll},
           {21650 * kMs, "", 0, {2.5}, kOpens},
           {21900 * kMs, "", 0, {3.5}, kOpens},
           {21950 * kMs, "4.5\n", 21940 * kMs - kBehind, {}, kNoPoll},
           {22150 * kMs, "", 0, {}, kOpens},
           {22400 * kMs, "", 0, {4.5}, kOpens},
           {22650 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// A writer that puts the newline first ("\n<value>"), every 100 ms, polls
// every 100 ms: its last line is always cut; the next poll finds it in
// place with a newline after it, so each reading arrives one poll late;
// two writes between polls deliver the newer. Before, 2 of 30.
TEST_F(SettlingTest, WriterNewlineFirst) {
  Run({"newline first",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "0.5", 1000 * kMs, {0.5}, kOpens},
           {5100 * kMs, "0.5\n1.5", 5050 * kMs, {}, kOpens},
           {5200 * kMs, "0.5\n1.5\n2.5", 5150 * kMs, {1.5}, kOpens},
           {5300 * kMs, "0.5\n1.5\n2.5\n3.5\n4.5", 5290 * kMs, {3.5}, kOpens},
           {5400 * kMs, "", 0, {4.5}, kOpens},
           {5500 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Fine times, a rewrite every 100 ms, polls every 100 ms, the phase
// drifting across the tick: a racy reading waits and arrives at the next
// poll; a settled one read while another waits takes its turn after it,
// so that none is lost where the phase crosses.
TEST_F(SettlingTest, WriterFineTimesRewrittenAsOftenAsPolled) {
  Run({"fine-time rewrites",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens},
           {5100 * kMs, "2.5\n", 5098 * kMs, {}, kOpens},
           {5200 * kMs, "3.5\n", 5190 * kMs, {2.5}, kOpens},
           {5300 * kMs, "4.5\n", 5297 * kMs, {3.5}, kOpens},
           {5400 * kMs, "5.5\n", 5399 * kMs, {4.5}, kOpens},
           {5500 * kMs, "6.5\n", 5450 * kMs, {5.5}, kOpens},
           {5600 * kMs, "", 0, {6.5}, kOpens},
           {5700 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// Win32's rename over (MoveFileEx), a version every 50 ms, polls every
// 100 ms, on the system time's tick of 15.625 ms: each poll finds another
// file; a racy reading arrives at the next poll.
TEST_F(SettlingTest, WriterRenameOverTwiceAPoll) {
  Run({"rename over",
       0,
       kWin32Tick,
       "",
       {
           {5000 * kMs, "1.5\n", 1000 * kMs, {1.5}, kOpens, How::kRenamed},
           {5050 * kMs, "2.5\n", 5050 * kMs, {}, kNoPoll, How::kRenamed},
           {5100 * kMs, "3.5\n", 5095 * kMs, {}, kOpens, How::kRenamed},
           {5150 * kMs, "4.5\n", 5150 * kMs, {}, kNoPoll, How::kRenamed},
           {5200 * kMs, "5.5\n", 5195 * kMs, {3.5}, kOpens, How::kRenamed},
           {5250 * kMs, "6.5\n", 5250 * kMs, {}, kNoPoll, How::kRenamed},
           {5300 * kMs, "7.5\n", 5280 * kMs, {5.5}, kOpens, How::kRenamed},
           {5400 * kMs, "", 0, {7.5}, kOpens},
           {5500 * kMs, "", 0, {}, kStatusOnly},
       }});
}

// A file truncated and written anew in one write of two pages, caught
// while its first page has landed: a racy page that ends with a line. When
// the next poll finds another version there, of another size, that page
// is dropped: a line from the middle of a version is never delivered (nor
// is a whole version followed by a page of the next). When it finds the
// same version whole, the page is in place and the last line comes.
TEST_F(SettlingTest, APageOfARewriteStillLandingIsNeverDelivered) {
  Run({"a page of a rewrite",
       0,
       kTick,
       "",
       {
           {5000 * kMs, Version(1), 1000 * kMs, {1.5}, kOpens},
           {6001 * kMs, Version(2).substr(0, kPage), 6000 * kMs, {}, kOpens},
           {6003 * kMs, Version(3), 6002 * kMs, {}, kOpens},
           {6005 * kMs, Version(4).substr(0, kPage), 6004 * kMs, {}, kOpens},
           {6007 * kMs, Version(4), 6004 * kMs, {4.5}, kOpens},
           {6020 * kMs, "", 0, {}, kOpens},
           {6030 * kMs, "", 0, {}, kStatusOnly},
       }});
}

}  // namespace
}  // namespace qeltest
