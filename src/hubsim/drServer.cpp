#include <hubsim/drServer.h>

#include "callRules.h"
#include "endpoint.h"
#include "versionDocuments.h"

#include <drtypes/faults.h>
#include <orrery/core/propertyCollectorImpl.h>
#include <drtypes/serviceInstance.h>
#include <drtypes/sessionManager.h>

#include <basalt/dateTime.h>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;

namespace {

constexpr const char* DrNamespace = "dr0";

[[noreturn]] void RefuseDrCall()
{
   Orrery::ThrowFault<Dr::Fault::NotAuthenticated>("The session is not authenticated.");
}

std::string Text(const Orrery::Arguments& args, size_t index)
{
   return Orrery::Unbox<std::string>(args.at(index).Get());
}

} // namespace

// Users and administrators, and the login of a session.
class DrServer::Sessions {
public:
   explicit Sessions(const DrServerOptions& options)
      : _passwords(options.users), _administrators(options.administrators)
   {}

   void AddUser(const std::string& userName, const std::string& password, bool administrator)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _passwords[userName] = password;
      if (administrator) {
         _administrators.insert(userName);
      }
   }

   Ref<Dr::UserSession> Login(const std::string& userName, const std::string& password, const Any* locale,
                              bool administrator)
   {
      bool accepted = false;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         auto it = _passwords.find(userName);
         accepted = it != _passwords.end() && it->second == password &&
                    (!administrator || _administrators.count(userName) != 0);
      }
      Orrery::Session* session = CallRules::CurrentSession();
      if (!accepted || session == nullptr) {
         Orrery::ThrowFault<Dr::Fault::InvalidLogin>(administrator ? "Cannot log in as an administrator."
                                                                   : "Incorrect user name or password.");
      }
      session->SetUserName(userName);
      Ref<Dr::UserSession> record(new Dr::UserSession);
      Orrery::WriteField(record.Get(), "key", session->GetKey());
      Orrery::WriteField(record.Get(), "userName", userName);
      Orrery::WriteField(record.Get(), "loginTime", Basalt::System::GetUtcDateTime());
      if (locale != nullptr) {
         record->SetField("locale", const_cast<Any*>(locale));
      }
      Orrery::WriteField(record.Get(), "admin", administrator);
      return record;
   }

   // Returns the session's key.
   static std::string Logout()
   {
      Orrery::Session* session = CallRules::CurrentSession();
      session->SetUserName(std::string());
      return session->GetKey();
   }

private:
   std::mutex _mutex;
   std::map<std::string, std::string> _passwords;
   std::set<std::string> _administrators;
};

DrServer::DrServer(DrServerOptions options)
   : _address(options.address),
     _port(options.port),
     _identity(options.identity),
     _build(options.build),
     _aboutVersion(options.aboutVersion),
     _apiVersion(RequireVersion(DrNamespace, options.apiVersion).GetVersionString()),
     _rules(new CallRules(&RefuseDrCall)),
     _sessions(new Sessions(options)),
     _endpoint(new Endpoint(_server, *_rules))
{
   using Access = CallGate::Access;
   _instance = new ServedObject(Dr::ServiceInstance::StaticType(), ServiceInstanceId, this);
   _instance->Handle(Dr::ServiceInstance::RetrieveContentMethod(), Access::Anonymous,
                     [this](Orrery::Arguments&) { return _instance->Get("content"); });
   _server.RegisterObject(_instance.Get());

   Ref<ServedObject> manager(new ServedObject(Dr::SessionManager::StaticType(), SessionManagerId, this));
   for (bool administrator : {false, true}) {
      manager->Handle(administrator ? Dr::SessionManager::LoginAdminMethod() : Dr::SessionManager::LoginMethod(),
                      Access::Anonymous, [this, administrator](Orrery::Arguments& args) {
                         return _sessions->Login(Text(args, 0), Text(args, 1), args.at(2).Get(), administrator);
                      });
   }
   manager->Handle(Dr::SessionManager::LogoutMethod(), Access::LoggedIn, [this](Orrery::Arguments&) {
      _collector->EndSession(Sessions::Logout());
      return Ref<Any>();
   });
   _server.RegisterObject(manager.Get());
   _collector = new Orrery::Core::PropertyCollectorImpl(&_server, PropertyCollectorId);
   _server.RegisterObject(_collector.Get());
   RefreshAbout();
}

DrServer::~DrServer()
{
   Stop();
   _collector->Shutdown();
}

Ref<Orrery::StubAdapter> DrServer::CreateLocalAdapter(Orrery::Session* session)
{
   return Ref<Orrery::StubAdapter>(new Orrery::LocalStubAdapter(&_server, session));
}

void DrServer::RefreshAbout()
{
   std::string aboutVersion;
   std::string apiVersion;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      aboutVersion = _aboutVersion;
      apiVersion = _apiVersion;
   }
   Ref<Dr::AboutInfo> about(new Dr::AboutInfo);
   const std::pair<const char*, std::string> fields[] = {
      {"name", "Keel Server"},
      {"fullName", "Keel Server " + aboutVersion + " build-" + _build},
      {"vendor", "Tandrel"},
      {"version", aboutVersion},
      {"build", _build},
      {"apiVersion", apiVersion},
      {"productLineId", "keel"},
      {"instanceUuid", "5c1e4d7a-0000-4000-8000-0000000000d7"},
   };
   for (const auto& [name, value] : fields) {
      Orrery::WriteField(about.Get(), name, value);
   }
   Ref<Dr::ServiceInstanceContent> content(new Dr::ServiceInstanceContent);
   content->SetField("about", about.Get());
   content->SetField("sessionManager",
                     Ref<Orrery::MoRef>(new Orrery::MoRef(Dr::SessionManager::StaticType().GetName(), SessionManagerId)).Get());
   content->SetField("propertyCollector", _collector->_GetRef());
   _instance->Set("content", content.Get());
   const Orrery::Version& advertised = RequireVersion(DrNamespace, apiVersion);
   _endpoint->SetDocument(VersionsPath, MakeVersionsDocument(advertised));
   _endpoint->SetDocument(WsdlPath, MakeWsdlDocument(advertised, "drService"));
}

void DrServer::Start()
{
   EndpointOptions options;
   options.address = _address;
   options.port = _port;
   options.identity = _identity;
   options.commonName = "dr.simulator";
   _endpoint->Start(options);
}

void DrServer::Stop()
{
   _rules->ReleaseDelayed();
   _endpoint->Stop();
}

int DrServer::GetPort() const
{
   return _endpoint->GetPort();
}

std::string DrServer::GetThumbprint() const
{
   return _endpoint->GetThumbprint();
}

void DrServer::AddUser(const std::string& userName, const std::string& password, bool administrator)
{
   _sessions->AddUser(userName, password, administrator);
}

void DrServer::SetApiVersion(const std::string& version)
{
   const std::string known = RequireVersion(DrNamespace, version).GetVersionString();
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _apiVersion = known;
   }
   RefreshAbout();
}

void DrServer::SetAboutVersion(const std::string& version)
{
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _aboutVersion = version;
   }
   RefreshAbout();
}

void DrServer::FailNextCalls(int count, const std::string& faultType, const std::string& message)
{
   _rules->FailNext(count, faultType, message);
}

void DrServer::DelayNextCalls(int count, int64_t delayMicros)
{
   _rules->DelayNext(count, delayMicros);
}

void DrServer::DropConnections()
{
   _endpoint->DropConnections();
}

std::string DrServer::GetVersionsDocument() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return MakeVersionsDocument(RequireVersion(DrNamespace, _apiVersion));
}

std::string DrServer::GetWsdlDocument() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return MakeWsdlDocument(RequireVersion(DrNamespace, _apiVersion), "drService");
}

void DrServer::BeforeCall(const Orrery::MethodInfo& method, Access access)
{
   _rules->Check(access, CallRules::CurrentSession());
}

} // namespace HubSim
