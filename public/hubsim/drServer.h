#pragma once
// A simulated peer DR server: its service instance ("DrServiceInstance") with about information,
// a session manager with user and administrator logins, its own TLS endpoint and version
// documents. Clients reach it through a Hub's front port (Hub::AddDrServer).

#include <hubsim/servedObject.h>

#include <basalt/crypto.h>
#include <orrery/adapterServer.h>
#include <orrery/stubAdapter.h>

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

class CallRules;
class Endpoint;

} // namespace HubSim

namespace Orrery::Core {
class PropertyCollectorImpl;
}

namespace HubSim {

class DrServer final : public CallGate {
public:
   static constexpr const char* ServiceInstanceId = "DrServiceInstance";
   static constexpr const char* SessionManagerId = "DrSessionManager";
   static constexpr const char* PropertyCollectorId = "DrPropertyCollector";
   static constexpr const char* VersionsPath = "/drServiceVersions.xml";
   static constexpr const char* WsdlPath = "/dr-Service?wsdl";

   explicit DrServer(DrServerOptions options);
   ~DrServer();
   DrServer(const DrServer&) = delete;
   DrServer& operator=(const DrServer&) = delete;

   Orrery::AdapterServer& GetAdapterServer() { return _server; }
   Basalt::Ref<Orrery::StubAdapter> CreateLocalAdapter(Orrery::Session* session);

   // Serves the TLS endpoint; throws the network's exceptions when the address cannot be bound.
   void Start();
   void Stop();
   const std::string& GetAddress() const { return _address; }
   int GetPort() const;
   std::string GetThumbprint() const;

   // --- control ---
   void AddUser(const std::string& userName, const std::string& password, bool administrator = false);
   void SetApiVersion(const std::string& version);
   void SetAboutVersion(const std::string& version);
   void FailNextCalls(int count, const std::string& faultType = std::string(), const std::string& message = std::string());
   void DelayNextCalls(int count, int64_t delayMicros);
   void DropConnections();

   std::string GetVersionsDocument() const;
   std::string GetWsdlDocument() const;

   void BeforeCall(const Orrery::MethodInfo& method, Access access) override;

private:
   class Sessions;

   void RefreshAbout();

   Orrery::AdapterServer _server;
   const std::string _address;
   const int _port;
   const Basalt::Ref<Basalt::Crypto::KeyStore> _identity;
   const std::string _build;
   mutable std::mutex _mutex;
   std::string _aboutVersion;
   std::string _apiVersion;
   std::unique_ptr<CallRules> _rules;
   std::unique_ptr<Sessions> _sessions;
   std::unique_ptr<Endpoint> _endpoint;
   Basalt::Ref<ServedObject> _instance;
   Basalt::Ref<Orrery::Core::PropertyCollectorImpl> _collector;
};

} // namespace HubSim
