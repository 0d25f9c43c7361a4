#pragma once
// The process-wide event service: a few threads that run I/O completions, process exits and
// one-shot timers. Completions never run under a caller's lock.

#include <basalt/functor.h>

namespace Basalt::System {

class EventService {
public:
   // Runs work on one of the event threads, never on the calling thread.
   virtual void Post(Functor<void()> work) = 0;

protected:
   ~EventService() = default;
};

// Made on first use and never destroyed, so completions may still arrive while statics go away.
EventService* GetEventService();

} // namespace Basalt::System
