/*
 * Gives the hub commands their two shared steps: reading a user name and password, and opening a
 * connection that is not yet logged in.
 */
#include "hubLogin.h"

#include "connectionWait.h"
#include "credsCommand.h"
#include "passwordInput.h"

#include <basalt/http.h>

#include <cstdio>

namespace DrCtl {

HubCredentials::~HubCredentials()
{
   // Copying is deleted, so the password lives in one object only and is wiped when that object
   // goes.
   Wipe(password);
}

bool ReadHubCredentials(const CommandOptions& options, HubCredentials& credentials)
{
   credentials.user = options.Get("--user");
   if (options.Has("--stored")) {
      return RetrieveStoredCredentials(options.Get("--stored"), credentials.user, credentials.password);
   }
   if (!ReadPassword("Password: ", credentials.password)) {
      std::fprintf(stderr, "drctl: no password on standard input\n");
      return false;
   }
   return true;
}

Basalt::Ref<Dr::HubConnection> ConnectToHub(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   bool isSSL = false;
   std::string host;
   int port = -1;
   std::string path;
   Basalt::Http::ParseHttpURL(options.Get("--url"), isSSL, host, port, path);
   // A URL without a port takes 443 for https and 80 otherwise.
   if (port == -1) {
      port = isSSL ? 443 : 80;
   }
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory(
      new Dr::HubSoapStubAdapterFactory(host, port, options.Get("--thumbprint"), false));
   Basalt::Ref<Dr::HubConnection> connection;
   // The notice lives until the function returns, so it spans the whole of CreateHubConnection.
   const ConnectingNotice notice(host + ":" + std::to_string(port));
   Dr::CreateHubConnection(factory.Get(), logger, connection);
   return connection;
}

} // namespace DrCtl
