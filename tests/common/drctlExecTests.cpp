// drctl exec interrupted as a person interrupts it: the program itself as a child process, its
// command a sleeper that says where it is through a file.

#include <common/childProcesses.h>

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

class DrctlExecTest : public ::testing::Test {
protected:
   // drctl exec of a sleeper started by shellPrefix; returns the sleeper's process number once it
   // runs (0 when it never said so).
   pid_t StartSleeper(const std::string& shellPrefix)
   {
      const std::string pidFile = _scratch.File("sleeper" + std::to_string(++_runs) + ".pid");
      _drctl = std::make_unique<TestSupport::DrctlProcess>(std::vector<std::string>{
         "--config", _scratch.File("none.xml"), "exec", "--", "/bin/sh", "-c",
         shellPrefix + "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile + "; exec sleep 300"});
      pid_t pid = 0;
      TestSupport::WaitUntilTrue([&] { return static_cast<bool>(std::ifstream(pidFile) >> pid); });
      return pid;
   }

   TestSupport::TempDir _scratch;
   int _runs = 0;
   std::unique_ptr<TestSupport::DrctlProcess> _drctl;
};

// A terminal's Ctrl-C reaches drctl but not the command's own process group: drctl passes it on
// and ends with the shell's status for the signal, and the command is gone with it.
TEST_F(DrctlExecTest, AnInterruptEndsTheCommandToo)
{
   for (const auto& [signo, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
      SCOPED_TRACE(signo);
      const pid_t sleeper = StartSleeper("");
      ASSERT_GT(sleeper, 0);
      kill(_drctl->Pid(), signo);
      const TestSupport::DrctlOutcome outcome = _drctl->Finish();
      EXPECT_EQ(outcome.exitCode, status);
      EXPECT_NE(outcome.err.find("drctl: interrupted"), std::string::npos) << outcome.err;
      EXPECT_TRUE(TestSupport::WaitGone(sleeper));
   }
}

// A command that ignores the interrupt is killed at the next one rather than left behind.
TEST_F(DrctlExecTest, ASecondInterruptKillsACommandThatIgnoresTheFirst)
{
   const pid_t sleeper = StartSleeper("trap '' INT TERM; ");
   ASSERT_GT(sleeper, 0);
   kill(_drctl->Pid(), SIGINT);
   kill(_drctl->Pid(), SIGTERM);
   // The two may reach drctl in either order: the first one seen sets the status.
   const TestSupport::DrctlOutcome outcome = _drctl->Finish();
   EXPECT_TRUE(outcome.exitCode == 130 || outcome.exitCode == 143) << outcome.exitCode;
   EXPECT_NE(outcome.err.find("drctl: interrupted"), std::string::npos) << outcome.err;
   EXPECT_TRUE(TestSupport::WaitGone(sleeper));
}

} // namespace

namespace {

class DrctlExecRunTest : public ::testing::Test {
protected:
   TestSupport::DrctlOutcome Exec(const std::vector<std::string>& words)
   {
      std::vector<std::string> arguments = {"--config", _scratch.File("none.xml"), "exec"};
      arguments.insert(arguments.end(), words.begin(), words.end());
      return TestSupport::DrctlProcess(arguments).Finish();
   }

   TestSupport::TempDir _scratch;
};

// What a run ends with: each outcome says so once, in plain words, with its own exit status.
TEST_F(DrctlExecRunTest, EachEndingIsToldOnceWithItsStatus)
{
   const std::string absent = _scratch.File("absent");
   const std::string usage = "usage: drctl exec ";
   const struct {
      std::vector<std::string> words;
      int status;
      std::string out;
      std::string err; // exactly, or up to the usage when it ends in usage
   } cases[] = {
      {{"--timeout", "1", "--", "sleep", "30"}, 124, "",
       "drctl: timed out after 1 s; the command was killed with all it started\n"},
      {{"--max-output", "10", "--", "printf", "0123456789ABCDEF"}, 0, "6789ABCDEF",
       "drctl: 6 bytes of the output were dropped to keep its last 10 (--max-output)\ndrctl: exit status 0\n"},
      // The kept bytes begin inside a character: its rest is dropped too.
      {{"--max-output", "2", "--", "sh", "-c", "printf 'a\\303\\251b' >&2"}, 0, "",
       "bdrctl: 3 bytes of the error output were dropped to keep its last 2 (--max-output)\n"
       "drctl: exit status 0\n"},
      {{"--input", _scratch.Path(), "--", "cat"}, 1, "",
       "drctl: exec: the input file '" + _scratch.Path() + "': a directory\n"},
      {{"--input", absent, "--", "cat"}, 1, "",
       "drctl: exec: the input file '" + absent + "': No such file or directory\n"},
      {{"--cwd", absent, "--", "pwd"}, 1, "", "drctl: exec: --cwd '" + absent + "': No such file or directory\n"},
      {{"--cwd", _scratch.Path(), "--", "pwd"}, 0, _scratch.Path() + "\n", "drctl: exit status 0\n"},
      {{"--env", "DRCTL_A=one", "--env", "HOME=/elsewhere", "--env", "DRCTL_A=two", "--", "sh", "-c",
        "echo $DRCTL_A $HOME"},
       0, "two /elsewhere\n", "drctl: exit status 0\n"},
      {{"--env", "=x", "--", "true"}, 2, "", "drctl: exec: --env takes NAME=VALUE, not '=x'\n" + usage},
      {{"--timeout"}, 2, "", "drctl: exec: --timeout needs a value\n" + usage},
      {{"--timeout", "soon", "--", "true"}, 2, "", "drctl: exec: --timeout takes a whole number, not 'soon'\n" + usage},
      {{"--wait", "1", "--", "true"}, 2, "", "drctl: exec: unknown option --wait\n" + usage},
      {{"--merge"}, 2, "", "drctl: exec: no command to run\n" + usage},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.words[0] + " " + c.words.back());
      const TestSupport::DrctlOutcome outcome = Exec(c.words);
      EXPECT_EQ(outcome.exitCode, c.status);
      EXPECT_EQ(outcome.out, c.out);
      const bool endsInUsage = c.err.size() >= usage.size() && c.err.compare(c.err.size() - usage.size(), usage.size(), usage) == 0;
      EXPECT_EQ(endsInUsage ? outcome.err.substr(0, c.err.size()) : outcome.err, c.err);
   }
}

// A command that ends without reading what it was given is told once, and plainly, whatever its
// status then is (it may have exited by itself, or been stopped).
TEST_F(DrctlExecRunTest, InputTheCommandDidNotReadIsToldOnce)
{
   const std::string input = _scratch.File("input");
   std::ofstream(input) << std::string(4 * 1024 * 1024, 'x');
   const TestSupport::DrctlOutcome outcome = Exec({"--input", input, "--", "true"});
   const std::string told = "drctl: the command did not read all of its input\n";
   EXPECT_EQ(outcome.err.substr(0, told.size()), told) << outcome.err;
   EXPECT_EQ(outcome.err.find("drctl:", told.size()), outcome.err.rfind("drctl: exit status")) << outcome.err;
}

} // namespace
