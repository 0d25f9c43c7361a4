#pragma once

#include <string>
#include <vector>

namespace DrCtl {

// drctl creds store KEY USER | exists KEY | remove KEY | show KEY [--show-password], on the
// machine's credentials store. The password to store is read from standard input (without echo
// on a terminal), never from the command line. Returns the process exit code.
// exists and show print one JSON object with --json (show never with the password).
int RunCredsCommand(std::vector<std::string> arguments);

// The user name and password stored under key; false (after saying so on standard error) when
// nothing is stored there.
bool RetrieveStoredCredentials(const std::string& key, std::string& username, std::string& password);

} // namespace DrCtl
