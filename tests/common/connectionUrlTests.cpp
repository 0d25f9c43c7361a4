// Stub adapter factories: their flags, the DR factory's paths and URLs, and the pseudo-URL.

#include <common/soapStubAdapterFactory.h>

#include <basalt/exception.h>

#include <gtest/gtest.h>

namespace {

using Dr::DrSoapStubAdapterFactory;

TEST(DrUrlTest, PathIsHostColonPort)
{
   // GetPath joins host and port with a colon and adds no scheme or path.
   EXPECT_EQ(DrSoapStubAdapterFactory::GetPath("dr1", 8085), "dr1:8085");
   EXPECT_EQ(DrSoapStubAdapterFactory::GetPath("10.0.0.7", 443), "10.0.0.7:443");
}

// A non-direct case reaches the DR server through the proxy, with the DR URL after '/|'. A direct
// case names only the DR server.
struct PluginUrlCase {
   const char* proxyHost;
   int proxyPort;
   const char* drHost;
   int drPort;
   bool direct;
   const char* url;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const PluginUrlCase& c, std::ostream* out)
{
   *out << c.url;
}

class PluginUrlTest : public ::testing::TestWithParam<PluginUrlCase> {};

TEST_P(PluginUrlTest, BuildsAndParsesBack)
{
   const PluginUrlCase& c = GetParam();
   const std::string url =
      DrSoapStubAdapterFactory::GetUrlForPluginToReachDr(c.proxyHost, c.proxyPort, c.drHost, c.drPort, c.direct);
   EXPECT_EQ(url, c.url);

   // The outputs start with stale values to prove that parsing overwrites them. A direct URL sets
   // the proxy host to empty and the proxy port to -1.
   std::string proxyHost = "stale";
   int proxyPort = 7;
   std::string drHost;
   int drPort = 0;
   ASSERT_TRUE(DrSoapStubAdapterFactory::ParseUrlForPluginToReachDr(url, proxyHost, proxyPort, drHost, drPort,
                                                                    c.direct));
   EXPECT_EQ(proxyHost, c.direct ? "" : c.proxyHost);
   EXPECT_EQ(proxyPort, c.direct ? -1 : c.proxyPort);
   EXPECT_EQ(drHost, c.drHost);
   EXPECT_EQ(drPort, c.drPort);
}

INSTANTIATE_TEST_SUITE_P(
   Forms, PluginUrlTest,
   ::testing::Values(PluginUrlCase{"hub1", 443, "dr1", 8095, false, "http://hub1:443/|https://dr1:8095/dr"},
                     PluginUrlCase{"hub1", 443, "dr1", 8095, true, "http://dr1:8095/dr"},
                     PluginUrlCase{"10.1.1.1", 80, "10.2.2.2", 8085, false, "http://10.1.1.1:80/|https://10.2.2.2:8085/dr"}));

struct MalformedPluginUrl {
   const char* url;
   bool direct;
};

void PrintTo(const MalformedPluginUrl& c, std::ostream* out)
{
   *out << ::testing::PrintToString(std::string(c.url));
}

class MalformedPluginUrlTest : public ::testing::TestWithParam<MalformedPluginUrl> {};

TEST_P(MalformedPluginUrlTest, ReturnsFalseWithoutThrowing)
{
   std::string proxyHost;
   std::string drHost;
   int proxyPort = 0;
   int drPort = 0;
   // Starts true so that the expectation fails unless the parser really returns false.
   bool parsed = true;
   // Malformed input is reported only through the return value, never as an exception.
   EXPECT_NO_THROW(parsed = DrSoapStubAdapterFactory::ParseUrlForPluginToReachDr(
                      GetParam().url, proxyHost, proxyPort, drHost, drPort, GetParam().direct));
   EXPECT_FALSE(parsed);
}

INSTANTIATE_TEST_SUITE_P(
   Inputs, MalformedPluginUrlTest,
   ::testing::Values(MalformedPluginUrl{"http://hub1:80/dr", false},         // no "/|"
                     MalformedPluginUrl{"http://hub1/|https://dr1:8095/dr", false}, // no proxy port
                     MalformedPluginUrl{"http://hub1:80/|https://dr1/dr", false},   // no DR port
                     MalformedPluginUrl{"http://hub1:80/", false},          // path too short
                     MalformedPluginUrl{"http://hub1:80/|garbage", false},  // inner part not a URL
                     MalformedPluginUrl{"http://dr1/dr", true},             // no DR port
                     MalformedPluginUrl{"ftp://dr1:21/dr", true},           // not http
                     MalformedPluginUrl{"", true}));

struct PseudoUrlCase {
   const char* pseudoUrl;
   const char* proxyHost;
   int proxyPort;
   const char* drHost;
   int drPort;
};

void PrintTo(const PseudoUrlCase& c, std::ostream* out)
{
   *out << c.pseudoUrl;
}

class PseudoUrlTest : public ::testing::TestWithParam<PseudoUrlCase> {};

TEST_P(PseudoUrlTest, Splits)
{
   const PseudoUrlCase& c = GetParam();
   std::string proxyHost;
   std::string drHost;
   int proxyPort = 0;
   int drPort = 0;
   // Fills all four outputs from the pseudo-URL.
   DrSoapStubAdapterFactory::ParsePseudoURL(c.pseudoUrl, proxyHost, proxyPort, drHost, drPort);
   EXPECT_EQ(proxyHost, c.proxyHost);
   EXPECT_EQ(proxyPort, c.proxyPort);
   EXPECT_EQ(drHost, c.drHost);
   EXPECT_EQ(drPort, c.drPort);
}

// Without an inner URL, the DR host is the proxy host and the DR port defaults to 8085. The proxy
// port has no default and becomes -1. An inner URL without a port also gives -1, and a path after
// the inner port is ignored.
INSTANTIATE_TEST_SUITE_P(
   Forms, PseudoUrlTest,
   ::testing::Values(PseudoUrlCase{"http://hub1:80/|https://dr1:8095", "hub1", 80, "dr1", 8095},
                     PseudoUrlCase{"http://hub1:80", "hub1", 80, "hub1", 8085},        // DR on the proxy host
                     PseudoUrlCase{"http://hub1", "hub1", -1, "hub1", 8085},           // no default proxy port
                     PseudoUrlCase{"http://hub1:80/|https://dr1", "hub1", 80, "dr1", -1}, // DR port as parsed
                     PseudoUrlCase{"http://hub1:80/|https://dr1:8095/ignored/path", "hub1", 80, "dr1", 8095}));

struct BadPseudoUrl {
   const char* pseudoUrl;
   const char* message;
};

void PrintTo(const BadPseudoUrl& c, std::ostream* out)
{
   *out << c.pseudoUrl;
}

class BadPseudoUrlTest : public ::testing::TestWithParam<BadPseudoUrl> {};

TEST_P(BadPseudoUrlTest, ThrowsWithItsMessage)
{
   std::string proxyHost;
   std::string drHost;
   int proxyPort = 0;
   int drPort = 0;
   try {
      DrSoapStubAdapterFactory::ParsePseudoURL(GetParam().pseudoUrl, proxyHost, proxyPort, drHost, drPort);
      FAIL() << "accepted " << GetParam().pseudoUrl;
   } catch (const Basalt::InvalidArgumentException& e) {
      // A null message means that only the exception type is checked.
      if (GetParam().message != nullptr) {
         EXPECT_EQ(std::string(e.what()), GetParam().message);
      }
   }
}

// The outer URL must use http and the path must start with /|https:, so the inner leg must be
// https.
INSTANTIATE_TEST_SUITE_P(
   Inputs, BadPseudoUrlTest,
   ::testing::Values(BadPseudoUrl{"https://hub1", "Keel pseudoURL must start with http:"},
                     BadPseudoUrl{"https://hub1:443/|https://dr1:8095", "Keel pseudoURL must start with http:"},
                     BadPseudoUrl{"http://hub1/dr", "path in Keel pseudoURL must start with /|https:"},
                     BadPseudoUrl{"http://hub1:80/|http://dr1:8095", "path in Keel pseudoURL must start with /|https:"},
                     BadPseudoUrl{"http://hub1:80/|https://", nullptr}, // inner URL without a host
                     BadPseudoUrl{"hub1:80", nullptr}));

// The base constructor is the subclasses'; this one reaches it with any flags.
class AnyFactory : public Dr::SoapStubAdapterFactory {
public:
   // Fixes host hub1:443, an empty third argument, the path /sdkTunnel, namespace cairn25 and
   // version 4.0, so only the three flags vary.
   AnyFactory(bool ssl, bool clientCertificate, bool tunnel)
      : SoapStubAdapterFactory("hub1", 443, "", ssl, clientCertificate, tunnel, "/sdkTunnel", "cairn25", "4.0")
   {}
};

TEST(FactoryTest, ClientCertificateAndTunnelNeedSsl)
{
   // Without SSL, the client certificate and tunnel flags read false even though both were passed
   // true.
   const Basalt::Ref<AnyFactory> plain(new AnyFactory(false, true, true));
   EXPECT_FALSE(plain->UsesSSL());
   EXPECT_FALSE(plain->UsesClientCertificate());
   EXPECT_FALSE(plain->UsesTunnel());

   // With SSL, the remaining flags are kept as passed: the client certificate stays off and the
   // tunnel stays on.
   const Basalt::Ref<AnyFactory> ssl(new AnyFactory(true, false, true));
   EXPECT_TRUE(ssl->UsesSSL());
   EXPECT_FALSE(ssl->UsesClientCertificate());
   EXPECT_TRUE(ssl->UsesTunnel());
}

TEST(FactoryTest, HubFactoryTunnelsToItsOwnEndpoint)
{
   // The last argument, false, leaves the client certificate off. SSL and the tunnel are on
   // regardless, and the hub's own host and port serve as the proxy.
   const Basalt::Ref<Dr::HubSoapStubAdapterFactory> hub(new Dr::HubSoapStubAdapterFactory("hub1", 443, "", false));
   EXPECT_EQ(hub->GetProxyHost(), "hub1");
   EXPECT_EQ(hub->GetProxyPort(), 443);
   EXPECT_TRUE(hub->UsesSSL());
   EXPECT_TRUE(hub->UsesTunnel());
   EXPECT_FALSE(hub->UsesClientCertificate());
   EXPECT_EQ(hub->GetPath(), "/sdkTunnel");
   EXPECT_EQ(hub->GetOrreryNamespace(), "cairn25");
   EXPECT_EQ(hub->GetOrreryVersion(), "4.0");
}

TEST(FactoryTest, DrFactoryTunnelsThroughTheHubToTheDrServer)
{
   // The DR factory's path is the DR server's host:port, and it uses namespace dr0 and version 1.5
   // instead of the hub's cairn25 and 4.0.
   const Basalt::Ref<DrSoapStubAdapterFactory> dr(new DrSoapStubAdapterFactory("hub1", 443, "dr1", 8095, ""));
   EXPECT_EQ(dr->GetProxyHost(), "hub1");
   EXPECT_EQ(dr->GetPath(), "dr1:8095");
   EXPECT_EQ(dr->GetOrreryNamespace(), "dr0");
   EXPECT_EQ(dr->GetOrreryVersion(), "1.5");
   EXPECT_FALSE(dr->UsesClientCertificate());
   EXPECT_TRUE(dr->UsesTunnel());
   // The no-argument form builds the non-direct plugin URL from the factory's own proxy and DR
   // hosts and ports.
   EXPECT_EQ(dr->GetUrlForPluginToReachDr(), "http://hub1:443/|https://dr1:8095/dr");
}

// With a client certificate nothing is read at construction: the certificate of each adapter is
// the one current when the adapter is made.
TEST(FactoryTest, ClientCertificateIsReadForEachAdapterNotAtConstruction)
{
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> hub;
   // Construction with the client certificate enabled completes without throwing.
   ASSERT_NO_THROW(hub = new Dr::HubSoapStubAdapterFactory("127.0.0.1", 1, "", true));
   EXPECT_TRUE(hub->UsesClientCertificate());
   Basalt::Ref<Orrery::StubAdapter> adapter;
   Basalt::Ref<Orrery::Version> version;
   // The adapter request is where the certificate is needed, and here it fails with
   // NotInitializedException.
   EXPECT_THROW(hub->CreateSoapStubAdapter(nullptr, adapter, version), Basalt::NotInitializedException);
}

} // namespace
