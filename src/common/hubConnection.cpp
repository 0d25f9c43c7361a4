/*
 * Connects to a hub server and gives access to its managers. Each constructor runs Init, which
 * builds a stub on the fixed "ServiceInstance" reference, fetches the service content, runs the
 * product version check and builds one stub per manager from that content. A login goes through
 * LoginUser or LoginExtension, and both end in LoggedIn, which stores the session and sets
 * _loggedIn. Logout and Close read that flag. Close logs out first and then closes the underlying
 * connection, and the destructor calls Close.
 */
#include <common/hubConnection.h>

#include <common/credentialsStore.h>
#include <common/credentialsStore/secretBytes.h>
#include <common/drConstants.h>
#include <common/extensionKey.h>
#include <common/guardedCall.h>
#include <common/productVersion.h>

#include <basalt/runTimeFailure.h>
#include <orrery/core/propertyCollector.h>


namespace Dr {

namespace {

using Basalt::Service::LogInternal;

// Prefix for every log line in this file, so messages name the hub the same way throughout.
const std::string& ShortName()
{
   return DrConstants::GetHubShortName();
}

// Wraps a newly allocated stub on the given adapter and reference in a Ref, so callers never hold
// the raw pointer.
template <typename StubType>
Basalt::Ref<StubType> MakeStub(Orrery::StubAdapter* adapter, Orrery::MoRef* reference)
{
   return new StubType(adapter, reference);
}

// Wipes a password when it goes out of use, however the login ends.
class PasswordGuard {
public:
   explicit PasswordGuard(std::string& password) : _password(password) {}
   ~PasswordGuard() { Credentials::WipeString(_password); }

private:
   // A reference, not a copy: the guard must be destroyed while the string it wipes still exists.
   std::string& _password;
};

} // namespace

// Managed object id that Init pairs with the ServiceInstance type name to reach the server's root
// object.
const std::string HubConnection::_sServiceInstanceMoId = "ServiceInstance";

// The server is contacted during construction, because Init fetches content and checks the version
// before the object is usable.
HubConnection::HubConnection(SoapStubAdapterFactory* factory, const std::string& loggerName)
   : GenericConnection(factory, loggerName)
{
   Init();
}

HubConnection::HubConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger)
   : GenericConnection(factory, logger)
{
   Init();
}

HubConnection::~HubConnection()
{
   // Inside a destructor a call resolves to this class's Close anyway; the qualified name makes
   // that explicit.
   GuardedCall(_logger.Get(), (ShortName() + " Connection: Failed to close").c_str(), [this] { HubConnection::Close(); });
}

// Service content is fetched first because every manager reference below comes from it, and the
// version check comes before any manager stub is built.
void HubConnection::Init()
{
   Orrery::StubAdapter* adapter = GetAdapter();
   _serviceInstance = MakeStub<Cairn::ServiceInstance>(
      adapter, new Orrery::MoRef(Cairn::ServiceInstance::StaticType().GetName(), _sServiceInstanceMoId));
   // Kept as a member so GetCustomizationSpecManager can build its stub later from the same
   // content.
   _serviceContent = _serviceInstance->RetrieveContent();

   const std::string name = GetServerName();
   Basalt::Service::Logger* logger = GetLogger();
   const Cairn::ServiceInstanceContent& content = RequireResult(_serviceContent.Get(), "service content", name, logger);
   // The about information must be present before the version check, which receives 4, 0, 0
   // together with the server name.
   VerifyHubProductVersion(RequireResult(content.GetAbout(), "about information", name, logger), 4, 0, 0, name, logger);

   _propertyCollector = MakeStub<Orrery::Core::PropertyCollector>(
      adapter, RequireReference(content.GetPropertyCollector(), "property collector", name, logger));
   // The root folder is kept only as a reference; no stub is built for it.
   _rootFolder = content.GetRootFolder();
   _taskManager = MakeStub<Cairn::TaskManager>(
      adapter, RequireReference(content.GetTaskManager(), "task manager", name, logger));
   _extensionManager = MakeStub<Cairn::ExtensionManager>(
      adapter, RequireReference(content.GetExtensionManager(), "extension manager", name, logger));
   _sessionManager = MakeStub<Cairn::SessionManager>(
      adapter, RequireReference(content.GetSessionManager(), "session manager", name, logger));
   _authorizationManager = MakeStub<Cairn::AuthorizationManager>(
      adapter, RequireReference(content.GetAuthorizationManager(), "authorization manager", name, logger));
   // Runs last, after every manager stub exists.
   AddSupportedVersions();
}

// Probes model names version1 to version5; for example i = 3 gives "cairn.version.version3". Only
// names that the connection's version reports as compatible are kept, and IsSupportedVersion
// checks against them.
void HubConnection::AddSupportedVersions()
{
   for (int i = 1; i <= 5; ++i) {
      const std::string name = "cairn.version.version" + std::to_string(i);
      if (GetVersion()->IsCompatible(Orrery::FindVersionByModelName(name))) {
         LogInternal(GetLogger(), 5, "Compatible with %1", name);
         _supportedVersions.insert(name);
      } else {
         LogInternal(GetLogger(), 5, "Not compatible with %1", name);
      }
   }
}

bool HubConnection::IsSupportedVersion(const std::string& name) const
{
   // Exact string match, so only the five names built in AddSupportedVersions can ever return
   // true.
   return _supportedVersions.count(name) != 0;
}

// Shared end of both login paths. _loggedIn is set only after _userSession is stored, and Logout
// relies on that order when it reads the session key.
void HubConnection::LoggedIn(const Basalt::Ref<Cairn::UserSession>& session)
{
   RequireResult(session.Get(), "user session", GetServerName(), GetLogger());
   _userSession = session;
   LogInternal(GetLogger(), 5, "%1 Connection: Logged in session %2", ShortName(),
               GetPrintableSessionId(_userSession->GetKey()));
   _loggedIn = true;
}

void HubConnection::LoginUser(const std::string& userName, const std::string& password,
                              const std::optional<std::string>& locale)
{
   BASALT_ASSERT(IsValid());
   // A second login needs a Logout first.
   BASALT_ASSERT(!_loggedIn);
   LogInternal(GetLogger(), 5, "%1 Connection: Authenticating unprivileged user '%2'", ShortName(), userName);
   LoggedIn(_sessionManager->Login(userName, password, locale));
}

void HubConnection::LoginExtension()
{
   BASALT_ASSERT(IsValid());
   BASALT_ASSERT(!_loggedIn);
   // Without a client certificate, the user name and password come from the credentials store,
   // keyed by the factory's proxy host. With one, the login goes by subject name using the
   // extension key.
   if (!GetFactory()->UsesClientCertificate()) {
      std::string userName;
      std::string password;
      // Declared after password, so it is destroyed first and wipes the password on every exit
      // from this block, including a throwing Login.
      PasswordGuard guard(password);
      CredentialsStore::RetrieveCredentials(GetFactory()->GetProxyHost(), userName, password);
      LogInternal(GetLogger(), 5, "%1 Connection: Logging in as user '%2'", ShortName(), userName);
      LoggedIn(_sessionManager->Login(userName, password, std::nullopt));
      return;
   }
   LogInternal(GetLogger(), 5, "%1 Connection: Logging in extension by subject name", ShortName());
   LoggedIn(_sessionManager->LoginExtensionBySubjectName(GetExtensionKey(), std::nullopt));
}

// Asserts only a valid connection, and leaves _loggedIn and _userSession unchanged.
void HubConnection::ImpersonateUser(const std::string& userName, const std::optional<std::string>& locale)
{
   BASALT_ASSERT(IsValid());
   LogInternal(GetLogger(), 5, "%1 Connection: Impersonating user '%2'", ShortName(), userName);
   _sessionManager->ImpersonateUser(userName, locale);
   LogInternal(GetLogger(), 5, "%1 Connection: Impersonated user: '%2'", ShortName(), userName);
}

bool HubConnection::SessionIsActive(const std::string& sessionId, const std::string& userName)
{
   BASALT_ASSERT(IsValid());
   const bool active = _sessionManager->SessionIsActive(sessionId, userName);
   LogInternal(GetLogger(), 5, "%1 Connection: Session: %2, user %3, Active? %4", ShortName(),
               GetPrintableSessionId(sessionId), userName, active);
   return active;
}

// Calling this while not logged in only logs a warning at level 4, so repeated calls do no harm.
void HubConnection::Logout()
{
   if (!_loggedIn) {
      LogInternal(GetLogger(), 4, "%1 Connection: Can't log out because not logged in", ShortName());
      return;
   }
   // Captured before the call, so both log lines name the same session.
   const std::string session = GetPrintableSessionId(_userSession->GetKey());
   LogInternal(GetLogger(), 6, "%1 Connection: Logging out session %2", ShortName(), session);
   // Logged out even if the call fails: a session the server would not end is not ours to retry.
   _loggedIn = false;
   _sessionManager->Logout();
   LogInternal(GetLogger(), 6, "%1 Connection: Logged out session %2", ShortName(), session);
}

// Logs out while the connection is still open, then closes the base connection.
void HubConnection::Close()
{
   if (_loggedIn) {
      GuardedCall(GetLogger(), (ShortName() + " Connection: Failed to logout").c_str(), [this] { Logout(); });
   }
   GenericConnection::Close();
}

// Built on first use and cached, so later calls return the same stub.
Cairn::CustomizationSpecManager* HubConnection::GetCustomizationSpecManager()
{
   if (!_customizationSpecManager) {
      _customizationSpecManager = MakeStub<Cairn::CustomizationSpecManager>(
         GetAdapter(), RequireReference(_serviceContent->GetCustomizationSpecManager(), "customization spec manager",
                                        GetServerName(), GetLogger()));
   }
   return _customizationSpecManager.Get();
}

void CreateHubConnection(SoapStubAdapterFactory* factory, const std::string& loggerName,
                         Basalt::Ref<HubConnection>& out)
{
   // The new connection is handed back through the out parameter; construction has already run
   // Init.
   out = new HubConnection(factory, loggerName);
}

void CreateHubConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger,
                         Basalt::Ref<HubConnection>& out)
{
   out = new HubConnection(factory, logger);
}

namespace {

Basalt::Ref<SoapStubAdapterFactory> MakeUnitTestFactory(const std::string& url)
{
   bool isSSL = false;
   std::string host;
   int port = -1;
   std::string path;
   Basalt::Http::ParseHttpURL(url, isSSL, host, port, path);
   if (port == -1) {
      port = isSSL ? 443 : 80;
   }
   return new HubSoapStubAdapterFactory(host, port, std::string(), false);
}

} // namespace

void CreateHubConnectionForUnitTest(const std::string& url, const std::string& loggerName,
                                    Basalt::Ref<HubConnection>& out)
{
   CreateHubConnection(MakeUnitTestFactory(url).Get(), loggerName, out);
}

void CreateHubConnectionForUnitTest(const std::string& url, Basalt::Service::Logger* logger,
                                    Basalt::Ref<HubConnection>& out)
{
   CreateHubConnection(MakeUnitTestFactory(url).Get(), logger, out);
}

} // namespace Dr
