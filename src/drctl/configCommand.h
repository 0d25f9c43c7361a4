#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl config get KEY | set KEY VALUE | list [KEY], on the application's configuration.
// Returns the process exit code.
int RunConfigCommand(const std::vector<std::string>& arguments);

} // namespace DrCtl
