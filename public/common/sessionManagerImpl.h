#pragma once
// The host process's DR session manager, as the library reaches it.

#include <basalt/object.h>
#include <orrery/activation.h>

namespace Dr {

// The host registers its session manager with the application under Name. The library hands it
// each session and activation that a session-preserving functor captures, so the host can keep
// the session alive while work queued under it is pending.
class SessionManagerImpl : public Basalt::ObjectImpl {
public:
   static constexpr const char* Name = "DrSessionManager";

   virtual void AddActivation(Orrery::Session* session, Orrery::Activation* activation) = 0;
};

} // namespace Dr
