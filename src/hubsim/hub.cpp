#include <hubsim/hub.h>

#include "callRules.h"
#include "hubSessions.h"
#include "hubTasks.h"
#include "lists.h"
#include "versionDocuments.h"

#include <cairn/environmentBrowser.h>
#include <cairn/faults.h>
#include <cairn/managers.h>
#include <cairn/serviceInstance.h>
#include <orrery/dataType.h>

#include <basalt/dateTime.h>
#include <basalt/exception.h>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;

namespace {

constexpr const char* HubNamespace = "cairn25";

[[noreturn]] void RefuseHubCall()
{
   Orrery::ThrowFault<Cairn::Fault::NotAuthenticated>("The session is not authenticated.");
}

} // namespace

class Hub::Faults : public CallRules {
public:
   Faults() : CallRules(&RefuseHubCall) {}
};

Hub::Hub(HubOptions options)
   : _aboutVersion(options.aboutVersion),
     _build(options.build),
     _apiVersion(RequireVersion(HubNamespace, options.apiVersion).GetVersionString()),
     _sessions(new Sessions(options, this)),
     _tasks(new Tasks(_server, this, [this](const std::string& moId) { return Ref<Orrery::MoRef>(Require(moId)->_GetRef()); })),
     _faults(new Faults)
{
   LoadFixture(options);
   ServeManagers();
}

Hub::~Hub() = default;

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
   instance->Handle(Cairn::ServiceInstance::RetrieveServiceContentMethod(), Access::Anonymous,
                    [this, raw = instance.Get()](Orrery::Arguments&) { return raw->Get("content"); });
   instance->Handle(Cairn::ServiceInstance::CurrentTimeMethod(), Access::Anonymous,
                    [](Orrery::Arguments&) { return Orrery::Box(Basalt::System::GetUtcDateTime()); });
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
   std::string aboutVersion;
   std::string apiVersion;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      aboutVersion = _aboutVersion;
      apiVersion = _apiVersion;
   }
   Ref<Cairn::AboutInfo> about(new Cairn::AboutInfo);
   const std::pair<const char*, std::string> fields[] = {
      {"name", "Hub Server"},
      {"fullName", "Hub Server " + aboutVersion + " build-" + _build},
      {"vendor", "Tandrel"},
      {"version", aboutVersion},
      {"build", _build},
      {"osType", "linux-x64"},
      {"productLineId", "hubd"},
      {"apiType", "HubCenter"},
      {"apiVersion", apiVersion},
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
      std::string id = type->GetName().substr(type->GetName().find('.') + 1);
      content->SetField(field, Ref<Orrery::MoRef>(new Orrery::MoRef(type->GetName(), std::move(id))).Get());
   }
   content->SetField("rootFolder", Require(_rootFolderId)->_GetRef());
   content->SetField("propertyCollector",
                     Ref<Orrery::MoRef>(new Orrery::MoRef("PropertyCollector", PropertyCollectorId)).Get());
   content->SetField("about", about.Get());
   Require(ServiceInstanceId)->Set("content", content.Get());
}

Ref<Orrery::StubAdapter> Hub::CreateLocalAdapter(Orrery::Session* session)
{
   return Ref<Orrery::StubAdapter>(new Orrery::LocalStubAdapter(&_server, session));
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
   nlohmann::json json;
   try {
      json = nlohmann::json::parse(jsonText);
   } catch (const nlohmann::json::exception& e) {
      throw Basalt::InvalidArgumentException("Not JSON: " + std::string(e.what()));
   }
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
      for (const Orrery::FieldInfo& property : Orrery::GetProperties(holder->GetType())) {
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

void Hub::SetApiVersion(const std::string& version)
{
   const std::string known = RequireVersion(HubNamespace, version).GetVersionString();
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _apiVersion = known;
   }
   RefreshAbout();
}

void Hub::SetAboutVersion(const std::string& version)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _aboutVersion = version;
   }
   RefreshAbout();
}

void Hub::AddUser(const std::string& userName, const std::string& password)
{
   _sessions->AddUser(userName, password);
}

void Hub::AddExtension(const std::string& key, const std::string& certificateSubject)
{
   _sessions->AddExtension(key, certificateSubject);
}

void Hub::FailNextCalls(int count, const std::string& faultType, const std::string& message)
{
   _faults->FailNext(count, faultType, message);
}

void Hub::DelayNextCalls(int count, int64_t delayMicros)
{
   _faults->DelayNext(count, delayMicros);
}

std::string Hub::GetVersionsDocument() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return MakeVersionsDocument(RequireVersion(HubNamespace, _apiVersion));
}

std::string Hub::GetWsdlDocument() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return MakeWsdlDocument(RequireVersion(HubNamespace, _apiVersion), "cairnService");
}

void Hub::BeforeCall(const Orrery::MethodInfo& method, Access access)
{
   _faults->Check(access);
}

} // namespace HubSim
