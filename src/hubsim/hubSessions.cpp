/*
 * Keeps who may log in and which sessions are logged in, under one mutex: passwords by user,
 * certificate subjects by extension key, and an active record by session key. Each login checks
 * its credentials, then Enter writes a UserSession record for the calling transport session, gives
 * that session the user name and stores the record. A second login on the same session therefore
 * replaces the first. End removes the record, clears the user name and reports the key to the Hub,
 * while currentSession is computed per caller.
 */
#include "hubSessions.h"

#include "callRules.h"

#include <cairn/faults.h>

#include <basalt/dateTime.h>

#include <algorithm>
#include <cctype>

namespace HubSim {

using Basalt::Ref;
using Cairn::UserSession;
using Orrery::Any;

namespace {

std::string Text(const Orrery::Arguments& args, size_t index)
{
   return Orrery::Unbox<std::string>(args.at(index).Get());
}

// Locales are short names of letters, digits, '_' and '-' ("en", "de_DE"); anything else is not
// one the Hub knows.
std::string CheckLocale(const Any* locale)
{
   // A call with no locale gets "en".
   if (locale == nullptr) {
      return "en";
   }
   const std::string name = Orrery::Unbox<std::string>(locale);
   // For example, "de_DE" passes, while "en US" fails on its space and a 17-character name fails
   // on length; both raise UnsupportedLocale.
   const bool valid = !name.empty() && name.size() <= 16 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
   });
   if (!valid) {
      Orrery::ThrowFault<Cairn::Fault::UnsupportedLocale>("Unknown locale '" + name + "'");
   }
   return name;
}

// Returns the transport session of the current call, or raises a NotAuthenticated fault when there
// is none.
Orrery::Session& RequireSession()
{
   Orrery::Session* session = CallRules::CurrentSession();
   if (session == nullptr) {
      Orrery::ThrowFault<Cairn::Fault::NotAuthenticated>("The call has no session");
   }
   return *session;
}

} // namespace

// "currentSession" is the caller's own.
class Hub::Sessions::SessionManagerObject : public ServedObject {
public:
   SessionManagerObject(Sessions& owner, CallGate* gate)
      : ServedObject(Cairn::SessionManager::StaticType(), SessionManagerId, gate), _owner(owner)
   {}

protected:
   bool _ReadProperty(const std::string& name, Ref<Any>& value) override
   {
      if (name != "currentSession") {
         return ServedObject::_ReadProperty(name, value);
      }
      // Null when the caller's session is not logged in.
      value = _owner.Current();
      return true;
   }

private:
   Sessions& _owner;
};

Hub::Sessions::Sessions(const HubOptions& options, CallGate* gate, std::function<void(const std::string&)> ended)
   : _gate(gate), _ended(std::move(ended)), _passwords(options.users), _extensionSubjects(options.extensions)
{}

void Hub::Sessions::AddUser(const std::string& userName, const std::string& password)
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Replacing a password affects only later logins; sessions already logged in stay so.
   _passwords[userName] = password;
}

void Hub::Sessions::AddExtension(const std::string& key, const std::string& certificateSubject)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _extensionSubjects[key] = certificateSubject;
}

Ref<Cairn::Extension> Hub::Sessions::FindExtension(const std::string& key)
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _extensionSubjects.find(key);
   if (it == _extensionSubjects.end()) {
      return nullptr;
   }
   Ref<Cairn::Extension> extension(new Cairn::Extension);
   Orrery::WriteField(extension.Get(), "key", key);
   Orrery::WriteField(extension.Get(), "version", std::string("1.0"));
   Orrery::WriteField(extension.Get(), "subjectName", it->second);
   return extension;
}

Ref<UserSession> Hub::Sessions::Enter(const std::string& userName, const Any* locale, bool extension)
{
   // The locale is checked before anything changes, so an unknown locale leaves the session as it
   // was. The lock is taken only to store the record under the transport session's key.
   const std::string localeName = CheckLocale(locale);
   Orrery::Session& session = RequireSession();
   const Basalt::System::DateTime now = Basalt::System::GetUtcDateTime();
   Ref<UserSession> record(new UserSession);
   Orrery::WriteField(record.Get(), "key", session.GetKey());
   Orrery::WriteField(record.Get(), "userName", userName);
   Orrery::WriteField(record.Get(), "fullName", userName);
   Orrery::WriteField(record.Get(), "loginTime", now);
   Orrery::WriteField(record.Get(), "lastActiveTime", now);
   Orrery::WriteField(record.Get(), "locale", localeName);
   Orrery::WriteField(record.Get(), "messageLocale", localeName);
   Orrery::WriteField(record.Get(), "extensionSession", extension);
   session.SetUserName(userName);
   std::lock_guard<std::mutex> lock(_mutex);
   _active[session.GetKey()] = Active{record, &session};
   return record;
}

Ref<UserSession> Hub::Sessions::Current()
{
   Orrery::Session* session = CallRules::CurrentSession();
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = session != nullptr ? _active.find(session->GetKey()) : _active.end();
   return it != _active.end() ? it->second.record : nullptr;
}

// An unknown user and a wrong password raise the same fault; the lock covers only the comparison,
// not Enter.
Ref<UserSession> Hub::Sessions::Login(const std::string& userName, const std::string& password, const Any* locale)
{
   bool accepted = false;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _passwords.find(userName);
      accepted = it != _passwords.end() && it->second == password;
   }
   if (!accepted) {
      Orrery::ThrowFault<Cairn::Fault::InvalidLogin>("Cannot complete login due to an incorrect user name or password.");
   }
   return Enter(userName, locale, false);
}

Ref<UserSession> Hub::Sessions::LoginExtension(const std::string& key, const Any* locale)
{
   // An empty client subject is never accepted, even for an extension registered with an empty
   // subject. The extension's key becomes the session's user name.
   const std::string subject = RequireSession().GetClientSubject();
   bool accepted = false;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _extensionSubjects.find(key);
      accepted = it != _extensionSubjects.end() && !subject.empty() && it->second == subject;
   }
   if (!accepted) {
      Orrery::ThrowFault<Cairn::Fault::InvalidLogin>("Extension '" + key +
                                                     "' is not registered with the certificate presented.");
   }
   return Enter(key, locale, true);
}

Ref<UserSession> Hub::Sessions::Impersonate(const std::string& userName, const Any* locale)
{
   Ref<UserSession> current = Current();
   // Only an extension session may impersonate, and the user must be known, though no password is
   // checked. Enter then rewrites the caller's own session as the user's with extensionSession
   // false, so a second impersonation from it is refused.
   if (!current || !current->IsExtensionSession()) {
      Basalt::Ref<Cairn::Fault::NoPermission> fault(new Cairn::Fault::NoPermission);
      fault->SetPrivilegeId("Sessions.ImpersonateUser");
      fault->SetFaultMessage("Only extension sessions may impersonate users");
      fault->Throw();
   }
   bool known = false;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      known = _passwords.count(userName) != 0;
   }
   if (!known) {
      Orrery::ThrowFault<Cairn::Fault::InvalidLogin>("Unknown user '" + userName + "'");
   }
   return Enter(userName, locale, false);
}

void Hub::Sessions::Logout()
{
   End(RequireSession().GetKey());
}

// Both the key and the user name must match.
bool Hub::Sessions::IsActive(const std::string& sessionKey, const std::string& userName)
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _active.find(sessionKey);
   return it != _active.end() && it->second.record->GetUserName() == userName;
}

bool Hub::Sessions::End(const std::string& sessionKey)
{
   // The session is held past the lock, so clearing its user name and telling the Hub run without
   // it. An unknown key returns false and changes nothing.
   Ref<Orrery::Session> session;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _active.find(sessionKey);
      if (it == _active.end()) {
         return false;
      }
      session = it->second.session;
      _active.erase(it);
   }
   session->SetUserName(std::string());
   _ended(sessionKey);
   return true;
}

void Hub::Sessions::EndAll()
{
   // Works on a snapshot from List, since End takes the lock itself.
   for (const auto& entry : List()) {
      End(entry.first);
   }
}

std::map<std::string, std::string> Hub::Sessions::List()
{
   std::lock_guard<std::mutex> lock(_mutex);
   std::map<std::string, std::string> sessions;
   for (const auto& [key, active] : _active) {
      sessions.emplace(key, active.record->GetUserName());
   }
   return sessions;
}

Ref<ServedObject> Hub::Sessions::MakeSessionManager()
{
   using Cairn::SessionManager;
   using Access = CallGate::Access;
   Ref<ServedObject> manager(new SessionManagerObject(*this, _gate));
   manager->Handle(SessionManager::LoginMethod(), Access::Anonymous,
                   [this](Orrery::Arguments& args) { return Login(Text(args, 0), Text(args, 1), args.at(2).Get()); });
   // Both extension login calls share one handler, reading the key from the first argument and the
   // locale from the second.
   for (const Orrery::MethodInfo* method :
        {&SessionManager::LoginExtensionBySubjectNameMethod(), &SessionManager::LoginExtensionByCertificateMethod()}) {
      manager->Handle(*method, Access::Anonymous,
                      [this](Orrery::Arguments& args) { return LoginExtension(Text(args, 0), args.at(1).Get()); });
   }
   manager->Handle(SessionManager::ImpersonateUserMethod(), Access::LoggedIn,
                   [this](Orrery::Arguments& args) { return Impersonate(Text(args, 0), args.at(1).Get()); });
   manager->Handle(SessionManager::LogoutMethod(), Access::LoggedIn, [this](Orrery::Arguments&) {
      Logout();
      return Ref<Any>();
   });
   manager->Handle(SessionManager::SessionIsActiveMethod(), Access::LoggedIn, [this](Orrery::Arguments& args) {
      return Orrery::Box(IsActive(Text(args, 0), Text(args, 1)));
   });
   return manager;
}

} // namespace HubSim
