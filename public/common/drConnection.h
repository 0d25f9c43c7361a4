#pragma once
// A connection to a peer DR server through a Hub's tunnel, and its login session.

#include <common/genericConnection.h>

#include <drtypes/serviceInstance.h>
#include <drtypes/sessionManager.h>

#include <optional>
#include <string>

namespace Dr {

// Construction fails with the fault of the product version check (unless skipped: a server older
// than 1.5.0), when the server's content names no property collector or session manager, or when
// the adapter cannot be made. Logging in twice, or using a closed connection, is a programming
// error.
class DrConnection : public GenericConnection {
public:
   static const std::string _sServiceInstanceMoId; // "DrServiceInstance"

   DrConnection(SoapStubAdapterFactory* factory, const std::string& loggerName, bool skipVersionCheck);
   DrConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger);
   ~DrConnection() override;

   void Login(const std::string& userName, const std::string& password,
              const std::optional<std::string>& locale = std::nullopt);
   void LoginAdmin(const std::string& userName, const std::string& password,
                   const std::optional<std::string>& locale = std::nullopt);
   // Without a session: a warning and nothing else.
   void Logout();
   // Logs out (a failure is logged and dropped), then closes the adapter.
   void Close() override;

   Dr::ServiceInstance* GetServiceInstance() const { return _serviceInstance.Get(); }
   Dr::ServiceInstanceContent* GetServiceContent() const { return _serviceContent.Get(); }
   Dr::SessionManager* GetSessionManager() const { return _sessionManager.Get(); }
   // Null until the first login; then the session of the last one.
   Dr::UserSession* GetUserSession() const { return _userSession.Get(); }
   bool IsLoggedIn() const { return _loggedIn; }

private:
   void Init();
   void LoggedIn(const Basalt::Ref<Dr::UserSession>& session, const char* message);

   Basalt::Ref<Dr::ServiceInstance> _serviceInstance;
   Basalt::Ref<Dr::ServiceInstanceContent> _serviceContent;
   Basalt::Ref<Dr::SessionManager> _sessionManager;
   Basalt::Ref<Dr::UserSession> _userSession;
   bool _loggedIn = false;
   const bool _skipVersionCheck;
};

void CreateDrConnection(SoapStubAdapterFactory* factory, const std::string& loggerName,
                        Basalt::Ref<DrConnection>& out);
void CreateDrConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger,
                        Basalt::Ref<DrConnection>& out);
// From a pseudo-URL (DrSoapStubAdapterFactory::ParsePseudoURL), with no thumbprint.
void CreateDrConnectionForUnitTest(const std::string& pseudoURL, const std::string& loggerName,
                                   Basalt::Ref<DrConnection>& out, bool skipVersionCheck = false);
void CreateDrConnectionForUnitTest(const std::string& pseudoURL, Basalt::Service::Logger* logger,
                                   Basalt::Ref<DrConnection>& out);

} // namespace Dr
