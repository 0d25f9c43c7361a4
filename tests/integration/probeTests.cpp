// Probing what answers behind the simulated Hub's front port: certificates, host names, server
// kinds and API versions, and the faults of wrong kinds, bad arguments and closed ports.

#include <support/scriptedTcpServer.h>
#include "simulatedHub.h"

#include <common/connectionProbe.h>

#include <cairn/serviceInstance.h>

#include <drtypes/faults.h>
#include <hubsim/drServer.h>
#include <orrery/faults.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

namespace {

using ConnectionsTest::SimulatedHub;
using ServerType = Dr::ConnectionInfo::ServerType;

class ProbeTest : public ::testing::Test {
protected:
   ProbeTest() : dr(Options())
   {
      // The DR server must be running before AddDrServer, because the tunnel target takes its
      // address and port.
      dr.Start();
      hub.AddDrServer("dr1:8095", dr);
   }
   static HubSim::DrServerOptions Options()
   {
      HubSim::DrServerOptions options;
      options.identity = ConnectionsTest::KeyStoreOf(ConnectionsTest::DrIdentity());
      return options;
   }
   Dr::ConnectionInfo Probe(const std::string& target, ServerType required)
   {
      Dr::ConnectionInfo info;
      Dr::ProbeUrl("127.0.0.1", hub.FrontPort(), target, required, log.Logger(), info);
      return info;
   }
   std::string Front() const { return "127.0.0.1:" + std::to_string(hub.FrontPort()); }

   ConnectionsTest::ScratchConfiguration configuration;
   SimulatedHub hub;
   HubSim::DrServer dr;
   TestSupport::LogCapture log;
};

TEST_F(ProbeTest, FindsTheHubItsCertificateAndApiVersion)
{
   const Dr::ConnectionInfo info = Probe("/sdkTunnel", ServerType::Hub);
   EXPECT_EQ(info.serverType, ServerType::Hub);
   EXPECT_EQ(info.thumbprint, hub.Thumbprint());
   EXPECT_EQ(info.certificatePem, ConnectionsTest::ServerIdentity().certificatePem);
   EXPECT_EQ(info.subjectName, ConnectionsTest::ServerIdentity().subject);
   EXPECT_TRUE(info.certificateMatchesHost);
   EXPECT_EQ(info.apiVersion, "urn:cairn25/4.0");
   EXPECT_TRUE(log.Writer().Contains("ProbeUrl for " + Front() + "//sdkTunnel(1)", 5));
   EXPECT_TRUE(log.Writer().Contains("ProbeUrl found " + Front() + "//sdkTunnel(1) => " + info.thumbprint + " " +
                                        info.subjectName + " true",
                                     5));
}

TEST_F(ProbeTest, FindsTheDrServerBehindTheTunnel)
{
   const Dr::ConnectionInfo info = Probe("dr1:8095", ServerType::DrServer);
   EXPECT_EQ(info.serverType, ServerType::DrServer);
   EXPECT_EQ(info.thumbprint, dr.GetThumbprint());
   EXPECT_TRUE(info.certificateMatchesHost);
   EXPECT_EQ(info.apiVersion, "urn:dr0/1.5");
}

TEST_F(ProbeTest, CertificateThatNamesAnotherHostIsReported)
{
   // The same DR server, whose certificate names only "dr1", is reached as "dr2": the kind is
   // still found, but the host check fails.
   hub.AddDrServer("dr2:8095", dr);
   const Dr::ConnectionInfo info = Probe("dr2:8095", ServerType::DrServer);
   EXPECT_FALSE(info.certificateMatchesHost);
   EXPECT_EQ(info.serverType, ServerType::DrServer);
}

TEST_F(ProbeTest, AnotherKindThanRequiredIsTheWrongServerType)
{
   // The info is declared outside the try, so whatever ProbeUrl filled in before it threw can
   // still be checked after the fault.
   Dr::ConnectionInfo info;
   try {
      Dr::ProbeUrl("127.0.0.1", hub.FrontPort(), "/sdkTunnel", ServerType::DrServer, log.Logger(), info);
      FAIL();
   } catch (const Dr::Fault::WrongServerType::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetReason(), "Not found Keel");
   }
   EXPECT_EQ(info.serverType, ServerType::Hub); // what was found is still told
   EXPECT_TRUE(log.Writer().Contains("Wrong server type; found 1, required 2", 3));

   EXPECT_THROW(Probe("dr1:8095", ServerType::Hub), Dr::Fault::WrongServerType::Exception);
   EXPECT_TRUE(log.Writer().Contains("Wrong server type; found 2, required 1", 3));
}

TEST_F(ProbeTest, PreferredKindIsTriedFirst)
{
   // The key store is built from empty inputs, so the SSL context has no client certificate to
   // present.
   Basalt::Ref<Basalt::Crypto::KeyStore> noKey;
   Basalt::Crypto::CreateKeyStore({}, {}, {}, noKey);
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   Basalt::Ssl::CreateSSLContext(noKey.Get(), Basalt::Ssl::SupportTls12AndNewer, context);
   const auto probe = [&](ServerType preferred) {
      return Dr::ProbeSoapEndpoint("127.0.0.1", hub.FrontPort(), hub.Thumbprint(), "/sdkTunnel", context.Get(),
                                   log.Logger(), preferred);
   };
   const std::string failedProbe = "Probe of " + Front() + "//sdkTunnel failed: ";
   EXPECT_EQ(probe(ServerType::Hub), ServerType::Hub);
   // With Hub preferred, the Hub probe succeeds first and no failure line is logged. The
   // zero-second wait only looks at lines already written.
   EXPECT_FALSE(log.Writer().WaitForContaining(failedProbe, std::chrono::seconds(0))) << "the DR probe never ran";
   // With DrServer preferred, the DR probe runs first and fails, and the result falls back to Hub.
   // The negotiated version comes back through the optional out parameter.
   Basalt::Ref<Orrery::Version> negotiated;
   EXPECT_EQ(Dr::ProbeSoapEndpoint("127.0.0.1", hub.FrontPort(), hub.Thumbprint(), "/sdkTunnel", context.Get(),
                                   log.Logger(), ServerType::DrServer, &negotiated),
             ServerType::Hub);
   EXPECT_TRUE(log.Writer().WaitForContaining(failedProbe, std::chrono::seconds(0))) << "the DR probe ran first";
   EXPECT_EQ(negotiated->GetWsdlNamespace(), "urn:cairn25/4.0");

   // Once the Hub advertises "3.5", the same probe returns ServerType::None instead of throwing.
   hub.Hub().SetAboutVersion("3.5");
   EXPECT_EQ(Dr::ProbeSoapEndpoint("127.0.0.1", hub.FrontPort(), hub.Thumbprint(), "/sdkTunnel", context.Get(),
                                   log.Logger(), ServerType::Hub),
             ServerType::None);
}

TEST_F(ProbeTest, ServerAnsweringWithoutContentIsNoServerOfItsKind)
{
   // RetrieveServiceContent now returns no result, so the probe cannot recognise a Hub: it throws
   // WrongServerType and leaves serverType at None.
   ConnectionsTest::AnswerWithNothing(hub.Hub().GetAdapterServer(), "ServiceInstance",
                                      Cairn::ServiceInstance::RetrieveServiceContentMethod());
   Dr::ConnectionInfo info;
   EXPECT_THROW(Dr::ProbeUrl("127.0.0.1", hub.FrontPort(), "/sdkTunnel", ServerType::Hub, log.Logger(), info),
                Dr::Fault::WrongServerType::Exception);
   EXPECT_EQ(info.serverType, ServerType::None);
   EXPECT_TRUE(log.Writer().Contains(Front() + " answered with no service content", 3));
}

TEST_F(ProbeTest, BadAddressOrPortIsAnInvalidArgument)
{
   Dr::ConnectionInfo info;
   // An empty host, port 65536 and port -1 each throw InvalidArgument naming "address" or "port".
   // FAIL prints that name if no fault is thrown.
   for (const auto& [host, port, name] : {std::tuple{"", 443, "address"}, std::tuple{"127.0.0.1", 65536, "port"},
                                          std::tuple{"127.0.0.1", -1, "port"}}) {
      try {
         Dr::ProbeUrl(host, port, "/sdkTunnel", ServerType::Hub, log.Logger(), info);
         FAIL() << name;
      } catch (const Orrery::Fault::InvalidArgument::Exception& e) {
         EXPECT_EQ(e.GetFault()->GetInvalidProperty(), name);
      }
   }
}

TEST_F(ProbeTest, ClosedPortIsConnectionRefused)
{
   TestSupport::ClosedPort closed;
   Dr::ConnectionInfo info;
   EXPECT_THROW(Dr::ProbeUrl("127.0.0.1", closed.Port(), "/sdkTunnel", ServerType::Hub, log.Logger(), info),
                Dr::Fault::ConnectionRefusedFault::Exception);
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to probe SSL endpoint: "));
}

TEST_F(ProbeTest, UnknownTargetIsNotTunnelled)
{
   // No tunnel target was added for "dr9:8095", and the probe ends in
   // NotHttpServerOrProxyPortFault.
   EXPECT_THROW(Probe("dr9:8095", ServerType::DrServer), Dr::Fault::NotHttpServerOrProxyPortFault::Exception);
}

} // namespace
