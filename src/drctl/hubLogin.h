#pragma once
// What the hub commands share: the connection to the Hub named by --url and --thumbprint, and the
// credentials of --user (password from standard input) or --stored.

#include "commandOptions.h"

#include <common/hubConnection.h>

#include <basalt/logger.h>

#include <string>

namespace DrCtl {

// A user name and password; the password is wiped when the credentials go.
struct HubCredentials {
   HubCredentials() = default;
   HubCredentials(const HubCredentials&) = delete;
   HubCredentials& operator=(const HubCredentials&) = delete;
   ~HubCredentials();

   std::string user;
   std::string password;
};

// From the credentials store under --stored, else --user with the password read from standard
// input. False (after saying so on standard error) when nothing is stored under --stored or
// standard input has no password.
bool ReadHubCredentials(const CommandOptions& options, HubCredentials& credentials);

// A new connection to the Hub at --url ("https://host[:port]", 443 by default), not logged in.
Basalt::Ref<Dr::HubConnection> ConnectToHub(const CommandOptions& options, Basalt::Service::Logger* logger);

} // namespace DrCtl
