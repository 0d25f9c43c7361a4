#pragma once
// Ends a client session when the link that a property monitor watches drops.

#include <common/propertyMonitor.h>

#include <basalt/logger.h>
#include <orrery/stubAdapter.h>

namespace Dr {

// The client side of a session is its stub adapter: it carries the session cookie and its
// connections, so closing it ends the session. Bind Disconnected as a monitor's reconnect functor.
class SessionCloser : public Basalt::ObjectImpl {
public:
   // Both must be non-null.
   SessionCloser(Orrery::StubAdapter* session, Basalt::Service::Logger* logger);

   // Closes the session; a failure is logged ("Failed to close session") and dropped.
   void Disconnected(PropertyMonitor* monitor);

private:
   const Basalt::Ref<Orrery::StubAdapter> _session;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
};

} // namespace Dr
