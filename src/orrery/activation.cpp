/*
 * Keeps a session's user name and client subject under its mutex, and records for each activation
 * whether the call logged in and whether it was abandoned. Abandoning an activation runs its
 * registered wake callback. The current activation rides in the runtime's thread context, and
 * ActivationScope installs one for a scope and restores the previous one when the scope ends.
 */
#include <orrery/activation.h>

#include <basalt/runtimeThread.h>

namespace Orrery {

Session::Session(std::string key, std::string userName, std::string localeName)
   : Session(std::move(key), std::move(userName), new Locale(std::move(localeName)))
{}

std::string Session::GetUserName() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _userName;
}

void Session::SetUserName(std::string userName)
{
   Activation* call = GetCurrentActivation();
   // Only a non-empty name set during the session's own current call marks that call as logged in.
   // The activation's lock is released before the session's lock is taken, so the two are never
   // held together.
   if (call != nullptr && call->GetSession() == this && !userName.empty()) {
      std::lock_guard<std::mutex> lock(call->_mutex);
      call->_loggedIn = true;
   }
   std::lock_guard<std::mutex> lock(_mutex);
   _userName = std::move(userName);
}

std::string Session::GetClientSubject() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _clientSubject;
}

void Session::SetClientSubject(std::string subject)
{
   std::lock_guard<std::mutex> lock(_mutex);
   _clientSubject = std::move(subject);
}

void Activation::Abandon()
{
   std::function<void()> wake;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _abandoned = true;
      // The wake is copied and then run outside the lock, so a wake that calls back into this
      // activation does not deadlock.
      wake = _wake;
   }
   if (wake) {
      wake();
   }
}

bool Activation::HasLoggedIn() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _loggedIn;
}

bool Activation::IsAbandoned() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _abandoned;
}

void Activation::SetAbandonWake(std::function<void()> wake)
{
   bool abandoned;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _wake.swap(wake);
      // An empty wake does not trigger this. A non-empty wake set after abandonment runs at once,
      // since no later Abandon call would run it.
      abandoned = _abandoned && _wake;
   }
   if (abandoned) {
      Abandon(); // runs the new wake
   }
}

// The runtime's thread context carries the activation on to the event threads that continue a
// caller's work.
Activation* GetCurrentActivation()
{
   return dynamic_cast<Activation*>(Basalt::System::GetThreadContext());
}

void SetCurrentActivation(Activation* activation)
{
   Basalt::System::SetThreadContext(activation);
}

ActivationScope::ActivationScope(Activation& activation) : _previous(GetCurrentActivation())
{
   SetCurrentActivation(&activation);
}

ActivationScope::~ActivationScope()
{
   SetCurrentActivation(_previous.Get());
}

} // namespace Orrery
