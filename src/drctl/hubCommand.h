#pragma once

#include <basalt/logger.h>

#include <string>
#include <vector>

namespace DrCtl {

// drctl hub about --url URL [--thumbprint T]: what the Hub at URL ("https://host[:port]", its
// front port; 443 by default) says about itself and the API versions both sides speak.
// drctl hub login --url URL (--user U | --stored KEY) [--thumbprint T]: logs in and out again,
// with U's password from standard input, or with the user name and password stored under KEY in
// the credentials store; never from the command line.
// drctl hub watch ... OBJECT [PATH...]: prints changes as they arrive (see hubWatch.h).
// Without --thumbprint the Hub's certificate must chain to the CA bundle and name the host.
// Returns the process exit code.
int RunHubCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger);

} // namespace DrCtl
