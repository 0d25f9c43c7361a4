// drctl --json as programs read it: one JSON document on standard output for every command that
// prints data.

#include <support/drctlProcess.h>
#include <support/testCertificates.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Fixture on top of the hub fixture, whose _hub and _scratch it uses: each test gets a running
// hub, a scratch directory and a config file of its own that every drctl run reads.
class DrctlJsonTest : public TestSupport::DrctlHubTest {
protected:
   DrctlJsonTest()
   {
      // The config gives hosts two settings, port 80 and name hub-a, which the config tests read
      // back. It puts the credentials directory inside the scratch directory, so stored
      // credentials stay with this test, and sets credentialsFsync to false.
      std::ofstream(_config) << "<config><hosts><port>80</port><name>hub-a</name></hosts><security><credentialsDir>"
                             << _scratch.File("creds")
                             << "</credentialsDir><credentialsFsync>false</credentialsFsync></security></config>\n";
   }

   // Puts --config ahead of the given words, so every command reads this test's file. Typed text,
   // such as a password, is passed to Type before Finish waits for the exit.
   TestSupport::DrctlOutcome Run(const std::vector<std::string>& words, const std::string& typed = std::string())
   {
      std::vector<std::string> arguments = {"--config", _config};
      arguments.insert(arguments.end(), words.begin(), words.end());
      TestSupport::DrctlProcess drctl(arguments);
      drctl.Type(typed);
      return drctl.Finish();
   }

   // The one document the command printed, after checking that it succeeded.
   json Document(const std::vector<std::string>& words, const std::string& typed = std::string())
   {
      const TestSupport::DrctlOutcome outcome = Run(words, typed);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      // A slow machine may be told that the connection is on its way; nothing else is said.
      EXPECT_TRUE(TestSupport::WithoutConnectingNotice(outcome.err).empty()) << outcome.err;
      // With exceptions turned off, malformed output parses to a discarded value instead of
      // throwing, so a non-JSON print fails the comparison rather than aborting the test.
      return json::parse(outcome.out, nullptr, false);
   }

   // The hub's front port on loopback, as the https URL that the hub commands take with --url.
   std::string Url() const { return "https://127.0.0.1:" + std::to_string(_hub.GetFrontPort()); }

   // _scratch belongs to the base class, which is built before this member, so File can be called
   // here; the constructor body then writes to the path.
   const std::string _config = _scratch.File("config.xml");
};

TEST_F(DrctlJsonTest, LocalCommandsPrintOneDocument)
{
   // Settings come back as one flat object keyed by dotted path, and their values are strings
   // ("80", not 80).
   EXPECT_EQ(Document({"config", "list", "hosts", "--json"}), (json{{"hosts.port", "80"}, {"hosts.name", "hub-a"}}));
   EXPECT_EQ(Document({"config", "get", "hosts.port", "--json"}), (json{{"hosts.port", "80"}}));

   // Storing reads the password "secret" from standard input. ASSERT stops the test here because
   // every creds step below needs the stored entry.
   ASSERT_EQ(Run({"creds", "store", "hub1", "admin"}, "secret\n").exitCode, 0);
   EXPECT_EQ(Document({"creds", "show", "hub1", "--json"}), (json{{"username", "admin"}}));
   EXPECT_EQ(Document({"creds", "exists", "hub1", "--json"}), (json{{"exists", true}}));
   // The password is never written into a document.
   const TestSupport::DrctlOutcome refused = Run({"creds", "show", "hub1", "--show-password", "--json"});
   // Status 2 is the refusal, and the password text must be nowhere in standard output.
   EXPECT_EQ(refused.exitCode, 2);
   EXPECT_EQ(refused.out.find("secret"), std::string::npos);

   // The key and certificate are made fresh each run, so only the presence of each field and the
   // length of the thumbprint are checked.
   const TestSupport::TestKey key = TestSupport::MakeKey();
   const std::string pem = _scratch.File("server.pem");
   std::ofstream(pem) << TestSupport::Pem(TestSupport::MakeCertificate(key.get()).get());
   const json certificate = Document({"cert", "show", pem, "--json"});
   for (const char* field : {"subject", "dnsName", "thumbprint", "validFrom", "validTo", "purpose"}) {
      EXPECT_TRUE(certificate.contains(field)) << field << " in " << certificate.dump();
   }
   EXPECT_EQ(certificate["thumbprint"].get<std::string>().size(), 59u);

   EXPECT_TRUE(Document({"version", "--json"})["version"].is_string());
}

TEST_F(DrctlJsonTest, ConnectionCommandsPrintOneDocument)
{
   // probe takes a bare host:port, while the hub commands below take a full URL.
   const std::string front = "127.0.0.1:" + std::to_string(_hub.GetFrontPort());
   const json probe = Document({"probe", front, "--json"});
   EXPECT_EQ(probe["server"], "Hub");
   // The thumbprint the probe reports is the one the hub gives for itself, and it is the value
   // passed to --thumbprint below.
   EXPECT_EQ(probe["thumbprint"], _hub.GetThumbprint());
   EXPECT_TRUE(probe["namesHost"].is_boolean());

   const json about = Document({"hub", "about", "--json", "--url", Url(), "--thumbprint", _hub.GetThumbprint()});
   EXPECT_EQ(about["apiVersion"], "4.0");
   EXPECT_TRUE(about["supported"].is_array() && !about["supported"].empty()) << about.dump();

   // The password comes from standard input. The document names the user and reports loggedOut as
   // true.
   const json login = Document({"hub", "login", "--json", "--url", Url(), "--thumbprint", _hub.GetThumbprint(),
                                "--user", "alice"},
                               "wonderland\n");
   EXPECT_EQ(login["user"], "alice");
   EXPECT_EQ(login["loggedOut"], true);
}

} // namespace
