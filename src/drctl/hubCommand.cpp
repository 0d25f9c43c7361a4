#include "hubCommand.h"

#include "commandOptions.h"
#include "passwordInput.h"

#include <common/credentialsStore.h>
#include <common/hubConnection.h>

#include <basalt/http.h>

#include <cstdio>

namespace DrCtl {

namespace {

int Usage()
{
   std::fprintf(stderr, "usage: drctl hub about --url URL [--thumbprint T]\n"
                        "       drctl hub login --url URL (--user U | --stored KEY) [--thumbprint T]\n"
                        "         (the password of --user is read from standard input)\n");
   return 2;
}

Basalt::Ref<Dr::HubConnection> Connect(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   bool isSSL = false;
   std::string host;
   int port = -1;
   std::string path;
   Basalt::Http::ParseHttpURL(options.Get("--url"), isSSL, host, port, path);
   if (port == -1) {
      port = isSSL ? 443 : 80;
   }
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory(
      new Dr::HubSoapStubAdapterFactory(host, port, options.Get("--thumbprint"), false));
   Basalt::Ref<Dr::HubConnection> connection;
   Dr::CreateHubConnection(factory.Get(), logger, connection);
   return connection;
}

void PrintAbout(Dr::HubConnection& connection)
{
   const Cairn::AboutInfo& about = *connection.GetServiceContent()->GetAbout();
   std::printf("name:           %s\n", about.GetFullName().c_str());
   std::printf("version:        %s (build %s)\n", about.GetVersion().c_str(), about.GetBuild().c_str());
   std::printf("product line:   %s\n", about.GetProductLineId().c_str());
   std::printf("api version:    %s\n", about.GetApiVersion().c_str());
   std::printf("instance:       %s\n", about.GetInstanceUuid().c_str());
   std::printf("negotiated:     %s\n", connection.GetVersion()->GetWsdlNamespace().c_str());
   const bool supported[] = {connection.IsSupportedVersion1(), connection.IsSupportedVersion2(),
                             connection.IsSupportedVersion3(), connection.IsSupportedVersion4(),
                             connection.IsSupportedVersion5()};
   std::printf("supported:     ");
   for (size_t i = 0; i < std::size(supported); ++i) {
      if (supported[i]) {
         std::printf(" version%zu", i + 1);
      }
   }
   std::printf("\n");
}

// Wipes a password however the command ends.
class WipeOnExit {
public:
   explicit WipeOnExit(std::string& secret) : _secret(secret) {}
   ~WipeOnExit() { Wipe(_secret); }

private:
   std::string& _secret;
};

int Login(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   std::string user = options.Get("--user");
   std::string password;
   WipeOnExit wipe(password);
   if (options.Has("--stored")) {
      Dr::CredentialsStore::RetrieveCredentials(options.Get("--stored"), user, password);
   } else if (!ReadPassword("Password: ", password)) {
      std::fprintf(stderr, "drctl: no password on standard input\n");
      return 1;
   }
   Basalt::Ref<Dr::HubConnection> connection = Connect(options, logger);
   connection->LoginUser(user, password);
   std::printf("logged in as %s, session %s\n", connection->GetUserSession()->GetUserName().c_str(),
               Dr::GetPrintableSessionId(connection->GetUserSession()->GetKey()).c_str());
   connection->Logout();
   connection->Close();
   std::printf("logged out\n");
   return 0;
}

} // namespace

int RunHubCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger)
{
   CommandOptions options;
   if (arguments.empty() || !ParseCommandOptions({arguments.begin() + 1, arguments.end()},
                                                 {"--url", "--user", "--thumbprint", "--stored"}, options) ||
       !options.positional.empty() || !options.Has("--url")) {
      return Usage();
   }
   const std::string& verb = arguments[0];
   const bool about = verb == "about" && !options.Has("--user") && !options.Has("--stored");
   const bool login = verb == "login" && options.Has("--user") != options.Has("--stored");
   if (!about && !login) {
      return Usage();
   }
   try {
      if (about) {
         Basalt::Ref<Dr::HubConnection> connection = Connect(options, logger);
         PrintAbout(*connection);
         connection->Close();
         return 0;
      }
      return Login(options, logger);
   } catch (const std::exception& e) {
      return ReportFailure(e);
   }
}

} // namespace DrCtl
