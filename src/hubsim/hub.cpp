/*
 * Simulates the Hub server. Construction builds the session and task helpers, loads the fixture
 * inventory and serves the managers. Start then opens the Hub's own endpoint and a tunnel proxy on
 * the front port. The proxy forwards the tunnel paths to that endpoint and each added target to
 * its DR server, and Stop takes the two down in the reverse order. Inventory edits find objects in
 * the adapter server through Find and Require, while task and session calls pass to the Tasks and
 * Sessions helpers. _mutex guards the front port state and the list of inventory ids.
 */
#include <hubsim/hub.h>

#include "endpoint.h"
#include "hubSessions.h"
#include "hubTasks.h"
#include "jsonValue.h"
#include "lists.h"
#include "selfSigned.h"

#include <hubsim/drServer.h>

#include <cairn/faults.h>
#include <cairn/managers.h>
#include <cairn/serviceInstance.h>
#include <orrery/dataType.h>
#include <orrery/tunnelProxy.h>

#include <basalt/dateTime.h>
#include <basalt/exception.h>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;

namespace {

[[noreturn]] void RefuseHubCall()
{
   Orrery::ThrowFault<Cairn::Fault::NotAuthenticated>("The session is not authenticated.");
}

const SimulatedServer::Profile HubProfile = {"cairn25", Hub::VersionsPath, Hub::WsdlPath, "cairnService",
                                             "cairn", "/sdk", &RefuseHubCall};

} // namespace

// Where the Hub serves: its endpoint, and the front port that tunnels to it and to DR servers.
class Hub::FrontPort {
public:
   // With no identity in the options and a state directory set, endpoint.identity is handed to
   // KeepSelfSignedIdentity under the name hub.simulator; with neither, the endpoint has no
   // identity.
   explicit FrontPort(const HubOptions& options)
   {
      endpoint.address = options.address;
      endpoint.port = options.port;
      endpoint.identity = options.identity;
      endpoint.commonName = "hub.simulator";
      if (!endpoint.identity && !options.stateDirectory.empty()) {
         KeepSelfSignedIdentity(options.stateDirectory, "hub", endpoint.commonName, endpoint.address,
                                endpoint.identity);
      }
      // Extension logins compare the client certificate's subject, so the endpoint asks clients
      // for a certificate.
      endpoint.requestClientCertificate = true;
      proxyOptions.address = options.address;
      proxyOptions.port = options.frontPort;
      // A target the proxy does not know is "not implemented" there, as clients expect of it.
      proxyOptions.unknownTargetStatus = 501;
   }

   EndpointOptions endpoint;
   Orrery::TunnelProxy::Options proxyOptions;
   // Null while stopped, which is how GetFrontPort and AddDrServer tell that the Hub is not
   // started.
   std::unique_ptr<Orrery::TunnelProxy> proxy; // while started
   // Kept across Stop, so the next Start adds every DR target again.
   std::map<std::string, std::pair<std::string, int>> drTargets; // target -> address, port
};

// Each ended session makes the Hub end its collector session for that key. The Tasks helper turns
// ids into references through Require, so a task on an unknown id throws NotFoundException.
Hub::Hub(HubOptions options)
   : SimulatedServer(HubProfile, options.apiVersion, options.aboutVersion, options.build),
     _sessions(new Sessions(options, this, [this](const std::string& key) { EndCollectorSession(key); })),
     _tasks(new Tasks(_server, this, [this](const std::string& moId) { return Ref<Orrery::MoRef>(Require(moId)->_GetRef()); },
                      options.taskExpiryMicros)),
     _frontPort(new FrontPort(options))
{
   LoadFixture(options);
   ServeManagers();
}

// Tasks shut down first: their scheduled effects write into the Hub's objects, so none may be
// running or start once the server stops.
Hub::~Hub()
{
   _tasks->Shutdown();
   Stop();
}

void Hub::Start()
{
   StartEndpoint(_frontPort->endpoint);
   try {
      auto proxy = std::make_unique<Orrery::TunnelProxy>(_frontPort->proxyOptions);
      for (const char* path : {TunnelPath, ServiceTunnelPath}) {
         proxy->AddTarget(path, _frontPort->endpoint.address, GetPort());
      }
      std::map<std::string, std::pair<std::string, int>> drTargets;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         drTargets = _frontPort->drTargets;
      }
      for (const auto& [target, where] : drTargets) {
         proxy->AddTarget(target, where.first, where.second);
      }
      // The proxy is published under the lock only once it has started.
      proxy->Start();
      std::lock_guard<std::mutex> lock(_mutex);
      _frontPort->proxy = std::move(proxy);
   } catch (...) {
      // A failed Start stops the endpoint again, so it is not left running.
      StopEndpoint();
      throw;
   }
}

void Hub::Stop()
{
   // The proxy is taken out under the lock and stopped outside it, so GetFrontPort reports 0 from
   // then on.
   std::unique_ptr<Orrery::TunnelProxy> proxy;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      proxy = std::move(_frontPort->proxy);
   }
   if (proxy) {
      proxy->Stop();
   }
   StopEndpoint();
}

int Hub::GetFrontPort() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _frontPort->proxy ? _frontPort->proxy->GetPort() : 0;
}

void Hub::AddDrServer(const std::string& target, DrServer& server)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Both must be up, since the target needs the DR server's actual port. The target is also
   // recorded so a later Start tunnels to it again, and a repeated target replaces the recorded
   // address.
   if (!_frontPort->proxy || server.GetPort() == 0) {
      throw Basalt::InvalidStateException("Start the Hub and the DR server before tunnelling to it");
   }
   _frontPort->proxy->AddTarget(target, server.GetAddress(), server.GetPort());
   _frontPort->drTargets[target] = {server.GetAddress(), server.GetPort()};
}

void Hub::RemoveDrServer(const std::string& target)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Works while stopped too, dropping only the record; an unknown target changes nothing.
   if (_frontPort->proxy) {
      _frontPort->proxy->RemoveTarget(target);
   }
   _frontPort->drTargets.erase(target);
}

void Hub::Restart()
{
   // The ports in use are read before Stop, after which the front port reads 0, and written back
   // into the options so Start listens on the same numbers. A Hub serving on 8443 with its front
   // port on 9443 returns on 8443 and 9443.
   const int port = GetPort();
   const int frontPort = GetFrontPort();
   if (port == 0 || frontPort == 0) {
      throw Basalt::InvalidStateException("Start the Hub before restarting it");
   }
   Stop();
   // Every logged-in session is ended, so clients log in again after the restart.
   _sessions->EndAll();
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _frontPort->endpoint.port = port;
      _frontPort->proxyOptions.port = frontPort;
   }
   Start();
}

std::map<std::string, std::string> Hub::GetSessions() const
{
   return _sessions->List();
}

void Hub::EndSession(const std::string& sessionKey)
{
   if (!_sessions->End(sessionKey)) {
      throw Basalt::NotFoundException("No session logged in has the key " + sessionKey);
   }
}

void Hub::LogOut(Orrery::Session& session)
{
   _sessions->End(session.GetKey());
}

void Hub::DropConnections()
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_frontPort->proxy) {
         _frontPort->proxy->DropConnections();
      }
   }
   DropEndpointConnections();
}

Ref<ServedObject> Hub::Serve(const Orrery::Type& type, const std::string& moId)
{
   Ref<ServedObject> object(new ServedObject(type, moId, this));
   _server.RegisterObject(object.Get());
   return object;
}

void Hub::ServeManagers()
{
   using Access = CallGate::Access;
   Ref<ServedObject> instance = Serve(Cairn::ServiceInstance::StaticType(), ServiceInstanceId);
   // The content handler reads the property on each call, so clients get whatever RefreshAbout
   // last wrote; both service instance calls need no login.
   instance->Handle(Cairn::ServiceInstance::RetrieveServiceContentMethod(), Access::Anonymous,
                    [raw = instance.Get()](Orrery::Arguments&) { return raw->Get("content"); });
   instance->Handle(Cairn::ServiceInstance::CurrentTimeMethod(), Access::Anonymous,
                    [](Orrery::Arguments&) { return Orrery::Box(Basalt::System::GetUtcDateTime()); });
   _collectorRef = ServeCollector(PropertyCollectorId);
   _server.RegisterObject(_sessions->MakeSessionManager().Get());
   _server.RegisterObject(_tasks->MakeTaskManager().Get());

   Ref<ServedObject> extensions = Serve(Cairn::ExtensionManager::StaticType(), "ExtensionManager");
   extensions->Handle(Cairn::ExtensionManager::FindExtensionMethod(), Access::LoggedIn, [this](Orrery::Arguments& args) {
      return _sessions->FindExtension(Orrery::Unbox<std::string>(args.at(0).Get()));
   });
   Serve(Cairn::AuthorizationManager::StaticType(), "AuthorizationManager");
   Serve(Cairn::CustomizationSpecManager::StaticType(), "CustomizationSpecManager");
   RefreshAbout();
}

void Hub::RefreshAbout()
{
   const Versions versions = GetVersions();
   Ref<Cairn::AboutInfo> about(new Cairn::AboutInfo);
   const std::pair<const char*, std::string> fields[] = {
      {"name", "Hub Server"},
      {"fullName", "Hub Server " + versions.about + " build-" + GetBuild()},
      {"vendor", "Tandrel"},
      {"version", versions.about},
      {"build", GetBuild()},
      {"osType", "linux-x64"},
      {"productLineId", "hubd"},
      {"apiType", "HubCenter"},
      {"apiVersion", versions.api},
      {"instanceUuid", "5c1e4d7a-0000-4000-8000-00000000c0de"},
   };
   for (const auto& [name, value] : fields) {
      Orrery::WriteField(about.Get(), name, value);
   }
   Ref<Cairn::ServiceInstanceContent> content(new Cairn::ServiceInstanceContent);
   const std::pair<const char*, const Orrery::Type*> managers[] = {
      {"sessionManager", &Cairn::SessionManager::StaticType()},
      {"taskManager", &Cairn::TaskManager::StaticType()},
      {"extensionManager", &Cairn::ExtensionManager::StaticType()},
      {"authorizationManager", &Cairn::AuthorizationManager::StaticType()},
      {"customizationSpecManager", &Cairn::CustomizationSpecManager::StaticType()},
   };
   for (const auto& [field, type] : managers) {
      // Each manager's id is the part of its type name after the first '.', so a name
      // a.SessionManager gives SessionManager. A name without '.' is kept whole, because npos + 1
      // wraps to 0. The references are built here rather than looked up.
      std::string id = type->GetName().substr(type->GetName().find('.') + 1);
      content->SetField(field, Ref<Orrery::MoRef>(new Orrery::MoRef(type->GetName(), std::move(id))).Get());
   }
   content->SetField("rootFolder", Require(_rootFolderId)->_GetRef());
   content->SetField("propertyCollector", _collectorRef);
   content->SetField("about", about.Get());
   Require(ServiceInstanceId)->Set("content", content.Get());
}

Ref<ServedObject> Hub::Find(const std::string& moId) const
{
   Ref<Orrery::ManagedObject> object;
   _server.LookupObject(moId, object);
   return Ref<ServedObject>(dynamic_cast<ServedObject*>(object.Get()));
}

Ref<ServedObject> Hub::Require(const std::string& moId) const
{
   Ref<ServedObject> object = Find(moId);
   if (!object) {
      throw Basalt::NotFoundException("No object " + moId);
   }
   return object;
}

std::map<std::string, size_t> Hub::GetInventorySummary() const
{
   std::map<std::string, size_t> counts;
   std::lock_guard<std::mutex> lock(_mutex);
   // Counts, by type name, the inventory objects still served; ids whose object was deleted are
   // skipped because Find no longer finds them.
   for (const std::string& id : _inventoryIds) {
      if (Ref<ServedObject> object = Find(id)) {
         ++counts[object->GetType().GetName()];
      }
   }
   return counts;
}

void Hub::SetProperty(const std::string& moId, const std::string& path, const std::string& jsonText)
{
   Ref<ServedObject> object = Require(moId);
   // The text is parsed as JSON and converted to the type at that path, with object ids resolved
   // through Require. For example, the text "\"poweredOn\"" at runtime.powerState sets that
   // string.
   const nlohmann::json json = ParseJson(jsonText, "The value of " + moId + "." + path);
   const RefResolver resolve = [this](const std::string& id) { return Ref<Orrery::MoRef>(Require(id)->_GetRef()); };
   object->Set(path, ValueFromJson(json, object->GetPathType(path), resolve, moId + "." + path).Get());
}

void Hub::SetPropertyValue(const std::string& moId, const std::string& path, Any* value)
{
   Require(moId)->Set(path, value);
}

void Hub::Rename(const std::string& moId, const std::string& name)
{
   Ref<ServedObject> object = Require(moId);
   // The top-level name is always written, and each nested copy only when it already holds a
   // value. A type lacking that path throws InvalidArgumentException, which is skipped.
   for (const char* path : {"name", "summary.name", "info.name", "config.name"}) {
      try {
         if (object->Get(path) || std::string(path) == "name") {
            object->Set(path, Orrery::Box(name).Get());
         }
      } catch (const Basalt::InvalidArgumentException&) {
         // The type does not repeat its name there.
      }
   }
}

void Hub::Delete(const std::string& moId)
{
   Ref<ServedObject> object = Require(moId);
   // Unregisters the object first. It then passes each top-level field of every inventory object
   // through WithoutRef with the deleted id, rewriting a field only when that returns an array.
   _server.UnregisterObject(object.Get());
   std::vector<std::string> ids;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      ids = _inventoryIds;
   }
   for (const std::string& id : ids) {
      Ref<ServedObject> holder = Find(id);
      if (!holder) {
         continue;
      }
      for (const Orrery::FieldInfo& property : holder->GetType().GetFields()) {
         if (Ref<Orrery::DataArray> kept = WithoutRef(holder->Get(property.name).Get(), moId)) {
            holder->Set(property.name, kept.Get());
         }
      }
   }
}

std::string Hub::CreateTask(const std::string& descriptionId, std::vector<TaskStep> script)
{
   return _tasks->Create(descriptionId, std::move(script));
}

bool Hub::AdvanceTask(const std::string& taskId)
{
   return _tasks->Advance(taskId);
}

void Hub::ApplyTaskStep(const std::string& taskId, const TaskStep& step)
{
   _tasks->Apply(taskId, step);
}

void Hub::SetNextTaskScript(const std::string& kind, const std::string& moId, std::vector<TaskStep> script)
{
   // Only the four kinds the operations start are accepted. An empty moId sets the script for any
   // target of that kind, and a given one must name a served object.
   if (kind != PowerOnKind && kind != PowerOffKind && kind != RegisterKind && kind != RelocateKind) {
      throw Basalt::InvalidArgumentException("Not a kind of task: " + kind);
   }
   if (!moId.empty()) {
      Require(moId);
   }
   _tasks->SetNextScript(kind, moId, std::move(script));
}

void Hub::SetTaskExpiry(int64_t micros)
{
   _tasks->SetExpiry(micros);
}

void Hub::AddUser(const std::string& userName, const std::string& password)
{
   _sessions->AddUser(userName, password);
}

void Hub::AddExtension(const std::string& key, const std::string& certificateSubject)
{
   _sessions->AddExtension(key, certificateSubject);
}

} // namespace HubSim
