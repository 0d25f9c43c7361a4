// The hubsim program as people and scripts run it: what it prints first, its JSON facts, the
// options it refuses and the certificate it keeps in a state directory. HUBSIM_PROGRAM names it;
// DRCTL_PROGRAM names drctl, which talks to it.

#include <support/drctlProcess.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using TestSupport::DrctlOutcome;
using TestSupport::DrctlProcess;

// A running hubsim with the lines it printed first.
class Hubsim {
public:
   // Starts HUBSIM_PROGRAM with the given arguments through the drctl process helper.
   explicit Hubsim(const std::vector<std::string>& arguments) : _process(HUBSIM_PROGRAM, arguments) {}
   ~Hubsim()
   {
      // A test that never called Quit still stops the program here, so it is not left running
      // after the test.
      if (!_ended) {
         Quit();
      }
   }

   // The next line of its output ("" when none came in time).
   std::string Line()
   {
      std::string line;
      // The wait is bounded by now plus the helper's patience; on a timeout the expectation fails
      // and an empty line is returned.
      EXPECT_TRUE(_process.Out().Next(TestSupport::SteadyClock::now() + TestSupport::kDrctlPatience, line));
      return line;
   }

   // "quit" on standard input; the exit code.
   int Quit()
   {
      // Marked ended before the program is stopped, so the destructor never sends a second quit.
      _ended = true;
      _process.Type("quit\n");
      // Finish waits for the program to end and gives its exit code.
      return _process.Finish().exitCode;
   }

private:
   DrctlProcess _process;
   bool _ended = false;
};

std::string Thumbprint(const std::string& textLine)
{
   const std::string prefix = "hubsim: thumbprint ";
   EXPECT_EQ(textLine.rfind(prefix, 0), 0u) << textLine;
   // The min keeps substr in range when the line is shorter than the prefix: an empty line from a
   // timeout yields "" instead of throwing.
   return textLine.substr(std::min(prefix.size(), textLine.size()));
}

TEST(HubsimProgramTest, TheFirstLineIsTheFrontPortThatDrctlReaches)
{
   Hubsim hubsim({});
   const std::string first = hubsim.Line();
   std::smatch match;
   // The front port's address must appear twice, once as the port and once in the drctl hint, and
   // the two captures are compared below.
   ASSERT_TRUE(std::regex_match(first, match,
                                std::regex(R"(hubsim: front port (127\.0\.0\.1:[0-9]+) \(drctl --url https://(\S+); CONNECT /sdkTunnel\))")))
      << first;
   EXPECT_EQ(match[1], match[2]);
   // The second line is the Hub endpoint and the third is the thumbprint, in that order.
   EXPECT_EQ(hubsim.Line().rfind("hubsim: Hub endpoint https://127.0.0.1:", 0), 0u);
   const std::string thumbprint = Thumbprint(hubsim.Line());

   TestSupport::TempDir scratch;
   // The config path points at a file that does not exist in the scratch directory, and probe is
   // given the front port.
   const DrctlOutcome probe = DrctlProcess({"--config", scratch.File("none.xml"), "probe", match[1]}).Finish();
   EXPECT_EQ(probe.exitCode, 0) << probe.err;
   EXPECT_NE(probe.out.find("Hub"), std::string::npos) << probe.out;
   // The probe reports the same thumbprint that the program printed.
   EXPECT_NE(probe.out.find(thumbprint), std::string::npos) << probe.out;
   EXPECT_EQ(hubsim.Quit(), 0);
}

TEST(HubsimProgramTest, JsonPrintsTheStartFactsAsOneObject)
{
   Hubsim hubsim({"--json", "--dr", "dr1:8085", "--api-version", "3.0"});
   // With --json, the first output line is a single JSON object holding all the start facts.
   const nlohmann::json facts = nlohmann::json::parse(hubsim.Line());
   ASSERT_TRUE(facts.is_object());
   const int frontPort = facts.at("frontPort").get<int>();
   EXPECT_GT(frontPort, 0);
   EXPECT_EQ(facts.at("url"), "https://127.0.0.1:" + std::to_string(frontPort));
   EXPECT_EQ(facts.at("endpoint").get<std::string>().rfind("https://127.0.0.1:", 0), 0u);
   EXPECT_EQ(facts.at("thumbprint").get<std::string>().size(), 59u);
   EXPECT_EQ(facts.at("tunnel"), "/sdkTunnel");
   ASSERT_EQ(facts.at("drServers").size(), 1u);
   EXPECT_EQ(facts["drServers"][0].at("target"), "dr1:8085");
   EXPECT_GT(facts["drServers"][0].at("port").get<int>(), 0);
   // Each DR server gets its own port and a thumbprint different from the hub's.
   EXPECT_NE(facts["drServers"][0].at("thumbprint"), facts["thumbprint"]);
   EXPECT_EQ(facts.at("inventory").at("cairn.VirtualMachine"), 7);
   // Without --state-dir the facts have no stateDirectory key.
   EXPECT_FALSE(facts.contains("stateDirectory"));
   EXPECT_EQ(hubsim.Quit(), 0);
}

TEST(HubsimProgramTest, OptionsThatMakeNoSenseAreRefusedWithOnePlainLine)
{
   TestSupport::TempDir scratch;
   const std::string emptyFile = scratch.File("empty.json");
   std::ofstream(emptyFile).close();
   struct Case {
      std::vector<std::string> arguments;
      std::string says;
   };
   // Each case is one bad option or value, paired with text its error line must contain.
   const Case cases[] = {
      {{"--port", "99999"}, "--port wants a port number from 0 to 65535, not \"99999\""},
      {{"--port", "-1"}, "--port wants a port number from 0 to 65535, not \"-1\""},
      {{"--port", "12abc"}, "--port wants a port number from 0 to 65535, not \"12abc\""},
      {{"--port", ""}, "--port wants a port number"},
      {{"--front-port", "65536"}, "--front-port wants a port number"},
      {{"--fixture", ""}, "--fixture needs a file name"},
      {{"--fixture", scratch.Path()}, "Cannot read the fixture " + scratch.Path()},
      {{"--fixture", emptyFile}, "The fixture is not valid JSON"},
      {{"--dr", "dr1"}, "--dr wants HOST:PORT"},
      {{"--dr", ":8085"}, "--dr wants HOST:PORT"},
      {{"--dr", "dr1:0"}, "--dr wants HOST:PORT"},
      {{"--dr", "dr1:8085x"}, "--dr wants HOST:PORT"},
      {{"--dr", "dr1:8085", "--dr", "dr1:8085"}, "--dr dr1:8085 is given twice"},
      {{"--api-version", "4.x"}, "--api-version wants a version such as 4.0, not \"4.x\""},
      {{"--api-version", "9.9"}, "No API version 9.9"},
      {{"--about-version", ""}, "--about-version wants a version"},
      {{"--about-version", "4.0 beta"}, "--about-version wants a version"},
      {{"--user", "alice"}, "--user wants NAME:PASSWORD"},
      {{"--generate", "vms=lots"}, "--generate vms=lots: "},
      {{"--state-dir", ""}, "--state-dir needs a directory"},
      {{"--state-dir", emptyFile}, "Cannot keep the simulator's certificate in " + emptyFile},
      {{"--port"}, "--port needs a value"},
      {{"--colour", "red"}, "unknown option --colour"},
      {{"extra"}, "unexpected argument \"extra\""},
   };
   for (const Case& c : cases) {
      // The trace shows the first and last argument; for one-argument cases the same word appears
      // twice.
      SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
      const DrctlOutcome outcome = DrctlProcess(HUBSIM_PROGRAM, c.arguments).Finish();
      // Every refusal exits with code 2, prints nothing to standard output, and writes a single
      // stderr line starting "hubsim: ".
      EXPECT_EQ(outcome.exitCode, 2);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err.rfind("hubsim: ", 0), 0u) << outcome.err;
      EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
      // The only newline is the last character, so the message is exactly one line.
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
   }
}

TEST(HubsimProgramTest, AStateDirectoryKeepsTheThumbprintAcrossRestarts)
{
   TestSupport::TempDir scratch;
   const std::string state = scratch.File("state");
   std::string kept;
   {
      // The first run lives in its own block, so its destructor quits it before the second run
      // starts on the same state directory.
      Hubsim first({"--state-dir", state});
      first.Line();
      first.Line();
      // The first two lines are skipped; the third carries the thumbprint.
      kept = Thumbprint(first.Line());
   }
   Hubsim again({"--json", "--state-dir", state});
   const nlohmann::json facts = nlohmann::json::parse(again.Line());
   // The restarted program reports the kept thumbprint and names the state directory it used.
   EXPECT_EQ(facts.at("thumbprint"), kept);
   EXPECT_EQ(facts.at("stateDirectory"), state);
}

} // namespace
