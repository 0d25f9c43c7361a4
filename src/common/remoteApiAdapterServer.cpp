/*
 * Holds one process-wide adapter server pointer in an atomic, so any thread can set or read it
 * without a lock.
 */
#include <common/remoteApiAdapterServer.h>

#include <basalt/runTimeFailure.h>

#include <atomic>

namespace Drextapi {

namespace {
std::atomic<Orrery::AdapterServer*> remoteApiAdapterServer{nullptr};
}

void SetRemoteApiAdapterServer(Orrery::AdapterServer* adapterServer)
{
   Orrery::AdapterServer* prev = remoteApiAdapterServer.exchange(adapterServer);
   // Set a server only when none is held, and clear it with null before setting another.
   BASALT_ASSERT(prev == 0 || adapterServer == 0);
}

Orrery::AdapterServer* GetRemoteApiAdapterServer()
{
   return remoteApiAdapterServer.load();
}

} // namespace Drextapi
