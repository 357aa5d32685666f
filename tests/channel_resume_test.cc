// A channel that follows a growing file goes on from where its last read
// stopped. Whatever the file goes through, what it delivers after each
// change must be what a new channel, which reads the whole file, delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "qel_file/line_reader.h"
#include "tests/channel_test_base.h"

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
      // A few bytes near the end changed in place.
      std::string bytes = bytes_;
      const std::size_t span = bytes.size() < qel::LineReader::kResumeCheck ? bytes.size() : qel::LineReader::kResumeCheck;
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
      const Values got = Poll(followed);
      qel::Channel* whole = Watch(history.path(), {{"ScanFormat", "%g"}});
      ASSERT_NE(whole, nullptr);
      const Values expected = Poll(whole);
      Destroy(whole);
      ASSERT_EQ(got, expected);
    }
  }
}

TEST_F(ResumeTest, ALogWrittenWhileItIsPolledDeliversAtNearlyEveryPoll) {
  // A 64 MiB log that a writer appends a line to every 2 ms: "T=<k>.5", k
  // counting up, 16 characters, so that no line crosses a page. Every poll
  // follows at least one append. Both channels deliver at nearly every poll;
  // the last-line channel only lines that were written, never going back.
  const std::string path = PathFor("log");
  const std::string line0 = "T=00000000000.5\n";
  std::string base;
  base.reserve(64 << 20);
  while (base.size() < (64u << 20)) base += line0;
  Write(path, base, kT0);
  base.clear();
  qel::Channel* last = Watch(path, {{"ScanFormat", "T=%g"}});
  qel::Channel* first = Watch(path, {{"ScanFormat", "T=%g"}, {"FirstLine", "1"}});
  ASSERT_TRUE(last != nullptr && first != nullptr);
  EXPECT_EQ(Poll(last), Values{0.5});
  EXPECT_EQ(Poll(first), Values{0.5});

  std::atomic<long> written{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    for (long k = 1; f != nullptr && !stop; ++k) {
      char line[17];
      std::snprintf(line, sizeof line, "T=%011ld.5\n", k);
      if (std::fwrite(line, 1, 16, f) != 16 || std::fflush(f) != 0) break;
      written = k;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (f != nullptr) std::fclose(f);
  });
  constexpr int kPolls = 40;
  int lastDelivered = 0;
  int firstDelivered = 0;
  double previous = 0.5;
  long seen = 0;
  for (int i = 0; i < kPolls; ++i) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written == seen && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(written, seen) << "the writer stopped";
    seen = written;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Values v = Poll(last);
    const long total = written;
    if (!v.empty()) {
      ++lastDelivered;
      ASSERT_EQ(v.size(), 1u);
      EXPECT_EQ(v[0] - std::floor(v[0]), 0.5) << v[0];
      EXPECT_LT(v[0], total + 1) << "never written";
      EXPECT_GE(v[0], previous) << "an older line after a newer one";
      previous = v[0];
    }
    const Values f = Poll(first);
    if (!f.empty()) {
      ++firstDelivered;
      EXPECT_EQ(f, Values{0.5});
    }
  }
  stop = true;
  writer.join();
  EXPECT_GE(lastDelivered, kPolls * 9 / 10);
  EXPECT_GE(firstDelivered, kPolls * 9 / 10);
}

}  // namespace
}  // namespace qeltest
