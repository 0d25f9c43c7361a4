/*
 * Works out what is listening behind a tunnel endpoint: it reads and checks the TLS certificate,
 * then speaks SOAP to learn whether the server is a hub or a DR server and which API version was
 * negotiated. ProbeUrl drives the whole path. It validates the address, opens one tunnel
 * connection to read the certificate details and a second to check that the certificate names the
 * target host, then builds a TLS 1.2+ context for ProbeSoapEndpoint. That function tries the two
 * server kinds through SoapProbe, in an order set by the preferred type, logging and swallowing
 * each failed attempt. A result other than the required type ends in a WrongServerType fault.
 */
#include <common/connectionProbe.h>

#include <common/cert/openSsl.h>
#include <common/drConstants.h>
#include <common/genericConnection.h>
#include <common/productVersion.h>
#include <common/soapStubAdapterFactory.h>
#include <common/tunnel.h>

#include <basalt/http.h>
#include <cairn/serviceInstance.h>
#include <drtypes/faults.h>
#include <drtypes/serviceInstance.h>
#include <orrery/faults.h>

#include <openssl/x509v3.h>

#include <functional>

namespace Dr {

namespace {

using Basalt::Service::LogInternal;
using ServerType = ConnectionInfo::ServerType;

// Throws an SSLException when the peer sends no certificate, so later steps never parse empty
// bytes; the wait is bounded by TunnelReplyLimitMicros().
void ReadCertificate(Basalt::System::TCPClientSocket* socket, const std::string& serverName,
                     Basalt::Ref<Crypto::Certificate>& certificate)
{
   Basalt::Crypto::Bytes der;
   socket->ReadPeerCertificate(serverName, TunnelReplyLimitMicros(), der);
   if (der.empty()) {
      throw Basalt::Ssl::SSLException(serverName + " presented no certificate", 0);
   }
   Crypto::CreateCertificate(der, certificate);
}

// The text is tried as an IP literal against the certificate first; only if that fails is it
// matched as a DNS host name.
bool Matches(const Crypto::Certificate* certificate, const std::string& host)
{
   Crypto::X509Ptr parsed = Crypto::ParseCertificate(certificate);
   if (X509_check_ip_asc(parsed.get(), host.c_str(), 0) == 1) {
      return true;
   }
   return X509_check_host(parsed.get(), host.data(), host.size(), 0, nullptr) == 1;
}

// The host a tunnel target names: "dr1" of "dr1:8085", "::1" of "[::1]:8085"; a path names none.
std::string TargetHost(const std::string& target)
{
   if (target.empty() || target[0] == '/') {
      return std::string();
   }
   // rfind takes the last colon, so the colons inside "[::1]:8085" survive; a target with no
   // colon, such as "dr1", is kept whole, because substr(0, npos) copies everything.
   std::string host = target.substr(0, target.rfind(':'));
   if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
   }
   return host;
}

// Holds references to the caller's strings, so a SoapProbe must not outlive the host, thumbprint
// and path it was built from.
struct SoapProbe {
   const std::string& host;
   int port;
   const std::string& thumbprint;
   const std::string& path;
   Basalt::Ssl::SSLContext* sslContext;
   Basalt::Service::Logger* logger;

   std::string Where() const { return host + ":" + std::to_string(port); }

   // An adapter for (nameSpace, version) at the endpoint; false, after a level 3 line naming
   // probeName, when the TLS link cannot be set up.
   bool Connect(const char* probeName, const std::string& nameSpace, const std::string& version,
                Basalt::Ref<Orrery::StubAdapter>& adapter, Basalt::Ref<Orrery::Version>& negotiated) const
   {
      try {
         Basalt::Ref<Basalt::Http::ConnectionSpec> spec;
         // Only SocketException is handled in this function; any other failure while building the
         // spec or the adapter goes on to Try.
         Basalt::Http::CreateTunneledSSLConnectionSpec(host, port, path, sslContext, true, thumbprint, spec);
         CreateNegotiatedSoapStubAdapter(spec.Get(), path, nameSpace, version, logger, adapter, negotiated);
         return true;
      } catch (const Basalt::Net::SocketException& e) {
         LogInternal(logger, 3, "*fail* Establish SSL connection in %1 for %2:%3/%4(%5)", probeName, host, port, path,
                     e.what());
      }
      return false;
   }

   // Connects for (nameSpace, version), reads the content of the service instance served as moId
   // and checks its about information with verify.
   template <typename ServiceInstance, typename Verify>
   bool ProbeKind(const char* probeName, const char* nameSpace, const char* version, const char* moId, Verify verify,
                  Basalt::Ref<Orrery::Version>& negotiated) const
   {
      Basalt::Ref<Orrery::StubAdapter> adapter;
      if (!Connect(probeName, nameSpace, version, adapter, negotiated)) {
         return false;
      }
      // The managed object is addressed by the type's static name together with moId, for example
      // "DrServiceInstance" for a DR server.
      ServiceInstance serviceInstance(adapter.Get(), new Orrery::MoRef(ServiceInstance::StaticType().GetName(), moId));
      const auto content = serviceInstance.RetrieveContent();
      // The content and then its about information pass through RequireResult under the labels
      // "service content" and "about information" before verify sees them; an exception thrown
      // there goes to Try.
      verify(RequireResult(RequireResult(content.Get(), "service content", Where(), logger).GetAbout(),
                           "about information", Where(), logger));
      adapter->Close();
      return true;
   }

   bool ProbeHub(Basalt::Ref<Orrery::Version>& negotiated) const
   {
      // Asks for namespace cairn25 at version 4.0 and checks the about information through
      // VerifyHubProductVersion with 4, 0, 0.
      return ProbeKind<Cairn::ServiceInstance>(
         "ProbeHub", "cairn25", "4.0", "ServiceInstance",
         [this](const Cairn::AboutInfo& about) { VerifyHubProductVersion(about, 4, 0, 0, Where(), logger); },
         negotiated);
   }

   bool ProbeDr(Basalt::Ref<Orrery::Version>& negotiated) const
   {
      // Asks for namespace dr0 at version 1.5 and checks the about information through
      // VerifyDrProductVersion with 1, 5, 0.
      return ProbeKind<Dr::ServiceInstance>(
         "ProbeDr", "dr0", "1.5", "DrServiceInstance",
         [this](const Dr::AboutInfo& about) { VerifyDrProductVersion(about, 1, 5, 0, Where(), logger); }, negotiated);
   }

   // Whether probe succeeds; a server of another kind answers with a fault, which is logged.
   bool Try(bool (SoapProbe::*probe)(Basalt::Ref<Orrery::Version>&) const,
            Basalt::Ref<Orrery::Version>& negotiated) const
   {
      // Any std::exception, such as the fault raised by a server of the other kind, is logged at
      // level 5 and turns into false, so the next kind can be tried.
      try {
         return (this->*probe)(negotiated);
      } catch (const std::exception& e) {
         LogInternal(logger, 5, "Probe of %1/%2 failed: %3", Where(), path, e.what());
      }
      return false;
   }
};

[[noreturn]] void ThrowInvalidArgument(const std::string& name)
{
   Basalt::Ref<Orrery::Fault::InvalidArgument> fault(new Orrery::Fault::InvalidArgument);
   fault->SetInvalidProperty(name);
   fault->SetFaultMessage("Invalid " + name);
   throw Orrery::Fault::InvalidArgument::Exception(fault.Get());
}

// Runs step, logging a failure with context before it goes on to the caller.
template <typename Step>
void WithLogContext(Basalt::Service::Logger* logger, const char* context, Step&& step)
{
   try {
      step();
   } catch (const std::exception& e) {
      LogInternal(logger, 3, "%1: %2", context, e.what());
      throw;
   }
}

} // namespace

// None, and any value outside the listed enumerators, gives an empty name; ProbeUrl then falls
// back to a generic reason.
std::string GetServerTypeShortName(ConnectionInfo::ServerType type)
{
   switch (type) {
   case ServerType::Hub:
      return DrConstants::GetHubShortName();
   case ServerType::DrServer:
      return DrConstants::GetKeelShortName();
   case ServerType::None:
      break;
   }
   return std::string();
}

void ProbeSslEndpoint(Basalt::System::TCPClientSocket* socket, const std::string& serverName,
                      Basalt::Service::Logger* logger, std::string& pem, std::string& thumbprint,
                      std::string& subjectName)
{
   Basalt::Ref<Crypto::Certificate> certificate;
   // The outputs are set only after the certificate has been read and created, so a failure there
   // leaves pem, thumbprint and subjectName as they were.
   ReadCertificate(socket, serverName, certificate);
   pem = Crypto::GetPemEncoding(certificate.Get());
   thumbprint = Crypto::ExtractThumbprint(certificate.Get());
   subjectName = Crypto::ExtractOneLineSubjectName(certificate.Get());
   LogInternal(logger, 6, "Certificate of %1: %2 (%3)", serverName, thumbprint, subjectName);
}

bool ProbeCert(Basalt::System::TCPClientSocket* socket, const std::string& host, Basalt::Service::Logger* logger)
{
   Basalt::Ref<Crypto::Certificate> certificate;
   ReadCertificate(socket, host, certificate);
   const bool matches = Matches(certificate.Get(), host);
   // A mismatch is logged at level 6 and returned as false, not thrown.
   LogInternal(logger, 6, "Certificate of %1 names it: %2", host, matches);
   return matches;
}

ConnectionInfo::ServerType ProbeSoapEndpoint(const std::string& host, int port, const std::string& thumbprint,
                                             const std::string& path, Basalt::Ssl::SSLContext* sslContext,
                                             Basalt::Service::Logger* logger,
                                             ConnectionInfo::ServerType preferredType,
                                             Basalt::Ref<Orrery::Version>* negotiated)
{
   const SoapProbe probe{host, port, thumbprint, path, sslContext, logger};
   struct Attempt {
      bool (SoapProbe::*probe)(Basalt::Ref<Orrery::Version>&) const;
      ServerType type;
   };
   const Attempt hub{&SoapProbe::ProbeHub, ServerType::Hub};
   const Attempt dr{&SoapProbe::ProbeDr, ServerType::DrServer};
   // Only a preferred DrServer puts the DR probe first; Hub and None both start with the hub
   // probe.
   const bool drFirst = preferredType == ServerType::DrServer;
   for (const Attempt& attempt : {drFirst ? dr : hub, drFirst ? hub : dr}) {
      // A fresh version for each attempt keeps a failed probe's value from reaching the caller;
      // negotiated stays untouched when neither kind answers.
      Basalt::Ref<Orrery::Version> version;
      if (probe.Try(attempt.probe, version)) {
         if (negotiated != nullptr) {
            *negotiated = version;
         }
         return attempt.type;
      }
   }
   return ServerType::None;
}

void ProbeUrl(const std::string& host, int port, const std::string& target, ConnectionInfo::ServerType requiredType,
              Basalt::Service::Logger* logger, ConnectionInfo& connectionInfo)
{
   // Ports 0 through 65535 are accepted; an empty host or a port outside that range throws
   // InvalidArgument before any connection is made.
   if (host.empty()) {
      ThrowInvalidArgument("address");
   }
   if (port < 0 || port > 65535) {
      ThrowInvalidArgument("port");
   }
   const int required = static_cast<int>(requiredType);
   LogInternal(logger, 5, "ProbeUrl for %1:%2/%3(%4)", host, port, target, required);

   ConnectionInfo info;
   // The certificate is checked against the host the target names, when it names one: target
   // "dr1:8085" through relay "gw" checks "dr1", while target "/sdk" checks "gw".
   const std::string targetHost = TargetHost(target).empty() ? host : TargetHost(target);
   Basalt::Ref<Basalt::System::TCPClientSocket> socket;
   // Only this first connection and read are wrapped to log a failure with context; the second
   // connection below has no such wrapper.
   WithLogContext(logger, "Failed to probe SSL endpoint", [&] {
      ConnectToTunnel(host, port, target, logger, socket);
      ProbeSslEndpoint(socket.Get(), targetHost, logger, info.certificatePem, info.thumbprint, info.subjectName);
   });
   // A new tunnel connection replaces the first one in socket before the host check reads the
   // certificate again.
   ConnectToTunnel(host, port, target, logger, socket);
   info.certificateMatchesHost = ProbeCert(socket.Get(), targetHost, logger);
   LogInternal(logger, 5, "ProbeUrl found %1:%2/%3(%4) => %5 %6 %7", host, port, target, required, info.thumbprint,
               info.subjectName, info.certificateMatchesHost);

   Basalt::Ref<Basalt::Crypto::KeyStore> keyStore;
   // An empty key store backs the TLS 1.2-and-newer context, which is used only for the SOAP
   // probes.
   Basalt::Crypto::CreateKeyStore({}, {}, {}, keyStore);
   Basalt::Ref<Basalt::Ssl::SSLContext> sslContext;
   Basalt::Ssl::CreateSSLContext(keyStore.Get(), Basalt::Ssl::SupportTls12AndNewer, sslContext);
   Basalt::Ref<Orrery::Version> negotiated;
   info.serverType =
      ProbeSoapEndpoint(host, port, info.thumbprint, target, sslContext.Get(), logger, requiredType, &negotiated);
   // Empty when no kind answered, because negotiated starts null and ProbeSoapEndpoint sets it
   // only on success.
   info.apiVersion = negotiated ? negotiated->GetWsdlNamespace() : std::string();
   // Stored before the type check, so a caller that catches WrongServerType still gets the
   // certificate details and the type that was found.
   connectionInfo = info;
   if (info.serverType != requiredType) {
      const std::string shortName = GetServerTypeShortName(requiredType);
      // With requiredType None and a hub found, the short name is empty and the reason becomes
      // "Not found required server type"; requiring None when nothing answers passes without a
      // fault.
      const std::string reason = shortName.empty() ? "Not found required server type" : "Not found " + shortName;
      LogInternal(logger, 3, "Wrong server type; found %1, required %2", static_cast<int>(info.serverType), required);
      Basalt::Ref<Fault::WrongServerType> fault(new Fault::WrongServerType);
      fault->SetReason(reason);
      fault->SetFaultMessage(reason);
      throw Fault::WrongServerType::Exception(fault.Get());
   }
}

} // namespace Dr
