// A channel that follows a growing file goes on from where its last read
// stopped. Whatever the file goes through, what it delivers after each
// change must be what a new channel, which reads the whole file, delivers.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel_file/line_reader.h"
#include "tests/channel_test_base.h"
#include "tests/fault_test_base.h"

namespace qeltest {
namespace {

using ResumeTest = ChannelTest;

enum class Mark { kNone, kUtf8, kUtf16Le, kUtf16Be };

// Random changes to one file, and the file's bytes as they should be.
class FileHistory {
 public:
  FileHistory(std::string path, unsigned seed) : path_(std::move(path)), next_(path_ + ".next"), random_(seed) {}

  const std::string& path() const { return path_; }

  // A new file: a byte-order mark or none, and lines up to one of a few
  // sizes, one block or less among them.
  std::string Fresh() {
    mark_ = static_cast<Mark>(Pick(4));
    bytes_ = MarkBytes();
    pendingUnit_.clear();
    const std::size_t sizes[] = {600, qel::LineReader::kStackBlock + 700, 5 * qel::LineReader::kStackBlock + 11,
                                 qel::LineReader::kHeapBlock + 1500};
    const std::size_t size = sizes[Pick(4)];
    while (bytes_.size() < size) bytes_ += Encode(std::to_string(Pick(100000)) + "." + std::to_string(Pick(10)) + "\n");
    return bytes_;
  }

  // Makes one random change at time `mtime` and says what it was.
  std::string Change(std::int64_t mtime) {
    if (!exists_) return Write("created again", Fresh(), mtime);
    const unsigned what = Pick(100);
    if (what < 55) return Append(mtime);
    if (what < 65) {
      // A few bytes changed in place among the last 4 KiB, which a read
      // that goes on from its point checks again.
      std::string bytes = bytes_;
      const std::size_t span = bytes.size() < 4096 ? bytes.size() : 4096;
      for (unsigned i = Pick(8) + 1; i > 0 && span > 0; --i) bytes[bytes.size() - 1 - Pick(span)] = Char();
      return Write("rewritten near the end", bytes, mtime);
    }
    if (what < 75) return Write("truncated", bytes_.substr(0, Pick(static_cast<unsigned>(bytes_.size()) + 1)), mtime);
    if (what < 83) {
      std::string bytes = bytes_ + Encode(Text(Pick(40) + 1));
      EXPECT_TRUE(WriteFileAt(next_, bytes, mtime));
      EXPECT_TRUE(RenameOver(next_, path_));
      bytes_ = bytes;
      return "replaced by a rename, longer";
    }
    if (what < 88) {
      EXPECT_TRUE(RemoveFile(path_));
      exists_ = false;
      return "deleted";
    }
    return Write("written anew", Fresh(), mtime);
  }

 private:
  unsigned Pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }

  // Characters that make numbers, lines, pieces and the text-mode rules.
  char Char() {
    static const char kChars[] = "0123456789012345678.-e \n\n\n\n\r\r\x1a;x";
    return kChars[Pick(sizeof kChars - 1)];
  }
  std::string Text(std::size_t size) {
    std::string s;
    while (s.size() < size) s += Char();
    return s;
  }

  std::string MarkBytes() const {
    switch (mark_) {
      case Mark::kUtf8:
        return "\xEF\xBB\xBF";
      case Mark::kUtf16Le:
        return "\xFF\xFE";
      case Mark::kUtf16Be:
        return "\xFE\xFF";
      case Mark::kNone:
        break;
    }
    return "";
  }

  // `text` in the file's encoding.
  std::string Encode(const std::string& text) const {
    if (mark_ != Mark::kUtf16Le && mark_ != Mark::kUtf16Be) return text;
    std::string out;
    for (const char c : text) {
      if (mark_ == Mark::kUtf16Le) out += {c, '\0'};
      else out += {'\0', c};
    }
    return out;
  }

  std::string Write(const char* what, const std::string& bytes, std::int64_t mtime) {
    EXPECT_TRUE(WriteFileAt(path_, bytes, mtime));
    bytes_ = bytes;
    exists_ = true;
    return what;
  }

  std::string Append(std::int64_t mtime) {
    // Sizes from a byte to past a block; in UTF-16, the bytes of a
    // character may be split between two appends.
    const unsigned kind = Pick(10);
    const std::size_t size = kind < 5 ? Pick(12) + 1 : kind < 9 ? Pick(600) + 1 : Pick(70000) + 1;
    std::string encoded = pendingUnit_ + Encode(Text(size));
    pendingUnit_.clear();
    if ((mark_ == Mark::kUtf16Le || mark_ == Mark::kUtf16Be) && Pick(3) == 0) {
      pendingUnit_ = encoded.substr(encoded.size() - 1);
      encoded.pop_back();
    }
    EXPECT_TRUE(AppendFileAt(path_, encoded, mtime));
    bytes_ += encoded;
    return "appended " + std::to_string(encoded.size()) + " bytes";
  }

  std::string path_;
  std::string next_;
  std::mt19937 random_;
  Mark mark_ = Mark::kNone;
  std::string bytes_;
  std::string pendingUnit_;
  bool exists_ = true;
};

TEST_F(ResumeTest, AfterEveryChangeAFollowingChannelDeliversWhatAWholeReadDelivers) {
  constexpr int kSteps = 150;
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    FileHistory history(PathFor("followed" + std::to_string(seed)), seed);
    Write(history.path(), history.Fresh(), kT0);
    qel::Channel* followed = Watch(history.path(), {{"ScanFormat", "%g"}});
    ASSERT_NE(followed, nullptr);
    for (int step = 0; step < kSteps; ++step) {
      const std::string what = step == 0 ? "first poll" : history.Change(kT0 + step);
      SCOPED_TRACE(::testing::Message() << "step " << step << ": " << what);
      // Two polls each: a reading that waits for the look after its read
      // comes at the second.
      const Values got = PollTwice(followed);
      qel::Channel* whole = Watch(history.path(), {{"ScanFormat", "%g"}});
      ASSERT_NE(whole, nullptr);
      const Values expected = PollTwice(whole);
      Destroy(whole);
      ASSERT_EQ(got, expected);
    }
  }
}

// A log of `count` lines "%07d\n" numbered from 0, 8 bytes each, after
// `head` (bytes that hold no line with a number).
std::string NumberedLog(int count, const std::string& head = "") {
  std::string log = head;
  char line[9];
  for (int n = 0; n < count; ++n) {
    std::snprintf(line, sizeof line, "%07d\n", n);
    log.append(line, 8);
  }
  return log;
}

TEST_F(ResumeTest, ARewriteWithinTheLast4KiBIsReadWholeAndOneBeforeThemIsTakenForAnAppend) {
  // After a read of a file larger than 32 KiB, a resumed read goes on only
  // while the last 4 KiB read are still in place. Each case rewrites one
  // byte in place, the size unchanged, `back` bytes before the old end, then
  // appends a line. The byte becomes character 26, which ends the text, so
  // a read of the whole file gives a line from before it, and a read taken
  // for an append gives the appended line.
  struct Case {
    const char* label;
    std::string log;
    std::size_t back;
    double value;
  };
  const Case cases[] = {
      {"4,000 bytes back: read whole", NumberedLog(8192), 4000, 7691},
      {"4,096 bytes back, the first of the last 4 KiB: read whole", NumberedLog(8192), 4096, 7679},
      {"4,097 bytes back, before the last 4 KiB: taken for an append", NumberedLog(8192), 4097, 9999},
      // Line 3583 is then the last, cut by the 26, and waits for its look.
      {"a file of 32 KiB keeps no point: read whole", NumberedLog(4096), 4097, 3583},
      {"a file of 32 KiB and a byte keeps its point", NumberedLog(4096, "\n"), 4097, 9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = PathFor("rewritten" + std::to_string(&c - cases));
    Write(path, c.log, kT0);
    qel::Channel* ch = Watch(path);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(Poll(ch), Values{c.log.size() / 8 - 1.0});
    std::string rewritten = c.log;
    rewritten[rewritten.size() - c.back] = '\x1a';
    ASSERT_TRUE(OverwriteFile(path, rewritten));
    ASSERT_TRUE(SetModificationTime(path, kT0 + 1));
    ASSERT_TRUE(AppendFileAt(path, "0009999\n", kT0 + 1));
    EXPECT_EQ(PollTwice(ch), Values{c.value});
    Destroy(ch);
  }
}

// Appends a line to a file with a given time, from a hook that runs
// within a poll.
struct AppendDuringRead {
  std::string path;
  std::string line;
  std::int64_t nanos;  // the time since 1970
  static void Run(void* self) {
    const AppendDuringRead* a = static_cast<const AppendDuringRead*>(self);
    EXPECT_TRUE(AppendFileAt(a->path, a->line, a->nanos / 1000000000, static_cast<std::int32_t>(a->nanos % 1000000000)));
  }
};

using ResumeFaultTest = FaultTest;

TEST_F(ResumeFaultTest, ALogWrittenWhileItIsPolledDeliversAtEveryPoll) {
  // A 64 MiB log that a writer appends a line to before every poll, and on
  // every third poll once more while the poll reads: "T=<k>.5", k counting
  // up, 16 characters, so that no line crosses a page. Each append is read
  // a millisecond after its time, within the clock's 4 ms tick: racy.
  // Appends are delivered at once, all the same: the last-line channel
  // delivers the last line at every poll, the first-line one its line.
  constexpr std::int64_t kMs = 1000000;
  const std::string path = PathFor("log");
  const std::string line0 = "T=00000000000.5\n";
  std::string base;
  base.reserve(64 << 20);
  while (base.size() < (64u << 20)) base += line0;
  Write(path, base, kT0, 500000000);
  base.clear();
  qel::Channel* last = Watch(path, {{"ScanFormat", "T=%g"}});
  qel::Channel* first = Watch(path, {{"ScanFormat", "T=%g"}, {"FirstLine", "1"}});
  ASSERT_TRUE(last != nullptr && first != nullptr);
  EXPECT_EQ(Poll(last), Values{0.5});
  EXPECT_EQ(Poll(first), Values{0.5});

  const auto lineOf = [](long k) {
    char line[17];
    std::snprintf(line, sizeof line, "T=%011ld.5\n", k);
    return std::string(line, 16);
  };
  constexpr int kPolls = 40;
  long k = 0;
  for (int i = 0; i < kPolls; ++i) {
    SCOPED_TRACE(::testing::Message() << "poll " << i);
    const std::int64_t now = (kT0 + 10) * 1000000000LL + i * 5 * kMs;
    ASSERT_TRUE(AppendFileAt(path, lineOf(++k), (now - kMs) / 1000000000, static_cast<std::int32_t>((now - kMs) % 1000000000)));
    reset_();
    setTime_(now, 4 * kMs);
    AppendDuringRead during{path, lineOf(k + 1), now};
    if (i % 3 == 0) {
      ++k;
      before_(qel::kFaultStatus, 2, &AppendDuringRead::Run, &during);
    }
    EXPECT_EQ(Poll(last), Values{k + 0.5});
    EXPECT_EQ(count_(qel::kFaultOpen), 1) << "a read that went on from its point needs no look";
    EXPECT_EQ(Poll(first), Values{0.5});
  }
  Destroy(last);
  Destroy(first);
}

}  // namespace
}  // namespace qeltest
