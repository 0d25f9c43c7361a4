#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl cert install SERVICE P12FILE | uninstall SERVICE | show FILE | show --service SERVICE.
// install reads the PKCS#12 password from the first line of standard input; show prints one
// JSON object with --json. Returns the process exit code.
int RunCertCommand(std::vector<std::string> arguments);

} // namespace DrCtl
