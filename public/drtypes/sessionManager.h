/*
 * Login and LoginAdmin pass a user name, a password and an optional locale, and return a
 * UserSession. The session's key, user name and admin flag are read from its named fields. Logout
 * takes no arguments. The static MethodInfo accessors describe these three calls for the Orrery
 * stub they are made through.
 */
#pragma once
// Logging in to a DR server: users, and administrators through their own login.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

#include <optional>

namespace Dr {

class UserSession : public Orrery::DataObject {
   ORRERY_DATA_CLASS(UserSession, Orrery::DataObject)
   std::string GetKey() const { return Orrery::ReadField<std::string>(this, "key"); }
   std::string GetUserName() const { return Orrery::ReadField<std::string>(this, "userName"); }
   // Reads the field "admin" of the returned session.
   bool IsAdmin() const { return Orrery::ReadField<bool>(this, "admin"); }
};

class SessionManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& LoginMethod();
   static const Orrery::MethodInfo& LoginAdminMethod();
   static const Orrery::MethodInfo& LogoutMethod();

   Basalt::Ref<UserSession> Login(const std::string& userName, const std::string& password,
                                  const std::optional<std::string>& locale = std::nullopt);
   // Only users allowed to administer the server.
   Basalt::Ref<UserSession> LoginAdmin(const std::string& userName, const std::string& password,
                                       const std::optional<std::string>& locale = std::nullopt);
   void Logout();
};

} // namespace Dr
