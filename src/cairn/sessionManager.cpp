/*
 * Declares the remote schema for the session manager: a user-session data type, the managed type
 * that holds the current session, and six remote methods. Four of them are login variants that
 * share one definition helper, which adds a trailing optional locale and fixes the result type to
 * the session. Each method definition is cached in a function-local static, and the wrappers box
 * their arguments in declared parameter order before handing them to _Call. A namespace-scope
 * static defines all six methods at load time.
 */
#include <cairn/sessionManager.h>

namespace Cairn {

using namespace Orrery::Definitions;

// Session times are DateTime values, and extensionSession is the only boolean field; the remaining
// fields are text.
ORRERY_DEFINE_DATA(UserSession, Orrery::DataObject, "cairn.UserSession", Orrery::Required<Text>("key"),
                   Orrery::Required<Text>("userName"), Orrery::Optional<Text>("fullName"),
                   Orrery::Required<Basalt::System::DateTime>("loginTime"),
                   Orrery::Required<Basalt::System::DateTime>("lastActiveTime"), Orrery::Required<Text>("locale"),
                   Orrery::Required<Text>("messageLocale"), Orrery::Optional<bool>("extensionSession"),
                   Orrery::Optional<Text>("ipAddress"), Orrery::Optional<Text>("userAgent"))

const Orrery::Type& SessionManager::StaticType()
{
   // The current session is optional, so the property may be absent.
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.SessionManager", nullptr,
                                                                 {Orrery::Optional<UserSession>("currentSession")});
   return type;
}

namespace {

// The parameter list is taken by value so the locale can be appended without touching the caller's
// list, and locale therefore always comes last. For example, Login ends up declared as (userName,
// password, locale).
const Orrery::MethodInfo& DefineLogin(const char* name, std::vector<Orrery::ParamInfo> params)
{
   params.push_back(OptionalParam<Text>("locale"));
   // Every login variant declares the same result type, which is what lets each wrapper below
   // convert the reply with ResultAs<UserSession>.
   return Orrery::DefineMethod(SessionManager::StaticType(), name, std::move(params), &UserSession::StaticType());
}

} // namespace

const Orrery::MethodInfo& SessionManager::LoginMethod()
{
   static const auto& method = DefineLogin("Login", {Param<Text>("userName"), Param<Text>("password")});
   return method;
}

const Orrery::MethodInfo& SessionManager::LoginExtensionBySubjectNameMethod()
{
   static const auto& method = DefineLogin("LoginExtensionBySubjectName", {Param<Text>("extensionKey")});
   return method;
}

const Orrery::MethodInfo& SessionManager::LoginExtensionByCertificateMethod()
{
   static const auto& method = DefineLogin("LoginExtensionByCertificate", {Param<Text>("extensionKey")});
   return method;
}

const Orrery::MethodInfo& SessionManager::ImpersonateUserMethod()
{
   static const auto& method = DefineLogin("ImpersonateUser", {Param<Text>("userName")});
   return method;
}

const Orrery::MethodInfo& SessionManager::LogoutMethod()
{
   // A null result type declares that the method returns nothing, so Logout discards the reply.
   static const auto& method = Orrery::DefineMethod(StaticType(), "Logout", {}, nullptr);
   return method;
}

const Orrery::MethodInfo& SessionManager::SessionIsActiveMethod()
{
   // The result type is bool, and SessionIsActive unboxes it from the reply.
   static const auto& method = Orrery::DefineMethod(
      StaticType(), "SessionIsActive", {Param<Text>("sessionID"), Param<Text>("userName")}, &Orrery::TypeOf<bool>());
   return method;
}

Basalt::Ref<UserSession> SessionManager::Login(const std::string& userName, const std::string& password,
                                               const std::optional<std::string>& locale)
{
   // Arguments are matched to parameters by position, so their order must stay userName, password,
   // locale. BoxOptional carries an empty locale as an absent value.
   return Orrery::ResultAs<UserSession>(
      _Call(LoginMethod(), {Orrery::Box(userName), Orrery::Box(password), Orrery::BoxOptional(locale)}));
}

Basalt::Ref<UserSession> SessionManager::LoginExtensionBySubjectName(const std::string& extensionKey,
                                                                     const std::optional<std::string>& locale)
{
   return Orrery::ResultAs<UserSession>(
      _Call(LoginExtensionBySubjectNameMethod(), {Orrery::Box(extensionKey), Orrery::BoxOptional(locale)}));
}

Basalt::Ref<UserSession> SessionManager::LoginExtensionByCertificate(const std::string& extensionKey,
                                                                     const std::optional<std::string>& locale)
{
   return Orrery::ResultAs<UserSession>(
      _Call(LoginExtensionByCertificateMethod(), {Orrery::Box(extensionKey), Orrery::BoxOptional(locale)}));
}

Basalt::Ref<UserSession> SessionManager::ImpersonateUser(const std::string& userName,
                                                         const std::optional<std::string>& locale)
{
   // The impersonated user name comes first and the locale last, following the order DefineLogin
   // produced.
   return Orrery::ResultAs<UserSession>(_Call(ImpersonateUserMethod(), {Orrery::Box(userName), Orrery::BoxOptional(locale)}));
}

void SessionManager::Logout()
{
   _Call(LogoutMethod());
}

bool SessionManager::SessionIsActive(const std::string& sessionId, const std::string& userName)
{
   // The caller's sessionId fills the parameter declared as "sessionID".
   return Orrery::Unbox<bool>(_Call(SessionIsActiveMethod(), {Orrery::Box(sessionId), Orrery::Box(userName)}).Get());
}

// Calling every method accessor here registers all six definitions during static initialization;
// the bool is only a vehicle for the comma expression.
static const bool registered =
   (SessionManager::LoginMethod(), SessionManager::LoginExtensionBySubjectNameMethod(),
    SessionManager::LoginExtensionByCertificateMethod(), SessionManager::ImpersonateUserMethod(),
    SessionManager::LogoutMethod(), SessionManager::SessionIsActiveMethod(), true);

} // namespace Cairn
