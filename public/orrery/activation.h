#pragma once
// Sessions and the activation of the call a thread is serving.

#include <basalt/object.h>
#include <orrery/locale.h>

#include <functional>
#include <mutex>
#include <string>

namespace Orrery {

class Session : public Basalt::ObjectImpl {
public:
   // The session's locale is a Locale of this name over the locale support's catalogues.
   Session(std::string key, std::string userName, std::string localeName = Locale::DefaultName);
   // locale is the session's locale object, normally a Locale; it may be null.
   Session(std::string key, std::string userName, Basalt::Object* locale)
      : _key(std::move(key)), _userName(std::move(userName)), _locale(locale)
   {}
   const std::string& GetKey() const { return _key; }
   Basalt::Object* GetLocaleObject() const { return _locale.Get(); }

   // The logged-in user; empty while nobody is. A server's login method sets it, logout clears
   // it; calls of one session may run on several threads at once. Setting a user in a call of
   // this session marks that call as a login (Activation::HasLoggedIn).
   std::string GetUserName() const;
   void SetUserName(std::string userName);
   bool IsLoggedIn() const { return !GetUserName().empty(); }
   // The one-line subject of the certificate the client presented on its TLS connection (as
   // Dr::Crypto::ExtractOneLineSubjectName writes it), or empty; extension logins go by it.
   std::string GetClientSubject() const;
   void SetClientSubject(std::string subject);

private:
   const std::string _key;
   mutable std::mutex _mutex;
   std::string _userName;
   std::string _clientSubject;
   const Basalt::Ref<Basalt::Object> _locale;
};

class Activation : public Basalt::ObjectImpl {
public:
   explicit Activation(Session* session) : _session(session) {}
   Session* GetSession() const { return _session.Get(); }

   // The caller is gone (its connection dropped, the server stops): a call that waits for long
   // ends instead of waiting for nobody. Runs the wake function, on the calling thread.
   void Abandon();
   bool IsAbandoned() const;
   // What wakes the call when it is abandoned (null: nothing); it runs here at once when the
   // activation is abandoned already. The call clears it before it returns.
   void SetAbandonWake(std::function<void()> wake);

   // Whether the call logged its session in: a server then gives the session a new name on the
   // wire, so that a name known before the login never names the logged-in session.
   bool HasLoggedIn() const;

private:
   friend class Session;

   const Basalt::Ref<Session> _session;
   mutable std::mutex _mutex;
   bool _abandoned = false;
   bool _loggedIn = false;
   std::function<void()> _wake;
};

// The calling thread's current activation, or null.
Activation* GetCurrentActivation();
void SetCurrentActivation(Activation* activation);

// Makes activation the thread's current one, and restores the previous one however the scope ends.
class ActivationScope {
public:
   explicit ActivationScope(Activation& activation);
   ~ActivationScope();
   ActivationScope(const ActivationScope&) = delete;
   ActivationScope& operator=(const ActivationScope&) = delete;

private:
   const Basalt::Ref<Activation> _previous;
};

} // namespace Orrery
