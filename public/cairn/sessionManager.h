#pragma once
// Logging in to the Hub: users by password, extensions by their client certificate, impersonation,
// session checks and logout.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

#include <optional>

namespace Cairn {

class UserSession : public Orrery::DataObject {
   ORRERY_DATA_CLASS(UserSession, Orrery::DataObject)
   // The session's key; clients print its first characters, never the whole key.
   std::string GetKey() const { return Orrery::ReadField<std::string>(this, "key"); }
   std::string GetUserName() const { return Orrery::ReadField<std::string>(this, "userName"); }
   std::string GetLocale() const { return Orrery::ReadField<std::string>(this, "locale"); }
   bool IsExtensionSession() const { return Orrery::ReadField<bool>(this, "extensionSession"); }
};

// Client stub of the session manager; property "currentSession" (the caller's own).
class SessionManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& LoginMethod();
   static const Orrery::MethodInfo& LoginExtensionBySubjectNameMethod();
   static const Orrery::MethodInfo& LoginExtensionByCertificateMethod();
   static const Orrery::MethodInfo& ImpersonateUserMethod();
   static const Orrery::MethodInfo& LogoutMethod();
   static const Orrery::MethodInfo& SessionIsActiveMethod();

   // An unset locale leaves the Hub's default.
   Basalt::Ref<UserSession> Login(const std::string& userName, const std::string& password,
                                  const std::optional<std::string>& locale = std::nullopt);
   // The extension's registered certificate subject must be the connection's client certificate's.
   Basalt::Ref<UserSession> LoginExtensionBySubjectName(const std::string& extensionKey,
                                                        const std::optional<std::string>& locale = std::nullopt);
   Basalt::Ref<UserSession> LoginExtensionByCertificate(const std::string& extensionKey,
                                                        const std::optional<std::string>& locale = std::nullopt);
   // The current session becomes the user's; only extension sessions may do this.
   Basalt::Ref<UserSession> ImpersonateUser(const std::string& userName,
                                            const std::optional<std::string>& locale = std::nullopt);
   void Logout();
   bool SessionIsActive(const std::string& sessionId, const std::string& userName);
};

} // namespace Cairn
