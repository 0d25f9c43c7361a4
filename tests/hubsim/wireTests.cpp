/*
 * Drives a simulated Hub and DR server over real loopback TLS using the WireHubTest fixture. The
 * tests cover per-connection login sessions, extension login by client certificate, the versions
 * and WSDL documents, the front port's tunnel to the DR server and the targets it refuses, a
 * dropped connection, and injected faults. Each test builds adapters through HubAdapter or
 * DrAdapter, or specs through TunnelSpec and DirectSpec, and closes every adapter it opened. Hooks
 * on the server side (DelayNextCalls, DropConnections, FailNextCalls, SetApiVersion,
 * RemoveDrServer) change what the next calls see.
 */
#include "wireClient.h"

#include <hubsim/drServer.h>

#include <cairn/environmentBrowser.h>
#include <cairn/faults.h>
#include <cairn/serviceInstance.h>
#include <cairn/sessionManager.h>
#include <drtypes/faults.h>
#include <drtypes/serviceInstance.h>
#include <drtypes/sessionManager.h>

#include <basalt/net.h>

namespace HubSimTest {
namespace {

using Basalt::Ref;

constexpr int64_t Patience = 10'000'000; // for the server to reach a call; never reached when it works

// Each helper binds a stub to adapter and a fixed managed-object id, so calls through it share
// that adapter's connection and therefore its session.
Cairn::ServiceInstance HubInstance(Orrery::StubAdapter* adapter)
{
   return Cairn::ServiceInstance(adapter, MoRefOf("cairn.ServiceInstance", "ServiceInstance"));
}
Cairn::SessionManager HubSessions(Orrery::StubAdapter* adapter)
{
   return Cairn::SessionManager(adapter, MoRefOf("cairn.SessionManager", "SessionManager"));
}
Cairn::EnvironmentBrowser Browser(Orrery::StubAdapter* adapter)
{
   return Cairn::EnvironmentBrowser(adapter, MoRefOf("cairn.EnvironmentBrowser", "browser-1"));
}

TEST_F(WireHubTest, AUserLogsInThroughTheTunnelAndItsSessionLastsUntilLogout)
{
   auto adapter = HubAdapter();
   Ref<Cairn::ServiceInstanceContent> content = HubInstance(adapter.Get()).RetrieveContent();
   EXPECT_EQ(content->GetAbout()->GetProductLineId(), "hubd");
   EXPECT_EQ(content->GetRootFolder()->GetMoType(), "cairn.Folder");
   // Before login the service content can be read, but the environment browser refuses every call.
   EXPECT_THROW(Browser(adapter.Get()).QueryConfigOptionDescriptor(), Cairn::Fault::NotAuthenticated::Exception);
   EXPECT_THROW(HubSessions(adapter.Get()).Login("alice", "nope"), Cairn::Fault::InvalidLogin::Exception);

   // The session belongs to this adapter's connection, as the check on other below shows.
   Ref<Cairn::UserSession> user = HubSessions(adapter.Get()).Login("alice", "wonderland");
   EXPECT_EQ(user->GetUserName(), "alice");
   EXPECT_EQ(Browser(adapter.Get()).QueryConfigOptionDescriptor()->GetLength(), 2u);
   EXPECT_TRUE(HubSessions(adapter.Get()).SessionIsActive(user->GetKey(), "alice"));

   auto other = HubAdapter();
   EXPECT_THROW(Browser(other.Get()).QueryConfigOptionDescriptor(), Cairn::Fault::NotAuthenticated::Exception)
      << "each connection has its own session";

   // After Logout the same adapter is back to unauthenticated.
   HubSessions(adapter.Get()).Logout();
   EXPECT_THROW(Browser(adapter.Get()).QueryConfigOptionDescriptor(), Cairn::Fault::NotAuthenticated::Exception);
   adapter->Close();
   other->Close();
}

TEST_F(WireHubTest, AnExtensionLogsInByTheCertificateItPresents)
{
   // dr-east gives the subject the fixture registered for com.tandrel.hubDr.
   Ref<Basalt::Crypto::KeyStore> registered = ClientIdentity("dr-east");
   auto adapter = HubAdapter(registered.Get());
   Ref<Cairn::UserSession> user = HubSessions(adapter.Get()).LoginExtensionBySubjectName("com.tandrel.hubDr");
   EXPECT_TRUE(user->IsExtensionSession());
   // An extension session may impersonate a user, and the session it returns names that user.
   EXPECT_EQ(HubSessions(adapter.Get()).ImpersonateUser("bob")->GetUserName(), "bob");
   adapter->Close();

   Ref<Basalt::Crypto::KeyStore> stranger = ClientIdentity("dr-west");
   // A certificate with another subject and no certificate at all are both refused with
   // InvalidLogin.
   for (Basalt::Crypto::KeyStore* identity : {stranger.Get(), static_cast<Basalt::Crypto::KeyStore*>(nullptr)}) {
      auto refused = HubAdapter(identity);
      EXPECT_THROW(HubSessions(refused.Get()).LoginExtensionByCertificate("com.tandrel.hubDr"),
                   Cairn::Fault::InvalidLogin::Exception);
      refused->Close();
   }
}

TEST_F(WireHubTest, TheVersionDocumentsFollowTheAdvertisedVersion)
{
   // The same checks run once straight to the endpoint and once through the tunnel, so both routes
   // must serve the same documents.
   for (auto spec : {DirectSpec(hub.GetPort(), hub.GetThumbprint()), TunnelSpec(hub, "/sdkTunnel", hub.GetThumbprint())}) {
      Basalt::Http::Response versions = GetDocument(spec.Get(), HubSim::Hub::VersionsPath);
      EXPECT_EQ(versions.status, 200);
      EXPECT_NE(versions.body.find("<name>urn:cairn25</name>"), std::string::npos);
      EXPECT_NE(versions.body.find("<version>4.0</version>"), std::string::npos);
      EXPECT_EQ(GetDocument(spec.Get(), "/sdk/nothing.xml").status, 404);
   }
   // After SetApiVersion("3.0"), both the versions document and the WSDL follow the new version,
   // and the versions document lists earlier versions right after the current one.
   hub.SetApiVersion("3.0");
   auto spec = DirectSpec(hub.GetPort(), hub.GetThumbprint());
   EXPECT_NE(GetDocument(spec.Get(), HubSim::Hub::VersionsPath).body.find("<version>3.0</version>\n  <priorVersions>"),
             std::string::npos);
   EXPECT_NE(GetDocument(spec.Get(), HubSim::Hub::WsdlPath).body.find("namespace=\"urn:cairn25/3.0\""), std::string::npos);
}

TEST_F(WireHubTest, TheServedWsdlNamesTheEndpointAndItsImportIsServedBesideIt)
{
   // Case holds server by reference; hub and dr are fixture members, so they outlive the loop.
   struct Case {
      HubSim::SimulatedServer& server;
      const char* wsdlPath;
      const char* soapPath;
   };
   for (const Case& c : {Case{hub, HubSim::Hub::WsdlPath, "/sdk"}, Case{dr, HubSim::DrServer::WsdlPath, "/dr"}}) {
      SCOPED_TRACE(c.wsdlPath);
      auto spec = DirectSpec(c.server.GetPort(), c.server.GetThumbprint());
      Basalt::Http::Response service = GetDocument(spec.Get(), c.wsdlPath);
      EXPECT_EQ(service.status, 200);
      // Published again once the endpoint had its port.
      EXPECT_NE(service.body.find("location=\"https://127.0.0.1:" + std::to_string(c.server.GetPort()) + c.soapPath + "\""),
                std::string::npos)
         << service.body;
      // The interface document served at its path must equal, byte for byte, the one the server
      // produces in memory.
      Basalt::Http::Response api = GetDocument(spec.Get(), c.server.GetInterfacePath());
      EXPECT_EQ(api.status, 200);
      EXPECT_EQ(api.body, c.server.GetInterfaceDocument());
   }
}

TEST_F(WireHubTest, ADrServerAnswersBehindTheHubsTunnel)
{
   auto adapter = DrAdapter();
   Dr::ServiceInstance instance(adapter.Get(), MoRefOf("dr.ServiceInstance", HubSim::DrServer::ServiceInstanceId));
   Ref<Dr::ServiceInstanceContent> content = instance.RetrieveContent();
   EXPECT_EQ(content->GetAbout()->GetVersion(), "1.5");
   ASSERT_TRUE(content->GetSessionManager());
   ASSERT_TRUE(content->GetPropertyCollector());

   Dr::SessionManager sessions(adapter.Get(), content->GetSessionManager());
   // Logout before any login is NotAuthenticated, so a new connection starts with no session.
   EXPECT_THROW(sessions.Logout(), Dr::Fault::NotAuthenticated::Exception);
   EXPECT_THROW(sessions.Login("operator", "wrong"), Dr::Fault::InvalidLogin::Exception);
   // LoginAdmin checks the administrators list and not only the password, so operator's correct
   // password still fails.
   EXPECT_THROW(sessions.LoginAdmin("operator", "op-secret"), Dr::Fault::InvalidLogin::Exception);
   EXPECT_FALSE(sessions.Login("operator", "op-secret")->IsAdmin());
   EXPECT_TRUE(sessions.LoginAdmin("root", "root-secret")->IsAdmin());
   // One Logout leaves no session behind, so the second Logout fails.
   sessions.Logout();
   EXPECT_THROW(sessions.Logout(), Dr::Fault::NotAuthenticated::Exception);
   adapter->Close();

   // Plain HTTP fetches through the same tunnel reach the DR server's own documents.
   auto spec = TunnelSpec(hub, DrTarget, dr.GetThumbprint());
   Basalt::Http::Response versions = GetDocument(spec.Get(), HubSim::DrServer::VersionsPath);
   EXPECT_EQ(versions.status, 200);
   EXPECT_NE(versions.body.find("<name>urn:dr0</name>"), std::string::npos);
   EXPECT_NE(GetDocument(spec.Get(), HubSim::DrServer::WsdlPath).body.find("urn:dr0/1.5"), std::string::npos);
}

TEST_F(WireHubTest, TheFrontPortRefusesTargetsItDoesNotKnow)
{
   // An unknown DR name, a Hub path used as a target, and an arbitrary host port are all answered
   // with HTTP 501 instead of being tunnelled.
   for (const char* target : {"dr-west:8085", "/sdk", "127.0.0.1:22"}) {
      SCOPED_TRACE(target);
      auto adapter = SoapAdapter(TunnelSpec(hub, target, hub.GetThumbprint()).Get(), target);
      try {
         HubInstance(adapter.Get()).RetrieveContent();
         // Reaching this line means the call got through, which counts as a failure.
         ADD_FAILURE() << "tunnelled";
      } catch (const Basalt::Http::HttpException& e) {
         EXPECT_EQ(e.GetStatus(), 501);
      }
      adapter->Close();
   }
   // Once removed, the target registered in the constructor is refused like an unknown one.
   hub.RemoveDrServer(DrTarget);
   auto removed = DrAdapter();
   EXPECT_THROW(Dr::ServiceInstance(removed.Get(), MoRefOf("dr.ServiceInstance", "DrServiceInstance")).RetrieveContent(),
                Basalt::Http::HttpException);
   removed->Close();
}

TEST_F(WireHubTest, ADroppedConnectionReachesTheClientAsAConnectionError)
{
   auto adapter = HubAdapter();
   // Holds the next call on the server for far longer than Patience, so the connection can be
   // dropped while the call is in flight.
   hub.DelayNextCalls(1, 60'000'000);
   std::future<Outcome> pending = CallAsync(adapter.Get(), MoRefOf("cairn.ServiceInstance", "ServiceInstance"),
                                            Cairn::ServiceInstance::RetrieveServiceContentMethod());
   // Waiting until the server holds the call ensures the drop happens mid-call rather than before
   // the request arrives.
   ASSERT_TRUE(hub.WaitForDelayedCalls(1, Patience));
   hub.DropConnections();
   Outcome outcome = pending.get();
   ASSERT_TRUE(outcome.error);
   EXPECT_THROW(std::rethrow_exception(outcome.error), Basalt::Net::ConnectionClosedException);
   // Releasing lets the held call finish on the server; the adapter then opens a new connection
   // for the next call.
   hub.ReleaseDelayedCalls();
   EXPECT_TRUE(HubInstance(adapter.Get()).RetrieveContent()) << "the next call connects again";
   adapter->Close();
}

TEST_F(WireHubTest, InjectedFaultsTravelAsTheirOwnTypes)
{
   auto adapter = HubAdapter();
   // Only the next call fails, carrying the named fault type and message. The client raises the
   // matching typed exception, and the call after it succeeds.
   hub.FailNextCalls(1, "cairn.fault.HostLinkFault", "host-11 unreachable");
   EXPECT_THROW(HubInstance(adapter.Get()).RetrieveContent(), Cairn::Fault::HostLinkFault::Exception);
   EXPECT_TRUE(HubInstance(adapter.Get()).RetrieveContent());
   adapter->Close();
}

} // namespace
} // namespace HubSimTest
