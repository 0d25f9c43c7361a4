// DR connections through the simulated Hub's tunnel to a simulated DR server: logins and their
// log lines, logout and close, the product version check and skipping it, and pseudo-URLs.

#include "simulatedHub.h"

#include <common/drConnection.h>

#include <orrery/core/propertyCollector.h>

#include <drtypes/faults.h>
#include <hubsim/drServer.h>
#include <orrery/faults.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

namespace {

using ConnectionsTest::SimulatedHub;
using Dr::DrConnection;

// carol is a plain user and root the only administrator. The identity gives the DR server the
// certificate that the pseudo-URL tests verify without a thumbprint.
HubSim::DrServerOptions DrOptions()
{
   HubSim::DrServerOptions options;
   options.users = {{"carol", "secret"}, {"root", "toor"}};
   options.administrators = {"root"};
   options.identity = ConnectionsTest::KeyStoreOf(ConnectionsTest::DrIdentity());
   return options;
}

class DrConnectionTest : public ::testing::Test {
protected:
   // The DR server is started and registered with the Hub as dr1:8095 before any test connects;
   // Factory and PseudoUrl name that same host and port.
   DrConnectionTest() : dr(DrOptions())
   {
      dr.Start();
      hub.AddDrServer("dr1:8095", dr);
   }

   Basalt::Ref<Dr::DrSoapStubAdapterFactory> Factory() const
   {
      // Connects to the Hub's front port on loopback, asks for dr1 port 8095, and checks the DR
      // server's thumbprint on the tunnelled session.
      return new Dr::DrSoapStubAdapterFactory("127.0.0.1", hub.FrontPort(), "dr1", 8095, dr.GetThumbprint());
   }
   Basalt::Ref<DrConnection> Connect()
   {
      Basalt::Ref<DrConnection> connection;
      // The connection logs to the capture, so tests read its lines through Logged.
      Dr::CreateDrConnection(Factory().Get(), log.Logger(), connection);
      return connection;
   }
   // level is the numeric level a line was logged at. These tests expect 5 for login and logout
   // progress, 4 for the logout warning, and 3 for connection and version errors.
   bool Logged(const std::string& message, int level) const { return log.Writer().Contains(message, level); }
   // No thumbprint here: the CA bundle vouches for the DR server's certificate, which names dr1.
   std::string PseudoUrl() const { return "http://127.0.0.1:" + std::to_string(hub.FrontPort()) + "/|https://dr1:8095"; }

   // Members are built in declaration order, so configuration and hub exist before dr, and all of
   // them are built before the constructor body starts dr and registers it.
   ConnectionsTest::ScratchConfiguration configuration;
   SimulatedHub hub;
   HubSim::DrServer dr;
   TestSupport::LogCapture log;
};

TEST_F(DrConnectionTest, ConnectsThroughTheHubsTunnel)
{
   Basalt::Ref<DrConnection> connection = Connect();
   ASSERT_TRUE(connection->IsValid());
   EXPECT_EQ(connection->GetVersion()->GetWsdlNamespace(), "urn:dr0/1.5");
   // The proxy port is the Hub's front port, because the factory connects there and is tunnelled
   // on.
   EXPECT_EQ(connection->GetProxyPort(), hub.FrontPort());
   EXPECT_EQ(connection->GetServiceInstance()->GetRef()->GetId(), "DrServiceInstance");
   EXPECT_EQ(connection->GetSessionManager()->GetRef()->GetId(), HubSim::DrServer::SessionManagerId);
   EXPECT_EQ(connection->GetPropertyCollector()->GetRef()->GetId(), HubSim::DrServer::PropertyCollectorId);
   // A new connection has no user session until Login.
   EXPECT_EQ(connection->GetUserSession(), nullptr);
}

TEST_F(DrConnectionTest, LoginAndLogout)
{
   Basalt::Ref<DrConnection> connection = Connect();
   connection->Login("carol", "secret");
   ASSERT_TRUE(connection->IsLoggedIn());
   // Log lines show only the first five characters of the session key.
   const std::string printable = connection->GetUserSession()->GetKey().substr(0, 5);
   EXPECT_TRUE(Logged("Keel Connection: Logging in.", 5));
   EXPECT_TRUE(Logged("Keel Connection: Logged in session " + printable + ".", 5));
   connection->Logout();
   EXPECT_FALSE(connection->IsLoggedIn());
   EXPECT_TRUE(Logged("Keel Connection: Logging out session " + printable + ".", 5));
   EXPECT_TRUE(Logged("Keel Connection: Logged out session " + printable + ".", 5));
}

TEST_F(DrConnectionTest, AdminLoginIsForAdministratorsOnly)
{
   Basalt::Ref<DrConnection> connection = Connect();
   EXPECT_THROW(connection->LoginAdmin("carol", "secret"), Dr::Fault::InvalidLogin::Exception);
   // A refused admin login leaves no session behind.
   EXPECT_FALSE(connection->IsLoggedIn());
   connection->LoginAdmin("root", "toor");
   EXPECT_TRUE(connection->GetUserSession()->IsAdmin());
   EXPECT_TRUE(Logged("Keel Connection: Logging in admin.", 5));
   EXPECT_TRUE(Logged("Keel Connection: Logged in admin session " + connection->GetUserSession()->GetKey().substr(0, 5) +
                         ".",
                      5));
}

TEST_F(DrConnectionTest, LogoutWithoutLoginOnlyWarns)
{
   Basalt::Ref<DrConnection> connection = Connect();
   connection->Logout();
   EXPECT_TRUE(Logged("Keel Connection: Can't log out because not logged in.", 4));
}

TEST_F(DrConnectionTest, CloseLogsOutAndSecondCloseDoesNothing)
{
   Basalt::Ref<DrConnection> connection = Connect();
   connection->Login("carol", "secret");
   connection->Close();
   EXPECT_FALSE(connection->IsValid());
   EXPECT_FALSE(connection->IsLoggedIn());
   // Close logs out by itself; the test waits for the logged-out line instead of checking for it
   // at once.
   EXPECT_TRUE(log.Writer().WaitForContaining("Keel Connection: Logged out session "));
   log.Writer().Clear();
   // A second Close writes no log lines at all.
   connection->Close();
   EXPECT_TRUE(log.Writer().Lines().empty());
}

TEST_F(DrConnectionTest, FailedLogoutWhileClosingIsLoggedAndIgnored)
{
   Basalt::Ref<DrConnection> connection = Connect();
   connection->Login("carol", "secret");
   // Fails only the logout that Close sends; Close logs the error, does not throw, and still
   // invalidates the connection.
   dr.FailNextCalls(1);
   EXPECT_NO_THROW(connection->Close());
   EXPECT_TRUE(log.Writer().WaitForContaining("Keel Connection: Failed to logout.: "));
   EXPECT_FALSE(connection->IsValid());
}

TEST_F(DrConnectionTest, FailedLogoutEndsTheLoginAndCloseDoesNotRepeatIt)
{
   Basalt::Ref<DrConnection> connection = Connect();
   connection->Login("carol", "secret");
   dr.FailNextCalls(1);
   // A failed Logout raises the server's SystemError but still clears the login state, so Close
   // has no session left to log out.
   EXPECT_THROW(connection->Logout(), Orrery::Fault::SystemError::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
   log.Writer().Clear();
   connection->Close();
   // A zero wait means the line must already be absent.
   EXPECT_FALSE(log.Writer().WaitForContaining("Logging out", std::chrono::seconds(0)));
}

TEST_F(DrConnectionTest, AnswersMissingWhatTheCallMustGiveAreConnectionErrors)
{
   // Makes Login answer with no value. The connection turns that into a ConnectionError and logs
   // the front port's address, because the DR server is reached through it.
   ConnectionsTest::AnswerWithNothing(dr.GetAdapterServer(), HubSim::DrServer::SessionManagerId,
                                      Dr::SessionManager::LoginMethod());
   Basalt::Ref<DrConnection> connection = Connect();
   EXPECT_THROW(connection->Login("carol", "secret"), Dr::Fault::ConnectionError::Exception);
   EXPECT_FALSE(connection->IsLoggedIn());
   const std::string server = "127.0.0.1:" + std::to_string(hub.FrontPort());
   EXPECT_TRUE(Logged(server + " answered with no user session", 3));

   // Does the same to RetrieveContent, so creating the connection fails.
   ConnectionsTest::AnswerWithNothing(dr.GetAdapterServer(), HubSim::DrServer::ServiceInstanceId,
                                      Dr::ServiceInstance::RetrieveContentMethod());
   EXPECT_THROW(Connect(), Dr::Fault::ConnectionError::Exception);
   EXPECT_TRUE(Logged(server + " answered with no service content", 3));
}

TEST_F(DrConnectionTest, ServerTooOldEndsConstruction)
{
   // 1.4 is reported as 1.4.0 and compared with the required 1.5.0.
   dr.SetAboutVersion("1.4");
   EXPECT_THROW(Connect(), Dr::Fault::IncompatibleDrFault::Exception);
   EXPECT_TRUE(Logged("Found Keel version 1.4.0; Required 1.5.0", 3));
}

TEST_F(DrConnectionTest, PseudoUrlNamesTheDrServerBehindTheHub)
{
   Basalt::Ref<DrConnection> connection;
   // The pseudo-URL puts the Hub's front port before the '|' and the DR server's https address
   // after it.
   Dr::CreateDrConnectionForUnitTest(PseudoUrl(), log.Logger(), connection);
   EXPECT_TRUE(connection->IsValid());
   connection->Login("carol", "secret");
   EXPECT_TRUE(connection->IsLoggedIn());
}

TEST_F(DrConnectionTest, SkippedVersionCheckAcceptsAnOldServer)
{
   dr.SetAboutVersion("1.0");
   ConnectionsTest::NamedLogCapture named("drConnectionTests");
   Basalt::Ref<DrConnection> connection;
   // The trailing true skips the version check, so the 1.0 server is accepted and no version line
   // is logged; passing false restores the check.
   Dr::CreateDrConnectionForUnitTest(PseudoUrl(), "drConnectionTests", connection, true);
   EXPECT_TRUE(connection->IsValid());
   EXPECT_EQ(connection->GetLogger()->GetName(), "drConnectionTests");
   EXPECT_FALSE(named.Writer().WaitForContaining("Keel version", std::chrono::seconds(0)));

   EXPECT_THROW(Dr::CreateDrConnectionForUnitTest(PseudoUrl(), "drConnectionTests", connection, false),
                Dr::Fault::IncompatibleDrFault::Exception);
   EXPECT_TRUE(named.Writer().Contains("Found Keel version 1.0.0; Required 1.5.0", 3));
}

TEST_F(DrConnectionTest, UnknownDrTargetIsRefusedByTheTunnel)
{
   // dr9 is not registered with the Hub, so the tunnel refuses it with an HTTP error while the
   // connection is being created.
   Basalt::Ref<Dr::DrSoapStubAdapterFactory> factory(
      new Dr::DrSoapStubAdapterFactory("127.0.0.1", hub.FrontPort(), "dr9", 8095, dr.GetThumbprint()));
   Basalt::Ref<DrConnection> connection;
   EXPECT_THROW(Dr::CreateDrConnection(factory.Get(), log.Logger(), connection), Basalt::Http::HttpException);
}

} // namespace
