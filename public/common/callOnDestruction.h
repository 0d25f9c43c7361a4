#pragma once
// A scope guard that runs an undo action when the scope is left, unless disarmed first.

#include <basalt/functor.h>
#include <basalt/logger.h>

namespace Dr {

class CallOnDestruction {
public:
   CallOnDestruction(const Basalt::Functor<void()>& callback, Basalt::Service::Logger* logger);
   // Calls the callback unless disarmed; no exception leaves.
   ~CallOnDestruction();
   CallOnDestruction(const CallOnDestruction&) = delete;
   CallOnDestruction& operator=(const CallOnDestruction&) = delete;

   void Disarm();

private:
   Basalt::Functor<void()> _callback;
   Basalt::Ref<Basalt::Service::Logger> _logger;
};

// Disarms each guard, in argument order.
template <typename... Guards>
   requires(sizeof...(Guards) >= 1 && sizeof...(Guards) <= 5 && (std::is_same_v<Guards, CallOnDestruction> && ...))
void Disarm(Guards&... guards)
{
   (guards.Disarm(), ...);
}

} // namespace Dr
