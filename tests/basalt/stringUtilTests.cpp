#include <basalt/exception.h>
#include <basalt/stringUtil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Basalt::StringUtil::ParseShellCommand;
using Words = std::vector<std::string>;

TEST(ParseShellCommandTest, SplitsWordsAsAShellDoesWithoutExpanding)
{
   struct Case {
      std::string line;
      Words words;
   } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"ls -l  /tmp", {"ls", "-l", "/tmp"}},
      {"a'b c'd", {"ab cd"}},
      {R"('it''s' "x y")", {"its", "x y"}},
      {R"("" '')", {"", ""}},
      {R"(a\ b \'c\" \\)", {"a b", "'c\"", "\\"}},
      {R"("\"\\\$\`" "\n\a")", {"\"\\$`", "\\n\\a"}},
      {"'\\\"'", {"\\\""}},
      {"a\\\nb c", {"ab", "c"}},
      {"\"a\\\nb\"", {"ab"}},
      {"echo \\\n", {"echo"}},
      {"$HOME *.txt `x` $(y) ; |", {"$HOME", "*.txt", "`x`", "$(y)", ";", "|"}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.words, ParseShellCommand(c.line)) << c.line;
   }
}

TEST(ParseShellCommandTest, UnclosedQuotesAndTrailingBackslashesAreRefused)
{
   for (const std::string line : {"echo 'open", "echo \"open", "echo \"a\\\"", "echo \\"}) {
      EXPECT_THROW(ParseShellCommand(line), Basalt::InvalidArgumentException) << line;
   }
}

} // namespace
