// The stand-in's own table of the channel keys, which --help prints, is
// the module's rules at this version: every key of the module's table,
// with its words and what applies when it is absent, in the module's
// order.
#include <gtest/gtest.h>

#include <string>

#include "qel_file/channel_params.h"
#include "qel_file/file_channel.h"
#include "qelhost/module_keys.h"

namespace {

TEST(StandInKeysTest, TheHelpTableIsTheModulesRules) {
  const std::string help = qelhost::ChannelKeysHelp();
  EXPECT_EQ(std::string(qelhost::kTypeKey), qel::kTypeKey);
  EXPECT_EQ(std::string(qelhost::kFileType), qel::kChannelType);
  EXPECT_EQ(std::string(qelhost::kFileModuleName), qel::kModuleName);
  std::size_t at = help.find(std::string("\n  ") + qel::kTypeKey + " ");
  ASSERT_NE(at, std::string::npos) << help;
  for (int i = 0; i < qel::kParamCount; ++i) {
    const qel::ParamRule& rule = qel::RuleOf(static_cast<qel::Param>(i));
    SCOPED_TRACE(rule.key);
    const std::string absent =
        rule.defaultText != nullptr ? "'" + std::string(rule.defaultText) + "'" : std::string(rule.absentWords);
    const std::string words = std::string(rule.words) + "; absent: " + absent + "\n";
    const std::size_t line = help.find(std::string("\n  ") + rule.key + " ", at);
    ASSERT_NE(line, std::string::npos) << "in the module's order";
    const std::size_t end = help.find('\n', line + 1);
    const std::string row = help.substr(line, end == std::string::npos ? std::string::npos : end - line + 1);
    EXPECT_NE(row.find(words), std::string::npos) << row;
    at = line + 1;
  }
}

}  // namespace
