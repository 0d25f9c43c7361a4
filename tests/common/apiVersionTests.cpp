// Picking the API version both sides speak.

#include <common/apiVersion.h>

#include <orrery/faults.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

namespace {

Orrery::Version* Hub(const char* version)
{
   return Orrery::FindVersion("cairn25", version);
}

// Each test gets its own LogCapture, so the log assertions see only the messages written during
// that test.
class NegotiateVersionTest : public ::testing::Test {
protected:
   TestSupport::LogCapture log;
};

TEST_F(NegotiateVersionTest, SameVersionIsUsed)
{
   EXPECT_EQ(Dr::NegotiateVersion(Hub("4.0"), Hub("4.0"), log.Logger()).Get(), Hub("4.0"));
   EXPECT_TRUE(log.Writer().Contains("Local and remote version are the same: 'urn:cairn25/4.0'", 6));
}

TEST_F(NegotiateVersionTest, UnknownRemoteIsTakenToBeNewer)
{
   // A null remote stands for a version the local side does not know, and negotiation then falls
   // back to the local version.
   EXPECT_EQ(Dr::NegotiateVersion(Hub("4.0"), nullptr, log.Logger()).Get(), Hub("4.0"));
   EXPECT_TRUE(log.Writer().Contains(
      "Remote version is unknown. Assuming it's a newer version so try using local version 'urn:cairn25/4.0'", 6));
}

TEST_F(NegotiateVersionTest, OlderRemoteGetsTheNewestVersionItAccepts)
{
   // With local 4.0 and remote 3.0, the exact message list shows 4.0 checked first and then 3.0,
   // which is accepted, so candidates are tried from the newest down.
   EXPECT_EQ(Dr::NegotiateVersion(Hub("4.0"), Hub("3.0"), log.Logger()).Get(), Hub("3.0"));
   EXPECT_EQ(log.Writer().Messages(),
             (std::vector<std::string>{"Checking if urn:cairn25/3.0 is compatible with urn:cairn25/4.0",
                                       "Checking if urn:cairn25/3.0 is compatible with urn:cairn25/3.0"}));
}

TEST_F(NegotiateVersionTest, NewerRemoteThatAcceptsLocalGetsLocal)
{
   // A newer remote, 4.0 against local 2.0, still yields the local 2.0.
   EXPECT_EQ(Dr::NegotiateVersion(Hub("2.0"), Hub("4.0"), log.Logger()).Get(), Hub("2.0"));
}

TEST_F(NegotiateVersionTest, RemoteOfAnotherNamespaceIsNotSupported)
{
   // A remote from the dr0 namespace throws NotSupported instead of settling on any version.
   EXPECT_THROW(Dr::NegotiateVersion(Hub("4.0"), Orrery::FindVersion("dr0", "1.5"), log.Logger()),
                Orrery::Fault::NotSupported::Exception);
   EXPECT_TRUE(log.Writer().Contains("Version urn:dr0/1.5 is not supported", 3));
}

// GetVersionDocuments fills in the versions XML path and the WSDL path for each known server kind,
// and returns false for an unknown kind.
TEST(VersionDocumentsTest, ByServerKind)
{
   Dr::VersionDocuments documents;
   ASSERT_TRUE(Dr::GetVersionDocuments("cairn25", documents));
   EXPECT_EQ(documents.versions, "/sdk/cairnServiceVersions.xml");
   EXPECT_EQ(documents.wsdl, "/sdk/cairnService?wsdl");
   ASSERT_TRUE(Dr::GetVersionDocuments("dr0", documents));
   EXPECT_EQ(documents.versions, "/drServiceVersions.xml");
   EXPECT_EQ(documents.wsdl, "/dr-Service?wsdl");
   EXPECT_FALSE(Dr::GetVersionDocuments("other", documents));
}

} // namespace
