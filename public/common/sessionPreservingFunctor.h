#pragma once
// Functors that run under the session and activation of the thread that made them.

#include <basalt/functor.h>
#include <orrery/activation.h>

#include <utility>

namespace Dr {

class FunctorProxyBase {
public:
   // Whether a session was captured; without one the proxy calls its functor as it is.
   bool HasSession() const { return static_cast<bool>(_activation); }

protected:
   // Captures the calling thread's session, if its current activation has one: a new activation
   // for that session is made, kept, and handed to the application's "DrSessionManager".
   FunctorProxyBase();

   // Makes the kept activation current for its lifetime and restores the previous one after.
   class ActivationScope {
   public:
      explicit ActivationScope(const FunctorProxyBase& proxy);
      ~ActivationScope();
      ActivationScope(const ActivationScope&) = delete;
      ActivationScope& operator=(const ActivationScope&) = delete;

   private:
      const bool _switched;
      Basalt::Ref<Orrery::Activation> _previous;
   };

   Orrery::Activation* GetActivation() const { return _activation.Get(); }

private:
   Basalt::Ref<Orrery::Activation> _activation;
};

template <typename Signature>
class FunctorProxy;

template <typename R, typename... Args>
class FunctorProxy<R(Args...)> : public FunctorProxyBase {
public:
   explicit FunctorProxy(Basalt::Functor<R(Args...)> functor) : _functor(std::move(functor)) {}

   R operator()(Args... args) const
   {
      ActivationScope scope(*this);
      return _functor(std::forward<Args>(args)...);
   }

   // The wrapped functor, taken back when there is no session to carry.
   Basalt::Functor<R(Args...)> Unwrap() && { return std::move(_functor); }

private:
   Basalt::Functor<R(Args...)> _functor;
};

// functor wrapped so that it runs under the calling thread's session; functor itself when the
// thread has no session to carry.
template <typename R, typename... Args>
Basalt::Functor<R(Args...)> PreserveSession(Basalt::Functor<R(Args...)> functor)
{
   // Moved, not copied: copying what the functor holds (a reference to a task, say) costs atomic
   // counts on every work item.
   FunctorProxy<R(Args...)> proxy(std::move(functor));
   if (!proxy.HasSession()) {
      return std::move(proxy).Unwrap();
   }
   return Basalt::Functor<R(Args...)>(std::move(proxy));
}

} // namespace Dr
