/*
 * Runs a stored callback when the object is destroyed, unless Disarm cleared it first. GuardedCall
 * catches exceptions from the callback and logs them, so none escapes the destructor.
 */
#include <common/callOnDestruction.h>

#include <common/guardedCall.h>

namespace Dr {

using Basalt::Service::LogInternal;

CallOnDestruction::CallOnDestruction(const Basalt::Functor<void()>& callback, Basalt::Service::Logger* logger)
   : _callback(callback), _logger(logger)
{}

CallOnDestruction::~CallOnDestruction()
{
   if (!_callback.IsNull()) {
      LogInternal(_logger.Get(), 7, "Firing CallOnDestruction callback");
      GuardedCall(_logger.Get(), "Unexpected exception from CallOnDestruction callback", _callback);
   }
}

void CallOnDestruction::Disarm()
{
   LogInternal(_logger.Get(), 7, "CallOnDestruction object disarmed");
   // Clearing the callback makes the destructor's null check skip the call.
   _callback.Clear();
}

} // namespace Dr
