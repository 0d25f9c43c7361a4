/*
 * Builds SOAP stub adapters whose protocol version is negotiated with the server, over plain TCP,
 * TLS over TCP, or TLS tunneled through a proxy. The base factory turns its flags into a
 * connection spec and hands it to CreateNegotiatedSoapStubAdapter. The spec is built once when no
 * client certificate is used, and once per adapter otherwise. The hub and dr subclasses fix the
 * protocol namespace, version and path. The dr one also builds and parses the URL by which a
 * plugin reaches dr, either direct or as a proxy URL carrying an inner https URL after the /|
 * mark.
 */
#include <common/soapStubAdapterFactory.h>

#include <common/apiVersion.h>
#include <common/cert/certificateKeyPairSource.h>
#include <common/drConstants.h>

#include <basalt/crypto.h>
#include <basalt/exception.h>
#include <basalt/ssl.h>
#include <orrery/soapStubAdapter.h>

namespace Dr {

namespace {

const std::string httpPrefix = "http://";
const std::string httpsPrefix = "https://";
const std::string innerUrlMark = "/|";
const std::string pluginPath = "/dr";

// The process's client certificate and key, as TLS takes them.
void GetClientKeyMaterial(Basalt::Crypto::Bytes& privateKey, Basalt::Crypto::Bytes& certificate)
{
   Basalt::Ref<Crypto::CertificateKeyPairSource> source;
   Crypto::GetCertificateKeyPairSource(source);
   // GetCertificateKeyPairSource leaves the Ref empty when no source is installed; the failure
   // surfaces only when an adapter is requested, not when the factory is built.
   if (!source) {
      throw Basalt::NotInitializedException("No certificate source is installed for the client certificate");
   }
   Basalt::Ref<Crypto::Certificate> clientCertificate;
   Basalt::Ref<Crypto::PrivateKey> key;
   source->GetCertificateKeyPair(clientCertificate, key, nullptr);
   privateKey = key->GetEncoded();
   certificate = clientCertificate->GetEncoded();
}

} // namespace

void CreateNegotiatedSoapStubAdapter(Basalt::Http::ConnectionSpec* spec, const std::string& path,
                                     const std::string& orreryNamespace, const std::string& orreryVersion,
                                     Basalt::Service::Logger* logger, Basalt::Ref<Orrery::StubAdapter>& adapter,
                                     Basalt::Ref<Orrery::Version>& version)
{
   Basalt::Ref<Basalt::Http::UserAgent> userAgent;
   Basalt::Http::CreateHttpUserAgent(spec, userAgent);
   // The version is negotiated over the same user agent first, and the adapter is then created for
   // that version.
   version = GetVersion(userAgent.Get(), orreryNamespace, orreryVersion, logger);
   Orrery::CreateSoapStubAdapter(userAgent.Get(), path, version.Get(), logger, nullptr, std::nullopt, adapter);
}

// SSL gates the other two: with useSSL false both the client certificate and the tunnel flags end
// up false, so a plain TCP factory never looks for key material.
SoapStubAdapterFactory::SoapStubAdapterFactory(const std::string& proxyHost, int proxyPort,
                                               const std::string& thumbprint, bool useSSL, bool useClientCertificate,
                                               bool useTunnel, const std::string& path,
                                               const std::string& orreryNamespace, const std::string& orreryVersion)
   : _proxyHost(proxyHost),
     _proxyPort(proxyPort),
     _thumbprint(thumbprint),
     _usesSSL(useSSL),
     _usesClientCertificate(useSSL && useClientCertificate),
     _usesTunnel(useSSL && useTunnel),
     _path(path),
     _orreryNamespace(orreryNamespace),
     _orreryVersion(orreryVersion)
{
   // Without a client certificate the spec is built once here and shared by every adapter. With
   // one, it is built anew on each CreateSoapStubAdapter, so each adapter takes the certificate
   // pair the source returns at that time.
   if (!_usesClientCertificate) {
      CreateConnectionSpec(_connectionSpec);
   }
}

void SoapStubAdapterFactory::CreateConnectionSpec(Basalt::Ref<Basalt::Http::ConnectionSpec>& out) const
{
   if (!_usesSSL) {
      Basalt::Http::CreateTCPConnectionSpec(_proxyHost, _proxyPort, out);
      return;
   }
   Basalt::Crypto::Bytes privateKey;
   Basalt::Crypto::Bytes certificate;
   if (_usesClientCertificate) {
      GetClientKeyMaterial(privateKey, certificate);
   }
   Basalt::Ref<Basalt::Crypto::KeyStore> keyStore;
   // Without a client certificate both buffers are still empty when the key store is made from
   // them.
   Basalt::Crypto::CreateKeyStore(std::move(privateKey), std::move(certificate), {}, keyStore);
   Basalt::Ref<Basalt::Ssl::SSLContext> sslContext;
   Basalt::Ssl::CreateSSLContext(keyStore.Get(), Basalt::Ssl::SupportTls12AndNewer, sslContext);
   if (_usesTunnel) {
      // The tunnel spec also takes _path; for the dr factory that is dr's host and port.
      Basalt::Http::CreateTunneledSSLConnectionSpec(_proxyHost, _proxyPort, _path, sslContext.Get(), true,
                                                    _thumbprint, out);
      return;
   }
   Basalt::Ref<Basalt::Http::ConnectionSpec> tcp;
   Basalt::Http::CreateTCPConnectionSpec(_proxyHost, _proxyPort, tcp);
   Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), sslContext.Get(), true, _thumbprint, out);
}

void SoapStubAdapterFactory::CreateSoapStubAdapter(Basalt::Service::Logger* logger,
                                                   Basalt::Ref<Orrery::StubAdapter>& adapter,
                                                   Basalt::Ref<Orrery::Version>& version)
{
   // A copy of the shared spec, which stays empty when a client certificate is used and is
   // replaced by a fresh one below.
   Basalt::Ref<Basalt::Http::ConnectionSpec> spec = _connectionSpec;
   if (_usesClientCertificate) {
      CreateConnectionSpec(spec);
   }
   CreateNegotiatedSoapStubAdapter(spec.Get(), _path, _orreryNamespace, _orreryVersion, logger, adapter, version);
}

const std::string HubSoapStubAdapterFactory::_sTunnelPath = "/sdkTunnel";
const std::string HubSoapStubAdapterFactory::_sOrreryNamespace = "cairn25";
const std::string HubSoapStubAdapterFactory::_sOrreryVersion = "4.0";

// The hub factory always uses SSL and the tunnel, with a fixed tunnel path, protocol namespace and
// version.
HubSoapStubAdapterFactory::HubSoapStubAdapterFactory(const std::string& host, int port,
                                                     const std::string& thumbprint, bool useClientCertificate)
   : SoapStubAdapterFactory(host, port, thumbprint, true, useClientCertificate, true, _sTunnelPath,
                            _sOrreryNamespace, _sOrreryVersion)
{}

const std::string DrSoapStubAdapterFactory::_sOrreryNamespace = "dr0";
const std::string DrSoapStubAdapterFactory::_sOrreryVersion = "1.5";
const int DrSoapStubAdapterFactory::_sDefaultSoapPort = 8085;

// The dr factory uses SSL and the tunnel but never a client certificate; its path is dr's host and
// port, so host h and port 8443 give h:8443.
DrSoapStubAdapterFactory::DrSoapStubAdapterFactory(const std::string& proxyHost, int proxyPort,
                                                   const std::string& drHost, int drPort,
                                                   const std::string& thumbprint)
   : SoapStubAdapterFactory(proxyHost, proxyPort, thumbprint, true, false, true, GetPath(drHost, drPort),
                            _sOrreryNamespace, _sOrreryVersion),
     _drHost(drHost),
     _drPort(drPort)
{}

std::string DrSoapStubAdapterFactory::GetPath(const std::string& host, int port)
{
   return host + ":" + std::to_string(port);
}

std::string DrSoapStubAdapterFactory::GetUrlForPluginToReachDr(const std::string& proxyHost, int proxyPort,
                                                               const std::string& drHost, int drPort, bool direct)
{
   if (direct) {
      return httpPrefix + GetPath(drHost, drPort) + pluginPath;
   }
   return httpPrefix + GetPath(proxyHost, proxyPort) + innerUrlMark + httpsPrefix + GetPath(drHost, drPort) + pluginPath;
}

std::string DrSoapStubAdapterFactory::GetUrlForPluginToReachDr() const
{
   // Direct exactly when the factory does not use SSL.
   return GetUrlForPluginToReachDr(GetProxyHost(), GetProxyPort(), _drHost, _drPort, !UsesSSL());
}

bool DrSoapStubAdapterFactory::ParseUrlForPluginToReachDr(const std::string& url, std::string& proxyHost,
                                                          int& proxyPort, std::string& drHost, int& drPort,
                                                          bool direct)
{
   // The proxy outputs are cleared first, so a direct parse leaves them empty and -1.
   proxyHost = "";
   proxyPort = -1;
   bool isSSL = false;
   std::string path;
   try {
      if (direct) {
         Basalt::Http::ParseHttpURL(url, isSSL, drHost, drPort, path);
      } else {
         Basalt::Http::ParseHttpURL(url, isSSL, proxyHost, proxyPort, path);
         if (proxyHost.empty() || proxyPort < 0 || path.size() < innerUrlMark.size() ||
             path.compare(0, innerUrlMark.size(), innerUrlMark) != 0) {
            return false;
         }
         drHost = "";
         drPort = -1;
         std::string drPath;
         Basalt::Http::ParseHttpURL(path.substr(innerUrlMark.size()), isSSL, drHost, drPort, drPath);
      }
   } catch (const Basalt::InvalidArgumentException&) {
      return false;
   }
   return !drHost.empty() && drPort >= 0;
}

// Unlike the parser above, this one throws on bad input. When the parsed path is empty, dr is
// taken to be on the proxy host at the default port 8085.
void DrSoapStubAdapterFactory::ParsePseudoURL(const std::string& pseudoURL, std::string& proxyHost, int& proxyPort,
                                              std::string& drHost, int& drPort)
{
   bool isSSL = false;
   std::string path;
   Basalt::Http::ParseHttpURL(pseudoURL, isSSL, proxyHost, proxyPort, path);
   const std::string& shortName = DrConstants::GetKeelShortName();
   if (isSSL) {
      throw Basalt::InvalidArgumentException(shortName + " pseudoURL must start with http:");
   }
   drHost = proxyHost;
   drPort = _sDefaultSoapPort;
   if (path.empty()) {
      return;
   }
   const std::string innerStart = innerUrlMark + "https:";
   if (path.compare(0, innerStart.size(), innerStart) != 0) {
      throw Basalt::InvalidArgumentException("path in " + shortName + " pseudoURL must start with /|https:");
   }
   std::string drPath;
   // Only /| is skipped, so the inner URL keeps its https: scheme; its host and port overwrite the
   // defaults set above.
   Basalt::Http::ParseHttpURL(path.substr(innerUrlMark.size()), isSSL, drHost, drPort, drPath);
}

} // namespace Dr
