#pragma once
// The adapter server through which this process serves its remote API, once the host has made it.

#include <orrery/adapterServer.h>

namespace Drextapi {

// Installs server (null clears the one installed). Installing a server while another is installed
// is a programming error. The caller keeps server alive while it is installed.
void SetRemoteApiAdapterServer(Orrery::AdapterServer* server);
// The installed server, or null.
Orrery::AdapterServer* GetRemoteApiAdapterServer();

} // namespace Drextapi
