#pragma once
// Lets the calling thread serve a session, the way a served call would, for the tests of code that
// carries the session of the thread that queued work to the thread that runs it.

#include <common/sessionManagerImpl.h>

#include <basalt/application.h>
#include <orrery/activation.h>

namespace TestSupport {

// Registers a session manager with the application and makes an activation of a new session
// current on the constructing thread; both go with the guard.
class ScopedSession {
public:
   ScopedSession() : _manager(new AcceptingSessionManager), _session(new Orrery::Session("52A3B", "admin"))
   {
      Basalt::Service::GetApp()->RegisterObject(Dr::SessionManagerImpl::Name, _manager.Get());
      Orrery::SetCurrentActivation(Basalt::Ref<Orrery::Activation>(new Orrery::Activation(_session.Get())).Get());
   }
   ~ScopedSession()
   {
      Orrery::SetCurrentActivation(nullptr);
      Basalt::Service::GetApp()->UnregisterObject(Dr::SessionManagerImpl::Name);
   }
   ScopedSession(const ScopedSession&) = delete;
   ScopedSession& operator=(const ScopedSession&) = delete;

   Orrery::Session* Get() const { return _session.Get(); }

   // The session of the calling thread's current activation, or null.
   static Orrery::Session* Current()
   {
      Orrery::Activation* current = Orrery::GetCurrentActivation();
      return current != nullptr ? current->GetSession() : nullptr;
   }

private:
   class AcceptingSessionManager : public Dr::SessionManagerImpl {
   public:
      void AddActivation(Orrery::Session*, Orrery::Activation*) override {}
   };

   Basalt::Ref<AcceptingSessionManager> _manager;
   Basalt::Ref<Orrery::Session> _session;
};

} // namespace TestSupport
