#pragma once
// The Hub's session manager: who may log in, how, and which sessions are logged in.

#include <hubsim/hub.h>

#include <cairn/managers.h>
#include <cairn/sessionManager.h>

#include <functional>
#include <map>
#include <mutex>

namespace HubSim {

class Hub::Sessions {
public:
   static constexpr const char* SessionManagerId = "SessionManager";

   // ended is told the key of each session that logs out.
   Sessions(const HubOptions& options, CallGate* gate, std::function<void(const std::string&)> ended);

   // The session manager object, with its handlers.
   Basalt::Ref<ServedObject> MakeSessionManager();
   void AddUser(const std::string& userName, const std::string& password);
   void AddExtension(const std::string& key, const std::string& certificateSubject);
   // Null when no extension has this key.
   Basalt::Ref<Cairn::Extension> FindExtension(const std::string& key);
   // Ends a logged-in session from the Hub's side, as its logout would; false when no session
   // logged in has this key.
   bool End(const std::string& sessionKey);
   void EndAll();
   // Session key -> user name, of the sessions logged in.
   std::map<std::string, std::string> List();

private:
   class SessionManagerObject;

   Basalt::Ref<Cairn::UserSession> Login(const std::string& userName, const std::string& password,
                                         const Orrery::Any* locale);
   Basalt::Ref<Cairn::UserSession> LoginExtension(const std::string& key, const Orrery::Any* locale);
   Basalt::Ref<Cairn::UserSession> Impersonate(const std::string& userName, const Orrery::Any* locale);
   void Logout();
   bool IsActive(const std::string& sessionKey, const std::string& userName);
   // Makes the calling session userName's and keeps its record; returns the record.
   Basalt::Ref<Cairn::UserSession> Enter(const std::string& userName, const Orrery::Any* locale, bool extension);
   Basalt::Ref<Cairn::UserSession> Current();

   CallGate* const _gate;
   const std::function<void(const std::string&)> _ended;
   std::mutex _mutex;
   std::map<std::string, std::string> _passwords;
   std::map<std::string, std::string> _extensionSubjects;
   struct Active {
      Basalt::Ref<Cairn::UserSession> record;
      Basalt::Ref<Orrery::Session> session;
   };
   // By session key.
   std::map<std::string, Active> _active;
};

} // namespace HubSim
