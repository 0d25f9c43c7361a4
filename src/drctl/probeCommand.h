#pragma once

#include <basalt/logger.h>

#include <string>
#include <vector>

namespace DrCtl {

// drctl probe HOST:PORT [--target TARGET] [--type hub|dr]: what answers behind a Hub's front port
// at HOST:PORT for TARGET ("/sdkTunnel", the Hub itself, by default; "host:port" for a DR server
// behind it): the kind of server, its certificate (thumbprint, subject, whether it names the host)
// and the API version negotiated with it. The type required defaults to hub for "/sdkTunnel" and
// to dr otherwise. Returns the process exit code.
int RunProbeCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger);

} // namespace DrCtl
