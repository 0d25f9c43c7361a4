#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl config get KEY | set KEY VALUE | unset KEY | list [KEY], on the application's
// configuration; get and list print one JSON object with --json. Returns the process exit code.
int RunConfigCommand(std::vector<std::string> arguments);

} // namespace DrCtl
