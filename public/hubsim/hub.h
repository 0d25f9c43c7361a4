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
   // The endpoint's key and certificate; null: a self-signed certificate, new for this Hub unless
   // stateDirectory names where it is kept (hub.key and hub.crt, made there on the first run), so
   // that clients that pinned its thumbprint know it after the program restarts. The Hub's
   // constructor throws Basalt::InvalidArgumentException when what is kept there cannot be used.
   Basalt::Ref<Basalt::Crypto::KeyStore> identity;
   std::string stateDirectory;
   // How long an ended task stays in the recent-task list and served, on the process clock.
   int64_t taskExpiryMicros = 10 * 60 * 1'000'000LL;
};

class DrServer;

// The inventory fixture as text: 2 datacenters of clusters, a standalone host, templates, shared
// and local datastores, standard and distributed networks (tests/data/inventory.json).
const std::string& DefaultInventory();

// One step of a task's script; unset parts leave the task as it is.
struct TaskStep {
   // 0 to 100.
   int progress = -1;
   // "", "queued", "running", "success" or "error".
   std::string state;
   // The result on success, as JSON ("anyType" rules: a plain value or an object with "_type").
   std::string resultJson;
   // On error: the fault's registered type name ("orrery.fault.SystemError") and message.
   std::string faultType;
   std::string faultMessage;
   // On success the progress becomes 100, unless this is false: it then stays where it was, as
   // when a server reports no final progress.
   bool finalProgress = true;
   // How long the step takes, on the process clock, in a task that a client started.
   int64_t durationMicros = 0;
};

// What a task that a client starts follows when no script was set for it: 50% after a second,
// success after another.
std::vector<TaskStep> DefaultTaskScript();
// A script as JSON text: a list of steps, each an object with any of "progress" (0 to 100),
// "state", "result" (any JSON value, as TaskStep::resultJson), "fault", "message",
// "finalProgress" (a boolean) and "seconds" (the step's duration). Basalt::InvalidArgumentException
// for text that is not such a list.
std::vector<TaskStep> TaskScriptFromJson(const std::string& text);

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
   // Basalt::InvalidArgumentException for a step that does not fit (a progress above 100, an
   // unknown state or fault type).
   void ApplyTaskStep(const std::string& taskId, const TaskStep& step);
   // The kinds of task that clients start, by the operations of virtual machines and folders.
   static constexpr const char* PowerOnKind = "powerOn";
   static constexpr const char* PowerOffKind = "powerOff";
   static constexpr const char* RegisterKind = "register";
   static constexpr const char* RelocateKind = "relocate";
   // The next task of kind that a client starts on the object moId (on any object when moId is
   // empty) follows script, on the clock, instead of DefaultTaskScript(); a script for the object
   // goes before one for any. Basalt::InvalidArgumentException for an unknown kind or a step that
   // does not fit.
   void SetNextTaskScript(const std::string& kind, const std::string& moId, std::vector<TaskStep> script);
   // Tasks that end from now on expire this long after they ended.
   void SetTaskExpiry(int64_t micros);
   // A new inventory object of a managed type ("VirtualMachine" or "cairn.VirtualMachine") named
   // name in the list of parent that holds its kind (a folder's children, a compute resource's
   // hosts, a pool's pools), with the properties of the JSON object text (as in the fixture).
   // Returns its identifier. Basalt::NotFoundException for an unknown parent;
   // Basalt::InvalidArgumentException for a type the parent cannot hold or properties that do not fit.
   std::string AddObject(const std::string& typeName, const std::string& parentId, const std::string& name,
                         const std::string& propertiesJson = std::string());
   void AddUser(const std::string& userName, const std::string& password);
   void AddExtension(const std::string& key, const std::string& certificateSubject);

private:
   class Sessions;
   class Tasks;
   class FrontPort;

   void ServeManagers();
   void LoadFixture(const HubOptions& options);
   // Answers the operations of the object's type that start tasks.
   void ServeOperations(ServedObject& object);
   Basalt::Ref<Orrery::MoRef> StartRelocate(const std::string& vmId, Orrery::Arguments& args);
   Basalt::Ref<Orrery::MoRef> StartRegister(const std::string& folderId, Orrery::Arguments& args);
   // The served object of type that the argument name references; faults with InvalidArgument
   // otherwise.
   Basalt::Ref<Orrery::MoRef> RequireArgument(Orrery::Any* value, const Orrery::Type& type, const char* name) const;
   void RefreshAbout() override;
   void LogOut(Orrery::Session& session) override;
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
