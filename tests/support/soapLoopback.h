#pragma once
// A SOAP client's pieces for a server on loopback TLS: the server's identity, the client's
// connection spec and its stub adapter.

#include <support/testCertificates.h>

#include <basalt/crypto.h>
#include <basalt/http.h>
#include <basalt/ssl.h>
#include <orrery/soapStubAdapter.h>
#include <orrery/version.h>

#include <optional>
#include <string>

namespace TestSupport {

// A key and certificate for commonName, valid for the loopback address; pem gets the certificate.
inline Basalt::Ref<Basalt::Crypto::KeyStore> MakeIdentity(const std::string& commonName, std::string* pem = nullptr)
{
   TestKey key = MakeKey();
   CertSpec spec;
   spec.subject = {{"CN", commonName}, {"O", "Wire Test"}};
   spec.subjectAltName = "DNS:localhost,IP:127.0.0.1";
   TestCert certificate = MakeCertificate(key.get(), spec);
   if (pem != nullptr) {
      *pem = Pem(certificate.get());
   }
   Basalt::Ref<Basalt::Crypto::KeyStore> store;
   Basalt::Crypto::CreateKeyStore(KeyDer(key.get()), Der(certificate.get()), {}, store);
   return store;
}

inline Basalt::Ref<Basalt::Ssl::SSLContext> ClientContext(Basalt::Crypto::KeyStore* identity = nullptr)
{
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   Basalt::Ssl::CreateSSLContext(identity, Basalt::Ssl::SupportTls12AndNewer, context);
   return context;
}

inline Basalt::Ref<Orrery::StubAdapter> MakeAdapter(Basalt::Http::ConnectionSpec* spec,
                                                    const std::string& path = "/sdk",
                                                    std::optional<int64_t> timeoutMicros = std::nullopt)
{
   Basalt::Ref<Basalt::Http::UserAgent> agent;
   Basalt::Http::CreateHttpUserAgent(spec, agent);
   Basalt::Ref<Orrery::StubAdapter> adapter;
   Orrery::CreateSoapStubAdapter(agent.Get(), path, Orrery::FindVersion("cairn25", "4.0"), nullptr, nullptr,
                                 timeoutMicros, adapter);
   return adapter;
}

// TLS straight to port on the loopback address, checked by thumbprint.
inline Basalt::Ref<Basalt::Http::ConnectionSpec> DirectSpec(int port, const std::string& thumbprint,
                                                           Basalt::Ssl::SSLContext* context = nullptr)
{
   Basalt::Ref<Basalt::Http::ConnectionSpec> tcp;
   Basalt::Http::CreateTCPConnectionSpec("127.0.0.1", port, tcp);
   Basalt::Ref<Basalt::Ssl::SSLContext> fallback =
      context != nullptr ? Basalt::Ref<Basalt::Ssl::SSLContext>(context) : ClientContext();
   Basalt::Ref<Basalt::Http::ConnectionSpec> ssl;
   Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), fallback.Get(), true, thumbprint, ssl);
   return ssl;
}

} // namespace TestSupport
