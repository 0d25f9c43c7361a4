// drctl creds as a person runs it: the program itself as a child process, on a store directory of
// the test's own.

#include <support/drctlProcess.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class DrctlCredsTest : public ::testing::Test {
protected:
   // The config sends the credential store to a directory under the scratch directory and turns
   // credentialsFsync off.
   DrctlCredsTest()
   {
      std::ofstream(_config) << "<config><security><credentialsDir>" << Store()
                             << "</credentialsDir><credentialsFsync>false</credentialsFsync></security></config>\n";
   }

   // This only builds the path; the store directory is left for drctl to use.
   std::string Store() const { return _scratch.File("creds"); }

   // typed is written to drctl's standard input, which is how the password is supplied; by default
   // nothing is typed.
   TestSupport::DrctlOutcome Creds(const std::vector<std::string>& words, const std::string& typed = std::string())
   {
      std::vector<std::string> arguments = {"--config", _config, "creds"};
      arguments.insert(arguments.end(), words.begin(), words.end());
      TestSupport::DrctlProcess drctl(arguments);
      drctl.Type(typed);
      return drctl.Finish();
   }

   TestSupport::TempDir _scratch;
   const std::string _config = _scratch.File("config.xml");
};

// One plain line per outcome, and a status that tells success from refusal.
void ExpectOutcome(const TestSupport::DrctlOutcome& outcome, int status, const std::string& out, const std::string& err)
{
   // Status, out and err are all compared exactly. On a status mismatch, both streams are printed
   // to show why.
   EXPECT_EQ(outcome.exitCode, status) << outcome.out << outcome.err;
   EXPECT_EQ(outcome.out, out);
   EXPECT_EQ(outcome.err, err);
}

TEST_F(DrctlCredsTest, StoreRefusesEmptyNamesAndOverwritesOnlyWithForce)
{
   const std::string empty = "drctl: the key and the user name must not be empty\n";
   // An empty key or an empty user name is a usage error with status 2, whichever of the two is
   // empty.
   ExpectOutcome(Creds({"store", "", "admin"}, "pw\n"), 2, "", empty);
   ExpectOutcome(Creds({"store", "hub1", ""}, "pw\n"), 2, "", empty);
   ExpectOutcome(Creds({"store", "hub1", "admin"}, "first\n"), 0, "Stored the credentials of 'admin' under 'hub1'\n", "");
   // An existing key without --force is refused with status 1, and the stored credentials stay, as
   // the show that follows confirms.
   ExpectOutcome(Creds({"store", "hub1", "other"}, "second\n"), 1, "",
                 "drctl: credentials are stored under 'hub1' already; --force replaces them\n");
   ExpectOutcome(Creds({"show", "hub1", "--show-password"}), 0, "username: admin\npassword: first\n", "");
   ExpectOutcome(Creds({"store", "hub1", "other", "--force"}, "second\n"), 0,
                 "Stored the credentials of 'other' under 'hub1'\n", "");
   ExpectOutcome(Creds({"show", "hub1", "--show-password"}), 0, "username: other\npassword: second\n", "");
}

TEST_F(DrctlCredsTest, ALostMachineKeyIsReportedAndResetStartsOver)
{
   ExpectOutcome(Creds({"store", "hub1", "admin"}, "first\n"), 0, "Stored the credentials of 'admin' under 'hub1'\n", "");
   // Removing the key leaves the sealed credential for hub1 behind in the store.
   std::filesystem::remove(Store() + "/machine.key");
   const TestSupport::DrctlOutcome refused = Creds({"store", "hub2", "admin"}, "second\n");
   EXPECT_EQ(refused.exitCode, 1);
   EXPECT_EQ(refused.err,
             "drctl: The machine key of the credentials directory '" + Store() +
                "' is missing while credentials sealed under it remain there: no new key is made until the store "
                "is reset\n");
   // The refusal must not have made a replacement key.
   EXPECT_FALSE(std::filesystem::exists(Store() + "/machine.key"));

   // Reset counts the one credential stored under hub1 and removes the key too. After that, store
   // makes a fresh key and succeeds.
   ExpectOutcome(Creds({"reset"}), 0, "Removed 1 stored credentials and the machine key from '" + Store() + "'\n", "");
   ExpectOutcome(Creds({"store", "hub2", "admin"}, "second\n"), 0, "Stored the credentials of 'admin' under 'hub2'\n",
                 "");
   ExpectOutcome(Creds({"show", "hub2", "--show-password"}), 0, "username: admin\npassword: second\n", "");
}

} // namespace
