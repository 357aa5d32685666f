// Channel creation through the module's real boundary: refusals, defaults,
// parameters, the order of host calls, the texts, destruction and slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel_file/exports.h"
#include "tests/host_fixture.h"

namespace qeltest {
namespace {

using qelhost::Call;
using qelhost::Config;
using qelhost::Op;

// These tests build a channel from a set of named parameters, either with a Config passed to Add
// or with the pairs given to AddFile, then compare two kinds of evidence. One is the channel
// itself, read through AsFile and its flags; the other is the record of host calls, read whole
// through Calls or by operation through CallsOf. That record keeps growing within a test, so loops
// and tests that count calls empty it with ClearCalls first. Otherwise the calls of an earlier
// case or of the creation itself would be counted too.
class CreationTest : public HostTest {};

TEST_F(CreationTest, ExportsVersionWord) { EXPECT_EQ(module().Version(), qel::kModuleVersion); }

// One form of the Type parameter. The text is read only when how is kText, which keeps an empty
// text ("") distinct from a parameter that was never set.
struct TypeCase {
  const char* label;
  enum { kAbsent, kAllOnes, kText } how;
  const char* text;
};

TEST_F(CreationTest, RefusesEveryTypeButFileAndAsksNothingElse) {
  const TypeCase cases[] = {
      {"absent", TypeCase::kAbsent, nullptr},   {"all-ones", TypeCase::kAllOnes, nullptr},
      {"lower", TypeCase::kText, "file"},       {"mixed", TypeCase::kText, "File"},
      {"trailing space", TypeCase::kText, "FILE "}, {"empty", TypeCase::kText, ""},
      {"other type", TypeCase::kText, "SERIAL"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.label);
    qelhost::ClearCalls();
    Config config;
    // File is set so that the config has something more to offer; a creation that went on past a
    // bad Type would show up as a second recorded call.
    config.Set("File", "x.dat");
    if (c.how == TypeCase::kAllOnes) config.SetAllOnes("Type");
    if (c.how == TypeCase::kText) config.Set("Type", c.text);
    EXPECT_EQ(Add(config), nullptr);
    const std::vector<Call> calls = qelhost::Calls();
    // An ASSERT, because calls[0] is indexed next. The single permitted call is the lookup of
    // Type, so a refused offer reaches neither the id parser, nor the constructor, nor the log.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::kGetParam);
    EXPECT_EQ(calls[0].text, "Type");
    EXPECT_EQ(calls[0].config, config.offerHandle());
  }
  EXPECT_EQ(qelhost::LiveChannels(), 0);
}

TEST_F(CreationTest, AbsentNullOrAllOnesValueParametersGiveTheDefaults) {
  // DecimalSeparator has its own test; FirstLine is no value parameter.
  enum Answer { kAbsent, kNull, kAllOnes };
  // Indexed by Answer, so the labels must stay in the order of the enumerators.
  const char* const labels[] = {"absent", "null", "all-ones"};
  for (const Answer answer : {kAbsent, kNull, kAllOnes}) {
    SCOPED_TRACE(labels[answer]);
    qelhost::ClearCalls();
    Config config;
    config.Set("Type", "FILE");
    // With kAbsent neither branch runs and the keys stay unset. With the other two answers each
    // key is present but holds no usable text, and the expectations below are the same for all
    // three.
    for (const char* key : {"ID", "File", "ScanFormat", "CompleteLines", "StaleAfter"}) {
      if (answer == kNull) config.SetNull(key);
      if (answer == kAllOnes) config.SetAllOnes(key);
    }
    qel::Channel* ch = Add(config);
    ASSERT_NE(ch, nullptr);
    qel::FileChannel* fc = AsFile(ch);
    // The default id holds the character '0' (0x30) in each of its two low bytes and 1 in its
    // upper half, which the info text below prints as 0.0/0001.
    EXPECT_EQ(fc->id, 0x00013030u);
    EXPECT_STREQ(fc->path, "f.dat");
    EXPECT_STREQ(fc->scanFormat, "%g");
    EXPECT_FALSE(fc->completeLines);
    // Comparing the masked flags with the mask itself requires all three bits; a test for nonzero
    // would pass with just one of them set.
    EXPECT_EQ(ch->flags & 0x1Cu, 0x1Cu);
    EXPECT_EQ(ch->flags & qel::FLAG_FIRST_LINE, 0u);
    EXPECT_EQ(ch->flags & 0x101u, 0x101u) << "host bits must be kept";

    const auto infos = CallsOf(Op::kSetInfoText);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].channel, ch);
    EXPECT_EQ(infos[0].text, "File 'f.dat' -> 0.0/0001");
    EXPECT_EQ(CallsOf(Op::kWriteLog).size(), 1u) << "nothing rejected";
    // Without an ID text there is nothing to parse: the default id goes to the constructor without
    // the host's parser being asked.
    EXPECT_TRUE(CallsOf(Op::kParseChannelId).empty());
    const auto constructs = CallsOf(Op::kConstruct);
    ASSERT_EQ(constructs.size(), 1u);
    EXPECT_EQ(constructs[0].number, 0x00013030u);
    EXPECT_EQ(constructs[0].text, "qel_file");
    Destroy(ch);
  }
}

TEST_F(CreationTest, GivenFileAndScanFormatAreBorrowedFromTheConfig) {
  Config config;
  config.Set("Type", "FILE").Set("File", "C:\\data\\t.txt").Set("ScanFormat", "T=%g");
  qel::Channel* ch = Add(config);
  ASSERT_NE(ch, nullptr);
  // Compares the pointers, not the characters as EXPECT_STREQ would, so a copy with equal text
  // would fail. Since the channel points into the config's strings, the config has to outlive any
  // use of them.
  EXPECT_EQ(AsFile(ch)->path, config.Lookup("File"));
  EXPECT_EQ(AsFile(ch)->scanFormat, config.Lookup("ScanFormat"));
  EXPECT_EQ(CallsOf(Op::kSetInfoText).at(0).text, "File 'C:\\data\\t.txt' -> 0.0/0001");
}

TEST_F(CreationTest, FirstLinePresentInAnyFormSetsTheBit) {
  struct Case {
    const char* label;
    bool allOnes;
    const char* text;
    bool expectSet;
  };
  // Presence alone decides: "0" and the empty text set the bit just as "1" does. In the absent row
  // allOnes is false and text is null, so neither setter below runs.
  const Case cases[] = {
      {"one", false, "1", true},         {"zero", false, "0", true}, {"empty", false, "", true},
      {"all-ones", true, nullptr, true}, {"absent", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Config config;
    config.Set("Type", "FILE");
    if (c.allOnes) config.SetAllOnes("FirstLine");
    if (c.text != nullptr) config.Set("FirstLine", c.text);
    qel::Channel* ch = Add(config);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ((ch->flags & qel::FLAG_FIRST_LINE) != 0, c.expectSet);
    EXPECT_EQ(ch->flags & 0x1Cu, 0x1Cu);
    Destroy(ch);
  }
}

TEST_F(CreationTest, IdIsParsedByTheHostAndPrinted) {
  struct Case {
    const char* idText;
    qel::ChannelId id;
    const char* info;
  };
  // The lowest byte is the first character, the next byte the second, and the upper 16 bits the
  // number, printed as four hex digits. A.1/5 gives 0x41, 0x31 and 0x0005, hence 0x00053141. The #
  // form gives the whole word: 0x12345678 has 0x78 'x', 0x56 'V' and 0x1234, printed as x.V/1234.
  const Case cases[] = {
      {"A.1/5", 0x00053141u, "File 'f.dat' -> A.1/0005"},
      {"A.1/FF", 0x00FF3141u, "File 'f.dat' -> A.1/00FF"},
      {"z.Q/ABCD", 0xABCD517Au, "File 'f.dat' -> z.Q/ABCD"},
      {"#12345678", 0x12345678u, "File 'f.dat' -> x.V/1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idText);
    qelhost::ClearCalls();
    qel::Channel* ch = AddFile({{"ID", c.idText}});
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(AsFile(ch)->id, c.id);
    const auto parses = CallsOf(Op::kParseChannelId);
    ASSERT_EQ(parses.size(), 1u);
    EXPECT_EQ(parses[0].text, c.idText);
    EXPECT_EQ(CallsOf(Op::kConstruct).at(0).number, c.id);
    EXPECT_EQ(CallsOf(Op::kSetInfoText).at(0).text, c.info);
    Destroy(ch);
  }
}

// The low byte of 0x00054100 is zero, so the first id character is a terminator and the info text
// stops right after the arrow. The log line wraps that shortened text, and its closing bracket
// still follows.
TEST_F(CreationTest, ZeroIdCharacterEndsTheTextsAsPrintfWould) {
  qel::Channel* ch = AddFile({{"ID", "#00054100"}, {"Name", "Z"}});
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(AsFile(ch)->id, 0x00054100u);
  EXPECT_EQ(CallsOf(Op::kSetInfoText).at(0).text, "File 'f.dat' -> ");
  EXPECT_EQ(CallsOf(Op::kWriteLog).at(0).text, "[Z] created (File 'f.dat' -> )");
}

TEST_F(CreationTest, HostCallsComeInConstructionOrder) {
  Config config;
  config.Set("Type", "FILE").Set("ID", "B.2/7").Set("File", "d.txt");
  qel::Channel* ch = Add(config);
  ASSERT_NE(ch, nullptr);
  // The two handles must differ, or the config column below could not tell a lookup in the offer
  // from one in the channel's own config.
  ASSERT_NE(config.offerHandle(), config.channelHandle());
  EXPECT_EQ(ch->config, config.channelHandle());

  // A null text or config means that field is not compared for the row; an empty text is compared,
  // and must be empty.
  struct Expected {
    Op op;
    const char* text;
    qel::ConfigHandle config;
  };
  // Type and ID are looked up in the offer, because the channel does not exist until kConstruct
  // and the constructor needs the id. From FirstLine on, lookups go through the handle the
  // constructed channel holds. The checks after the loop use positions in this table, so a row
  // added or moved shifts their indexes: 3 is the construction, 4 FirstLine, 5 File, 13 the info
  // text, 14 the event request and 15 the log line.
  const Expected expected[] = {
      {Op::kGetParam, "Type", config.offerHandle()},
      {Op::kGetParam, "ID", config.offerHandle()},
      {Op::kParseChannelId, "B.2/7", nullptr},
      {Op::kConstruct, "qel_file", config.offerHandle()},
      {Op::kGetParam, "FirstLine", config.channelHandle()},
      {Op::kGetParam, "File", config.channelHandle()},
      {Op::kGetParam, "ScanFormat", config.channelHandle()},
      {Op::kGetParam, "DecimalSeparator", config.channelHandle()},
      {Op::kGetParam, "CompleteLines", config.channelHandle()},
      {Op::kGetParam, "StaleAfter", config.channelHandle()},
      {Op::kGetParam, "Column", config.channelHandle()},
      {Op::kGetParam, "Separator", config.channelHandle()},
      {Op::kGetParam, "Encoding", config.channelHandle()},
      {Op::kSetInfoText, "File 'd.txt' -> B.2/0007", nullptr},
      {Op::kRequestEvents, "", nullptr},
      {Op::kWriteLog, nullptr, nullptr},
  };
  const std::vector<Call> calls = qelhost::Calls();
  // Equal lengths are required before the loop, which indexes both lists with the same i.
  ASSERT_EQ(calls.size(), sizeof expected / sizeof expected[0]);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].op, expected[i].op) << qelhost::OpName(calls[i].op);
    if (expected[i].text != nullptr) {
      EXPECT_EQ(calls[i].text, expected[i].text);
    }
    if (expected[i].config != nullptr) {
      EXPECT_EQ(calls[i].config, expected[i].config);
    }
  }
  // The event is signalled after FirstLine is looked up and before File is.
  EXPECT_FALSE(calls[4].eventSignalled);
  EXPECT_TRUE(calls[5].eventSignalled);
  EXPECT_EQ(calls[3].channel, ch);
  EXPECT_EQ(calls[13].channel, ch);
  EXPECT_EQ(calls[14].channel, ch);
  EXPECT_EQ(calls[14].number, 0x80000000u);
  EXPECT_EQ(calls[15].number, 0u);
}

TEST_F(CreationTest, LogLineNamesTheChannelAndRepeatsTheInfoText) {
  // A name of kNameMax characters must appear in the log line uncut, like the short ones.
  const std::string longName(qel::kNameMax, 'n');
  for (const std::string& name : {std::string("N"), std::string("Boiler 3"), longName}) {
    SCOPED_TRACE(name);
    qelhost::ClearCalls();
    qel::Channel* ch = AddFile({{"Name", name}});
    ASSERT_NE(ch, nullptr);
    const auto logs = CallsOf(Op::kWriteLog);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "[" + name + "] created (File 'f.dat' -> 0.0/0001)");
    EXPECT_EQ(logs[0].number, 0u);
    Destroy(ch);
  }
}

TEST_F(CreationTest, VeryLongPathIsPrintedInFull) {
  std::string path(10000, 'p');
  // Replaces three characters with three, so the length stays 10000. The different last character
  // makes a text that lost its end easy to tell from a full one.
  path.replace(0, 3, "C:\\");
  path.back() = 'Z';
  qel::Channel* ch = AddFile({{"File", path}, {"Name", "long"}});
  ASSERT_NE(ch, nullptr);
  const std::string info = "File '" + path + "' -> 0.0/0001";
  EXPECT_EQ(CallsOf(Op::kSetInfoText).at(0).text, info);
  EXPECT_EQ(CallsOf(Op::kWriteLog).at(0).text, "[long] created (" + info + ")");
}

TEST_F(CreationTest, TwoChannelsAreIndependent) {
  qel::Channel* a = AddFile({{"File", "a.dat"}, {"ID", "A.a/1"}});
  qel::Channel* b = AddFile({{"File", "b.dat"}, {"ID", "B.b/2"}, {"FirstLine", "1"}});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_STREQ(AsFile(a)->path, "a.dat");
  EXPECT_STREQ(AsFile(b)->path, "b.dat");
  EXPECT_EQ(a->flags & qel::FLAG_FIRST_LINE, 0u);
  EXPECT_NE(b->flags & qel::FLAG_FIRST_LINE, 0u);
  EXPECT_NE(a->vtbl, nullptr);
  EXPECT_EQ(qelhost::LiveChannels(), 2);
  // Destroying the first channel must leave the second usable: its path still reads the same and
  // it still answers an event.
  Destroy(a);
  EXPECT_EQ(qelhost::LiveChannels(), 1);
  EXPECT_STREQ(AsFile(b)->path, "b.dat");
  EXPECT_EQ(qelhost::SendEvent(b, qel::EVT_DESCRIBE), 1);
}

TEST_F(CreationTest, DestructionRunsTheBaseDestructorWithZero) {
  qel::Channel* ch = AddFile();
  ASSERT_NE(ch, nullptr);
  // Drops the calls made by the creation, so that the single call left must come from the
  // destruction.
  qelhost::ClearCalls();
  Destroy(ch);
  const std::vector<Call> calls = qelhost::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, Op::kDestruct);
  EXPECT_EQ(calls[0].channel, ch);
  EXPECT_EQ(calls[0].number, 0u);
  EXPECT_EQ(qelhost::LiveChannels(), 0);
}

TEST_F(CreationTest, HostSlotsReachTheHostsExports) {
  qel::Channel* ch = AddFile();
  ASSERT_NE(ch, nullptr);
  // The casts to void* let function pointers be compared as plain addresses. The slots must hold
  // the host's own functions, not wrappers around them.
  EXPECT_EQ(reinterpret_cast<void*>(ch->vtbl->slot0), reinterpret_cast<void*>(&ChannelSlot0));
  EXPECT_EQ(reinterpret_cast<void*>(ch->vtbl->slot1), reinterpret_cast<void*>(&ChannelSlot1));
  EXPECT_EQ(reinterpret_cast<void*>(ch->vtbl->slot4), reinterpret_cast<void*>(&ChannelSlot4));
  qelhost::ClearCalls();
  // Each slot function returns its own ordinal, so two slots swapped in the table would give the
  // wrong number here and the wrong order in the calls below.
  EXPECT_EQ(ch->vtbl->slot0(ch), qel::kOrdSlot0);
  EXPECT_EQ(ch->vtbl->slot1(ch), qel::kOrdSlot1);
  EXPECT_EQ(ch->vtbl->slot4(ch), qel::kOrdSlot4);
  const std::vector<Call> calls = qelhost::Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].op, Op::kSlot0);
  EXPECT_EQ(calls[1].op, Op::kSlot1);
  EXPECT_EQ(calls[2].op, Op::kSlot4);
  for (const Call& call : calls) EXPECT_EQ(call.channel, ch);
}

TEST_F(CreationTest, HostExportsSitAtTheirOrdinals) {
  // One lookup stands for the whole platform: where it finds nothing, the others would give null
  // as well and every row below would fail, so the test is skipped instead.
  if (qelhost::HostExportByOrdinal(qel::kOrdGetParam) == nullptr) {
    GTEST_SKIP() << "this platform has no ordinal exports";
  }
  const std::pair<int, void*> table[] = {
      {qel::kOrdNewMessage, reinterpret_cast<void*>(&NewMessage)},
      {qel::kOrdDeliverMessage, reinterpret_cast<void*>(&DeliverMessage)},
      {qel::kOrdChannelConstruct, reinterpret_cast<void*>(&ChannelConstruct)},
      {qel::kOrdChannelDestruct, reinterpret_cast<void*>(&ChannelDestruct)},
      {qel::kOrdSetInfoText, reinterpret_cast<void*>(&SetInfoText)},
      {qel::kOrdSlot1, reinterpret_cast<void*>(&ChannelSlot1)},
      {qel::kOrdSlot4, reinterpret_cast<void*>(&ChannelSlot4)},
      {qel::kOrdRequestEvents, reinterpret_cast<void*>(&RequestEvents)},
      {qel::kOrdSlot0, reinterpret_cast<void*>(&ChannelSlot0)},
      {qel::kOrdParseChannelId, reinterpret_cast<void*>(&ParseChannelId)},
      {qel::kOrdGetParam, reinterpret_cast<void*>(&GetParam)},
      {qel::kOrdWriteLog, reinterpret_cast<void*>(&WriteLog)},
  };
  for (const auto& entry : table) {
    SCOPED_TRACE(entry.first);
    // Looks each export up by number and expects the same address as the function linked by name,
    // so a function moved to another ordinal fails under its own number in the trace.
    EXPECT_EQ(qelhost::HostExportByOrdinal(entry.first), entry.second);
  }
}

}  // namespace
}  // namespace qeltest
