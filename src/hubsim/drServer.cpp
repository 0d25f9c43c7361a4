/*
 * Simulates a Dr service over SOAP: a service instance whose content describes the server, a
 * session manager with user login, administrator login and logout, and a property collector, all
 * registered on _server. Credentials live in the nested Sessions, which AddUser and the login
 * handlers share under one mutex. Start and Stop only open and close the TLS endpoint, so the
 * registered objects and added users are kept across a restart.
 */
#include <hubsim/drServer.h>

#include "callRules.h"
#include "endpoint.h"

#include <drtypes/faults.h>
#include <drtypes/serviceInstance.h>
#include <drtypes/sessionManager.h>

#include <basalt/dateTime.h>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;

namespace {

// Given to the profile as its refusal handler; it always throws NotAuthenticated.
[[noreturn]] void RefuseDrCall()
{
   Orrery::ThrowFault<Dr::Fault::NotAuthenticated>("The session is not authenticated.");
}

// Unboxes argument index as a string; the login handlers read the user name at 0 and the password
// at 1.
std::string Text(const Orrery::Arguments& args, size_t index)
{
   return Orrery::Unbox<std::string>(args.at(index).Get());
}

} // namespace

// Users and administrators, and the login of a session.
class DrServer::Sessions {
public:
   // Seeds the password map and administrator set from the options.
   explicit Sessions(const DrServerOptions& options)
      : _passwords(options.users), _administrators(options.administrators)
   {}

   // A repeated user name replaces its password; passing false never removes an existing
   // administrator, because the set is only inserted into.
   void AddUser(const std::string& userName, const std::string& password, bool administrator)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _passwords[userName] = password;
      if (administrator) {
         _administrators.insert(userName);
      }
   }

   // Checks the credentials under the lock, then binds the user to the calling session and returns
   // a fresh UserSession record. An administrator login also needs the user in the administrator
   // set; an unknown user, a wrong password, a missing administrator right or no current session
   // all throw InvalidLogin.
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
      // Argument 2 may be null, and the locale is stored only when given.
      if (locale != nullptr) {
         record->SetField("locale", const_cast<Any*>(locale));
      }
      Orrery::WriteField(record.Get(), "admin", administrator);
      return record;
   }

private:
   // Guards both collections, which AddUser and the login handlers both use.
   std::mutex _mutex;
   std::map<std::string, std::string> _passwords;
   std::set<std::string> _administrators;
};

namespace {

const SimulatedServer::Profile DrProfile = {"dr0", DrServer::VersionsPath, DrServer::WsdlPath, "drService",
                                            "dr", "/dr", &RefuseDrCall};

} // namespace

DrServer::DrServer(DrServerOptions options)
   : SimulatedServer(DrProfile, options.apiVersion, options.aboutVersion, options.build),
     _options(std::move(options)),
     _sessions(new Sessions(_options))
{
   using Access = CallGate::Access;
   _instance = new ServedObject(Dr::ServiceInstance::StaticType(), ServiceInstanceId, this);
   _instance->Handle(Dr::ServiceInstance::RetrieveContentMethod(), Access::Anonymous,
                     [this](Orrery::Arguments&) { return _instance->Get("content"); });
   _server.RegisterObject(_instance.Get());

   Ref<ServedObject> manager(new ServedObject(Dr::SessionManager::StaticType(), SessionManagerId, this));
   // One lambda serves both login methods; its captured flag makes the login an administrator
   // login.
   for (bool administrator : {false, true}) {
      manager->Handle(administrator ? Dr::SessionManager::LoginAdminMethod() : Dr::SessionManager::LoginMethod(),
                      Access::Anonymous, [this, administrator](Orrery::Arguments& args) {
                         return _sessions->Login(Text(args, 0), Text(args, 1), args.at(2).Get(), administrator);
                      });
   }
   manager->Handle(Dr::SessionManager::LogoutMethod(), Access::LoggedIn, [this](Orrery::Arguments&) {
      LogOut(*CallRules::CurrentSession());
      return Ref<Any>();
   });
   _server.RegisterObject(manager.Get());
   _collectorRef = ServeCollector(PropertyCollectorId);
   // Runs last because it writes content into _instance and reads _collectorRef, both set above.
   RefreshAbout();
}

DrServer::~DrServer()
{
   Stop();
}

// Rebuilds the AboutInfo from the current versions and build, then replaces the whole instance
// content, including the session manager and collector references. For example, version 1.2 with
// build 5 gives a fullName ending in "1.2 build-5".
void DrServer::RefreshAbout()
{
   const Versions versions = GetVersions();
   Ref<Dr::AboutInfo> about(new Dr::AboutInfo);
   const std::pair<const char*, std::string> fields[] = {
      {"name", "Keel Server"},
      {"fullName", "Keel Server " + versions.about + " build-" + GetBuild()},
      {"vendor", "Tandrel"},
      {"version", versions.about},
      {"build", GetBuild()},
      {"apiVersion", versions.api},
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
   content->SetField("propertyCollector", _collectorRef);
   _instance->Set("content", content.Get());
}

void DrServer::Start()
{
   EndpointOptions options;
   options.address = _options.address;
   options.port = _options.port;
   options.identity = _options.identity;
   options.commonName = "dr.simulator";
   StartEndpoint(options);
}

void DrServer::Stop()
{
   StopEndpoint();
}

void DrServer::AddUser(const std::string& userName, const std::string& password, bool administrator)
{
   _sessions->AddUser(userName, password, administrator);
}

void DrServer::DropConnections()
{
   DropEndpointConnections();
}

} // namespace HubSim
