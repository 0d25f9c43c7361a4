/*
 * Defines the user-session data type and the managed SessionManager type with its Login,
 * LoginAdmin and Logout methods. Each wrapper boxes its arguments in the order the method
 * definition lists them and passes them to _Call. Where a method returns a UserSession, the
 * wrapper casts the result to it.
 */
#include <drtypes/sessionManager.h>

namespace Dr {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(UserSession, Orrery::DataObject, "dr.UserSession", Orrery::Required<Text>("key"),
                   Orrery::Required<Text>("userName"), Orrery::Required<Basalt::System::DateTime>("loginTime"),
                   Orrery::Optional<Text>("locale"), Orrery::Required<bool>("admin"))

const Orrery::Type& SessionManager::StaticType()
{
   static const Orrery::Type& type = Orrery::Type::DefineManaged("dr.SessionManager", nullptr, {});
   return type;
}

namespace {

// Login and LoginAdmin share this parameter list of user name, password and optional locale, and
// both return a UserSession.
const Orrery::MethodInfo& DefineLogin(const char* name)
{
   return Orrery::DefineMethod(SessionManager::StaticType(), name,
                               {Param<Text>("userName"), Param<Text>("password"), OptionalParam<Text>("locale")},
                               &UserSession::StaticType());
}

} // namespace

const Orrery::MethodInfo& SessionManager::LoginMethod()
{
   // Each method accessor keeps its definition in a function-local static, so the method is
   // defined once even though the wrappers call the accessor on every call.
   static const auto& method = DefineLogin("Login");
   return method;
}

const Orrery::MethodInfo& SessionManager::LoginAdminMethod()
{
   static const auto& method = DefineLogin("LoginAdmin");
   return method;
}

const Orrery::MethodInfo& SessionManager::LogoutMethod()
{
   // A null result type: Logout returns nothing.
   static const auto& method = Orrery::DefineMethod(StaticType(), "Logout", {}, nullptr);
   return method;
}

Basalt::Ref<UserSession> SessionManager::Login(const std::string& userName, const std::string& password,
                                               const std::optional<std::string>& locale)
{
   return Orrery::ResultAs<UserSession>(
      _Call(LoginMethod(), {Orrery::Box(userName), Orrery::Box(password), Orrery::BoxOptional(locale)}));
}

Basalt::Ref<UserSession> SessionManager::LoginAdmin(const std::string& userName, const std::string& password,
                                                    const std::optional<std::string>& locale)
{
   return Orrery::ResultAs<UserSession>(
      _Call(LoginAdminMethod(), {Orrery::Box(userName), Orrery::Box(password), Orrery::BoxOptional(locale)}));
}

void SessionManager::Logout()
{
   _Call(LogoutMethod());
}

// Defines all three methods during static initialization.
static const bool registered =
   (SessionManager::LoginMethod(), SessionManager::LoginAdminMethod(), SessionManager::LogoutMethod(), true);

} // namespace Dr
