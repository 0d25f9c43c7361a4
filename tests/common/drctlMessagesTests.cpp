// What a person at the terminal reads when drctl fails: one plain line per failure, the fault type
// where there is one, and the library's own log lines only when asked for.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A loopback port that nothing listens on.
int ClosedPort()
{
   // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
   // Closing the socket leaves nothing listening there, so a connect to it is refused.
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof address;
   EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
   EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
   close(fd);
   // sin_port is in network byte order, so ntohs turns it into the number used in the address
   // text.
   return ntohs(address.sin_port);
}

// No hub is started. Each test gets its own scratch directory and a config whose credentials
// directory lies inside it.
class DrctlMessagesTest : public ::testing::Test {
protected:
   DrctlMessagesTest()
   {
      std::ofstream(_config) << "<config><security><credentialsDir>" << _scratch.File("creds")
                             << "</credentialsDir></security></config>\n";
   }

   TestSupport::DrctlOutcome Run(const std::vector<std::string>& words)
   {
      std::vector<std::string> arguments = {"--config", _config};
      arguments.insert(arguments.end(), words.begin(), words.end());
      // Nothing is typed, so a command that prompts would read end of input.
      return TestSupport::DrctlProcess(arguments).Finish();
   }

   TestSupport::TempDir _scratch;
   // Members initialise in declaration order, so _scratch already exists when _config and _closed
   // call into it.
   const std::string _config = _scratch.File("config.xml");
   // The closed port is picked once, when the fixture is built, and is shared by every case in the
   // test.
   const std::string _closed = "127.0.0.1:" + std::to_string(ClosedPort());
};

TEST_F(DrctlMessagesTest, AFailureIsOnePlainLine)
{
   // The refused connection is reported as the fault type, then the target, then the system's
   // reason.
   const std::string refused = "dr.fault.ConnectionRefusedFault: Cannot connect to " + _closed + ": Connection refused";
   // Each case expects exactly one line on standard error, starting "drctl: ". Most failures exit
   // with 1, while exec of a missing program exits with 127, the status shells use for a command
   // that cannot be run.
   const struct {
      std::vector<std::string> words;
      int status;
      std::string err;
   } cases[] = {
      {{"probe", _closed}, 1, "drctl: " + refused + "\n"},
      {{"hub", "about", "--url", "https://" + _closed}, 1, "drctl: " + refused + "\n"},
      {{"creds", "show", "nokey"}, 1, "drctl: no credentials are stored under 'nokey'\n"},
      {{"cert", "show", _scratch.File("absent.pem")}, 1,
       "drctl: Unable to open certificate file '" + _scratch.File("absent.pem") + "'\n"},
      {{"exec", "--", _scratch.File("absent")}, 127,
       "drctl: cannot run '" + _scratch.File("absent") + "': not found, or not an executable file\n"},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.words[0] + " " + c.words[1]);
      const TestSupport::DrctlOutcome outcome = Run(c.words);
      EXPECT_EQ(outcome.exitCode, c.status);
      EXPECT_EQ(outcome.err, c.err);
   }
}

TEST_F(DrctlMessagesTest, StoredCredentialsThatAreMissingAreNamedPlainly)
{
   // The URL points at the closed port, yet the error names only the missing credentials under
   // hub9, not the refused connection.
   const TestSupport::DrctlOutcome outcome = Run({"hub", "login", "--url", "https://" + _closed, "--stored", "hub9"});
   EXPECT_EQ(outcome.exitCode, 1);
   EXPECT_EQ(outcome.err, "drctl: no credentials are stored under 'hub9'\n");
}

// The library's account of the failure is there for whoever asks for it, before drctl's line.
TEST_F(DrctlMessagesTest, TheLibrarysLinesShowAtTheLevelAskedFor)
{
   // --log-level comes before the command word. At level error the library's own error line is
   // printed, and drctl's line follows it after a newline.
   const TestSupport::DrctlOutcome outcome = Run({"--log-level", "error", "probe", _closed});
   EXPECT_EQ(outcome.exitCode, 1);
   EXPECT_NE(outcome.err.find("error 'drctl' Connection exception"), std::string::npos) << outcome.err;
   EXPECT_NE(outcome.err.find("\ndrctl: dr.fault.ConnectionRefusedFault"), std::string::npos) << outcome.err;
}

} // namespace
