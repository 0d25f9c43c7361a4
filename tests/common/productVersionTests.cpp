// Product versions: parsing "major.minor[.patch]" and the Hub and DR server checks.

#include <common/productVersion.h>

#include <drtypes/faults.h>
#include <orrery/dataType.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

namespace {

// The test seeds major, minor and patch with 7, 8 and 9, so a failing case expects exactly those
// three back, which shows that a rejected text writes none of the outputs.
struct ParseCase {
   const char* text;
   bool parses;
   unsigned major, minor, patch; // patch starts at 9: unchanged when the text has none
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const ParseCase& c, std::ostream* out)
{
   *out << ::testing::PrintToString(std::string(c.text));
}

// A parameterized fixture: gtest runs the Parses test once for each ParseCase listed in
// INSTANTIATE_TEST_SUITE_P below.
class ParseProductVersionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseProductVersionTest, Parses)
{
   const ParseCase& c = GetParam();
   // These seeds differ from every accepted result, so a write on failure, or a patch write on a
   // two-part text, shows up in the checks below.
   unsigned major = 7;
   unsigned minor = 8;
   unsigned patch = 9;
   // Streaming c.text into the first check names the failing text; the three value checks rely on
   // the PrintTo-named test instance instead.
   EXPECT_EQ(Dr::ParseProductVersion(c.text, major, minor, patch), c.parses) << c.text;
   EXPECT_EQ(major, c.major);
   EXPECT_EQ(minor, c.minor);
   EXPECT_EQ(patch, c.patch);
}

// Only one- and three-part texts of small numbers are accepted; two-digit parts ("4.10", "10.0"),
// a trailing dot, four parts, a prefix, a dash separator, an empty text and a trailing space are
// all rejected.
INSTANTIATE_TEST_SUITE_P(Texts, ParseProductVersionTest,
                         ::testing::Values(ParseCase{"4.1", true, 4, 1, 9}, ParseCase{"4.1.2", true, 4, 1, 2},
                                           ParseCase{"0.0.0", true, 0, 0, 0},
                                           // failures change nothing
                                           ParseCase{"4.1.", false, 7, 8, 9}, ParseCase{"4.10", false, 7, 8, 9},
                                           ParseCase{"10.0", false, 7, 8, 9}, ParseCase{"4", false, 7, 8, 9},
                                           ParseCase{"4.1.2.3", false, 7, 8, 9}, ParseCase{"v4.1", false, 7, 8, 9},
                                           ParseCase{"4-1", false, 7, 8, 9}, ParseCase{"", false, 7, 8, 9},
                                           ParseCase{"4.1 ", false, 7, 8, 9}));

// Sets only the two fields the Hub check reads in these tests; the default product line "hubd" is
// the one the passing cases use, and the wrong-server case passes "keel" instead.
Basalt::Ref<Cairn::AboutInfo> HubAbout(const std::string& version, const std::string& productLine = "hubd")
{
   Basalt::Ref<Cairn::AboutInfo> about(new Cairn::AboutInfo);
   Orrery::WriteField(about.Get(), "version", version);
   Orrery::WriteField(about.Get(), "productLineId", productLine);
   return about;
}

// Sets only version, since the DR check tested below is given nothing else to compare.
Basalt::Ref<Dr::AboutInfo> DrAbout(const std::string& version)
{
   Basalt::Ref<Dr::AboutInfo> about(new Dr::AboutInfo);
   Orrery::WriteField(about.Get(), "version", version);
   return about;
}

// Each verify call gets log.Logger(), so every test can read back exactly the lines that call
// wrote.
class VerifyVersionTest : public ::testing::Test {
protected:
   TestSupport::LogCapture log;
};

TEST_F(VerifyVersionTest, NewEnoughHubPasses)
{
   // "4.0" passes a 4.0.0 minimum just as "4.0.0" does, so a missing patch compares as 0; "5.0.3"
   // passes on major alone.
   for (const char* version : {"4.0", "4.0.0", "4.1", "5.0.3"}) {
      EXPECT_NO_THROW(Dr::VerifyHubProductVersion(*HubAbout(version), 4, 0, 0, "hub1:443", log.Logger())) << version;
   }
   // A passing check writes no log line at all.
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST_F(VerifyVersionTest, OlderHubFailsWithFoundAndRequired)
{
   try {
      Dr::VerifyHubProductVersion(*HubAbout("2.5"), 4, 0, 0, "hub1:443", log.Logger());
      FAIL();
   } catch (const Dr::Fault::IncompatibleHubFault::Exception& e) {
      // The fault carries the address passed in as its name, the found version as the raw text
      // ("2.5"), and the required version with all three parts.
      EXPECT_EQ(e.GetFault()->GetName(), "hub1:443");
      EXPECT_EQ(e.GetFault()->GetVersion(), "2.5");
      EXPECT_EQ(e.GetFault()->GetRequiredVersion(), "4.0.0");
   }
   // The log line, unlike the fault, shows the found version with a patch of 0 filled in: "2.5"
   // appears as 2.5.0.
   EXPECT_TRUE(log.Writer().Contains("Found Hub version 2.5.0; Required 4.0.0", 3));
}

TEST_F(VerifyVersionTest, PatchLevelCounts)
{
   // Major and minor are equal (4.0), so the patch decides: 1 < 2 fails.
   EXPECT_THROW(Dr::VerifyHubProductVersion(*HubAbout("4.0.1"), 4, 0, 2, "hub1:443", log.Logger()),
                Dr::Fault::IncompatibleHubFault::Exception);
   EXPECT_TRUE(log.Writer().Contains("Found Hub version 4.0.1; Required 4.0.2", 3));
}

TEST_F(VerifyVersionTest, UnparsableHubVersionFails)
{
   // "4.10" is a text the parser rejects, so the check throws the same fault as a too-old version
   // but logs the text as given instead of as parts.
   EXPECT_THROW(Dr::VerifyHubProductVersion(*HubAbout("4.10"), 4, 0, 0, "hub1:443", log.Logger()),
                Dr::Fault::IncompatibleHubFault::Exception);
   EXPECT_TRUE(log.Writer().Contains("Can not parse Hub version 4.10; Required 4.0.0", 3));
}

TEST_F(VerifyVersionTest, AnotherProductIsTheWrongServerType)
{
   try {
      // Version "4.0" would meet the minimum, yet the product line "keel" makes the check throw
      // WrongServerType rather than IncompatibleHubFault.
      Dr::VerifyHubProductVersion(*HubAbout("4.0", "keel"), 4, 0, 0, "hub1:443", log.Logger());
      FAIL();
   } catch (const Dr::Fault::WrongServerType::Exception& e) {
      // The fault's reason names only the address; the log line below adds the product line that
      // was found.
      EXPECT_EQ(e.GetFault()->GetReason(), "Hub expected at hub1:443");
   }
   EXPECT_TRUE(log.Writer().Contains("Hub expected at hub1:443. Found keel instead.", 3));
}

TEST_F(VerifyVersionTest, DrServerChecksVersionOnly)
{
   // "1.5" meets 1.5.0 with a missing patch, while "1.4.9" fails because minor 4 < 5, whatever the
   // patch; the DR check's log lines call the product "Keel".
   EXPECT_NO_THROW(Dr::VerifyDrProductVersion(*DrAbout("1.5"), 1, 5, 0, "dr1:8085", log.Logger()));
   EXPECT_THROW(Dr::VerifyDrProductVersion(*DrAbout("1.4.9"), 1, 5, 0, "dr1:8085", log.Logger()),
                Dr::Fault::IncompatibleDrFault::Exception);
   EXPECT_TRUE(log.Writer().Contains("Found Keel version 1.4.9; Required 1.5.0", 3));
   // An unparsable DR version fails with the same IncompatibleDrFault as a too-old one.
   EXPECT_THROW(Dr::VerifyDrProductVersion(*DrAbout("one"), 1, 5, 0, "dr1:8085", log.Logger()),
                Dr::Fault::IncompatibleDrFault::Exception);
   EXPECT_TRUE(log.Writer().Contains("Can not parse Keel version one; Required 1.5.0", 3));
}

} // namespace
