#pragma once
// A connection to the Hub: its fixed managers, the login session and the API versions it speaks.

#include <common/genericConnection.h>

#include <cairn/managers.h>
#include <cairn/serviceInstance.h>
#include <cairn/sessionManager.h>

#include <optional>
#include <set>
#include <string>

namespace Dr {

// Made by the creation functions below. Construction fails with the fault of the product version
// check (a Hub older than 4.0.0, or not a Hub), when the Hub's service content names no property
// collector, task, extension, session or authorization manager, or when the adapter cannot be
// made. Logging in twice, or using a closed connection, is a programming error.
class HubConnection : public GenericConnection {
public:
   static const std::string _sServiceInstanceMoId; // "ServiceInstance"

   HubConnection(SoapStubAdapterFactory* factory, const std::string& loggerName);
   HubConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger);
   ~HubConnection() override;

   void LoginUser(const std::string& userName, const std::string& password,
                  const std::optional<std::string>& locale = std::nullopt);
   // As this DR server's extension: by the client certificate's subject when the factory uses
   // one, else with the user name and password stored for the Hub's host in the credentials store.
   void LoginExtension();
   // The session becomes the user's on the Hub; this connection's own session state stays.
   void ImpersonateUser(const std::string& userName, const std::optional<std::string>& locale = std::nullopt);
   bool SessionIsActive(const std::string& sessionId, const std::string& userName);
   // Without a session: a warning and nothing else.
   void Logout();
   // Logs out (a failure is logged and dropped), then closes the adapter.
   void Close() override;

   // Whether the negotiated API version accepts "cairn.version.version1" ... "5".
   bool IsSupportedVersion1() const { return IsSupportedVersion("cairn.version.version1"); }
   bool IsSupportedVersion2() const { return IsSupportedVersion("cairn.version.version2"); }
   bool IsSupportedVersion3() const { return IsSupportedVersion("cairn.version.version3"); }
   bool IsSupportedVersion4() const { return IsSupportedVersion("cairn.version.version4"); }
   bool IsSupportedVersion5() const { return IsSupportedVersion("cairn.version.version5"); }

   Cairn::ServiceInstance* GetServiceInstance() const { return _serviceInstance.Get(); }
   Cairn::ServiceInstanceContent* GetServiceContent() const { return _serviceContent.Get(); }
   Orrery::MoRef* GetRootFolder() const { return _rootFolder.Get(); }
   Cairn::TaskManager* GetTaskManager() const { return _taskManager.Get(); }
   Cairn::ExtensionManager* GetExtensionManager() const { return _extensionManager.Get(); }
   Cairn::SessionManager* GetSessionManager() const { return _sessionManager.Get(); }
   // Null until the first login; then the session of the last one.
   Cairn::UserSession* GetUserSession() const { return _userSession.Get(); }
   Cairn::AuthorizationManager* GetAuthorizationManager() const { return _authorizationManager.Get(); }
   // Made on first use; Orrery::Fault::SystemError when the Hub names none.
   Cairn::CustomizationSpecManager* GetCustomizationSpecManager();
   bool IsLoggedIn() const { return _loggedIn; }

private:
   void Init();
   void AddSupportedVersions();
   bool IsSupportedVersion(const std::string& name) const;
   void LoggedIn(const Basalt::Ref<Cairn::UserSession>& session);

   Basalt::Ref<Cairn::ServiceInstance> _serviceInstance;
   Basalt::Ref<Cairn::ServiceInstanceContent> _serviceContent;
   Basalt::Ref<Orrery::MoRef> _rootFolder;
   Basalt::Ref<Cairn::TaskManager> _taskManager;
   Basalt::Ref<Cairn::ExtensionManager> _extensionManager;
   Basalt::Ref<Cairn::SessionManager> _sessionManager;
   Basalt::Ref<Cairn::UserSession> _userSession;
   Basalt::Ref<Cairn::CustomizationSpecManager> _customizationSpecManager;
   Basalt::Ref<Cairn::AuthorizationManager> _authorizationManager;
   bool _loggedIn = false;
   std::set<std::string> _supportedVersions;
};

void CreateHubConnection(SoapStubAdapterFactory* factory, const std::string& loggerName,
                         Basalt::Ref<HubConnection>& out);
void CreateHubConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger,
                         Basalt::Ref<HubConnection>& out);
// "https://host[:port]" (the path is ignored; no port: 443 for https, 80 for http), with no
// thumbprint and no client certificate.
void CreateHubConnectionForUnitTest(const std::string& url, const std::string& loggerName,
                                    Basalt::Ref<HubConnection>& out);
void CreateHubConnectionForUnitTest(const std::string& url, Basalt::Service::Logger* logger,
                                    Basalt::Ref<HubConnection>& out);

// Something that hands out connections to the Hub.
class HubConnectionSource : public virtual Basalt::Object {
public:
   ~HubConnectionSource() override = default;
   virtual void GetHubConnection(Basalt::Ref<HubConnection>& out) = 0;
};

} // namespace Dr
