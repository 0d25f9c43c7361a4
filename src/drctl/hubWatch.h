#pragma once

#include "commandOptions.h"

#include <basalt/logger.h>

namespace DrCtl {

// drctl hub watch --url URL [--thumbprint T] (--user U | --stored KEY) [--json] OBJECT [PATH...]:
// prints every change of OBJECT ("Type:id", the type with or without its "cairn." prefix) as it
// arrives, one line each, until interrupted; PATHs choose the properties (all without). When the
// link drops it says so on standard error, logs in again with the same credentials (waiting 1 s,
// 2 s, ... up to 30 s between failed tries) and goes on. Returns the process exit code.
int RunHubWatch(const CommandOptions& options, Basalt::Service::Logger* logger);

} // namespace DrCtl
