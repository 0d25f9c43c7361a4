// drctl's password prompt on a pseudo-terminal: whatever ends the program, the terminal gets its
// echo back.

#include <common/childProcesses.h>

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Both ends of a pseudo-terminal, echo on.
class PseudoTerminal {
public:
   PseudoTerminal()
   {
      _master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(_master, 0);
      EXPECT_EQ(grantpt(_master), 0);
      EXPECT_EQ(unlockpt(_master), 0);
      _slave = open(ptsname(_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(_slave, 0);
   }
   ~PseudoTerminal()
   {
      close(_slave);
      close(_master);
   }
   PseudoTerminal(const PseudoTerminal&) = delete;
   PseudoTerminal& operator=(const PseudoTerminal&) = delete;

   int Slave() const { return _slave; }
   bool Echoes() const
   {
      termios mode{};
      return tcgetattr(_slave, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
   }

private:
   int _master = -1;
   int _slave = -1;
};

TEST(DrctlTerminalTest, AnEndingSignalAtThePasswordPromptGivesTheEchoBack)
{
#if defined(__SANITIZE_THREAD__)
   // ThreadSanitizer holds a signal back until the program next calls into the C library: the
   // interrupted read returns first and the prompt is gone before the handler runs, or the signal
   // lands just before the read and is never seen. Neither happens to the program as shipped.
   GTEST_SKIP() << "signal timing under ThreadSanitizer differs from the kernel's";
#endif
   for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(signo);
      TestSupport::TempDir scratch;
      PseudoTerminal terminal;
      ASSERT_TRUE(terminal.Echoes());
      TestSupport::DrctlProcess drctl({"--config", scratch.File("none.xml"), "creds", "store", "key", "user"},
                                      terminal.Slave());
      ASSERT_TRUE(TestSupport::WaitUntilTrue([&] { return !terminal.Echoes(); }));
      kill(drctl.Pid(), signo);
      EXPECT_EQ(drctl.Wait(), 128 + signo);
      EXPECT_TRUE(terminal.Echoes());
   }
}

} // namespace
