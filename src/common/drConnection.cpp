/*
 * Manages a session with the DR service over a SOAP stub adapter. Construction fetches the service
 * content, checks the product version unless told not to, and builds the property collector and
 * session manager from references in that content. Login or LoginAdmin records the returned user
 * session. Close logs out if needed before the base connection closes, and the destructor runs
 * Close. The factory helpers create connections, and the unit-test helpers build the factory from
 * a pseudo-URL.
 */
#include <common/drConnection.h>

#include <common/drConstants.h>
#include <common/guardedCall.h>
#include <common/productVersion.h>

#include <basalt/runTimeFailure.h>
#include <orrery/core/propertyCollector.h>

namespace Dr {

namespace {

using Basalt::Service::LogInternal;

const std::string& ShortName()
{
   return DrConstants::GetKeelShortName();
}

} // namespace

// This is the fixed managed object id through which the service instance is reached.
const std::string DrConnection::_sServiceInstanceMoId = "DrServiceInstance";

DrConnection::DrConnection(SoapStubAdapterFactory* factory, const std::string& loggerName, bool skipVersionCheck)
   : GenericConnection(factory, loggerName), _skipVersionCheck(skipVersionCheck)
{
   // Init runs inside the constructor, so a failed content fetch or version check makes
   // construction itself throw.
   Init();
}

DrConnection::DrConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger)
   : GenericConnection(factory, logger), _skipVersionCheck(false)
{
   Init();
}

DrConnection::~DrConnection()
{
   // The qualified call runs this class's Close, and it is passed through GuardedCall together
   // with a failure message.
   GuardedCall(_logger.Get(), (ShortName() + " Connection: Failed to close.").c_str(), [this] { DrConnection::Close(); });
}

void DrConnection::Init()
{
   Orrery::StubAdapter* adapter = GetAdapter();
   _serviceInstance = new Dr::ServiceInstance(
      adapter, new Orrery::MoRef(Dr::ServiceInstance::StaticType().GetName(), _sServiceInstanceMoId));
   _serviceContent = _serviceInstance->RetrieveContent();
   const std::string name = GetServerName();
   Basalt::Service::Logger* logger = GetLogger();
   // Every part of the content is passed through RequireResult or RequireReference, with a
   // description and the server name, before it is used.
   const Dr::ServiceInstanceContent& content = RequireResult(_serviceContent.Get(), "service content", name, logger);
   // Requires version 1.5.0 or later. Only the unit-test creator that takes a flag can skip this
   // check.
   if (!_skipVersionCheck) {
      VerifyDrProductVersion(RequireResult(content.GetAbout(), "about information", name, logger), 1, 5, 0, name,
                             logger);
   }
   _propertyCollector = new Orrery::Core::PropertyCollector(
      adapter, RequireReference(content.GetPropertyCollector(), "property collector", name, logger));
   _sessionManager = new Dr::SessionManager(
      adapter, RequireReference(content.GetSessionManager(), "session manager", name, logger));
}

void DrConnection::LoggedIn(const Basalt::Ref<Dr::UserSession>& session, const char* message)
{
   // The session is checked before it is stored, and the logged-in flag is set only after that, so
   // a rejected session leaves the connection logged out.
   RequireResult(session.Get(), "user session", GetServerName(), GetLogger());
   _userSession = session;
   _loggedIn = true;
   LogInternal(GetLogger(), 5, message, ShortName(), GetPrintableSessionId(_userSession->GetKey()));
}

void DrConnection::Login(const std::string& userName, const std::string& password,
                         const std::optional<std::string>& locale)
{
   // Login must come after a successful construction and with no session already open.
   BASALT_ASSERT(IsValid());
   BASALT_ASSERT(!_loggedIn);
   LogInternal(GetLogger(), 5, "%1 Connection: Logging in.", ShortName());
   LoggedIn(_sessionManager->Login(userName, password, locale), "%1 Connection: Logged in session %2.");
}

void DrConnection::LoginAdmin(const std::string& userName, const std::string& password,
                              const std::optional<std::string>& locale)
{
   BASALT_ASSERT(IsValid());
   BASALT_ASSERT(!_loggedIn);
   LogInternal(GetLogger(), 5, "%1 Connection: Logging in admin.", ShortName());
   // Differs from Login only in the session manager call and the log text.
   LoggedIn(_sessionManager->LoginAdmin(userName, password, locale), "%1 Connection: Logged in admin session %2.");
}

void DrConnection::Logout()
{
   if (!_loggedIn) {
      LogInternal(GetLogger(), 4, "%1 Connection: Can't log out because not logged in.", ShortName());
      return;
   }
   // The session id is captured before the call so that both log lines name the same session.
   const std::string session = GetPrintableSessionId(_userSession->GetKey());
   LogInternal(GetLogger(), 5, "%1 Connection: Logging out session %2.", ShortName(), session);
   // Logged out even if the call fails: a session the server would not end is not ours to retry.
   _loggedIn = false;
   // If this throws, the second log line is skipped, but the flag is already cleared.
   _sessionManager->Logout();
   LogInternal(GetLogger(), 5, "%1 Connection: Logged out session %2.", ShortName(), session);
}

void DrConnection::Close()
{
   if (_loggedIn) {
      // Logout is wrapped in GuardedCall with its own message, and the base Close follows it.
      GuardedCall(GetLogger(), (ShortName() + " Connection: Failed to logout.").c_str(), [this] { Logout(); });
   }
   GenericConnection::Close();
}

void CreateDrConnection(SoapStubAdapterFactory* factory, const std::string& loggerName,
                        Basalt::Ref<DrConnection>& out)
{
   // Connections made here always check the product version.
   out = new DrConnection(factory, loggerName, false);
}

void CreateDrConnection(SoapStubAdapterFactory* factory, Basalt::Service::Logger* logger,
                        Basalt::Ref<DrConnection>& out)
{
   out = new DrConnection(factory, logger);
}

namespace {

Basalt::Ref<SoapStubAdapterFactory> MakeUnitTestFactory(const std::string& pseudoURL)
{
   std::string proxyHost;
   int proxyPort = -1;
   std::string drHost;
   int drPort = -1;
   // Both ports start at -1 before the pseudo-URL is parsed into proxy and DR host and port.
   DrSoapStubAdapterFactory::ParsePseudoURL(pseudoURL, proxyHost, proxyPort, drHost, drPort);
   return new DrSoapStubAdapterFactory(proxyHost, proxyPort, drHost, drPort, std::string());
}

} // namespace

void CreateDrConnectionForUnitTest(const std::string& pseudoURL, const std::string& loggerName,
                                   Basalt::Ref<DrConnection>& out, bool skipVersionCheck)
{
   out = new DrConnection(MakeUnitTestFactory(pseudoURL).Get(), loggerName, skipVersionCheck);
}

void CreateDrConnectionForUnitTest(const std::string& pseudoURL, Basalt::Service::Logger* logger,
                                   Basalt::Ref<DrConnection>& out)
{
   // Goes through CreateDrConnection, so this variant never skips the version check.
   CreateDrConnection(MakeUnitTestFactory(pseudoURL).Get(), logger, out);
}

} // namespace Dr
