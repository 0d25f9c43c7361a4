#pragma once
// Sessions and the activation of the call a thread is serving.

#include <basalt/object.h>

#include <string>

namespace Orrery {

class Session : public Basalt::ObjectImpl {
public:
   Session(std::string key, std::string userName, std::string locale = "en")
      : _key(std::move(key)), _userName(std::move(userName)), _locale(std::move(locale))
   {}
   const std::string& GetKey() const { return _key; }
   const std::string& GetUserName() const { return _userName; }
   const std::string& GetLocale() const { return _locale; }

private:
   const std::string _key;
   const std::string _userName;
   const std::string _locale;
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
