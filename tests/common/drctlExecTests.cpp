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
