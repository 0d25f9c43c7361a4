// drctl's options and help as a person meets them: the same rules on every command, help with an
// example everywhere, within 80 columns, and the manual page and completion made from that help.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// This is every command, as the words a person types. The help, the overall help and the manual
// page are each checked against the whole list.
const std::vector<std::string> kCommands = {
   "version",      "help",         "demo",         "config get",  "config set",    "config unset",
   "config list",  "cert install", "cert uninstall", "cert show", "creds store",   "creds exists",
   "creds remove", "creds show",   "creds reset",  "exec",        "probe",         "hub about",
   "hub login",    "hub watch",    "hub inventory", "hub path",
};

// Splits on whitespace, so "config get" gives {"config", "get"}, ready to be used as arguments.
std::vector<std::string> Words(const std::string& text)
{
   std::istringstream in(text);
   std::vector<std::string> words;
   for (std::string word; in >> word;) {
      words.push_back(word);
   }
   return words;
}

// The first line longer than 80 columns, or none.
std::string LongLine(const std::string& text)
{
   // An empty result means no line is too long. Comparing with "" makes a failure print the
   // offending line.
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      if (line.size() > 80) {
         return line;
      }
   }
   return std::string();
}

class DrctlHelpTest : public ::testing::Test {
protected:
   // a.b holds 5, which the option-placement test reads back.
   DrctlHelpTest() { std::ofstream(_config) << "<config><a><b>5</b></a></config>\n"; }

   TestSupport::DrctlOutcome Run(const std::vector<std::string>& arguments)
   {
      return TestSupport::DrctlProcess(arguments).Finish();
   }

   TestSupport::TempDir _scratch;
   const std::string _config = _scratch.File("config.xml");
};

TEST_F(DrctlHelpTest, EveryCommandHasHelpWithAnExampleWithin80Columns)
{
   for (const std::string& command : kCommands) {
      SCOPED_TRACE(command);
      std::vector<std::string> arguments = Words(command);
      arguments.push_back("--help");
      const TestSupport::DrctlOutcome outcome = Run(arguments);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      // rfind(text, 0) == 0 holds only when the help begins with "drctl " followed by the command.
      EXPECT_EQ(outcome.out.rfind("drctl " + command, 0), 0u) << outcome.out;
      EXPECT_NE(outcome.out.find("Example: drctl " + command), std::string::npos) << outcome.out;
      EXPECT_EQ(LongLine(outcome.out), "");
   }
   const TestSupport::DrctlOutcome all = Run({"help"});
   EXPECT_EQ(all.exitCode, 0);
   EXPECT_EQ(LongLine(all.out), "");
   for (const std::string& command : kCommands) {
      // The leading newline requires each command to begin a line of the overall help, not merely
      // appear somewhere in it.
      EXPECT_NE(all.out.find("\ndrctl " + command), std::string::npos) << command;
   }
   // The help of a group, and of a command whose words go on.
   EXPECT_NE(Run({"hub", "--help"}).out.find("drctl hub path"), std::string::npos);
   // Words after the command do not change whose help is shown: it is still the help of hub
   // inventory.
   EXPECT_EQ(Run({"hub", "inventory", "vms", "--help"}).out.rfind("drctl hub inventory", 0), 0u);
}

// Wherever they stand, the global options mean the same; after "--" they are the program's own.
TEST_F(DrctlHelpTest, GlobalOptionsStandAnywhere)
{
   // --config is placed before the command, between command and subcommand, and at the end; each
   // placement must read 5.
   for (const auto& arguments : {std::vector<std::string>{"--config", _config, "config", "get", "a.b"},
                                 std::vector<std::string>{"config", "--config", _config, "get", "a.b"},
                                 std::vector<std::string>{"config", "get", "a.b", "--config", _config}}) {
      const TestSupport::DrctlOutcome outcome = Run(arguments);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      EXPECT_EQ(outcome.out, "5\n");
   }
   // After "--", "--config x" belongs to echo and is printed as given, while the earlier --config
   // still counts as drctl's own.
   const TestSupport::DrctlOutcome verbatim = Run({"exec", "--config", _config, "--", "echo", "--config", "x"});
   EXPECT_EQ(verbatim.exitCode, 0) << verbatim.err;
   EXPECT_EQ(verbatim.out, "--config x\n");
}

// A malformed line says what is wrong in one line, names the option, and shows the usage.
TEST_F(DrctlHelpTest, AMalformedLineNamesWhatIsWrong)
{
   // Each case must exit with 2, start err with the given text, show the usage after it, and keep
   // every line within 80 columns.
   const struct {
      std::vector<std::string> arguments;
      std::string first;
   } cases[] = {
      {{"config", "list", "--config"}, "drctl: --config needs a value"},
      {{"--config", _config, "config", "list", "--config", _config}, "drctl: --config is given twice"},
      {{"--config", _config, "version", "--log-level", "loud"}, "drctl: unknown log level 'loud'"},
      {{"--config", _config, "config", "list", "--log-level", "loud"}, "drctl: unknown log level 'loud'"},
      {{"--config", _config, "probe", "127.0.0.1:1", "--target"}, "drctl: --target needs a value"},
      {{"--config", _config, "probe", "127.0.0.1:1", "--port", "2"}, "drctl: unknown option --port"},
      {{"--config", _config, "hub", "about", "--url"}, "drctl: --url needs a value"},
      {{"--config", _config, "hub", "about", "--url", "https://127.0.0.1:1", "--url", "x"},
       "drctl: --url is given twice"},
      {{"--config", _config, "hub", "login", "--user", "alice"}, "drctl: hub login needs --url"},
      {{"--config", _config, "exec", "--cwd"}, "drctl: exec: --cwd needs a value"},
      {{"--config", _config, "launch"}, "drctl: unknown command 'launch'"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.first);
      const TestSupport::DrctlOutcome outcome = Run(c.arguments);
      EXPECT_EQ(outcome.exitCode, 2);
      EXPECT_EQ(outcome.err.rfind(c.first, 0), 0u) << outcome.err;
      EXPECT_NE(outcome.err.find("\nusage: drctl "), std::string::npos) << outcome.err;
      EXPECT_EQ(LongLine(outcome.err), "");
   }
}

TEST_F(DrctlHelpTest, TheManualPageAndCompletionComeFromTheHelp)
{
   const TestSupport::DrctlOutcome man = Run({"help", "--man"});
   EXPECT_EQ(man.exitCode, 0) << man.err;
   // The page must open with the .TH title header and list each command on its own .B line.
   EXPECT_EQ(man.out.rfind(".TH DRCTL 1 ", 0), 0u) << man.out;
   for (const std::string& command : kCommands) {
      EXPECT_NE(man.out.find(".B drctl " + command + "\n"), std::string::npos) << command;
   }

   const TestSupport::DrctlOutcome script = Run({"help", "--bash-completion"});
   ASSERT_EQ(script.exitCode, 0) << script.err;
   const std::string file = _scratch.File("drctl.bash");
   std::ofstream(file) << script.out;
   // What bash offers after the words typed so far.
   const auto offered = [&](const std::string& typed) {
      const std::string line = "source " + file + "; COMP_WORDS=(drctl " + typed +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _drctl; echo \"${COMPREPLY[*]}\"";
      return Run({"exec", "--", "bash", "-c", line}).out;
   };
   EXPECT_EQ(offered("hu"), "hub\n");
   // The '' makes an empty last word, so everything that may follow hub is offered: its
   // subcommands first, then the global options.
   EXPECT_EQ(offered("hub ''"), "about inventory login path watch --config --log-dir --log-level --help\n");
   // Global options given before the command do not stop the command's own options from
   // completing.
   EXPECT_EQ(offered("--log-level warning creds show hub1 --j"), "--json\n");
   EXPECT_EQ(offered("exec --ti"), "--timeout\n");
   // The value of --log-level is completed too, from its known levels.
   EXPECT_EQ(offered("--log-level w"), "warning\n");
   EXPECT_EQ(offered("probe 127.0.0.1:1 --ty"), "--type\n");
}

} // namespace
