#pragma once
// Everything needed to reach one SOAP endpoint: where the TCP or TLS link goes, whether it presents
// the process's client certificate, whether it runs through the Hub's HTTP tunnel, the path on the
// server, and the API namespace and version to negotiate. Connections own one factory each and ask
// it for a new stub adapter whenever they connect.

#include <basalt/http.h>
#include <basalt/logger.h>
#include <basalt/object.h>
#include <orrery/stubAdapter.h>
#include <orrery/version.h>

#include <string>

namespace Dr {

// A stub adapter on spec for path, bound to the API version negotiated for (orreryNamespace,
// orreryVersion) with the server (returned in version); the version documents are read over the
// adapter's own user agent, so its first call reuses their connection.
void CreateNegotiatedSoapStubAdapter(Basalt::Http::ConnectionSpec* spec, const std::string& path,
                                     const std::string& orreryNamespace, const std::string& orreryVersion,
                                     Basalt::Service::Logger* logger, Basalt::Ref<Orrery::StubAdapter>& adapter,
                                     Basalt::Ref<Orrery::Version>& version);

class SoapStubAdapterFactory : public Basalt::ObjectImpl {
public:
   std::string GetProxyHost() const { return _proxyHost; }
   int GetProxyPort() const { return _proxyPort; }
   std::string GetThumbprint() const { return _thumbprint; }
   bool UsesSSL() const { return _usesSSL; }
   bool UsesClientCertificate() const { return _usesClientCertificate; }
   bool UsesTunnel() const { return _usesTunnel; }
   std::string GetPath() const { return _path; }
   std::string GetOrreryNamespace() const { return _orreryNamespace; }
   std::string GetOrreryVersion() const { return _orreryVersion; }

   // A new adapter bound to the API version negotiated with the server (returned in version).
   // With a client certificate the process's current certificate is read afresh for each adapter,
   // so a renewed one is picked up. Failures of the runtime (Basalt::NotInitializedException when
   // no certificate source is installed, transport and HTTP errors) pass unchanged.
   void CreateSoapStubAdapter(Basalt::Service::Logger* logger, Basalt::Ref<Orrery::StubAdapter>& adapter,
                              Basalt::Ref<Orrery::Version>& version);

protected:
   // Client certificate and tunnel need SSL: asked for without it, they are off.
   SoapStubAdapterFactory(const std::string& proxyHost, int proxyPort, const std::string& thumbprint, bool useSSL,
                          bool useClientCertificate, bool useTunnel, const std::string& path,
                          const std::string& orreryNamespace, const std::string& orreryVersion);

   void CreateConnectionSpec(Basalt::Ref<Basalt::Http::ConnectionSpec>& out) const;

private:
   // Kept from construction; null when a client certificate is used.
   Basalt::Ref<Basalt::Http::ConnectionSpec> _connectionSpec;
   const std::string _proxyHost;
   const int _proxyPort;
   const std::string _thumbprint;
   const bool _usesSSL;
   const bool _usesClientCertificate;
   const bool _usesTunnel;
   const std::string _path;
   const std::string _orreryNamespace;
   const std::string _orreryVersion;
};

// The Hub: TLS through its own tunnel ("/sdkTunnel") on its front port.
class HubSoapStubAdapterFactory : public SoapStubAdapterFactory {
public:
   static const std::string _sTunnelPath;     // "/sdkTunnel"
   static const std::string _sOrreryNamespace; // "cairn25"
   static const std::string _sOrreryVersion;   // "4.0"

   HubSoapStubAdapterFactory(const std::string& host, int port, const std::string& thumbprint,
                             bool useClientCertificate);
};

// A peer DR server, always reached through a Hub's tunnel: the link goes to the Hub (the proxy),
// and the tunnel leads on to "drHost:drPort".
class DrSoapStubAdapterFactory : public SoapStubAdapterFactory {
public:
   static const std::string _sOrreryNamespace; // "dr0"
   static const std::string _sOrreryVersion;   // "1.5"
   static const int _sDefaultSoapPort;          // 8085

   DrSoapStubAdapterFactory(const std::string& proxyHost, int proxyPort, const std::string& drHost, int drPort,
                            const std::string& thumbprint);

   std::string GetDrHost() const { return _drHost; }
   int GetDrPort() const { return _drPort; }

   using SoapStubAdapterFactory::GetPath;
   // "host:port": the tunnel target of a DR server.
   static std::string GetPath(const std::string& host, int port);

   // The URL that the Hub's client plug-in uses to reach the DR server: "http://drHost:drPort/dr"
   // when direct, else "http://proxyHost:proxyPort/|https://drHost:drPort/dr".
   static std::string GetUrlForPluginToReachDr(const std::string& proxyHost, int proxyPort, const std::string& drHost,
                                               int drPort, bool direct);
   // This factory's: always the tunnelled form.
   std::string GetUrlForPluginToReachDr() const;
   // The inverse of GetUrlForPluginToReachDr: true when a DR host and port were found. Malformed
   // input gives false, never an exception. The proxy is "" and -1 when direct.
   static bool ParseUrlForPluginToReachDr(const std::string& url, std::string& proxyHost, int& proxyPort,
                                          std::string& drHost, int& drPort, bool direct);

   // "http://proxyHost[:proxyPort][/|https://drHost[:drPort][path]]": the one-string name of a DR
   // server behind a Hub. Without the inner part the DR server is taken to run on the proxy host
   // at port 8085. A missing port stays -1. Basalt::InvalidArgumentException for an https outer
   // scheme or a path that does not start with "/|https:", and for what the URL parser refuses.
   static void ParsePseudoURL(const std::string& pseudoURL, std::string& proxyHost, int& proxyPort,
                              std::string& drHost, int& drPort);

private:
   const std::string _drHost;
   const int _drPort;
};

} // namespace Dr
