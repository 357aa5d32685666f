// Readings that are trusted only once they have settled: the module's wall
// clock and the time resolution of the file system are inputs here (the
// fault-injection build sets the one and rounds the times that status
// calls give), so each table says exactly which poll delivers what, and
// which polls make the status call alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kS = 1000 * kMs;
constexpr std::int64_t kTick = 4 * kMs;

// What a poll did, as the fault build counts its calls: the status call
// alone, a look (one open, no status of the open file), a read (one open
// and the open file's status), or a read and a look (two opens).
enum class Did { kStatusOnly, kLook, kRead, kReadAndLook };

const char* DidName(Did did) {
  switch (did) {
    case Did::kStatusOnly:
      return "the status call alone";
    case Did::kLook:
      return "a look";
    case Did::kRead:
      return "a read";
    case Did::kReadAndLook:
      break;
  }
  return "a read and a look";
}

// One poll: the module's clock at it and what was written just before it
// (null for nothing), with the modification time the write gave the file
// (both in nanoseconds after kT0), what it delivers and what it did.
struct Step {
  std::int64_t at;
  const char* bytes;
  std::int64_t written;
  Values delivered;
  Did did;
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

class SettlingTest : public FaultTest {
 protected:
  void Run(const Script& script) {
    SCOPED_TRACE(script.label);
    const std::string path = PathFor(std::to_string(++scripts_));
    Params params;
    if (std::string(script.params) == "CompleteLines") params.emplace_back("CompleteLines", "1");
    qel::Channel* ch = nullptr;
    for (const Step& step : script.steps) {
      SCOPED_TRACE(::testing::Message() << "poll at kT0 + " << step.at / kMs << " ms"
                                        << (step.at % kMs != 0 ? " (and some ns)" : ""));
      if (step.bytes != nullptr) {
        Write(path, step.bytes, kT0 + step.written / kS, static_cast<std::int32_t>(step.written % kS));
      }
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
      const bool looked = opens == 1 && statuses == 1;
      const bool read = opens == 1 && statuses == 2;
      const bool both = opens == 2 && statuses == 2;
      const Did did = opens == 0 && statuses == 1 ? Did::kStatusOnly
                      : looked                    ? Did::kLook
                      : read                      ? Did::kRead
                      : both                      ? Did::kReadAndLook
                                                  : static_cast<Did>(-1);
      EXPECT_EQ(did, step.did) << "expected " << DidName(step.did) << "; " << opens << " opens, " << statuses
                               << " status calls";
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
           {5000 * kMs, "1000.5\n", 1000 * kMs, {1000.5}, Did::kRead},
           {5100 * kMs, nullptr, 0, {}, Did::kLook},
           {5200 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           // A rewrite read within its second: it waits for a look.
           {10000 * kMs, "1001.5\n", 10000 * kMs, {}, Did::kRead},
           {10100 * kMs, nullptr, 0, {1001.5}, Did::kLook},
           {10200 * kMs, nullptr, 0, {}, Did::kLook},
           // Rewritten in the same second: the same status, seen by the look.
           {10350 * kMs, "1002.5\n", 10350 * kMs, {}, Did::kReadAndLook},
           {10450 * kMs, nullptr, 0, {1002.5}, Did::kLook},
           {10550 * kMs, nullptr, 0, {}, Did::kLook},
           {10700 * kMs, "1003.5\n", 10700 * kMs, {}, Did::kReadAndLook},
           {10800 * kMs, nullptr, 0, {1003.5}, Did::kLook},
           // Looks go on until one begins a second after the file's time
           // (the even second 10 did not make the resolution 2 s).
           {10999 * kMs, nullptr, 0, {}, Did::kLook},
           {11000 * kMs, nullptr, 0, {}, Did::kLook},
           {11100 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           {12000 * kMs, nullptr, 0, {}, Did::kStatusOnly},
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
           {5000 * kMs, "2000.5\n", 0, {2000.5}, Did::kRead},
           {5250 * kMs, nullptr, 0, {}, Did::kLook},
           {5500 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           {10000 * kMs, "2001.5\n", 10000 * kMs, {}, Did::kRead},
           {10250 * kMs, nullptr, 0, {2001.5}, Did::kLook},
           {10500 * kMs, nullptr, 0, {}, Did::kLook},
           {10750 * kMs, nullptr, 0, {}, Did::kLook},
           // The second write of the step: the same status.
           {11000 * kMs, "2002.5\n", 11000 * kMs, {}, Did::kReadAndLook},
           {11250 * kMs, nullptr, 0, {2002.5}, Did::kLook},
           {11750 * kMs, nullptr, 0, {}, Did::kLook},
           {12000 * kMs, "2003.5\n", 12000 * kMs, {}, Did::kRead},
           {12250 * kMs, nullptr, 0, {2003.5}, Did::kLook},
           {13000 * kMs, "2004.5\n", 13000 * kMs, {}, Did::kReadAndLook},
           {13250 * kMs, nullptr, 0, {2004.5}, Did::kLook},
           {13999 * kMs, nullptr, 0, {}, Did::kLook},
           {14000 * kMs, nullptr, 0, {}, Did::kLook},
           {14250 * kMs, nullptr, 0, {}, Did::kStatusOnly},
       }});
}

// A file rewritten at every poll delivers only readings that two polls saw
// alike: nothing while it changes at each, then its last reading.
TEST_F(SettlingTest, RewrittenFasterThanPolledDeliversWhatTwoPollsSawAlike) {
  Run({"a rewrite at every poll",
       kS,
       kTick,
       "",
       {
           {5000 * kMs, "3000.5\n", 1000 * kMs, {3000.5}, Did::kRead},
           {5100 * kMs, nullptr, 0, {}, Did::kLook},
           {11000 * kMs, "3001.5\n", 11000 * kMs, {}, Did::kRead},
           {11100 * kMs, "3002.5\n", 11100 * kMs, {}, Did::kReadAndLook},
           {11200 * kMs, "3003.5\n", 11200 * kMs, {}, Did::kReadAndLook},
           {11300 * kMs, nullptr, 0, {3003.5}, Did::kLook},
           {11400 * kMs, "3004.5\n", 11400 * kMs, {}, Did::kReadAndLook},
           {11500 * kMs, "3003.5\n", 11500 * kMs, {}, Did::kReadAndLook},
           {11600 * kMs, nullptr, 0, {3003.5}, Did::kLook},
           // Changed once more, then read a second after its time: settled,
           // delivered at once.
           {11700 * kMs, "3005.5\n", 11700 * kMs, {}, Did::kReadAndLook},
           {12000 * kMs, "3006.5\n", 11900 * kMs, {3006.5}, Did::kReadAndLook},
           {12100 * kMs, nullptr, 0, {}, Did::kLook},
           {12200 * kMs, nullptr, 0, {}, Did::kStatusOnly},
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
           {5000 * kMs, "10.25\n10.50\n10.75\n", 1500 * kMs, {10.75}, Did::kRead},
           {5010 * kMs, nullptr, 0, {}, Did::kLook},
           {5020 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           // The first page landed: racy, and no append of what was there.
           {20001 * kMs, "20.25\n20.50\n", 20000 * kMs, {}, Did::kRead},
           // All of it, longer than the old file: the bytes of the last
           // value are gone (one look tells), so it is no append either.
           {20002 * kMs, "20.25\n20.50\n20.75\n21.25\n", 20000 * kMs, {}, Did::kReadAndLook},
           // A look that cannot open the file: the reading goes on waiting.
           {20002 * kMs + 500000, nullptr, 0, {}, Did::kLook, true},
           {20003 * kMs, nullptr, 0, {21.25}, Did::kLook},
           // The tick after the file's time: the last look.
           {20004 * kMs - 1, nullptr, 0, {}, Did::kLook},
           {20004 * kMs, nullptr, 0, {}, Did::kLook},
           {20005 * kMs, nullptr, 0, {}, Did::kStatusOnly},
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
           {5000 * kMs, "1.5\n2.5\n", 1500 * kMs, {2.5}, Did::kRead},
           {5010 * kMs, nullptr, 0, {}, Did::kLook},
           {6001 * kMs, "1.5\n2.5\n3.5\n", 6000 * kMs, {3.5}, Did::kReadAndLook},
           {6002 * kMs, "1.5\n2.5\n3.5\n4.5\n", 6002 * kMs, {4.5}, Did::kReadAndLook},
           // Cut at a page: the rest comes before the next poll.
           {6003 * kMs, "1.5\n2.5\n3.5\n4.5\n12", 6003 * kMs, {}, Did::kRead},
           {6004 * kMs, "1.5\n2.5\n3.5\n4.5\n12.5\n", 6003 * kMs, {12.5}, Did::kReadAndLook},
           {6010 * kMs, nullptr, 0, {}, Did::kLook},
           {6020 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           // Cut, long settled when read: it waits all the same, and the
           // look finds it unchanged.
           {9000 * kMs, "1.5\n2.5\n3.5\n4.5\n12.5\n7", 7000 * kMs, {}, Did::kRead},
           {9100 * kMs, nullptr, 0, {7}, Did::kLook},
           {9200 * kMs, nullptr, 0, {}, Did::kStatusOnly},
       }});
  // A line without its newline in a file whose lines never ended in one
  // is no cut line.
  Run({"one line without its newline",
       0,
       kTick,
       "",
       {
           {5000 * kMs, "5.5", 1500 * kMs, {5.5}, Did::kRead},
           {5100 * kMs, nullptr, 0, {}, Did::kLook},
           {6000 * kMs, "6.75", 5500 * kMs, {6.75}, Did::kRead},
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
           {5000 * kMs, "1.5\n2.5\n", 1500 * kMs, {2.5}, Did::kRead},
           {5010 * kMs, nullptr, 0, {}, Did::kLook},
           {6001 * kMs, "1.5\n2.5\n3.", 6000 * kMs, {}, Did::kRead},
           {6010 * kMs, "1.5\n2.5\n3.5\n", 6009 * kMs, {3.5}, Did::kReadAndLook},
           {7001 * kMs, "9.5\n", 7000 * kMs, {}, Did::kRead},
           {7002 * kMs, "9.5\n1", 7000 * kMs, {}, Did::kRead},
           {7003 * kMs, nullptr, 0, {9.5}, Did::kLook},
           // Grown by no finished line since the look delivered 9.5.
           {8000 * kMs, "9.5\n12", 7500 * kMs, {}, Did::kRead},
           {9001 * kMs, "9.5\n1.25\n", 9000 * kMs, {1.25}, Did::kReadAndLook},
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
           {5000 * kMs, "11.5\n", 1500 * kMs, {11.5}, Did::kRead},
           {5010 * kMs, nullptr, 0, {}, Did::kLook},
           // Within the tick: "22.5" lands on "11.5" one byte at a time.
           {30001 * kMs, "21.5\n", 30000 * kMs, {}, Did::kRead},
           {30002 * kMs, "22.5\n", 30000 * kMs, {}, Did::kReadAndLook},
           {30003 * kMs, nullptr, 0, {22.5}, Did::kLook},
           {30004 * kMs, nullptr, 0, {}, Did::kLook},
           {30005 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           // Past the tick, less than a poll.
           {40010 * kMs, "32.5\n", 40000 * kMs, {32.5}, Did::kRead},
           {40020 * kMs, "33.5\n", 40000 * kMs, {33.5}, Did::kReadAndLook},
           {40030 * kMs, nullptr, 0, {}, Did::kLook},
           // Past a poll as well: what remains.
           {50010 * kMs, "43.5\n", 50000 * kMs, {43.5}, Did::kRead},
           {50020 * kMs, nullptr, 0, {}, Did::kLook},
           {50030 * kMs, "44.5\n", 50000 * kMs, {}, Did::kStatusOnly},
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
           {5000 * kMs, "5.5\n", 1000 * kMs, {5.5}, Did::kRead},
           {5100 * kMs, nullptr, 0, {}, Did::kLook},
           {40015 * kMs, "6.5\n", 40013 * kMs, {}, Did::kRead},
           {40017 * kMs, nullptr, 0, {6.5}, Did::kLook},
           {40020 * kMs - 1, nullptr, 0, {}, Did::kLook},
           {40020 * kMs, nullptr, 0, {}, Did::kLook},
           {40021 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           // A read that begins one nanosecond before the tick has passed
           // waits; one that begins as it passes does not.
           {60020 * kMs - 1, "8.5\n", 60013 * kMs, {}, Did::kRead},
           {60021 * kMs, nullptr, 0, {8.5}, Did::kLook},
           {60022 * kMs, nullptr, 0, {}, Did::kStatusOnly},
           {70020 * kMs, "9.5\n", 70013 * kMs, {9.5}, Did::kRead},
           {70021 * kMs, nullptr, 0, {}, Did::kLook},
           {70022 * kMs, nullptr, 0, {}, Did::kStatusOnly},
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

}  // namespace
}  // namespace qeltest
