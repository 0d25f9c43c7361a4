#pragma once
// What answers at an address: whether the Hub's tunnel leads on to the target, the certificate the
// target presents, and whether a Hub or a DR server speaks SOAP there.

#include <basalt/logger.h>
#include <basalt/ssl.h>
#include <basalt/tcpClientSocket.h>
#include <orrery/version.h>

#include <string>

namespace Dr {

struct ConnectionInfo {
   enum class ServerType : int { None = 0, Hub = 1, DrServer = 2 };

   ServerType serverType = ServerType::None;
   // Of the certificate the target presents.
   std::string certificatePem;
   std::string thumbprint; // "AB:CD:..."
   std::string subjectName; // one-line form
   // Whether the certificate names the host that was probed.
   bool certificateMatchesHost = false;
   // The API version negotiated with the server found ("urn:cairn25/4.0"); empty when none.
   std::string apiVersion;
};

// "Hub", "Keel", or "" for ServerType::None.
std::string GetServerTypeShortName(ConnectionInfo::ServerType type);

// Reads the certificate that the peer at the end of socket (a fresh tunnel) presents: its PEM
// text, thumbprint and subject. The socket is used up. serverName is sent as the TLS server name.
void ProbeSslEndpoint(Basalt::System::TCPClientSocket* socket, const std::string& serverName,
                      Basalt::Service::Logger* logger, std::string& pem, std::string& thumbprint,
                      std::string& subjectName);
// Whether the certificate that the peer at the end of socket presents names host (a DNS name,
// wildcards allowed, or an IP address). The socket is used up.
bool ProbeCert(Basalt::System::TCPClientSocket* socket, const std::string& host, Basalt::Service::Logger* logger);

// Tries a Hub and a DR server at path through the tunnel on host:port (the DR server first when
// preferredType is DrServer) over TLS with sslContext, the certificate pinned by thumbprint.
// Returns the kind that answered with a product version that is new enough, or None; negotiated
// (may be null) receives the API version spoken with it.
ConnectionInfo::ServerType ProbeSoapEndpoint(const std::string& host, int port, const std::string& thumbprint,
                                             const std::string& path, Basalt::Ssl::SSLContext* sslContext,
                                             Basalt::Service::Logger* logger,
                                             ConnectionInfo::ServerType preferredType,
                                             Basalt::Ref<Orrery::Version>* negotiated = nullptr);

// Probes target (a tunnel target: "/sdkTunnel" for the Hub, "host:port" for a DR server) behind
// the front port host:port: the certificate, whether it names the target's host, and the kind of
// server, which must be requiredType (Dr::Fault::WrongServerType otherwise).
// Orrery::Fault::InvalidArgument for an empty host ("address") or a port outside 0..65535
// ("port"); the faults of ConnectToTunnel.
void ProbeUrl(const std::string& host, int port, const std::string& target, ConnectionInfo::ServerType requiredType,
              Basalt::Service::Logger* logger, ConnectionInfo& connectionInfo);

} // namespace Dr
