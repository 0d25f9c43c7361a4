#pragma once
// A simulated peer DR server: its service instance ("DrServiceInstance") with about information,
// a session manager with user and administrator logins, its own TLS endpoint and version
// documents. Clients reach it through a Hub's front port (Hub::AddDrServer).

#include <hubsim/simulatedServer.h>

#include <basalt/crypto.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace HubSim {

struct DrServerOptions {
   // User name -> password; the administrators among them may use LoginAdmin.
   std::map<std::string, std::string> users;
   std::set<std::string> administrators;
   std::string aboutVersion = "1.5";
   std::string build = "1500001";
   std::string apiVersion = "1.5";
   std::string address = "127.0.0.1";
   int port = 0;
   Basalt::Ref<Basalt::Crypto::KeyStore> identity; // null: a new self-signed certificate
};

class DrServer final : public SimulatedServer {
public:
   static constexpr const char* ServiceInstanceId = "DrServiceInstance";
   static constexpr const char* SessionManagerId = "DrSessionManager";
   static constexpr const char* PropertyCollectorId = "DrPropertyCollector";
   static constexpr const char* VersionsPath = "/drServiceVersions.xml";
   static constexpr const char* WsdlPath = "/dr-Service?wsdl";

   // Basalt::InvalidArgumentException for an API version the DR namespace does not have.
   explicit DrServer(DrServerOptions options);
   ~DrServer();

   // Serves the TLS endpoint; throws the network's exceptions when the address cannot be bound.
   void Start();
   void Stop();
   const std::string& GetAddress() const { return _options.address; }

   // --- control ---
   void AddUser(const std::string& userName, const std::string& password, bool administrator = false);
   // Closes every client connection, calls in progress included.
   void DropConnections();

private:
   class Sessions;

   void RefreshAbout() override;

   const DrServerOptions _options;
   std::unique_ptr<Sessions> _sessions;
   Basalt::Ref<ServedObject> _instance;
   Orrery::MoRef* _collectorRef = nullptr;
};

} // namespace HubSim
