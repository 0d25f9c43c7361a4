/*
 * Closes the given session when a property monitor reports a disconnect, running the close through
 * GuardedCall so a failure goes to the given logger.
 */
#include <common/sessionCloser.h>

#include <common/guardedCall.h>

#include <basalt/runTimeFailure.h>

namespace Dr {

SessionCloser::SessionCloser(Orrery::StubAdapter* session, Basalt::Service::Logger* logger)
   : _session(session), _logger(logger)
{
   BASALT_ASSERT(session != nullptr);
   BASALT_ASSERT(logger != nullptr);
}

void SessionCloser::Disconnected(PropertyMonitor*)
{
   GuardedCall(_logger.Get(), "Failed to close session", [&] { _session->Close(); });
}

} // namespace Dr
