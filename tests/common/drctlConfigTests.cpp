// drctl config as a person runs it: the program itself as a child process, on a file of the test's
// own.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Each test gets its own scratch directory, and Config points drctl at a file inside it with
// --config.
class DrctlConfigTest : public ::testing::Test {
protected:
   void Write(const std::string& text)
   {
      // The temporary stream is flushed and closed at the end of the statement, before chmod runs;
      // 0600 lets only the owner read and write the file.
      std::ofstream(_file) << text;
      ::chmod(_file.c_str(), 0600);
   }
   std::string Read() const
   {
      std::ifstream in(_file);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
   }
   TestSupport::DrctlOutcome Config(const std::vector<std::string>& words)
   {
      // The global option comes first, then the config command, then the words of the subcommand.
      std::vector<std::string> arguments = {"--config", _file, "config"};
      arguments.insert(arguments.end(), words.begin(), words.end());
      return TestSupport::DrctlProcess(arguments).Finish();
   }

   TestSupport::TempDir _scratch;
   // This member is initialised after _scratch because members are initialised in declaration
   // order.
   const std::string _file = _scratch.File("config.xml");
};

TEST_F(DrctlConfigTest, GetOfAGroupIsAnErrorAndUnsetRemoves)
{
   Write("<config>\n  <!-- hosts we reach -->\n  <hosts>\n    <port>80</port>\n  </hosts>\n  <a>1</a>\n</config>\n");
   TestSupport::DrctlOutcome outcome = Config({"get", "hosts"});
   EXPECT_EQ(outcome.exitCode, 1);
   EXPECT_EQ(outcome.out, "");
   EXPECT_EQ(outcome.err, "drctl: 'hosts' is a group of settings; 'drctl config list hosts' shows them\n");

   outcome = Config({"get", "hosts.port"});
   EXPECT_EQ(outcome.exitCode, 0);
   EXPECT_EQ(outcome.out, "80\n");

   // The first unset succeeds; the second, on the setting that is now gone, fails with status 1.
   EXPECT_EQ(Config({"unset", "hosts.port"}).exitCode, 0);
   outcome = Config({"unset", "hosts.port"});
   EXPECT_EQ(outcome.exitCode, 1);
   EXPECT_EQ(outcome.err, "drctl: no setting 'hosts.port'\n");
   // Only the port line is removed; the comment and the now empty group stay as they were written.
   EXPECT_EQ(Read(), "<config>\n  <!-- hosts we reach -->\n  <hosts>\n  </hosts>\n  <a>1</a>\n</config>\n");
}

TEST_F(DrctlConfigTest, AFileThatIsNoConfigurationIsRefusedInOneLine)
{
   // The second <a> is a sibling with the same name as the one before it, which is what makes the
   // file refused.
   Write("<config>\n  <a>1</a>\n  <a>2</a>\n</config>\n");
   const TestSupport::DrctlOutcome outcome = Config({"list"});
   EXPECT_EQ(outcome.exitCode, 1);
   EXPECT_EQ(outcome.out, "");
   EXPECT_EQ(outcome.err, "drctl: Malformed configuration file '" + _file +
                             "' at line 3: <a> repeats an element before it\n");
}

} // namespace
