#pragma once
// The TLS endpoint of a simulated server: a SOAP server over its adapter server, its certificate
// and the documents it publishes. The served objects check their calls themselves.

#include <orrery/soapServer.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace HubSim {

struct EndpointOptions {
   std::string address = "127.0.0.1";
   int port = 0;
   // Null: a self-signed certificate for commonName, made on the first start and kept.
   Basalt::Ref<Basalt::Crypto::KeyStore> identity;
   std::string commonName = "localhost";
   // Extension logins go by the subject of the certificate the client presents.
   bool requestClientCertificate = false;
};

class Endpoint {
public:
   // sessionEnded ends each session the SOAP server forgets (see Orrery::SoapServer::Options).
   Endpoint(Orrery::AdapterServer& server, std::function<void(Orrery::Session&)> sessionEnded);
   ~Endpoint();

   // Basalt::InvalidStateException when already started; the network's exceptions when the
   // address cannot be bound.
   void Start(const EndpointOptions& options);
   void Stop();
   bool IsStarted() const;
   // 0 before Start.
   int GetPort() const;
   std::string GetThumbprint() const;
   // Kept for the server's life: added (or replaced) on Start and whenever it changes.
   void SetDocument(const std::string& path, const std::string& body);
   void DropConnections();

private:
   Orrery::AdapterServer& _server;
   const std::function<void(Orrery::Session&)> _sessionEnded;
   mutable std::mutex _mutex;
   std::map<std::string, std::string> _documents;
   Basalt::Ref<Basalt::Crypto::KeyStore> _selfSigned; // made on the first start that needs it
   std::unique_ptr<Orrery::SoapServer> _soap;
};

} // namespace HubSim
