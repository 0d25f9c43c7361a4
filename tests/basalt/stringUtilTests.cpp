/*
 * Table tests for two string helpers. ParseShellCommand splits a line into words using shell
 * quoting and backslash rules without expanding variables, globs or substitutions, and throws
 * InvalidArgumentException on an unclosed quote or a trailing backslash. ForLog escapes control
 * bytes and backslashes so a value stays on one log line, then cuts it at a byte limit without
 * splitting a UTF-8 character.
 */
#include <basalt/exception.h>
#include <basalt/stringUtil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Basalt::StringUtil::ForLog;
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
   // In "echo \"a\\\"" the final quote is escaped, so the double quote never closes.
   for (const std::string line : {"echo 'open", "echo \"open", "echo \"a\\\"", "echo \\"}) {
      EXPECT_THROW(ParseShellCommand(line), Basalt::InvalidArgumentException) << line;
   }
}

TEST(ForLogTest, OutsideValuesStayOnOneLineAndAreCut)
{
   struct Case {
      std::string value;
      size_t limit;
      std::string logged;
   } cases[] = {
      {"plain name", 200, "plain name"},
      {"", 200, ""},
      {"a\nforged line\r\n", 200, "a\\nforged line\\r\\n"},
      {"tab\tbell\adel\x7f nul" + std::string(1, '\0'), 200, "tab\\tbell\\x07del\\x7f nul\\x00"},
      // An escape in the value must not pass for one of ours.
      {"already \\n escaped", 200, "already \\\\n escaped"},
      {"über", 200, "über"},
      {"abcdefgh", 5, "abcde...[3 bytes cut]"},
      {"abcde", 5, "abcde"},
      // "ü" is two bytes: the cut falls before it, not inside it.
      {"abcdü", 5, "abcd...[2 bytes cut]"},
      {"\n\n\n", 2, "\\n\\n...[1 bytes cut]"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(ForLog(c.value, c.limit), c.logged) << c.value;
   }
   const std::string flood(100000, 'x');
   // The default limit is 200 bytes: 100000 - 200 leaves 99800 reported as cut.
   EXPECT_EQ(ForLog(flood), std::string(200, 'x') + "...[99800 bytes cut]");
}

} // namespace
