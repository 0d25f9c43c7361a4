#pragma once
// Sessions and the activation of the call a thread is serving.

#include <basalt/object.h>
#include <orrery/locale.h>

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
   const std::string& GetUserName() const { return _userName; }
   Basalt::Object* GetLocaleObject() const { return _locale.Get(); }

private:
   const std::string _key;
   const std::string _userName;
   const Basalt::Ref<Basalt::Object> _locale;
};

class Activation : public Basalt::ObjectImpl {
public:
   explicit Activation(Session* session) : _session(session) {}
   Session* GetSession() const { return _session.Get(); }

private:
   const Basalt::Ref<Session> _session;
};

// The calling thread's current activation, or null.
Activation* GetCurrentActivation();
void SetCurrentActivation(Activation* activation);

} // namespace Orrery
