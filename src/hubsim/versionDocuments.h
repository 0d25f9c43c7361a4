#pragma once
// The documents a server publishes so that clients can pick an API version before they call it.

#include <orrery/version.h>

#include <string>

namespace HubSim {

// <namespaces><namespace><name>urn:cairn25</name><version>4.0</version><priorVersions>… — the
// advertised version and, newest first, the older ones it accepts.
std::string MakeVersionsDocument(const Orrery::Version& advertised);
// The version of nameSpace called version; Basalt::InvalidArgumentException when there is none.
const Orrery::Version& RequireVersion(const std::string& nameSpace, const std::string& version);

} // namespace HubSim
