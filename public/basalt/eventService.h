#pragma once
// The process-wide event service: a few threads that run I/O completions, process exits and
// one-shot timers. Completions never run under a caller's lock.

#include <basalt/functor.h>
#include <basalt/object.h>
#include <basalt/threadPool.h>

#include <cstdint>

namespace Basalt::System {

class EventService {
public:
   // Runs work on one of the event threads, never on the calling thread.
   virtual void Post(Functor<void()> work) = 0;
   // A one-shot timer: runs work on an event thread once the process clock (basalt/clock.h) has
   // moved delayMicros on. item->Cancel() returns true exactly when work will not run.
   virtual void Schedule(Functor<void()> work, int64_t delayMicros, Ref<ScheduledItem>& item) = 0;

protected:
   ~EventService() = default;
};

// Made on first use and never destroyed, so completions may still arrive while statics go away.
EventService* GetEventService();

} // namespace Basalt::System
