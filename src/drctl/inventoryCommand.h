#pragma once

#include "commandOptions.h"

#include <basalt/logger.h>

namespace DrCtl {

// drctl hub inventory vms|hosts|datastores|networks [--json] --url URL (--user U | --stored KEY)
// [--thumbprint T]: what the inventory browser finds, as an aligned table or as JSON.
int RunHubInventory(const CommandOptions& options, Basalt::Service::Logger* logger);

// drctl hub path --url URL (--user U | --stored KEY) [--thumbprint T] "[ds] dir/file" [VM...]: the
// parts of a datastore path, and the datastore it names, resolved through a datastore cache that
// learns from the given virtual machines (identifiers).
int RunHubPath(const CommandOptions& options, Basalt::Service::Logger* logger);

} // namespace DrCtl
