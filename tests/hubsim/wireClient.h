/*
 * Builds the loopback TLS connection specs, SOAP stub adapters and plain HTTP fetches that the
 * wire tests use against a simulated Hub. It also defines a fixture that starts a Hub with one DR
 * server registered behind its front port. A spec comes from TunnelSpec, which goes through the
 * front port to a named target, or from DirectSpec, which goes straight to a port. SoapAdapter or
 * GetDocument then opens a user agent over that spec. CallAsync turns an asynchronous stub call
 * into a future, so a test can act on the server while the call is still waiting.
 */
#pragma once
// Clients of a simulated Hub over loopback TLS: through its front port's tunnels, or straight to
// its endpoint.

#include "hubFixture.h"

#include <hubsim/drServer.h>

#include <support/testCertificates.h>

#include <basalt/http.h>
#include <basalt/ssl.h>
#include <orrery/soapStubAdapter.h>
#include <orrery/version.h>

#include <exception>
#include <future>

namespace HubSimTest {

// A key and certificate with subject CN=commonName, O=Tandrel, as a client presents it.
inline Basalt::Ref<Basalt::Crypto::KeyStore> ClientIdentity(const std::string& commonName)
{
   TestSupport::TestKey key = TestSupport::MakeKey();
   TestSupport::CertSpec spec;
   spec.subject = {{"CN", commonName}, {"O", "Tandrel"}};
   TestSupport::TestCert certificate = TestSupport::MakeCertificate(key.get(), spec);
   Basalt::Ref<Basalt::Crypto::KeyStore> store;
   // The key store pairs the DER form of the key with the DER form of the certificate made from
   // it.
   Basalt::Crypto::CreateKeyStore(TestSupport::KeyDer(key.get()), TestSupport::Der(certificate.get()), {}, store);
   return store;
}

// The subject the Hub reads from a ClientIdentity(commonName) certificate.
inline std::string ClientSubject(const std::string& commonName)
{
   // This must match the way the Hub spells a certificate subject, with spaces around each '='.
   // For example, ClientSubject("dr-east") gives "CN = dr-east, O = Tandrel", which is the subject
   // WireHubTest registers for its extension.
   return "CN = " + commonName + ", O = Tandrel";
}

inline Basalt::Ref<Basalt::Http::ConnectionSpec> TunnelSpec(HubSim::Hub& hub, const std::string& target,
                                                            const std::string& thumbprint,
                                                            Basalt::Crypto::KeyStore* identity = nullptr)
{
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   Basalt::Ssl::CreateSSLContext(identity, Basalt::Ssl::SupportTls12AndNewer, context);
   Basalt::Ref<Basalt::Http::ConnectionSpec> spec;
   Basalt::Http::CreateTunneledSSLConnectionSpec("127.0.0.1", hub.GetFrontPort(), target, context.Get(), false,
                                                 thumbprint, spec);
   return spec;
}

inline Basalt::Ref<Basalt::Http::ConnectionSpec> DirectSpec(int port, const std::string& thumbprint)
{
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   Basalt::Ssl::CreateSSLContext(nullptr, Basalt::Ssl::SupportTls12AndNewer, context);
   Basalt::Ref<Basalt::Http::ConnectionSpec> tcp;
   Basalt::Http::CreateTCPConnectionSpec("127.0.0.1", port, tcp);
   Basalt::Ref<Basalt::Http::ConnectionSpec> spec;
   Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), false, thumbprint, spec);
   return spec;
}

// Wraps a new user agent over spec in a SOAP stub adapter that posts to path. The API version is
// looked up by nameSpace and version; the defaults are the Hub's cairn25 4.0, while DrAdapter
// passes dr0 1.5.
inline Basalt::Ref<Orrery::StubAdapter> SoapAdapter(Basalt::Http::ConnectionSpec* spec, const std::string& path,
                                                    const char* nameSpace = "cairn25", const char* version = "4.0")
{
   Basalt::Ref<Basalt::Http::UserAgent> agent;
   Basalt::Http::CreateHttpUserAgent(spec, agent);
   Basalt::Ref<Orrery::StubAdapter> adapter;
   Orrery::CreateSoapStubAdapter(agent.Get(), path, Orrery::FindVersion(nameSpace, version), nullptr, nullptr,
                                 std::nullopt, adapter);
   return adapter;
}

// Uses a user agent made for this one request and closed before returning, so every call opens its
// own connection and the response is the only state kept.
inline Basalt::Http::Response GetDocument(Basalt::Http::ConnectionSpec* spec, const std::string& path)
{
   Basalt::Ref<Basalt::Http::UserAgent> agent;
   Basalt::Http::CreateHttpUserAgent(spec, agent);
   Basalt::Http::Response response;
   agent->Get(path, response);
   agent->Close();
   return response;
}

// What an asynchronous call ended with: a result, or the exception it raised.
struct Outcome {
   Basalt::Ref<Orrery::Any> result;
   std::exception_ptr error;
};

// The promise is shared so that the completion callback, which may run after CallAsync returns,
// still owns it. The future becomes ready once the adapter reports the call's result or error.
inline std::future<Outcome> CallAsync(Orrery::StubAdapter* adapter, Orrery::MoRef* object,
                                      const Orrery::MethodInfo& method, Orrery::Arguments args = {})
{
   auto promise = std::make_shared<std::promise<Outcome>>();
   adapter->InvokeAsync(object, method, std::move(args), [promise](Basalt::Ref<Orrery::Any> result, std::exception_ptr error) {
      promise->set_value(Outcome{std::move(result), error});
   });
   return promise->get_future();
}

// A Hub on the default inventory serving on loopback, with a DR server behind its front port as
// "dr-east:8085".
class WireHubTest : public HubTest {
protected:
   // Serves both as the tunnel target the Hub maps to dr and as the path DrAdapter posts to.
   static constexpr const char* DrTarget = "dr-east:8085";

   // The extension subject is the one ClientIdentity("dr-east") yields. Both servers are started
   // before the DR server is registered under DrTarget.
   WireHubTest() : dr(DrOptions())
   {
      hub.AddExtension("com.tandrel.hubDr", ClientSubject("dr-east"));
      hub.Start();
      dr.Start();
      hub.AddDrServer(DrTarget, dr);
   }
   // Two users, with only root an administrator, so tests can tell Login apart from LoginAdmin.
   static HubSim::DrServerOptions DrOptions()
   {
      HubSim::DrServerOptions options;
      options.users = {{"operator", "op-secret"}, {"root", "root-secret"}};
      options.administrators = {"root"};
      return options;
   }
   // Goes through the tunnel to the Hub's own "/sdkTunnel" and checks the Hub's thumbprint;
   // identity is the optional client certificate.
   Basalt::Ref<Orrery::StubAdapter> HubAdapter(Basalt::Crypto::KeyStore* identity = nullptr)
   {
      return SoapAdapter(TunnelSpec(hub, "/sdkTunnel", hub.GetThumbprint(), identity).Get(), "/sdkTunnel");
   }
   // Goes through the Hub's front port but checks the DR server's thumbprint, because the TLS
   // session inside the tunnel ends at dr.
   Basalt::Ref<Orrery::StubAdapter> DrAdapter()
   {
      return SoapAdapter(TunnelSpec(hub, DrTarget, dr.GetThumbprint()).Get(), DrTarget, "dr0", "1.5");
   }

   HubSim::DrServer dr;
};

} // namespace HubSimTest
