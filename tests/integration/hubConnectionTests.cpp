// Hub connections against the simulated Hub over loopback TLS through its front port: every kind
// of login and their log lines, logout and close, supported API versions, product version checks,
// version documents, pinned certificates and the service content's managers.

#include "simulatedHub.h"

#include <common/credentialsStore.h>
#include <common/extensionKey.h>
#include <common/hubConnection.h>

#include <basalt/net.h>
#include <basalt/ssl.h>
#include <cairn/faults.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>
#include <orrery/soap.h>

#include <support/logCapture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ConnectionsTest::SimulatedHub;
using Dr::HubConnection;

// Each test gets its own simulated Hub, a scratch configuration and a log capture. Subclasses pass
// options to change which version documents the Hub publishes.
class HubConnectionTest : public ::testing::Test {
protected:
   explicit HubConnectionTest(SimulatedHub::Options options = SimulatedHub::Options()) : hub(options) {}

   // With `useClientCertificate` set, the factory presents the client certificate. Faults thrown
   // while the connection is built pass straight to the test, and connection then stays empty.
   Basalt::Ref<HubConnection> Connect(bool useClientCertificate = false)
   {
      Basalt::Ref<HubConnection> connection;
      Dr::CreateHubConnection(hub.Factory(useClientCertificate).Get(), log.Logger(), connection);
      return connection;
   }
   // True when the captured log holds a line with that text at that level.
   bool Logged(const std::string& message, int level) const { return log.Writer().Contains(message, level); }
   // The first five characters of the session the Hub knows the connection by.
   static std::string Printable(HubConnection& connection) { return connection.GetUserSession()->GetKey().substr(0, 5); }

   ConnectionsTest::ScratchConfiguration configuration;
   SimulatedHub hub;
   TestSupport::LogCapture log;
};

TEST_F(HubConnectionTest, ConnectsWithTheServersManagers)
{
   Basalt::Ref<HubConnection> connection = Connect();
   ASSERT_TRUE(connection->IsValid());
   // With default options the simulated Hub speaks API 4.0.
   EXPECT_EQ(connection->GetVersion()->GetWsdlNamespace(), "urn:cairn25/4.0");
   EXPECT_EQ(connection->GetProxyHost(), "127.0.0.1");
   EXPECT_EQ(connection->GetProxyPort(), hub.FrontPort());
   EXPECT_EQ(connection->GetRootFolder()->GetId(), hub.Hub().GetRootFolderId());
   ASSERT_NE(connection->GetPropertyCollector(), nullptr);
   EXPECT_EQ(connection->GetTaskManager()->GetRef()->GetId(), "TaskManager");
   EXPECT_EQ(connection->GetExtensionManager()->GetRef()->GetId(), "ExtensionManager");
   EXPECT_EQ(connection->GetSessionManager()->GetRef()->GetId(), "SessionManager");
   EXPECT_EQ(connection->GetAuthorizationManager()->GetRef()->GetId(), "AuthorizationManager");
   EXPECT_EQ(connection->GetCustomizationSpecManager()->GetRef()->GetId(), "CustomizationSpecManager");
   // Two calls give the same object, so the manager is built once and kept.
   EXPECT_EQ(connection->GetCustomizationSpecManager(), connection->GetCustomizationSpecManager());
   // No session until a login.
   EXPECT_EQ(connection->GetUserSession(), nullptr);
   // Every version check up to 5 logs its result at level 5.
   for (int i = 1; i <= 5; ++i) {
      EXPECT_TRUE(Logged("Compatible with cairn.version.version" + std::to_string(i), 5));
   }
   EXPECT_TRUE(connection->IsSupportedVersion5());
}

TEST_F(HubConnectionTest, UserLoginSessionCheckAndLogout)
{
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginUser("alice", "wonderland");
   ASSERT_TRUE(connection->IsLoggedIn());
   const std::string key = connection->GetUserSession()->GetKey();
   EXPECT_EQ(connection->GetUserSession()->GetUserName(), "alice");
   EXPECT_TRUE(Logged("Hub Connection: Authenticating unprivileged user 'alice'", 5));
   // The log carries only the first five characters of the session key, never the whole key.
   EXPECT_TRUE(Logged("Hub Connection: Logged in session " + key.substr(0, 5), 5));

   EXPECT_TRUE(connection->SessionIsActive(key, "alice"));
   EXPECT_TRUE(Logged("Hub Connection: Session: " + key.substr(0, 5) + ", user alice, Active? true", 5));
   // A live key still reads as inactive under another user name.
   EXPECT_FALSE(connection->SessionIsActive(key, "bob"));

   connection->Logout();
   EXPECT_FALSE(connection->IsLoggedIn());
   EXPECT_TRUE(Logged("Hub Connection: Logging out session " + key.substr(0, 5), 6));
   EXPECT_TRUE(Logged("Hub Connection: Logged out session " + key.substr(0, 5), 6));
   // Nothing of the whole key reaches the log.
   for (const std::string& message : log.Writer().Messages()) {
      EXPECT_EQ(message.find(key), std::string::npos) << message;
   }
}

TEST_F(HubConnectionTest, RefusedLoginPassesTheFaultAndStaysLoggedOut)
{
   Basalt::Ref<HubConnection> connection = Connect();
   // A wrong password passes the Hub's `InvalidLogin` fault. The connection stays usable: the next
   // login with the right password succeeds.
   EXPECT_THROW(connection->LoginUser("alice", "wrong"), Cairn::Fault::InvalidLogin::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
   connection->LoginUser("alice", "wonderland");
   EXPECT_TRUE(connection->IsLoggedIn());
}

TEST_F(HubConnectionTest, LoginWithALocale)
{
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginUser("bob", "builder", std::string("de"));
   EXPECT_EQ(connection->GetUserSession()->GetLocale(), "de");
}

TEST_F(HubConnectionTest, ExtensionLoginWithStoredCredentialsOfTheHubsHost)
{
   // Without a client certificate, `LoginExtension` uses credentials stored under the Hub's host,
   // here 127.0.0.1.
   Dr::CredentialsStore::StoreCredentials("127.0.0.1", "bob", "builder");
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginExtension();
   EXPECT_TRUE(connection->IsLoggedIn());
   EXPECT_EQ(connection->GetUserSession()->GetUserName(), "bob");
   EXPECT_TRUE(Logged("Hub Connection: Logging in as user 'bob'", 5));
   EXPECT_TRUE(Logged("Hub Connection: Logged in session " + Printable(*connection), 5));
   // The stored password must never appear in the log.
   for (const std::string& message : log.Writer().Messages()) {
      EXPECT_EQ(message.find("builder"), std::string::npos) << message;
   }
}

TEST_F(HubConnectionTest, ExtensionLoginWithoutStoredCredentialsFails)
{
   Basalt::Ref<HubConnection> connection = Connect();
   // With nothing stored, the login fails reading the store and leaves the connection logged out.
   EXPECT_THROW(connection->LoginExtension(), Dr::Fault::StoreAccessError::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
}

TEST_F(HubConnectionTest, ExtensionLoginByClientCertificateThenImpersonation)
{
   // The Hub accepts the extension key only from a client certificate with this subject.
   hub.Hub().AddExtension(Dr::GetExtensionKey(), ConnectionsTest::ClientIdentity().subject);
   Basalt::Ref<HubConnection> connection = Connect(true);
   connection->LoginExtension();
   ASSERT_TRUE(connection->IsLoggedIn());
   EXPECT_TRUE(connection->GetUserSession()->IsExtensionSession());
   EXPECT_EQ(connection->GetUserSession()->GetUserName(), Dr::GetExtensionKey());
   EXPECT_TRUE(Logged("Hub Connection: Logging in extension by subject name", 5));

   // Impersonation is logged at its start and after the Hub answers.
   connection->ImpersonateUser("alice");
   EXPECT_TRUE(Logged("Hub Connection: Impersonating user 'alice'", 5));
   EXPECT_TRUE(Logged("Hub Connection: Impersonated user: 'alice'", 5));
   // The connection's own session record stays the extension's.
   EXPECT_TRUE(connection->GetUserSession()->IsExtensionSession());
   EXPECT_TRUE(connection->IsLoggedIn());
}

// The certificate is read for each connection: a renewed one is presented from the next on.
TEST_F(HubConnectionTest, RenewedClientCertificateIsPresentedByTheNextConnection)
{
   const ConnectionsTest::Identity& original = ConnectionsTest::ClientIdentity();
   hub.Hub().AddExtension(Dr::GetExtensionKey(), original.subject);
   // One factory serves both connections, so the renewed certificate can only reach the second
   // through a fresh read.
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory = hub.Factory(true);
   Basalt::Ref<HubConnection> before;
   Dr::CreateHubConnection(factory.Get(), log.Logger(), before);
   before->LoginExtension();
   EXPECT_TRUE(before->IsLoggedIn());

   // Writes a new certificate with another subject over the client identity that the factory
   // reads.
   const ConnectionsTest::Identity renewed = ConnectionsTest::MakeIdentity("dr-east-2026", "DNS:dr-east.example.com");
   ConnectionsTest::WriteClientIdentity(renewed);
   Basalt::Ref<HubConnection> after;
   Dr::CreateHubConnection(factory.Get(), log.Logger(), after);
   // The Hub still knows only the old subject, so the renewed certificate is refused until it is
   // registered.
   EXPECT_THROW(after->LoginExtension(), Cairn::Fault::InvalidLogin::Exception) << "the Hub knows the old one only";
   hub.Hub().AddExtension(Dr::GetExtensionKey(), renewed.subject);
   after->LoginExtension();
   EXPECT_TRUE(after->IsLoggedIn());
   // Puts the original identity back for the tests that follow.
   ConnectionsTest::WriteClientIdentity(original);
}

TEST_F(HubConnectionTest, ExtensionLoginWithAnotherCertificateIsRefused)
{
   // The Hub expects a subject other than the client certificate's, so the login must be refused.
   hub.Hub().AddExtension(Dr::GetExtensionKey(), "CN = someone-else, O = Tandrel");
   ConnectionsTest::ClientIdentity();
   Basalt::Ref<HubConnection> connection = Connect(true);
   EXPECT_THROW(connection->LoginExtension(), Cairn::Fault::InvalidLogin::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
}

TEST_F(HubConnectionTest, LogoutWithoutLoginCallsNothing)
{
   Basalt::Ref<HubConnection> connection = Connect();
   // Counts only the Hub calls made from here on. A logout without a login makes none and logs a
   // warning at level 4.
   auto calls = hub.CountCalls();
   connection->Logout();
   EXPECT_EQ(*calls, 0);
   EXPECT_TRUE(Logged("Hub Connection: Can't log out because not logged in", 4));
}

TEST_F(HubConnectionTest, CloseLogsOutOnceAndSecondCloseDoesNothing)
{
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginUser("alice", "wonderland");
   const std::string key = connection->GetUserSession()->GetKey();
   auto calls = hub.CountCalls();
   // Close logs out (one call) and then invalidates the connection.
   connection->Close();
   EXPECT_FALSE(connection->IsValid());
   EXPECT_FALSE(connection->IsLoggedIn());
   EXPECT_EQ(*calls, 1); // the logout
   EXPECT_TRUE(Logged("Hub Connection: Logged out session " + key.substr(0, 5), 6));

   // Clearing the log lets the second close be checked for writing nothing at all.
   log.Writer().Clear();
   connection->Close();
   EXPECT_EQ(*calls, 1);
   EXPECT_TRUE(log.Writer().Lines().empty());

   // The session is gone on the Hub too.
   Basalt::Ref<HubConnection> other = Connect();
   other->LoginUser("bob", "builder");
   EXPECT_FALSE(other->SessionIsActive(key, "alice"));
}

TEST_F(HubConnectionTest, FailedLogoutWhileClosingIsLoggedAndIgnored)
{
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginUser("alice", "wonderland");
   // Makes the logout call fail. Close must swallow the fault and log it at level 4 instead of
   // throwing.
   hub.Hub().FailNextCalls(1);
   EXPECT_NO_THROW(connection->Close());
   EXPECT_FALSE(connection->IsValid());
   EXPECT_TRUE(log.Writer().WaitForContaining("Hub Connection: Failed to logout: "));
   EXPECT_TRUE(Logged("Ignoring exception", 4));
}

TEST_F(HubConnectionTest, FailedLogoutEndsTheLoginAndCloseDoesNotRepeatIt)
{
   Basalt::Ref<HubConnection> connection = Connect();
   connection->LoginUser("alice", "wonderland");
   hub.Hub().FailNextCalls(1);
   // Logout passes the fault on, but the login is already over. That is why the later Close has no
   // logout left to call.
   EXPECT_THROW(connection->Logout(), Orrery::Fault::SystemError::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
   auto calls = hub.CountCalls();
   connection->Close();
   EXPECT_EQ(*calls, 0);
}

TEST_F(HubConnectionTest, ServiceContentMissingFromTheAnswerIsAConnectionError)
{
   // `RetrieveServiceContent` answers with an empty result. Construction throws `ConnectionError`
   // naming host and port, leaves the ref empty and logs the reason at level 3.
   ConnectionsTest::AnswerWithNothing(hub.Hub().GetAdapterServer(), "ServiceInstance",
                                      Cairn::ServiceInstance::RetrieveServiceContentMethod());
   Basalt::Ref<HubConnection> connection;
   const std::string reason = "127.0.0.1:" + std::to_string(hub.FrontPort()) + " answered with no service content";
   try {
      Dr::CreateHubConnection(hub.Factory().Get(), log.Logger(), connection);
      FAIL();
   } catch (const Dr::Fault::ConnectionError::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), reason);
   }
   EXPECT_FALSE(connection);
   EXPECT_TRUE(Logged(reason, 3));
}

TEST_F(HubConnectionTest, LoginAnsweredWithoutASessionIsAConnectionErrorAndStaysLoggedOut)
{
   // Login answers with no session. This is a connection error, and no half-made session is kept.
   ConnectionsTest::AnswerWithNothing(hub.Hub().GetAdapterServer(), "SessionManager",
                                      Cairn::SessionManager::LoginMethod());
   Basalt::Ref<HubConnection> connection = Connect();
   EXPECT_THROW(connection->LoginUser("alice", "wonderland"), Dr::Fault::ConnectionError::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
   EXPECT_EQ(connection->GetUserSession(), nullptr);
   EXPECT_TRUE(Logged("127.0.0.1:" + std::to_string(hub.FrontPort()) + " answered with no user session", 3));
}

TEST_F(HubConnectionTest, ReleasingTheLastReferenceCloses)
{
   // The counter starts before construction, so it sees the content fetch too.
   auto calls = hub.CountCalls();
   {
      Basalt::Ref<HubConnection> connection = Connect();
      connection->LoginUser("alice", "wonderland");
   }
   // Leaving the scope drops the last reference, and that close logs out.
   EXPECT_EQ(*calls, 3); // content, login, and the logout of the close
}

TEST_F(HubConnectionTest, OlderApiSupportsTheVersionsItAccepts)
{
   // Lowers the API to 3.0 and republishes the version documents so that the connection sees 3.0.
   hub.Hub().SetApiVersion("3.0");
   hub.PublishVersionDocuments();
   Basalt::Ref<HubConnection> connection = Connect();
   EXPECT_EQ(connection->GetVersion()->GetWsdlNamespace(), "urn:cairn25/3.0");
   EXPECT_TRUE(connection->IsSupportedVersion1());
   EXPECT_TRUE(connection->IsSupportedVersion2());
   EXPECT_TRUE(connection->IsSupportedVersion3());
   EXPECT_TRUE(connection->IsSupportedVersion4());
   EXPECT_FALSE(connection->IsSupportedVersion5());
   for (int i = 1; i <= 4; ++i) {
      // Each check runs exactly once: versions 1 to 4 pass and version 5 fails.
      EXPECT_EQ(log.Writer().Count("Compatible with cairn.version.version" + std::to_string(i), 5), 1u);
   }
   EXPECT_EQ(log.Writer().Count("Not compatible with cairn.version.version5", 5), 1u);
   EXPECT_TRUE(Logged("Checking if urn:cairn25/3.0 is compatible with urn:cairn25/3.0", 6));
   // Calls go in the older version and are answered.
   connection->LoginUser("alice", "wonderland");
}

TEST_F(HubConnectionTest, HubTooOldEndsConstruction)
{
   // The about version 2.5 is below the required 4.0.0. The log shows it padded to three parts,
   // 2.5.0.
   hub.Hub().SetAboutVersion("2.5");
   EXPECT_THROW(Connect(), Dr::Fault::IncompatibleHubFault::Exception);
   EXPECT_TRUE(Logged("Found Hub version 2.5.0; Required 4.0.0", 3));
}

TEST_F(HubConnectionTest, UnparsableHubVersionEndsConstruction)
{
   // A version that does not parse ends construction with the same fault as a version that is too
   // old.
   hub.Hub().SetAboutVersion("four");
   EXPECT_THROW(Connect(), Dr::Fault::IncompatibleHubFault::Exception);
   EXPECT_TRUE(Logged("Can not parse Hub version four; Required 4.0.0", 3));
}

TEST_F(HubConnectionTest, AnotherProductIsTheWrongServerType)
{
   // Another product line answers at the Hub's address, so construction throws `WrongServerType`
   // and names what it found.
   hub.Hub().SetPropertyValue("ServiceInstance", "content.about.productLineId", Orrery::Box(std::string("keel")).Get());
   EXPECT_THROW(Connect(), Dr::Fault::WrongServerType::Exception);
   EXPECT_TRUE(Logged("Hub expected at 127.0.0.1:" + std::to_string(hub.FrontPort()) + ". Found keel instead.", 3));
}

TEST_F(HubConnectionTest, MissingManagerEndsConstruction)
{
   // A fresh Hub for each manager keeps exactly one field empty at a time. Each missing manager
   // ends construction with `SystemError`.
   for (const char* manager : {"taskManager", "extensionManager", "sessionManager", "authorizationManager"}) {
      SimulatedHub broken;
      broken.Hub().SetPropertyValue("ServiceInstance", std::string("content.") + manager, nullptr);
      Basalt::Ref<HubConnection> connection;
      EXPECT_THROW(Dr::CreateHubConnection(broken.Factory().Get(), log.Logger(), connection),
                   Orrery::Fault::SystemError::Exception)
         << manager;
      EXPECT_FALSE(connection);
   }
   // The API's type requires the property collector: the answer itself is refused as malformed.
   SimulatedHub broken;
   // A null property collector breaks the required field, so the answer fails to parse before any
   // manager check.
   broken.Hub().SetPropertyValue("ServiceInstance", "content.propertyCollector", nullptr);
   Basalt::Ref<HubConnection> connection;
   try {
      Dr::CreateHubConnection(broken.Factory().Get(), log.Logger(), connection);
      FAIL();
   } catch (const Orrery::Soap::MalformedMessageException& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("cairn.ServiceInstanceContent lacks its required field propertyCollector"));
   }
   EXPECT_FALSE(connection);
}

TEST_F(HubConnectionTest, WrongThumbprintIsRefused)
{
   // A pinned thumbprint that does not match the Hub's certificate.
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory(new Dr::HubSoapStubAdapterFactory(
      "127.0.0.1", hub.FrontPort(), "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", false));
   Basalt::Ref<HubConnection> connection;
   try {
      Dr::CreateHubConnection(factory.Get(), log.Logger(), connection);
      FAIL();
   } catch (const Basalt::Ssl::PeerVerificationException& e) {
      // The exception carries the thumbprint the Hub actually presented.
      EXPECT_EQ(e.GetPeerThumbprint(), hub.Thumbprint());
   }
}

TEST_F(HubConnectionTest, UnitTestFormTrustsTheCaBundleAndDefaultsThePort)
{
   Basalt::Ref<HubConnection> connection;
   // The path of the URL is dropped; host and port come from it.
   Dr::CreateHubConnectionForUnitTest("https://127.0.0.1:" + std::to_string(hub.FrontPort()) + "/ignored", log.Logger(),
                                      connection);
   EXPECT_TRUE(connection->IsValid());
   EXPECT_EQ(connection->GetProxyPort(), hub.FrontPort());
   // URLs without a port take the default, 443 for https and 80 for http. When that connect fails,
   // the socket error must name the default port.
   for (const auto& [url, port] : {std::pair{"https://127.0.0.1", 443}, std::pair{"http://127.0.0.1", 80}}) {
      try {
         Dr::CreateHubConnectionForUnitTest(url, log.Logger(), connection);
      } catch (const Basalt::Net::SocketException& e) {
         EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos) << e.what();
      }
   }
}

TEST_F(HubConnectionTest, RefusedFrontPortFailsConstruction)
{
   // The factory is built while the front port still listens, so the failure comes at connect.
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory(
      new Dr::HubSoapStubAdapterFactory("127.0.0.1", hub.FrontPort(), hub.Thumbprint(), false));
   hub.Front().Stop();
   Basalt::Ref<HubConnection> connection;
   EXPECT_THROW(Dr::CreateHubConnection(factory.Get(), log.Logger(), connection), Basalt::Net::ConnectException);
}

class WsdlOnlyHubTest : public HubConnectionTest {
protected:
   // No versions document and API 2.5, so the version has to come from the ?wsdl document.
   static SimulatedHub::Options WsdlOnly()
   {
      SimulatedHub::Options options;
      options.versionsDocument = false;
      options.hub.apiVersion = "2.5";
      return options;
   }
   WsdlOnlyHubTest() : HubConnectionTest(WsdlOnly()) {}
};

TEST_F(WsdlOnlyHubTest, VersionComesFromTheWsdl)
{
   Basalt::Ref<HubConnection> connection = Connect();
   EXPECT_TRUE(Logged("Remote server doesn't support new versioning scheme. Trying ?wsdl.", 6));
   EXPECT_EQ(connection->GetVersion()->GetWsdlNamespace(), "urn:cairn25/2.5");
   // API 2.5 still counts as supporting version 3, but not version 4.
   EXPECT_TRUE(connection->IsSupportedVersion3());
   EXPECT_FALSE(connection->IsSupportedVersion4());
}

class NoVersionDocumentsHubTest : public HubConnectionTest {
protected:
   // Neither document is served, so finding the version has nothing to read.
   static SimulatedHub::Options Neither()
   {
      SimulatedHub::Options options;
      options.versionsDocument = false;
      options.wsdlDocument = false;
      return options;
   }
   NoVersionDocumentsHubTest() : HubConnectionTest(Neither()) {}
};

TEST_F(NoVersionDocumentsHubTest, ConnectionFailsWithTheHttpAnswer)
{
   try {
      Connect();
      FAIL();
   } catch (const Basalt::Http::HttpException& e) {
      // The Hub's HTTP answer, 404, passes to the caller as an `HttpException`.
      EXPECT_EQ(e.GetStatus(), 404);
   }
}

} // namespace
