#pragma once
// A simulated Hub: the service instance and its managers, sessions, tasks with scripted progress,
// and an inventory loaded from a JSON fixture, served from one adapter server. The control
// operations change what clients see while they watch.

#include <hubsim/simulatedServer.h>

#include <basalt/crypto.h>

#include <orrery/adapterServer.h>
#include <orrery/stubAdapter.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace HubSim {

struct HubOptions {
   // The inventory: JSON text, else the file it is read from, else DefaultInventory().
   std::string fixtureJson;
   std::string fixtureFile;
   // User name -> password.
   std::map<std::string, std::string> users;
   // Extension key -> the subject of the client certificate its sessions log in with.
   std::map<std::string, std::string> extensions;
   // The product version in the about information ("4.0").
   std::string aboutVersion = "4.0";
   std::string build = "4000001";
   // The API version advertised in the version documents and the about information.
   std::string apiVersion = "4.0";

   // Where Start serves: the SOAP endpoint and the front port that tunnels to it (0: a free port).
   std::string address = "127.0.0.1";
   int port = 0;
   int frontPort = 0;
   // The endpoint's key and certificate; null: a new self-signed certificate.
   Basalt::Ref<Basalt::Crypto::KeyStore> identity;
};

class DrServer;

// The inventory fixture as text: 2 datacenters of clusters, a standalone host, templates, shared
// and local datastores, standard and distributed networks (tests/data/inventory.json).
const std::string& DefaultInventory();

// One step of a task's script; unset parts leave the task as it is.
struct TaskStep {
   int progress = -1;
   // "", "queued", "running", "success" or "error".
   std::string state;
   // The result on success, as JSON ("anyType" rules: a plain value or an object with "_type").
   std::string resultJson;
   // On error: the fault's registered type name ("orrery.fault.SystemError") and message.
   std::string faultType;
   std::string faultMessage;
};

class Hub final : public SimulatedServer {
public:
   static constexpr const char* ServiceInstanceId = "ServiceInstance";
   static constexpr const char* PropertyCollectorId = "propertyCollector";
   static constexpr const char* VersionsPath = "/sdk/cairnServiceVersions.xml";
   static constexpr const char* WsdlPath = "/sdk/cairnService?wsdl";
   // The front port's tunnels to the Hub's own endpoint.
   static constexpr const char* TunnelPath = "/sdkTunnel";
   static constexpr const char* ServiceTunnelPath = "/sdkTunnel/cairnService";

   // Basalt::InvalidArgumentException when the fixture cannot be read or does not fit the types,
   // or the API version is not one of the Hub namespace.
   explicit Hub(HubOptions options);
   ~Hub();

   // The served object, or null.
   Basalt::Ref<ServedObject> Find(const std::string& moId) const;
   std::string GetRootFolderId() const { return _rootFolderId; }
   // Inventory objects per managed type name ("cairn.VirtualMachine" -> 7).
   std::map<std::string, size_t> GetInventorySummary() const;

   // --- network ---
   // Serves the endpoint (TLS, asking clients for a certificate) and the front port. Throws the
   // network's exceptions when an address cannot be bound.
   void Start();
   // Stops both; in-process calls go on working.
   void Stop();
   int GetFrontPort() const;
   // The front port tunnels target ("host:port", as clients name the DR server) to server, which
   // must have been started. Any other target than these and the tunnel paths is answered 501.
   void AddDrServer(const std::string& target, DrServer& server);
   void RemoveDrServer(const std::string& target);
   // Closes every client connection and tunnel at once, calls in progress included (a waiting
   // WaitForUpdates ends).
   void DropConnections();
   // Stops and starts again on the same ports with the same certificate and DR server tunnels.
   // Every session is over, as after a real restart: clients log in again. Throws
   // Basalt::InvalidStateException when the Hub is not started.
   void Restart();

   // --- sessions ---
   // Session key (the cookie value) -> user name, of the sessions logged in.
   std::map<std::string, std::string> GetSessions() const;
   // Ends a logged-in session from the Hub's side, as its logout would: its later calls are
   // refused, its filters withdrawn, its waiting poll ends. Basalt::NotFoundException when no
   // session logged in has this key.
   void EndSession(const std::string& sessionKey);

   // --- control ---
   // Assigns the value of the JSON text to the object's property path. Basalt::NotFoundException
   // for an unknown object; Basalt::InvalidArgumentException for a path or value that does not fit.
   void SetProperty(const std::string& moId, const std::string& path, const std::string& jsonText);
   void SetPropertyValue(const std::string& moId, const std::string& path, Orrery::Any* value);
   // Sets "name" and the names its information repeats ("summary.name", "info.name", "config.name").
   void Rename(const std::string& moId, const std::string& name);
   // Withdraws the object and drops references to it from every list that held one.
   void Delete(const std::string& moId);
   // A new running, cancelable task at 0% (descriptionId defaults to "cairn.Task.create") that
   // follows script one step per AdvanceTask; listed in the task manager's "recentTask". Returns
   // its identifier ("task-1", ...).
   std::string CreateTask(const std::string& descriptionId, std::vector<TaskStep> script = {});
   // Applies the task's next scripted step; false when its script is used up.
   bool AdvanceTask(const std::string& taskId);
   void ApplyTaskStep(const std::string& taskId, const TaskStep& step);
   void AddUser(const std::string& userName, const std::string& password);
   void AddExtension(const std::string& key, const std::string& certificateSubject);

private:
   class Sessions;
   class Tasks;
   class FrontPort;

   void ServeManagers();
   void LoadFixture(const HubOptions& options);
   void RefreshAbout() override;
   Basalt::Ref<ServedObject> Require(const std::string& moId) const;
   Basalt::Ref<ServedObject> Serve(const Orrery::Type& type, const std::string& moId);

   mutable std::mutex _mutex;
   std::string _rootFolderId;
   std::vector<std::string> _inventoryIds;
   Orrery::MoRef* _collectorRef = nullptr;
   std::unique_ptr<Sessions> _sessions;
   std::unique_ptr<Tasks> _tasks;
   std::unique_ptr<FrontPort> _frontPort;
};

} // namespace HubSim
