#pragma once
// Blocking until one property of one managed object changes: the synchronous face of the property
// monitor. Changes that arrive while nobody waits are queued and handed out one at a time.

#include <common/propertyMonitor.h>

#include <basalt/logger.h>
#include <orrery/any.h>
#include <orrery/moRef.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Dr {

class ChangeMonitor {
public:
   // Registers for path of object on monitor at once. With ignoreInitialValue the first report,
   // which carries the value the property has at registration, is not handed out.
   ChangeMonitor(Orrery::MoRef* object, const std::string& path, PropertyMonitor* monitor,
                 Basalt::Service::Logger* logger, bool ignoreInitialValue);
   // Ends the registration.
   ~ChangeMonitor();
   ChangeMonitor(const ChangeMonitor&) = delete;
   ChangeMonitor& operator=(const ChangeMonitor&) = delete;

   // The next change of the property: its new value, null when it became unset or was removed.
   // Waits until a deadline timeoutMicros on from now on the process clock (-1: without limit).
   // Throws Orrery::Fault::ManagedObjectNotFound once the object was reported deleted (at once, even
   // with changes queued), Basalt::TimeoutException when the deadline passes without a change.
   // A value equal to the last one reported (a re-created filter reporting the current value
   // again after a reconnect) is no change. One caller waits at a time.
   Basalt::Ref<Orrery::Any> WaitForChange(int64_t timeoutMicros);
   // As WaitForChange, converted to T: fallback when the value is null or not a T.
   template <typename T>
   T WaitForChangeOf(int64_t timeoutMicros, T fallback = T())
   {
      const Basalt::Ref<Orrery::Any> value = WaitForChange(timeoutMicros);
      return Orrery::Unbox<T>(value.Get(), std::move(fallback));
   }

private:
   class ChangeCallback;

   void WaitForChangeInt(Basalt::Ref<Orrery::Any>& value, int64_t timeoutMicros);

   const Basalt::Ref<Orrery::MoRef> _object;
   const std::string _path;
   const Basalt::Ref<PropertyMonitor> _monitor;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
   const Basalt::Ref<ChangeCallback> _callback; // what the monitor's deliveries reach; may outlive this
   PropertyMonitor::Token _token = PropertyMonitor::INVALID_TOKEN;
};

} // namespace Dr
