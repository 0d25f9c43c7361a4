#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl cert install SERVICE P12FILE | uninstall SERVICE | show FILE | show --service SERVICE.
// install reads the PKCS#12 password from the first line of standard input.
// Returns the process exit code.
int RunCertCommand(const std::vector<std::string>& arguments);

} // namespace DrCtl
