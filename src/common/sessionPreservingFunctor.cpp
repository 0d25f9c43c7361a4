/*
 * Lets a functor proxy later run under the session that was current when it was made. The
 * constructor creates a new activation for that session and registers it with the application's
 * session manager; ActivationScope makes that activation current for its lifetime and restores the
 * previous one afterwards.
 */
#include <common/sessionPreservingFunctor.h>

#include <common/sessionManagerImpl.h>

#include <basalt/application.h>
#include <basalt/runTimeFailure.h>

namespace Dr {

namespace {

// Logs and returns null when no object is registered under the manager's name; the returned
// pointer refers to the object held in holder.
SessionManagerImpl* LookupSessionManager(Basalt::Ref<Basalt::Object>& holder)
{
   if (!Basalt::Service::GetApp()->LookupObject(SessionManagerImpl::Name, holder)) {
      Basalt::Service::LogInternal(Basalt::Service::GetDefaultLogger(), 7, "Failed to lookup object '%1'",
                                   SessionManagerImpl::Name);
      return nullptr;
   }
   return dynamic_cast<SessionManagerImpl*>(holder.Get());
}

} // namespace

FunctorProxyBase::FunctorProxyBase()
{
   Orrery::Activation* current = Orrery::GetCurrentActivation();
   // With no current session there is nothing to preserve: _activation stays empty and
   // ActivationScope then does nothing.
   if (current == nullptr || current->GetSession() == nullptr) {
      return;
   }
   _activation = new Orrery::Activation(current->GetSession());
   Basalt::Ref<Basalt::Object> holder;
   SessionManagerImpl* sessionManager = LookupSessionManager(holder);
   BASALT_ASSERT(sessionManager != 0);
   sessionManager->AddActivation(current->GetSession(), _activation.Get());
}

// _previous is captured only when switching, so the destructor restores exactly the activation
// that was current on entry.
FunctorProxyBase::ActivationScope::ActivationScope(const FunctorProxyBase& proxy)
   : _switched(proxy._activation), _previous(_switched ? Orrery::GetCurrentActivation() : nullptr)
{
   if (_switched) {
      Orrery::SetCurrentActivation(proxy._activation.Get());
   }
}

FunctorProxyBase::ActivationScope::~ActivationScope()
{
   if (_switched) {
      Orrery::SetCurrentActivation(_previous.Get());
   }
}

} // namespace Dr
